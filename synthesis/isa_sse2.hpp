#pragma once

// The vector operations of the kernels on SSE2, which every x86-64 processor
// has: two doubles per vector.
// Internal linkage only: this header is included by the files compiled for
// this instruction set and by no other.

#include <emmintrin.h>
#include <sleef.h>

#include <cstdint>

#include "synthesis/quarter_sincos.hpp"

namespace kelvadon::detail {
namespace {

// e^a, SLEEF's 1-ulp routine in its build without fused multiply-adds, which
// gives the same bits on both instruction sets.
inline __m128d exp_of(__m128d a) { return Sleef_expd2_u10sse2(a); }

struct Sse2 {
    using V = __m128d;
    static constexpr int kWidth = 2;
    static V zero() { return _mm_setzero_pd(); }
    static V set1(double v) { return _mm_set1_pd(v); }
    static V loadu(const double* p) { return _mm_loadu_pd(p); }
    static void storeu(double* p, V v) { _mm_storeu_pd(p, v); }
    static V add(V a, V b) { return _mm_add_pd(a, b); }
    static V sub(V a, V b) { return _mm_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm_mul_pd(a, b); }
    static V sqrt(V a) { return _mm_sqrt_pd(a); }
    static V div(V a, V b) { return _mm_div_pd(a, b); }
    // b < a ? b : a and a < b ? b : a, lane by lane
    static V min(V a, V b) { return _mm_min_pd(b, a); }
    static V max(V a, V b) { return _mm_max_pd(b, a); }
    static V abs(V a) { return _mm_andnot_pd(_mm_set1_pd(-0.0), a); }
    static void widen(__m128 f, V* out) {
        out[0] = _mm_cvtps_pd(f);
        out[1] = _mm_cvtps_pd(_mm_movehl_ps(f, f));
    }
    // Eight floats, four from each of f[0] and f[1], widened into four vectors.
    static void widen8(const __m128* f, V* out) {
        widen(f[0], out);
        widen(f[1], out + 2);
    }

    // Bit operations for the sine and cosine; a lane mask is all ones or zeros.
    static __m128i i(V a) { return _mm_castpd_si128(a); }
    static V d(__m128i a) { return _mm_castsi128_pd(a); }
    static V and_bits(V a, V b) { return _mm_and_pd(a, b); }
    static V xor_bits(V a, V b) { return _mm_xor_pd(a, b); }
    static V set1_i64(int64_t v) { return d(_mm_set1_epi64x(v)); }
    static V add_i64(V a, V b) { return d(_mm_add_epi64(i(a), i(b))); }
    static V shl_i64(V a, int s) { return d(_mm_slli_epi64(i(a), s)); }
    static V bit0_mask(V a) { return d(_mm_sub_epi64(_mm_setzero_si128(), _mm_and_si128(i(a), _mm_set1_epi64x(1)))); }
    using M = V;  // a lane mask is a vector
    static V ge_mask(V a, V b) { return _mm_cmpnlt_pd(a, b); }
    static M and_mask(M a, M b) { return and_bits(a, b); }
    static V keep(V a, M m) { return and_bits(a, m); }
    static bool any(V m) { return _mm_movemask_pd(m) != 0; }
    static V exp(V a) { return exp_of(a); }
    static V select(V m, V a, V b) { return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b)); }
    // C and S from table[2 j], table[2 j + 1] for j the low 8 bits of each
    // lane of t.
    static void cos_sin(const double* table, V t, V& c, V& s) {
        alignas(16) uint64_t at[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(at), _mm_slli_epi64(_mm_and_si128(i(t), _mm_set1_epi64x(255)), 1));
        const __m128d a = _mm_loadu_pd(table + at[0]);
        const __m128d b = _mm_loadu_pd(table + at[1]);
        c = _mm_unpacklo_pd(a, b);
        s = _mm_unpackhi_pd(a, b);
    }
};


// The sine and cosine the kernels use, of angles in quarter turns.
using KernelTrig = QuarterSinCos<Sse2>;

}  // namespace
}  // namespace kelvadon::detail
