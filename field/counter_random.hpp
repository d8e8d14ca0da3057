#pragma once

#include <Random123/philox.h>

#include <array>
#include <cstdint>

// The counter-based generator of the general field: Philox4x32 with 10
// rounds. Each draw is a pure function of a key (the scenario's seed) and a
// counter (which scatterer, which block, which stratum, which attempt), so
// any part of the field can be drawn on its own, in any order, by any
// thread, and always comes out the same. There is no state to carry: the
// stream is the value passed to whatever draws from it.

namespace kelvadon {

struct CounterStream {
    uint64_t seed = 0;

    // Four independent 32-bit words for counter (c0, c1, c2, c3).
    std::array<uint32_t, 4> draw(uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c3) const {
        const r123::Philox4x32 rng;
        const r123::Philox4x32::ctr_type ctr = {{c0, c1, c2, c3}};
        const r123::Philox4x32::key_type key = {
            {static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)}};
        const r123::Philox4x32::ctr_type r = rng(ctr, key);
        return {r[0], r[1], r[2], r[3]};
    }

    // The draws for counters (first + i, c1, c2, c3), i = 0 .. count - 1:
    // word k of draw i in w[k][i], the words draw gives, computed many at a
    // time in the processor's vector registers.
    void draw_run(uint32_t first, int32_t count, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t* const w[4]) const;
};

// A word as a uniform value strictly inside (0, 1): (w + 1/2) / 2^32.
inline double open_unit(uint32_t w) { return (static_cast<double>(w) + 0.5) * 0x1p-32; }

}  // namespace kelvadon
