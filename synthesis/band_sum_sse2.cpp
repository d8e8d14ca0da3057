// band_sum for every x86-64 processor: SSE2, two doubles per vector.

#include <emmintrin.h>
#include <sleef.h>

#include "synthesis/band_sum_impl.hpp"
#include "synthesis/band_sum_kernel.hpp"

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
};

// SLEEF's sine and cosine, 1-ulp and 3.5-ulp versions.
struct SleefU10 {
    static void sincos(__m128d a, __m128d& s, __m128d& c) {
        const Sleef___m128d_2 r = Sleef_sincosd2_u10sse2(a);
        s = r.x;
        c = r.y;
    }
};
struct SleefU35 {
    static void sincos(__m128d a, __m128d& s, __m128d& c) {
        const Sleef___m128d_2 r = Sleef_sincosd2_u35sse2(a);
        s = r.x;
        c = r.y;
    }
};
struct Libmvec {
    static void sincos(__m128d a, __m128d& s, __m128d& c) {
        s = _ZGVbN2v_sin(a);
        c = _ZGVbN2v_cos(a);
    }
};

// In use: the 3.5-ulp version, the same as the AVX2 build's (see there).
using Trig = SleefU35;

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
        {"sse2 sleef-u35 shuffle (in use)", &band_sum_sse2},
        {"sse2 sleef-u10 shuffle", &variant<SleefU10>},
        {"sse2 libmvec shuffle", &variant<Libmvec>},
        {nullptr, nullptr},
    };
    return list;
}

}  // namespace kelvadon::detail
