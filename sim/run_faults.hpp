#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// How a run of the engine, or the pass over its samples after it, ends
// before its last step.

namespace kelvadon::sim {

class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("the run was interrupted") {}
};

// The sink could not store a pair.
class SinkFailed : public std::runtime_error {
public:
    SinkFailed() : std::runtime_error("the samples could not be stored") {}
};

// A pair that is not a finite number: the scenario is beyond what the sums
// can hold (its checks are meant to refuse every such scenario first).
class NotFinite : public std::runtime_error {
public:
    explicit NotFinite(int64_t step)
        : std::runtime_error("step " + std::to_string(step) +
                             " of the run is not a finite number: the scenario is beyond what the sums can hold") {}
};

}  // namespace kelvadon::sim
