#pragma once

// The vector operations of the kernels on AVX2: four doubles per vector.
// Included only by files compiled with -mavx2 -mfma.
// Internal linkage only: this header is included by the files compiled for
// this instruction set and by no other.

#include <immintrin.h>
#include <sleef.h>

#include <cstdint>

#include "synthesis/quarter_sincos.hpp"

namespace kelvadon::detail {
namespace {

// e^a, SLEEF's 1-ulp routine in its build without fused multiply-adds, which
// gives the same bits on both instruction sets.
inline __m256d exp_of(__m256d a) { return Sleef_expd4_u10avx(a); }

struct Avx2 {
    using V = __m256d;
    static constexpr int kWidth = 4;
    static V zero() { return _mm256_setzero_pd(); }
    static V set1(double v) { return _mm256_set1_pd(v); }
    static V loadu(const double* p) { return _mm256_loadu_pd(p); }
    static void storeu(double* p, V v) { _mm256_storeu_pd(p, v); }
    static V add(V a, V b) { return _mm256_add_pd(a, b); }
    static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V fmadd(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
    static V sqrt(V a) { return _mm256_sqrt_pd(a); }
    static V div(V a, V b) { return _mm256_div_pd(a, b); }
    // b < a ? b : a and a < b ? b : a, lane by lane
    static V min(V a, V b) { return _mm256_min_pd(b, a); }
    static V max(V a, V b) { return _mm256_max_pd(b, a); }
    static V abs(V a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    static void widen(__m128 f, V* out) { out[0] = _mm256_cvtps_pd(f); }
    // Eight floats, four from each of f[0] and f[1], widened into two vectors.
    static void widen8(const __m128* f, V* out) {
        widen(f[0], out);
        widen(f[1], out + 1);
    }

    // Bit operations for the sine and cosine. A lane mask from ge_mask has
    // all its bits set or none; select needs only its sign bit (what blendv
    // looks at), keep all of them.
    static __m256i i(V a) { return _mm256_castpd_si256(a); }
    static V d(__m256i a) { return _mm256_castsi256_pd(a); }
    static V and_bits(V a, V b) { return _mm256_and_pd(a, b); }
    static V xor_bits(V a, V b) { return _mm256_xor_pd(a, b); }
    static V set1_i64(int64_t v) { return d(_mm256_set1_epi64x(v)); }
    static V add_i64(V a, V b) { return d(_mm256_add_epi64(i(a), i(b))); }
    static V shl_i64(V a, int s) { return d(_mm256_slli_epi64(i(a), s)); }
    static V bit0_mask(V a) { return shl_i64(a, 63); }
    using M = V;  // a lane mask is a vector (all its bits set, or none)
    static V ge_mask(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_NLT_UQ); }
    static M and_mask(M a, M b) { return and_bits(a, b); }
    static V keep(V a, M m) { return and_bits(a, m); }
    static bool any(V m) { return _mm256_movemask_pd(m) != 0; }
    static V exp(V a) { return exp_of(a); }
    static V select(V m, V a, V b) { return _mm256_blendv_pd(b, a, m); }
    // C and S from table[2 j], table[2 j + 1] for j the low 8 bits of each
    // lane of t: two doubles loaded per lane, then sorted into the two.
    static void cos_sin(const double* table, V t, V& c, V& s) {
        alignas(32) uint64_t at[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(at),
                           _mm256_slli_epi64(_mm256_and_si256(i(t), _mm256_set1_epi64x(255)), 1));
        const __m256d a = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(table + at[0])),
                                               _mm_loadu_pd(table + at[2]), 1);
        const __m256d b = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(table + at[1])),
                                               _mm_loadu_pd(table + at[3]), 1);
        c = _mm256_unpacklo_pd(a, b);
        s = _mm256_unpackhi_pd(a, b);
    }
};


// The sine and cosine the kernels use, of angles in quarter turns.
using KernelTrig = QuarterSinCos<Avx2>;

}  // namespace
}  // namespace kelvadon::detail
