// band_sum for every x86-64 processor: SSE2, two doubles per vector.

#include <emmintrin.h>
#include <sleef.h>

#include "synthesis/band_sum_impl.hpp"
#include "synthesis/band_sum_kernel.hpp"
#include "synthesis/fast_sincos.hpp"
#include "synthesis/isa_sse2.hpp"

// The sine and cosine of glibc's vector math library, weighed in the
// benchmark.
extern "C" __m128d _ZGVbN2v_sin(__m128d);
extern "C" __m128d _ZGVbN2v_cos(__m128d);

namespace kelvadon::detail {
namespace {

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
using Trig = KernelTrig;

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
