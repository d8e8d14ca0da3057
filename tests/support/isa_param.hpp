#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "synthesis/isa.hpp"
#include "synthesis/isa_registry.hpp"

// Tests run once for each instruction set: a set this processor (or its
// operating system) cannot run is reported SKIPPED with the reason, never
// passed without running.

namespace kelvadon {

inline void PrintTo(Isa isa, std::ostream* os) { *os << isa_name(isa); }

namespace test {

// "sse2", "avx2", "avx512" as the test's name suffix.
inline std::string isa_test_name(const testing::TestParamInfo<Isa>& info) { return isa_name(info.param); }

// Why this processor cannot run isa's kernels, empty when it can.
inline std::string isa_missing(Isa isa) { return detail::cannot_run_reason(isa, detail::cpu_features()); }

}  // namespace test
}  // namespace kelvadon

// Ends the test as SKIPPED unless this processor runs isa's kernels.
#define KELVADON_SKIP_UNLESS_RUNS(isa)                                                                   \
    do {                                                                                                 \
        const std::string kelvadon_missing_ = ::kelvadon::test::isa_missing(isa);                        \
        if (!kelvadon_missing_.empty()) {                                                                \
            GTEST_SKIP() << "this processor cannot run the " << ::kelvadon::isa_name(isa)               \
                         << " kernels: " << kelvadon_missing_;                                           \
        }                                                                                                \
    } while (false)
