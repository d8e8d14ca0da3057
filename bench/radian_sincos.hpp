#pragma once

// Sine and cosine of a vector of doubles in radians: the kernels' routine
// before their phases went over to quarter turns (synthesis/
// quarter_sincos.hpp), kept for the benchmark to weigh against it. Written
// for the path phases of the time-step sum (1400 .. 1700 rad) but accurate
// over the whole of |x| < kRadianLimit = 2^20 rad: below 1 ulp there (0.91
// ulp the worst measured against the long double sinl/cosl). At and beyond
// the limit, and for infinities and NaNs, the caller's Fallback routine
// takes over for those lanes (see RadianSinCos).
//
// Like the kernels, everything here has internal linkage and is included
// only by the benchmark's kernel files, each compiled for its own
// instruction set. The arithmetic is a fixed sequence of separately rounded
// additions and multiplications (no fused multiply-add unless asked for,
// see radian_sincos_in_range), so every instruction set gives the same bits.
//
// Method, for x with |x| < 2^20:
//  1. n = x * 2/pi rounded to the nearest integer, by adding and subtracting
//     1.5 * 2^52; the low bits of the sum's representation are n mod 4.
//  2. r = x - n * pi/2, with pi/2 split into P1 + P2 + P3 + P4 (P1 .. P3 of
//     33 significant bits each, so n * P1, n * P2 and n * P3 are exact for
//     |n| <= 2^20). x - n*P1 is exact; the next two subtractions keep their
//     rounding errors, which are added up with n*P4 into a low part: r is
//     carried as r + rl with |rl| of the order of ulp(r), good to far more
//     than 53 bits even where x is within 2^-56 of a multiple of pi/2.
//  3. On |r| <= pi/4 (plus a rounding of n), sin r and cos r from their
//     Taylor series, through r^17 for the sine and r^16 for the cosine (the
//     first terms left out are below 2^-58 relative), corrected for rl.
//  4. The quadrant n mod 4 swaps the two and sets their signs, with bit
//     operations only.

#include <cstdint>

namespace kelvadon::detail {
namespace {

// Lanes with |x| below this go through the polynomial.
constexpr double kRadianLimit = 1048576.0;  // 2^20

namespace fast_trig {

constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
constexpr double kRoundMagic = 0x1.8p52;  // 1.5 * 2^52

// pi/2 = P1 + P2 + P3 + P4 + (less than 2^-159): P1, P2 and P3 are pi/2's
// binary expansion cut into runs of 33 significant bits, P4 the rest rounded
// to 53.
constexpr double kP1 = 0x1.921fb544p+0;
constexpr double kP2 = 0x1.0b4611a6p-34;
constexpr double kP3 = 0x1.3198a2ep-69;
constexpr double kP4 = 0x1.b839a252049c1p-104;

constexpr long double factorial(int k) { return k <= 1 ? 1.0L : k * factorial(k - 1); }
// (-1)^(k/2) / k!, the Taylor coefficient of r^k for sine (k odd) and cosine
// (k even) with its sign, rounded to double.
constexpr double taylor(int k) {
    return static_cast<double>(((k / 2) % 2 == 0 ? 1.0L : -1.0L) / factorial(k));
}

// The coefficients of ps and pc, lowest power first.
constexpr double kSin[8] = {taylor(3), taylor(5), taylor(7), taylor(9), taylor(11), taylor(13), taylor(15), taylor(17)};
constexpr double kCos[7] = {taylor(4), taylor(6), taylor(8), taylor(10), taylor(12), taylor(14), taylor(16)};

}  // namespace fast_trig

// Isa: the vector type V and its arithmetic as in band_sum_kernel.hpp, plus
// bit operations on the lanes' representations:
//   and_bits, xor_bits      bitwise and / exclusive or;
//   set1_i64(v)             every lane holding the 64-bit integer v;
//   add_i64(a, b)           a + b as 64-bit integers;
//   shl_i64(a, s)           a shifted left by s bits as 64-bit integers;
//   bit0_mask(a)            a lane mask, set where bit 0 of a is 1;
//   ge_mask(a, b)           a lane mask, set where a >= b or either is NaN;
//   any(m)                  whether any lane of mask m is set;
//   select(m, a, b)         a where mask m is set, b elsewhere.
// x * y + z: one rounding where kFused (Isa::fmadd), else two.
template <class Isa, bool kFused>
typename Isa::V madd(typename Isa::V x, typename Isa::V y, typename Isa::V z) {
    if constexpr (kFused) {
        return Isa::fmadd(x, y, z);
    } else {
        return Isa::add(Isa::mul(x, y), z);
    }
}

// sin x[j] and cos x[j] for j in [0, N), |x[j]| < kRadianLimit. With
// kFused the products are folded into the sums that follow them, which
// changes the last bits; without it the result is the same on every
// instruction set.
template <class Isa, int N, bool kFused>
void radian_sincos_in_range(const typename Isa::V* x, typename Isa::V* s, typename Isa::V* c) {
    using V = typename Isa::V;
    using namespace fast_trig;
    auto fma = [](V p, V q, V r) { return madd<Isa, kFused>(p, q, r); };
    // Every step below is done for the N vectors in turn, so that the
    // processor sees N independent chains side by side.
    const V magic = Isa::set1(kRoundMagic);
    V t[N];
    V r[N];
    V rl[N];
    for (int j = 0; j < N; ++j) {
        // 1. n, and in t's low bits n mod 4.
        t[j] = fma(x[j], Isa::set1(kTwoOverPi), magic);
        const V n = Isa::sub(t[j], magic);

        // 2. r + rl = x - n * pi/2, r = cc and rl the sum of the small
        // terms, |rl| of the order of ulp(r).
        const V a = fma(n, Isa::set1(-kP1), x[j]);  // exact
        const V p2 = Isa::mul(n, Isa::set1(kP2));    // exact
        const V p3 = Isa::mul(n, Isa::set1(kP3));    // exact
        const V p4 = Isa::mul(n, Isa::set1(kP4));
        const V b = Isa::sub(a, p2);
        const V e1 = Isa::sub(Isa::sub(a, b), p2);  // b's rounding error, exact
        const V cc = Isa::sub(b, p3);
        const V e2 = Isa::sub(Isa::sub(b, cc), p3);  // cc's rounding error, exact
        r[j] = cc;
        rl[j] = Isa::add(Isa::sub(e1, p4), e2);
    }
    for (int j = 0; j < N; ++j) {
        // 3. With z = r^2,
        // sin(r + rl) = r + rl + z * (r * ps(z) - rl / 2), where
        // ps(z) = -1/3! + z/5! - ... + z^7/17!, and
        // cos(r + rl) = 1 - z/2 + z^2 * pc(z) - r * rl, where
        // pc(z) = 1/4! - z/6! + ... + z^6/16!; 1 - z/2 is kept with its
        // rounding error. ps and pc by pairs of terms in z, z^2 and z^4.
        const V z = Isa::mul(r[j], r[j]);
        const V z2 = Isa::mul(z, z);
        const V z4 = Isa::mul(z2, z2);
        auto pair = [&](const double* k) { return fma(Isa::set1(k[1]), z, Isa::set1(k[0])); };
        const V ps = fma(z4, fma(z2, pair(kSin + 6), pair(kSin + 4)), fma(z2, pair(kSin + 2), pair(kSin + 0)));
        const V pc = fma(z4, fma(z2, Isa::set1(kCos[6]), pair(kCos + 4)), fma(z2, pair(kCos + 2), pair(kCos + 0)));

        const V rz = Isa::mul(r[j], z);
        const V zrl = Isa::mul(z, Isa::mul(rl[j], Isa::set1(-0.5)));
        const V sr = Isa::add(r[j], Isa::add(rl[j], fma(rz, ps, zrl)));

        const V one = Isa::set1(1.0);
        const V h = Isa::mul(z, Isa::set1(0.5));
        const V w = Isa::sub(one, h);
        const V w_err = Isa::sub(Isa::sub(one, w), h);  // exact
        const V rrl = Isa::mul(r[j], Isa::sub(Isa::zero(), rl[j]));
        const V cr = Isa::add(w, Isa::add(w_err, fma(z2, pc, rrl)));

        // 4. Quadrant: odd n swaps sine and cosine; the sine is negated for
        // n mod 4 in {2, 3}, the cosine for n mod 4 in {1, 2}.
        const V sign = Isa::set1(-0.0);
        const V swap = Isa::bit0_mask(t[j]);
        const V neg_s = Isa::and_bits(Isa::shl_i64(t[j], 62), sign);
        const V neg_c = Isa::and_bits(Isa::shl_i64(Isa::add_i64(t[j], Isa::set1_i64(1)), 62), sign);
        s[j] = Isa::xor_bits(Isa::select(swap, cr, sr), neg_s);
        c[j] = Isa::xor_bits(Isa::select(swap, sr, cr), neg_c);
    }
}

// A Trig policy for the kernels: the polynomial above, with Fallback's
// sincos for any lane where |x| >= kRadianLimit or x is not a number
// (never the case for the kernels' phases; the test costs one compare per
// vector).
template <class Isa, class Fallback, bool kFused = false>
struct RadianSinCos {
    using V = typename Isa::V;
    // N vectors at once: x[0 .. N) to s[0 .. N), c[0 .. N).
    template <int N>
    static void sincos_n(const V* x, V* s, V* c) {
        radian_sincos_in_range<Isa, N, kFused>(x, s, c);
        const V limit = Isa::set1(kRadianLimit);
        for (int j = 0; j < N; ++j) {
            const V out = Isa::ge_mask(Isa::abs(x[j]), limit);
            if (Isa::any(out)) {
                V fs;
                V fc;
                Fallback::sincos(x[j], fs, fc);
                s[j] = Isa::select(out, fs, s[j]);
                c[j] = Isa::select(out, fc, c[j]);
            }
        }
    }
    static void sincos(V x, V& s, V& c) { sincos_n<1>(&x, &s, &c); }
};

}  // namespace
}  // namespace kelvadon::detail
