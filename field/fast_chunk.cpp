// Frozen path: part of kelvadon's exact built-in run, whose output stays the
// same byte for byte (docs/design.md, "The frozen path").

#include "field/fast_chunk.hpp"

#include <emmintrin.h>
#include <sleef.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "field/field.hpp"
#include "field/random.hpp"

namespace kelvadon {

namespace {

// True when every number within tol of v rounds to the float f, so that a
// value computed as v with an error below tol surely gives f too.
bool rounds_surely(double v, float f, double tol) {
    if (f == 0.0f) return false;
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    const uint32_t away = bits + 1;  // the neighbours of f, away from 0 and toward it
    const uint32_t toward = bits - 1;
    float fa;
    float ft;
    std::memcpy(&fa, &away, sizeof fa);
    std::memcpy(&ft, &toward, sizeof ft);
    const double up = f > 0 ? fa : ft;
    const double down = f > 0 ? ft : fa;
    const double here = f;
    return v - (here + down) / 2 > tol && (here + up) / 2 - v > tol;
}

}  // namespace

void fill_chunk_fast(Particle* part, int32_t nchunk, double xoff, double chunkw, double half_width, uint64_t& state,
                     ChunkScratch& scratch) {
    std::vector<ParticleDraws>& draw_buffer = scratch.draws;
    std::vector<double>& s_buffer = scratch.s;
    const auto n = static_cast<size_t>(nchunk);
    draw_buffer.resize(n);
    s_buffer.resize(n + 1);
    ParticleDraws* const draws = draw_buffer.data();
    double* const s = s_buffer.data();
    for (size_t i = 0; i < n; ++i) draws[i] = particle_draws(state);

    for (size_t i = 0; i < n; ++i) {
        const ParticleDraws& d = draws[i];
        part[i].xrange = draw_xrange(d.rx, chunkw, xoff);
        part[i].yrange = draw_yrange(d.ry, half_width);
        // p^2 + q^2 is N / 2^62 with N exact in 64 bits (and below 2^62, the
        // attempt being accepted); converting N rounds it to a double just as
        // the deviate's own arithmetic does.
        const auto a = static_cast<int64_t>((1ULL << 31) - static_cast<uint32_t>(d.r1));
        const auto b = static_cast<int64_t>((1ULL << 31) - static_cast<uint32_t>(d.r2));
        s[i] = static_cast<double>(a * a + b * b) * 0x1p-62;
    }

    // The deviate is sqrt(-2 log s) up to a few units of a double either way.
    s[n] = 0.5;
    for (size_t i = 0; i < n; i += 2) {
        const __m128d v = Sleef_logd2_u10(_mm_loadu_pd(&s[i]));
        _mm_storeu_pd(&s[i], _mm_sqrt_pd(_mm_mul_pd(v, _mm_set1_pd(-2.0))));
    }
    for (size_t i = 0; i < n; ++i) {
        const double v = s[i];
        const auto f = static_cast<float>(v);
        part[i].ampl = rounds_surely(v, f, v * 0x1p-44) ? f : static_cast<float>(rayleigh_value(draws[i].r1, draws[i].r2));
    }
}

void fill_chunk_fast(Particle* part, int32_t nchunk, double xoff, double chunkw, double half_width, uint64_t& state) {
    ChunkScratch scratch;
    fill_chunk_fast(part, nchunk, xoff, chunkw, half_width, state, scratch);
}

void radix_sort_chunk(Particle* part, int32_t nchunk, ChunkScratch& scratch) {
    const auto n = static_cast<size_t>(nchunk);
    if (n < 2) return;
    std::vector<Particle>& spare = scratch.spare;
    std::vector<uint32_t>& keys = scratch.keys;
    std::vector<uint32_t>& spare_keys = scratch.spare_keys;
    spare.resize(n);
    keys.resize(n);
    spare_keys.resize(n);

    // Non-negative floats order as their bit patterns do. Anything else
    // (a negative value, -0, a NaN) goes to the comparison sort.
    uint32_t lo = UINT32_MAX;
    uint32_t hi = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t k;
        std::memcpy(&k, &part[i].xrange, sizeof k);
        if (k >= 0x80000000u || k > 0x7F800000u) {
            sort_chunk(part, nchunk);
            return;
        }
        keys[i] = k;
        lo = std::min(lo, k);
        hi = std::max(hi, k);
    }
    for (size_t i = 0; i < n; ++i) keys[i] -= lo;
    const uint32_t range = hi - lo;

    Particle* from = part;
    Particle* to = spare.data();
    uint32_t* kfrom = keys.data();
    uint32_t* kto = spare_keys.data();
    for (int shift = 0; shift < 32 && (range >> shift) != 0; shift += 8) {
        size_t count[257] = {};
        for (size_t i = 0; i < n; ++i) ++count[((kfrom[i] >> shift) & 0xFF) + 1];
        for (size_t d = 1; d < 257; ++d) count[d] += count[d - 1];
        for (size_t i = 0; i < n; ++i) {
            const size_t at = count[(kfrom[i] >> shift) & 0xFF]++;
            to[at] = from[i];
            kto[at] = kfrom[i];
        }
        std::swap(from, to);
        std::swap(kfrom, kto);
    }
    if (from != part) std::copy(from, from + n, part);
}

void radix_sort_chunk(Particle* part, int32_t nchunk) {
    ChunkScratch scratch;
    radix_sort_chunk(part, nchunk, scratch);
}

}  // namespace kelvadon
