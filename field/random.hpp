#pragma once

// Frozen path: part of kelvadon's exact built-in run, whose output stays the
// same byte for byte (docs/design.md, "The frozen path").

#include <cstdint>

// kelvadon's source of randomness: a 64-bit linear congruential generator
// whose draws are bits 21..51 of the state, and the Rayleigh deviate built on
// it. The platform's own rand() is never used: its sequence differs from
// system to system, and the field must be the same everywhere. There is no
// global state: every user holds its own, so that runs in threads of one
// process draw independently of one another.

namespace kelvadon {

inline constexpr uint64_t kRandMultiplier = 6364136223846793005ULL;
inline constexpr uint64_t kRandIncrement = 1;
inline constexpr double kRandScale = 2147483648.0;  // 2^31: a draw / kRandScale lies in [0, 1)

// The state a seed gives: the seed taken as unsigned 32 bits.
constexpr uint64_t seeded_state(uint32_t seed) { return seed; }

// The draw a state gives: bits 21 to 51.
constexpr int32_t draw_of(uint64_t state) { return static_cast<int32_t>((state >> 21) & 0x7FFFFFFFu); }

// The generator's step taken n times at once: state * a + c. States a few
// steps ahead then follow from one state directly, without waiting for each
// other, and a state any distance ahead in O(log n) multiplications.
struct Leap {
    uint64_t a;
    uint64_t c;
    constexpr uint64_t from(uint64_t state) const { return state * a + c; }
};

// The leap f, then the leap g.
constexpr Leap then(Leap f, Leap g) { return {f.a * g.a, f.c * g.a + g.c}; }

constexpr Leap leap(uint64_t n) {
    Leap l{1, 0};
    for (Leap step{kRandMultiplier, kRandIncrement}; n != 0; n >>= 1, step = then(step, step)) {
        if ((n & 1) != 0) l = then(l, step);
    }
    return l;
}

// One step of the generator on a state; returns a value in 0 .. 2^31 - 1.
inline int32_t rand_from(uint64_t& state) {
    state = state * kRandMultiplier + kRandIncrement;
    return draw_of(state);
}

// One Rayleigh-distributed deviate of scale 1 by the polar method on one
// quadrant, drawing from the given state (two draws per attempt): with
// p = r1 / 2^31 - 1 and q likewise from a pair of draws, the attempt is
// rejected when s = p^2 + q^2 is 1 or more (or 0), and otherwise the result
// is sqrt(p^2 + q^2) after p and q are scaled by sqrt(-2 log(s) / s).
double rayleigh_from(uint64_t& state);

// The deviate from an accepted pair of draws.
double rayleigh_value(int32_t r1, int32_t r2);

// Whether an attempt of rayleigh_from with the draws r1, r2 is rejected,
// worked out in integers: p = -(2^31 - r1) / 2^31 and q likewise, so
// p^2 + q^2 = N / 2^62 with N = (2^31 - r1)^2 + (2^31 - r2)^2 exact in 64
// bits. Rounded to a double that sum reaches 1 exactly when N >= 2^62 - 2^8;
// it is never 0, because r < 2^31.
inline bool rayleigh_rejects(int32_t r1, int32_t r2) {
    const uint64_t a = (1ULL << 31) - static_cast<uint32_t>(r1);
    const uint64_t b = (1ULL << 31) - static_cast<uint32_t>(r2);
    return a * a + b * b >= (1ULL << 62) - 256;
}

// Advances a state past one call of rayleigh_from without computing the
// deviate; returns the number of attempts it took.
inline int32_t skip_rayleigh(uint64_t& state) {
    int32_t attempts = 1;
    for (;;) {
        const int32_t r1 = rand_from(state);
        const int32_t r2 = rand_from(state);
        if (!rayleigh_rejects(r1, r2)) return attempts;
        ++attempts;
    }
}

}  // namespace kelvadon
