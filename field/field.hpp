#pragma once

// Frozen path: part of kelvadon's exact built-in run, whose output stays the
// same byte for byte (docs/design.md, "The frozen path").

#include <cstdint>
#include <cstdio>
#include <vector>

#include "field/particle.hpp"
#include "field/random.hpp"

// The scatterer field: particles spread uniformly over a strip along the flow
// axis and 2R across it (kelvadon's: R = 0.05 cm), built chunk by chunk, each chunk in its own
// slice of the strip and sorted there, so that the store as a whole ends up
// sorted by xrange.

namespace kelvadon {

inline constexpr uint32_t kFieldSeed = 3482;
inline constexpr double kFieldHalfWidth = 0.05;  // R of kelvadon's strip, cm

// Sort order of the store: by xrange alone. -1, +1, or 0 for equal values
// (and for a comparison with a NaN).
int compar(const Particle& a, const Particle& b);

// Position of a particle along the flow axis from its draw r, in the chunk
// whose slice starts at xoff: chunkw * r / 2^31 + xoff.
inline float draw_xrange(int32_t r, double chunkw, double xoff) {
    return static_cast<float>(static_cast<long double>(chunkw) * r / 2147483648.0L + xoff);
}

// Transverse position from its draw r on a strip of half-width R:
// r * (2R) / 2^31 - R, in [-R, R) (before the rounding to float). 2R is the
// double 2 * R, exact; for R = 0.05 it is the double 0.1.
inline float draw_yrange(int32_t r, double half_width = kFieldHalfWidth) {
    const double width = 2.0 * half_width;
    return static_cast<float>(static_cast<long double>(r) * width / 2147483648.0L -
                              static_cast<long double>(half_width));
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
// chunkw wide, on a strip of the given half-width, from the given generator
// state, in the order of draws that fixes the field: xrange, yrange, then
// the amplitude.
void fill_chunk(Particle* part, int32_t nchunk, double xoff, double chunkw, double half_width, uint64_t& state);

// Advances a state past the draws of fill_chunk without making particles.
void skip_chunk(int32_t nchunk, uint64_t& state);

// The generator states at which chunks 0, 1, ..., nchunks of nchunk
// particles each start (starts[nchunks]: where the last one ends) when the
// first starts at state; starts holds nchunks + 1 states. chunk_starts walks
// through the draws one after another; chunk_starts_split finds the same
// states through a StretchWalk, on the threads of the process.
void chunk_starts(uint64_t state, int32_t nchunks, int32_t nchunk, uint64_t* starts);
inline constexpr int32_t kStretchPairs = 2048;
void chunk_starts_split(uint64_t state, int32_t nchunks, int32_t nchunk, uint64_t* starts,
                        int32_t stretch_pairs = kStretchPairs);

// The draw stream from a state cut into stretches of stretch_pairs pairs of
// draws. A particle's draws come in pairs, its position and then the
// attempts at its amplitude, so a stretch begins either with a particle or
// with one of its attempts. The constructor follows every stretch from both
// of these beginnings at once on the threads of the process (the two ways
// meet after a few pairs), counting the particles that begin in it, until
// the stream holds particles + 1 of them, and joins the stretches in order
// to learn which beginning is the true one and how many particles come
// before each. In integer arithmetic throughout; it keeps 17 bytes a
// stretch (about 380 KB for kelvadon's field). Stretches are at most 65534
// pairs long.
class StretchWalk {
public:
    StretchWalk(uint64_t state, int64_t particles, int32_t stretch_pairs = kStretchPairs);
    // The state before the draws of the given particle (0 .. particles, the
    // last: the state after the others), walked from the start of its
    // stretch: at most stretch_pairs pairs.
    uint64_t particle_start(int64_t particle) const;

private:
    uint64_t state_;
    int32_t pairs_;
    std::vector<int64_t> before_;   // particles that begin before each stretch
    std::vector<uint8_t> attempt_;  // whether each stretch begins with an attempt
};

// Sorts a chunk by compar, stably: particles of equal xrange keep the order
// in which they were drawn, so the sorted store is the same with any stable
// sort routine (radix_sort_chunk gives the same order).
void sort_chunk(Particle* part, int32_t nchunk);

// The lower edge of the next chunk: the running sum xoff + chunkw.
double next_xoff(double xoff, double chunkw);

// The field generation phase: seeds a generator state of its own with seed
// (kelvadon: kFieldSeed), prints the self-test lines (taking their one
// draw), builds nchunks chunks of nchunk particles over a strip xlen long
// and 2 * half_width across (kelvadon: kFieldHalfWidth) into ptcls
// (nchunks * nchunk records), using part (nchunk records) as the chunk
// buffer, and writes the chunk log and the sample listing to log; a null log
// gets no lines, and the store is the same. build_field works through the
// chunks one after another; build_field_parallel spreads them over the
// threads of the process and produces the same store and the same log. Both
// return the generator state after the field's last draw. They share no
// state: builds on threads of their own may go on at once.
uint64_t build_field(Particle* ptcls, Particle* part, int32_t nchunks, int32_t nchunk, double xlen,
                     double half_width, uint32_t seed, FILE* log);
uint64_t build_field_parallel(Particle* ptcls, Particle* part, int32_t nchunks, int32_t nchunk, double xlen,
                              double half_width, uint32_t seed, FILE* log);

}  // namespace kelvadon
