#pragma once

// Sine and cosine of an angle given in quarter turns: sin(pi/2 * u) and
// cos(pi/2 * u) for a vector of doubles u. The kernels measure their path
// phases in quarter turns (u = phase * 2/pi, about 900 .. 1100 for the
// built-in geometry), which makes the reduction exact and nearly free.
//
// Accuracy: both within 2.5 ulp of sin(pi/2 * u) and cos(pi/2 * u) for every
// finite u (the error terms add up to 2.4 ulp at most; the tests hold them
// to 2.5, and 1.90 is the worst of 20 million angles measured); the
// reduction is exact, so this holds near the zeros of either and for any
// size of u. Infinities and NaNs give NaNs.
//
// Like the kernels, everything here has internal linkage and is included
// only by the kernel files, each compiled for its own instruction set. The
// arithmetic is a fixed sequence of separately rounded additions and
// multiplications, and table loads, so every instruction set gives the same
// bits.
//
// Method, with the table of quarter_table.hpp (cos and sin of k/256 turn):
//  1. v = 64 u, the angle in 1/256 turns (exact); j = v rounded to the
//     nearest integer, by adding and subtracting 1.5 * 2^52 (exact for
//     |v| < 2^51, |u| < kQuarterLimit = 2^45), whose low 8 bits in the
//     sum's representation are j mod 256; d = v - j, exact, |d| <= 1/2.
//     Lanes at or beyond the limit (never the kernels' phases) are first
//     brought within it exactly, as u - 4 trunc(u / 4), one by one.
//  2. With (C, S) the table's cos and sin of j/256 turn and
//     sd = sin(2 pi d / 256), cd = cos(2 pi d / 256) - 1 from the short
//     polynomials of quarter_table.hpp (|2 pi d / 256| <= 0.0123 rad):
//       cos = C + (C cd - S sd),  sin = S + (S cd + C sd),
//     the angle-sum formulas with the small corrections added last.

#include <cstdint>
#include <numbers>

#include "synthesis/quarter_table.hpp"

namespace kelvadon::detail {
namespace {

// Lanes with |u| below this are reduced by the vector arithmetic alone.
constexpr double kQuarterLimit = 0x1p45;

// A constant c as hi + lo, hi = c rounded to double and lo the rest rounded.
struct SplitDouble {
    double hi;
    double lo;
};

// Quarter turns per cm for the wave number k (rad/cm), 2k/pi, as hi + lo: a
// phase in quarter turns is then s * hi + s * lo for a path length s, which
// leaves only the rounding of that sum, not a relative error of 2k/pi
// common to every phase.
inline SplitDouble quarter_turns_per_cm(double k) {
    const long double q = static_cast<long double>(k) * (2.0L / std::numbers::pi_v<long double>);
    const auto hi = static_cast<double>(q);
    return SplitDouble{hi, static_cast<double>(q - hi)};
}

// Isa: the vector type V and its arithmetic as in band_sum_kernel.hpp, plus
//   cos_sin(table, t, C, S)  C and S from table[2 j], table[2 j + 1], with
//                            j the low 8 bits of each lane of t;
//   abs(a), ge_mask(a, b)    |a|, and a lane mask (of type Isa::M) set where
//                            a >= b or either is NaN;  any(m): whether any
//                            lane of m is set;
//   select(m, a, b)          a where mask m is set, b elsewhere.
//
// s[j] = sin(pi/2 * u[j]), c[j] = cos(pi/2 * u[j]) for j in [0, N),
// |u[j]| < kQuarterLimit. Every step is done for the N vectors in turn, so
// that the processor sees N independent chains side by side. Always
// inlined: left to itself the compiler calls it out of line in the AVX-512
// kernels, passing the vectors through memory.
template <class Isa, int N>
[[gnu::always_inline]] inline void quarter_sincos_in_range(const typename Isa::V* u, typename Isa::V* s, typename Isa::V* c) {
    using V = typename Isa::V;
    using namespace quarter_table;
    const V magic = Isa::set1(0x1.8p52);
    const V steps_per_quarter = Isa::set1(kStepsPerTurn / 4);
    for (int j = 0; j < N; ++j) {
        const V v = Isa::mul(u[j], steps_per_quarter);
        const V t = Isa::add(v, magic);
        const V d = Isa::sub(v, Isa::sub(t, magic));
        const V z = Isa::mul(d, d);
        const V sd = Isa::mul(
            d, Isa::add(Isa::set1(kSin[0]), Isa::mul(z, Isa::add(Isa::set1(kSin[1]), Isa::mul(z, Isa::set1(kSin[2]))))));
        const V cd = Isa::mul(z, Isa::add(Isa::set1(kCosMinusOne[0]),
                                          Isa::mul(z, Isa::add(Isa::set1(kCosMinusOne[1]),
                                                               Isa::mul(z, Isa::set1(kCosMinusOne[2]))))));
        V cj;
        V sj;
        Isa::cos_sin(kCosSin, t, cj, sj);
        c[j] = Isa::add(cj, Isa::sub(Isa::mul(cj, cd), Isa::mul(sj, sd)));
        s[j] = Isa::add(sj, Isa::add(Isa::mul(sj, cd), Isa::mul(cj, sd)));
    }
}

// The Trig policy of the kernels: angles in quarter turns, the table and
// polynomials above. A lane where |u| >= kQuarterLimit or u is not a number
// (never the case for the kernels' phases; the test costs one compare per
// vector) is first reduced by whole turns: u - 4 trunc(u / 4) is exact (u / 4
// and 4 trunc(u / 4) are, and the difference of two doubles this close is),
// has the same sine and cosine, and lies within (-4, 4); a NaN or an
// infinity becomes a NaN.
template <class Isa>
struct QuarterSinCos {
    using V = typename Isa::V;
    static constexpr bool kQuarterTurns = true;
    // N vectors at once: u[0 .. N) to s[0 .. N), c[0 .. N).
    template <int N>
    static void sincos_n(const V* u, V* s, V* c) {
        quarter_sincos_in_range<Isa, N>(u, s, c);
        const V limit = Isa::set1(kQuarterLimit);
        for (int j = 0; j < N; ++j) {
            const auto out = Isa::ge_mask(Isa::abs(u[j]), limit);
            if (Isa::any(out)) {
                double lanes[Isa::kWidth];
                Isa::storeu(lanes, u[j]);
                for (double& v : lanes) v -= 4.0 * __builtin_trunc(v * 0.25);
                V fs;
                V fc;
                const V reduced = Isa::loadu(lanes);
                quarter_sincos_in_range<Isa, 1>(&reduced, &fs, &fc);
                s[j] = Isa::select(out, fs, s[j]);
                c[j] = Isa::select(out, fc, c[j]);
            }
        }
    }
    static void sincos(V u, V& s, V& c) { sincos_n<1>(&u, &s, &c); }
};

}  // namespace
}  // namespace kelvadon::detail
