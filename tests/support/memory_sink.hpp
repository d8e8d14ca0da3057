#pragma once

#include <complex>
#include <vector>

#include "synthesis/synthesis.hpp"

// A sample sink that keeps the pairs in memory, as complex I + jQ.
class MemorySink : public kelvadon::SampleSink {
public:
    bool put(float sumi, float sumq) override {
        z.emplace_back(static_cast<double>(sumi), static_cast<double>(sumq));
        return true;
    }
    std::vector<std::complex<double>> z;
};
