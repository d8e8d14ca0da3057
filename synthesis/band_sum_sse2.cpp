// band_sum for every x86-64 processor: SSE2, two doubles per vector.

#include <emmintrin.h>
#include <sleef.h>

#include "synthesis/band_sum_impl.hpp"
#include "synthesis/band_sum_kernel.hpp"
#include "synthesis/fast_sincos.hpp"

// The sine and cosine of glibc's vector math library, weighed in the
// benchmark.
extern "C" __m128d _ZGVbN2v_sin(__m128d);
extern "C" __m128d _ZGVbN2v_cos(__m128d);

namespace kelvadon::detail {
namespace {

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
    static V abs(V a) { return _mm_andnot_pd(_mm_set1_pd(-0.0), a); }
    static void widen(__m128 f, V* out) {
        out[0] = _mm_cvtps_pd(f);
        out[1] = _mm_cvtps_pd(_mm_movehl_ps(f, f));
    }

    // Bit operations for fast_sincos.hpp; a lane mask is all ones or zeros.
    static __m128i i(V a) { return _mm_castpd_si128(a); }
    static V d(__m128i a) { return _mm_castsi128_pd(a); }
    static V and_bits(V a, V b) { return _mm_and_pd(a, b); }
    static V xor_bits(V a, V b) { return _mm_xor_pd(a, b); }
    static V set1_i64(int64_t v) { return d(_mm_set1_epi64x(v)); }
    static V add_i64(V a, V b) { return d(_mm_add_epi64(i(a), i(b))); }
    static V shl_i64(V a, int s) { return d(_mm_slli_epi64(i(a), s)); }
    static V bit0_mask(V a) { return d(_mm_sub_epi64(_mm_setzero_si128(), _mm_and_si128(i(a), _mm_set1_epi64x(1)))); }
    static V ge_mask(V a, V b) { return _mm_cmpnlt_pd(a, b); }
    static bool any(V m) { return _mm_movemask_pd(m) != 0; }
    static V select(V m, V a, V b) { return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b)); }
};

// SLEEF's sine and cosine, 1-ulp and 3.5-ulp versions.
template <auto Routine>
struct Sleef {
    static void sincos(__m128d a, __m128d& s, __m128d& c) {
        const Sleef___m128d_2 r = Routine(a);
        s = r.x;
        c = r.y;
    }
};
using SleefU10 = Sleef<Sleef_sincosd2_u10sse2>;
using SleefU35 = Sleef<Sleef_sincosd2_u35sse2>;
struct Libmvec {
    static void sincos(__m128d a, __m128d& s, __m128d& c) {
        s = _ZGVbN2v_sin(a);
        c = _ZGVbN2v_cos(a);
    }
};

// In use: the polynomial of fast_sincos.hpp, the same as the AVX2 build's
// (see there).
using Tailored = FastSinCos<Sse2, SleefU35>;
using Trig = Tailored;

template <class T>
StepSums variant(const Particle* p, int32_t n, double shift, const Geometry& g) {
    return band_sum_kernel<Sse2, T, ShuffleLoad>(p, n, shift, g);
}

}  // namespace

StepSums band_sum_sse2(const Particle* p, int32_t n, double shift, const Geometry& g) {
    return band_sum_kernel<Sse2, Trig, ShuffleLoad>(p, n, shift, g);
}

void sincos_sse2(const double* phase, double* s, double* c, int32_t n) {
    sincos_array<Sse2, Trig>(phase, s, c, n);
}

const BandSumVariant* band_sum_sse2_variants() {
    static const BandSumVariant list[] = {
        {"sse2 tailored shuffle (in use)", &band_sum_sse2},
        {"sse2 sleef-u35 shuffle", &variant<SleefU35>},
        {"sse2 sleef-u10 shuffle", &variant<SleefU10>},
        {"sse2 libmvec shuffle", &variant<Libmvec>},
        {nullptr, nullptr},
    };
    return list;
}

}  // namespace kelvadon::detail
