#pragma once

// The vector operations of the kernels on AVX-512 (its foundation, AVX512F,
// alone): eight doubles per vector, and lane masks in mask registers.
// Included only by files compiled with -mavx512f.
// Internal linkage only: this header is included by the files compiled for
// this instruction set and by no other.

#include <immintrin.h>
#include <sleef.h>

#include <cstdint>

#include "synthesis/quarter_sincos.hpp"

namespace kelvadon::detail {
namespace {

// e^a, SLEEF's 1-ulp routine in its build without fused multiply-adds, which
// gives the same bits as the SSE2 and AVX2 ones.
inline __m512d exp_of(__m512d a) { return Sleef_expd8_u10avx512fnofma(a); }

struct Avx512 {
    using V = __m512d;
    using M = __mmask8;  // one bit a lane
    static constexpr int kWidth = 8;
    static V zero() { return _mm512_setzero_pd(); }
    static V set1(double v) { return _mm512_set1_pd(v); }
    static V loadu(const double* p) { return _mm512_loadu_pd(p); }
    static void storeu(double* p, V v) { _mm512_storeu_pd(p, v); }
    static V add(V a, V b) { return _mm512_add_pd(a, b); }
    static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
    static V sqrt(V a) { return _mm512_sqrt_pd(a); }
    static V abs(V a) { return _mm512_abs_pd(a); }
    // Eight floats, four from each of f[0] and f[1], widened into one vector.
    static void widen8(const __m128* f, V* out) { out[0] = _mm512_cvtps_pd(_mm256_set_m128(f[1], f[0])); }

    // Lane masks: set where a >= b or either is NaN; both set; a where the
    // mask is set and 0 elsewhere; whether any is set; a where set, else b.
    static M ge_mask(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_NLT_UQ); }
    static M and_mask(M a, M b) { return static_cast<M>(a & b); }
    static V keep(V a, M m) { return _mm512_maskz_mov_pd(m, a); }
    static bool any(M m) { return m != 0; }
    static V select(M m, V a, V b) { return _mm512_mask_blend_pd(m, b, a); }
    static V exp(V a) { return exp_of(a); }
    // C and S from table[2 j], table[2 j + 1] for j the low 8 bits of each
    // lane of t: the pair of each lane loaded on its own, then sorted into
    // the two (eight loads and eight shuffles take well under half the time
    // of two gathers here).
    static void cos_sin(const double* table, V t, V& c, V& s) {
        alignas(64) uint64_t at[8];
        _mm512_store_si512(at, _mm512_slli_epi64(_mm512_and_si512(_mm512_castpd_si512(t), _mm512_set1_epi64(255)), 1));
        auto pair = [&](int k) { return _mm256_castpd128_pd256(_mm_loadu_pd(table + at[k])); };
        auto two = [&](int k, int l) { return _mm256_insertf128_pd(pair(k), _mm_loadu_pd(table + at[l]), 1); };
        const __m512d a = _mm512_insertf64x4(_mm512_castpd256_pd512(two(0, 2)), two(4, 6), 1);  // pairs 0 2 4 6
        const __m512d b = _mm512_insertf64x4(_mm512_castpd256_pd512(two(1, 3)), two(5, 7), 1);  // pairs 1 3 5 7
        c = _mm512_unpacklo_pd(a, b);
        s = _mm512_unpackhi_pd(a, b);
    }
};

// The sine and cosine the kernels use, of angles in quarter turns.
using KernelTrig = QuarterSinCos<Avx512>;

}  // namespace
}  // namespace kelvadon::detail
