// band_sum for processors with AVX2 and FMA: four doubles per vector. This
// file is compiled with -mavx2 -mfma and is only entered after the
// dispatcher has checked the processor (band_sum.cpp).

#include <immintrin.h>
#include <sleef.h>

#include "synthesis/band_sum_impl.hpp"
#include "synthesis/band_sum_kernel.hpp"
#include "synthesis/fast_sincos.hpp"

// The sine and cosine of glibc's vector math library, weighed in the
// benchmark (processor dispatch is done inside the library).
extern "C" __m256d _ZGVdN4v_sin(__m256d);
extern "C" __m256d _ZGVdN4v_cos(__m256d);

namespace kelvadon::detail {
namespace {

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
    static V abs(V a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    static void widen(__m128 f, V* out) { out[0] = _mm256_cvtps_pd(f); }

    // Bit operations for fast_sincos.hpp. A lane mask here needs only its
    // sign bit (what blendv looks at).
    static __m256i i(V a) { return _mm256_castpd_si256(a); }
    static V d(__m256i a) { return _mm256_castsi256_pd(a); }
    static V and_bits(V a, V b) { return _mm256_and_pd(a, b); }
    static V xor_bits(V a, V b) { return _mm256_xor_pd(a, b); }
    static V set1_i64(int64_t v) { return d(_mm256_set1_epi64x(v)); }
    static V add_i64(V a, V b) { return d(_mm256_add_epi64(i(a), i(b))); }
    static V shl_i64(V a, int s) { return d(_mm256_slli_epi64(i(a), s)); }
    static V bit0_mask(V a) { return shl_i64(a, 63); }
    static V ge_mask(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_NLT_UQ); }
    static bool any(V m) { return _mm256_movemask_pd(m) != 0; }
    static V select(V m, V a, V b) { return _mm256_blendv_pd(b, a, m); }
};

// SLEEF's sine and cosine, 1-ulp and 3.5-ulp versions, with and without
// FMA. The builds without FMA do the same operations as the SSE2 ones, so
// they give the same bits.
template <auto Routine>
struct Sleef {
    static void sincos(__m256d a, __m256d& s, __m256d& c) {
        const Sleef___m256d_2 r = Routine(a);
        s = r.x;
        c = r.y;
    }
};
using SleefU10NoFma = Sleef<Sleef_sincosd4_u10avx>;
using SleefU10Fma = Sleef<Sleef_sincosd4_u10avx2>;
using SleefU35Fma = Sleef<Sleef_sincosd4_u35avx2>;
using SleefU35NoFma = Sleef<Sleef_sincosd4_u35avx>;
struct Libmvec {
    static void sincos(__m256d a, __m256d& s, __m256d& c) {
        s = _ZGVdN4v_sin(a);
        c = _ZGVdN4v_cos(a);
    }
};

// The records picked up with two gathers instead of loads and shuffles.
struct GatherLoad {
    static void load4(const Particle* p, __m128& x, __m128& y) {
        const float* f = reinterpret_cast<const float*>(p);
        const __m128i idx = _mm_setr_epi32(0, 3, 6, 9);
        x = _mm_i32gather_ps(f, idx, 4);
        y = _mm_i32gather_ps(f + 1, idx, 4);
    }
};

// In use: the polynomial of fast_sincos.hpp (at most 0.91 ulp measured over
// 1400 .. 1700 rad, against 1.48 for SLEEF's 3.5-ulp version), with that
// SLEEF routine for phases of 2^20 rad and more, which the kernel never
// sees. The sums are limited by the rounding of the phase (1 ulp of 1550 rad
// is 2.3e-13), far above either routine's error. Without FMA it matches the
// SSE2 build bit for bit; the fused build of the same polynomial was only
// about 8 % faster here, not worth giving that up. The sines and cosines
// of one block at a time (kGroup 1): two blocks together measured no
// better.
using Tailored = FastSinCos<Avx2, SleefU35NoFma>;
using TailoredFma = FastSinCos<Avx2, SleefU35Fma, true>;
using Trig = Tailored;

template <class T, class L, int G = 1>
StepSums variant(const Particle* p, int32_t n, double shift, const Geometry& g) {
    return band_sum_kernel<Avx2, T, L, G>(p, n, shift, g);
}

}  // namespace

StepSums band_sum_avx2(const Particle* p, int32_t n, double shift, const Geometry& g) {
    return band_sum_kernel<Avx2, Trig, ShuffleLoad>(p, n, shift, g);
}

void sincos_avx2(const double* phase, double* s, double* c, int32_t n) {
    sincos_array<Avx2, Trig>(phase, s, c, n);
}

const BandSumVariant* band_sum_avx2_variants() {
    static const BandSumVariant list[] = {
        {"avx2 tailored shuffle (in use)", &band_sum_avx2},
        {"avx2 tailored-fma shuffle", &variant<TailoredFma, ShuffleLoad>},
        {"avx2 tailored shuffle two-blocks", &variant<Trig, ShuffleLoad, 2>},
        {"avx2 tailored-fma shuffle two-blocks", &variant<TailoredFma, ShuffleLoad, 2>},
        {"avx2 tailored gather", &variant<Trig, GatherLoad>},
        {"avx2 sleef-u35 shuffle", &variant<SleefU35NoFma, ShuffleLoad>},
        {"avx2 sleef-u35-fma shuffle", &variant<SleefU35Fma, ShuffleLoad>},
        {"avx2 sleef-u10 shuffle", &variant<SleefU10NoFma, ShuffleLoad>},
        {"avx2 sleef-u10-fma shuffle", &variant<SleefU10Fma, ShuffleLoad>},
        {"avx2 libmvec shuffle", &variant<Libmvec, ShuffleLoad>},
        {nullptr, nullptr},
    };
    return list;
}

}  // namespace kelvadon::detail
