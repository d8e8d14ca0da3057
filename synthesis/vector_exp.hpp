#pragma once

// e^x for a vector of doubles, written once over the vector operations of
// the kernels (isa_sse2.hpp, isa_avx2.hpp, isa_avx512.hpp): the exponential
// of the probes' weights (geometry/probe_weight.hpp) in the transit kernels.
//
// Accuracy: within 1.5 ulp of e^x for every x >= -708 whose e^x is finite
// (the error terms below add up to about 1.1 ulp; 1.02 is the worst of the
// 1.1 million arguments over [-708, 709.78] the tests measure against the C
// library's long double exp). Below that, x < -708 (e^-708 = 3.3e-308), the
// result is exactly 0: no subnormal is ever made. x > 709.78 (e^x past the
// largest double) and +inf give +inf, -inf gives 0, a NaN a NaN. The
// probes' arguments are never positive (-k zR rho^2 / (2 D) less the loss).
//
// Like the sine and cosine of quarter_sincos.hpp, this is a fixed sequence
// of separately rounded additions and multiplications (no fused
// multiply-add) and of integer operations on the bits, so every instruction
// set gives the same bits. Internal linkage only, included by the kernel
// files alone.
//
// Method:
//  1. n = x log2(e) rounded to the nearest integer (adding and subtracting
//     1.5 * 2^52, whose sum keeps n in its low bits), x clamped to 710
//     first; r = (x - n ln2_hi) - n ln2_lo with ln2 = ln2_hi + ln2_lo and
//     ln2_hi of 33 bits, so that n ln2_hi and the first difference are
//     exact: |r| <= ln2 / 2 + a rounding, the only error of the reduction
//     one rounding of r (below 0.25 ulp of the result).
//  2. e^r = 1 + s, s = r + r^2 p(r), p a polynomial of degree 9 close to
//     (e^r - 1 - r) / r^2 on [-0.3471, 0.3471] (within 1.1e-16: the
//     Chebyshev fit of tools/make-exp-coefficients, rounded to double),
//     its even and odd parts each in r^2, so that the chain of dependent
//     operations is half as long as one Horner chain. s and 1 + s are
//     rounded once each (0.25 and 0.5 ulp of the result).
//  3. e^x = 2 (1 + s) * 2^(n - 1): 2 (1 + s) is 2 + (s + s), exact scaling
//     of the same rounding, and 2^(n - 1) is made from n's bits, normal for
//     every n the clamps leave (-1021 .. 1024; n = 1025 makes +inf). The
//     one multiplication by it is exact but where the result overflows.
//     Lanes with x < -708 are then set to 0.

#include <cstdint>

namespace kelvadon::detail {
namespace {

namespace vector_exp_consts {
inline constexpr double kLog2E = 0x1.71547652b82fep0;
inline constexpr double kLn2Hi = 0x1.62e42fee00000p-1;  // 33 significant bits
inline constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;
inline constexpr double kRound = 0x1.8p52;
// Above this e^x overflows whatever the rounding (e^709.79 is past the
// largest double); below kZeroBelow the result is 0.
inline constexpr double kClampAbove = 710.0;
inline constexpr double kZeroBelow = -708.0;
// p(r) = sum of kP[i] r^i.
inline constexpr double kP[10] = {
    0x1.0000000000001p-1,  0x1.5555555555556p-3,  0x1.5555555553d1dp-5,  0x1.111111111099ep-7,  0x1.6c16c178a71b1p-10,
    0x1.a01a01a7d4e25p-13, 0x1.a019b8a36e9d7p-16, 0x1.71de0d6d570a2p-19, 0x1.289202efaf718p-22, 0x1.af39442d8b551p-26,
};
}  // namespace vector_exp_consts

// Isa: the vector type V and its arithmetic (add, sub, mul, min, set1), the
// bit operations set1_i64, add_i64, shl_i64 of quarter_sincos.hpp, and the
// lane masks ge_mask and keep. Always inlined, like the sine and cosine.
template <class Isa>
[[gnu::always_inline]] inline typename Isa::V vector_exp(typename Isa::V x) {
    using V = typename Isa::V;
    using namespace vector_exp_consts;
    const V a = Isa::min(x, Isa::set1(kClampAbove));  // a NaN stays one
    const V magic = Isa::set1(kRound);
    const V t = Isa::add(Isa::mul(a, Isa::set1(kLog2E)), magic);
    const V n = Isa::sub(t, magic);
    const V r = Isa::sub(Isa::sub(a, Isa::mul(n, Isa::set1(kLn2Hi))), Isa::mul(n, Isa::set1(kLn2Lo)));
    const V r2 = Isa::mul(r, r);
    auto c = [](int i) { return Isa::set1(kP[i]); };
    const V even = Isa::add(
        c(0),
        Isa::mul(r2, Isa::add(c(2), Isa::mul(r2, Isa::add(c(4), Isa::mul(r2, Isa::add(c(6), Isa::mul(r2, c(8)))))))));
    const V odd = Isa::add(
        c(1),
        Isa::mul(r2, Isa::add(c(3), Isa::mul(r2, Isa::add(c(5), Isa::mul(r2, Isa::add(c(7), Isa::mul(r2, c(9)))))))));
    const V p = Isa::add(even, Isa::mul(r, odd));
    const V s = Isa::add(r, Isa::mul(r2, p));
    const V twice = Isa::add(Isa::set1(2.0), Isa::add(s, s));
    // 2^(n - 1): the low bits of t are 2^51 + n, so the low 12 of
    // t + 1022 are the biased exponent n - 1 + 1023.
    const V scale = Isa::shl_i64(Isa::add_i64(t, Isa::set1_i64(1022)), 52);
    return Isa::keep(Isa::mul(twice, scale), Isa::ge_mask(x, Isa::set1(kZeroBelow)));
}

// The vector operations of Isa with vector_exp as their exp: what the
// probes' weight is evaluated over in the kernels.
template <class Isa>
struct WithVectorExp : Isa {
    using V = typename Isa::V;
    [[gnu::always_inline]] static V exp(V a) { return vector_exp<Isa>(a); }
};

// e[i] = vector_exp(a[i]) for i in [0, n), the last vector's lanes past n
// filled with a[n - 1]: for the tests of its accuracy and the benchmark.
template <class Isa>
void vector_exp_array(const double* a, double* e, int32_t n) {
    constexpr int kW = Isa::kWidth;
    for (int32_t i = 0; i < n; i += kW) {
        if (i + kW <= n) {
            Isa::storeu(e + i, vector_exp<Isa>(Isa::loadu(a + i)));
            continue;
        }
        double in[kW];
        double out[kW];
        for (int32_t j = 0; j < kW; ++j) in[j] = a[i + j < n ? i + j : n - 1];
        Isa::storeu(out, vector_exp<Isa>(Isa::loadu(in)));
        for (int32_t j = 0; i + j < n; ++j) e[i + j] = out[j];
    }
}

}  // namespace
}  // namespace kelvadon::detail
