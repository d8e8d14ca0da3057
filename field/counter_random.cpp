#include "field/counter_random.hpp"

namespace kelvadon {

// Philox4x32 with 10 rounds written out over plain integers, one counter a
// loop iteration, so that the compiler keeps many counters in the lanes of
// a vector; the values are draw's (its multipliers and key steps), as the
// tests check. Integer arithmetic gives the same words on every
// instruction set, so the widest the processor has is picked when the
// program loads.
__attribute__((target_clones("avx512f", "avx2", "default"))) void CounterStream::draw_run(
    uint32_t first, int32_t count, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t* const w[4]) const {
    constexpr uint32_t kM0 = 0xD2511F53u;
    constexpr uint32_t kM1 = 0xCD9E8D57u;
    constexpr uint32_t kW0 = 0x9E3779B9u;
    constexpr uint32_t kW1 = 0xBB67AE85u;
    const auto key0 = static_cast<uint32_t>(seed);
    const auto key1 = static_cast<uint32_t>(seed >> 32);
    uint32_t* const out0 = w[0];
    uint32_t* const out1 = w[1];
    uint32_t* const out2 = w[2];
    uint32_t* const out3 = w[3];
    for (int32_t i = 0; i < count; ++i) {
        uint32_t x0 = first + static_cast<uint32_t>(i);
        uint32_t x1 = c1;
        uint32_t x2 = c2;
        uint32_t x3 = c3;
        uint32_t k0 = key0;
        uint32_t k1 = key1;
        for (int round = 0; round < 10; ++round) {
            const uint64_t p0 = uint64_t{kM0} * x0;
            const uint64_t p1 = uint64_t{kM1} * x2;
            const uint32_t y0 = static_cast<uint32_t>(p1 >> 32) ^ x1 ^ k0;
            const uint32_t y2 = static_cast<uint32_t>(p0 >> 32) ^ x3 ^ k1;
            x1 = static_cast<uint32_t>(p1);
            x3 = static_cast<uint32_t>(p0);
            x0 = y0;
            x2 = y2;
            k0 += kW0;
            k1 += kW1;
        }
        out0[i] = x0;
        out1[i] = x1;
        out2[i] = x2;
        out3[i] = x3;
    }
}

}  // namespace kelvadon
