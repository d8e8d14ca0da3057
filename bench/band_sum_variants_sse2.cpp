// The benchmark's alternative SSE2 builds of the time-step sum.

#include <emmintrin.h>
#include <sleef.h>

#include "bench/band_sum_variants.hpp"
#include "synthesis/band_sum_impl.hpp"
#include "synthesis/band_sum_kernel.hpp"
#include "synthesis/doamp.hpp"
#include "bench/radian_sincos.hpp"
#include "synthesis/isa_sse2.hpp"

// The sine and cosine of glibc's vector math library.
extern "C" __m128d _ZGVbN2v_sin(__m128d);
extern "C" __m128d _ZGVbN2v_cos(__m128d);

namespace kelvadon::bench {
namespace {

using detail::ShuffleLoad;
using detail::Sse2;

// SLEEF's sine and cosine, 1-ulp and 3.5-ulp versions.
template <auto Routine>
struct Sleef {
    static void sincos(__m128d a, __m128d& s, __m128d& c) {
        // One call gives both results for the two angles in a: the sines in x, the cosines in y.
        const Sleef___m128d_2 r = Routine(a);
        s = r.x;
        c = r.y;
    }
};
using SleefU10 = Sleef<Sleef_sincosd2_u10sse2>;
using SleefU35 = Sleef<Sleef_sincosd2_u35sse2>;
// The radian polynomial of radian_sincos.hpp.
using Radian = detail::RadianSinCos<Sse2, SleefU35>;
struct Libmvec {
    // Sine and cosine take two separate calls here, so this row pays for both where a SLEEF row
    // makes one.
    static void sincos(__m128d a, __m128d& s, __m128d& c) {
        s = _ZGVbN2v_sin(a);
        c = _ZGVbN2v_cos(a);
    }
};

template <class T>
StepSums variant(const Particle* p, int32_t n, long double shift, const Geometry& g) {
    // Only T changes between these rows; loader, window and weighting are fixed, so a difference
    // in time comes from the sine and cosine routine.
    return detail::band_sum_kernel<Sse2, T, ShuffleLoad, WindowKind::triangular, false>(p, n, shift, g,
                                                                                         kDoampWindow);
}

StepSums in_use(const Particle* p, int32_t n, long double shift, const Geometry& g) {
    // Supplies the window and the weighting flag, which KernelFn has no arguments for.
    return detail::band_sum_sse2(p, n, shift, g, kDoampWindow, false);
}

}  // namespace

const BandSumVariant* band_sum_sse2_variants() {
    // Static, so the returned pointer stays valid after the call. An entry placed after the null
    // one would never be registered.
    static const BandSumVariant list[] = {
        {"sse2 quarter-turn shuffle (in use)", &in_use},
        {"sse2 radian shuffle", &variant<Radian>},
        {"sse2 sleef-u35 shuffle", &variant<SleefU35>},
        {"sse2 sleef-u10 shuffle", &variant<SleefU10>},
        {"sse2 libmvec shuffle", &variant<Libmvec>},
        {nullptr, nullptr},
    };
    return list;
}

}  // namespace kelvadon::bench
