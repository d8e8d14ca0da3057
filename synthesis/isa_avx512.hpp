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
    static V div(V a, V b) { return _mm512_div_pd(a, b); }
    // b < a ? b : a and a < b ? b : a, lane by lane
    static V min(V a, V b) { return _mm512_min_pd(b, a); }
    static V max(V a, V b) { return _mm512_max_pd(b, a); }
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
    // Bit operations for the exponential of vector_exp.hpp (and the
    // benchmark's sine and cosine without a table): AVX512F's integer ones,
    // its double ones being AVX512DQ's. bit0_mask is set where bit 0 is.
    static __m512i i(V a) { return _mm512_castpd_si512(a); }
    static V d(__m512i a) { return _mm512_castsi512_pd(a); }
    static V and_bits(V a, V b) { return d(_mm512_and_si512(i(a), i(b))); }
    static V xor_bits(V a, V b) { return d(_mm512_xor_si512(i(a), i(b))); }
    static M bit0_mask(V a) { return _mm512_test_epi64_mask(i(a), _mm512_set1_epi64(1)); }
    static V set1_i64(int64_t v) { return d(_mm512_set1_epi64(v)); }
    static V add_i64(V a, V b) { return d(_mm512_add_epi64(i(a), i(b))); }
    static V shl_i64(V a, int s) { return d(_mm512_slli_epi64(i(a), static_cast<unsigned>(s))); }
    // C and S from table[2 j], table[2 j + 1] for j the low 8 bits of each
    // lane of t: the pair of each lane loaded on its own, its offset taken
    // from the index vector in registers, then sorted into the two. (Two
    // gathers take about three times as long here, and offsets stored and
    // read back through memory wait on the store.)
    static void cos_sin(const double* table, V t, V& c, V& s) {
        const __m512i at = _mm512_slli_epi64(_mm512_and_si512(_mm512_castpd_si512(t), _mm512_set1_epi64(255)), 1);
        const __m256i lo = _mm512_castsi512_si256(at);
        const __m256i hi = _mm512_extracti64x4_epi64(at, 1);
        // The pairs of lanes 2k and 2k + 1, from the offsets in q.
        auto two = [table](__m128i q) {
            const __m128d first = _mm_loadu_pd(table + _mm_cvtsi128_si64(q));
            return _mm256_insertf128_pd(_mm256_castpd128_pd256(first), _mm_loadu_pd(table + _mm_extract_epi64(q, 1)), 1);
        };
        const __m256d p01 = two(_mm256_castsi256_si128(lo));
        const __m256d p23 = two(_mm256_extracti128_si256(lo, 1));
        const __m256d p45 = two(_mm256_castsi256_si128(hi));
        const __m256d p67 = two(_mm256_extracti128_si256(hi, 1));
        // a = c0 s0 c1 s1 c4 s4 c5 s5, b = c2 s2 c3 s3 c6 s6 c7 s7.
        const __m512d a = _mm512_insertf64x4(_mm512_castpd256_pd512(p01), p45, 1);
        const __m512d b = _mm512_insertf64x4(_mm512_castpd256_pd512(p23), p67, 1);
        c = _mm512_permutex2var_pd(a, _mm512_set_epi64(14, 12, 6, 4, 10, 8, 2, 0), b);
        s = _mm512_permutex2var_pd(a, _mm512_set_epi64(15, 13, 7, 5, 11, 9, 3, 1), b);
    }
};

// The sine and cosine the kernels use, of angles in quarter turns.
using KernelTrig = QuarterSinCos<Avx512>;

}  // namespace
}  // namespace kelvadon::detail
