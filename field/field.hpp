#pragma once

#include <cstdint>
#include <cstdio>

#include "field/particle.hpp"
#include "field/random.hpp"

// The scatterer field: particles spread uniformly over a strip along the flow
// axis and 0.1 cm across it, built chunk by chunk, each chunk in its own
// slice of the strip and sorted there, so that the store as a whole ends up
// sorted by xrange.

namespace kelvadon {

inline constexpr uint32_t kFieldSeed = 3482;

// Sort order of the store: by xrange alone. -1, +1, or 0 for equal values
// (and for a comparison with a NaN).
int compar(const Particle& a, const Particle& b);

// Position of a particle along the flow axis from its draw r, in the chunk
// whose slice starts at xoff: chunkw * r / 2^31 + xoff.
inline float draw_xrange(int32_t r, double chunkw, double xoff) {
    return static_cast<float>(static_cast<long double>(chunkw) * r / 2147483648.0L + xoff);
}

// Transverse position from its draw r: r * 0.1 / 2^31 - 0.05, in [-0.05, 0.05).
inline float draw_yrange(int32_t r) {
    return static_cast<float>(static_cast<long double>(r) * 0.1 / 2147483648.0L - static_cast<long double>(0.05));
}

// The draws that make one particle, in their order in the stream: two for
// the position, then pairs for the Rayleigh attempts until one is accepted.
struct ParticleDraws {
    int32_t rx;  // xrange
    int32_t ry;  // yrange
    int32_t r1;  // the accepted attempt
    int32_t r2;
};

// Takes one particle's draws from the state. The first four steps follow
// from the state directly, so they need not wait for each other.
inline ParticleDraws particle_draws(uint64_t& state) {
    constexpr Leap l1 = leap(1);
    constexpr Leap l2 = leap(2);
    constexpr Leap l3 = leap(3);
    constexpr Leap l4 = leap(4);
    const uint64_t s = state;
    uint64_t third = s * l3.a + l3.c;
    uint64_t fourth = s * l4.a + l4.c;
    while (rayleigh_rejects(draw_of(third), draw_of(fourth))) {
        const uint64_t t = fourth;
        third = t * l1.a + l1.c;
        fourth = t * l2.a + l2.c;
    }
    state = fourth;
    return {draw_of(s * l1.a + l1.c), draw_of(s * l2.a + l2.c), draw_of(third), draw_of(fourth)};
}

// Draws the nchunk particles of one chunk whose slice starts at xoff and is
// chunkw wide, from the given generator state, in the order of draws that
// fixes the field: xrange, yrange, then the amplitude.
void fill_chunk(Particle* part, int32_t nchunk, double xoff, double chunkw, uint64_t& state);

// Advances a state past the draws of fill_chunk without making particles.
void skip_chunk(int32_t nchunk, uint64_t& state);

// Sorts a chunk by compar, stably: particles of equal xrange keep the order
// in which they were drawn, so the sorted store is the same with any stable
// sort routine (radix_sort_chunk gives the same order).
void sort_chunk(Particle* part, int32_t nchunk);

// The lower edge of the next chunk: the running sum xoff + chunkw.
double next_xoff(double xoff, double chunkw);

// The field generation phase: seeds the global generator, prints the
// self-test lines, builds nchunks chunks of nchunk particles over a strip
// xlen long into ptcls (nchunks * nchunk records), using part (nchunk
// records) as the chunk buffer, and writes the chunk log and the sample
// listing to log. build_field works through the chunks one after another;
// build_field_parallel spreads them over the threads of the process and
// produces the same store and the same log.
void build_field(Particle* ptcls, Particle* part, int32_t nchunks, int32_t nchunk, double xlen, FILE* log);
void build_field_parallel(Particle* ptcls, Particle* part, int32_t nchunks, int32_t nchunk, double xlen,
                          FILE* log);

}  // namespace kelvadon
