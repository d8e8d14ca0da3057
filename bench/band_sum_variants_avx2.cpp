// The benchmark's alternative AVX2 builds of the time-step sum. Compiled with
// -mavx2 -mfma, and only run after the benchmark has checked the processor.

#include <immintrin.h>
#include <sleef.h>

#include "bench/band_sum_variants.hpp"
#include "synthesis/band_sum_impl.hpp"
#include "synthesis/band_sum_kernel.hpp"
#include "synthesis/doamp.hpp"
#include "bench/radian_sincos.hpp"
#include "synthesis/isa_avx2.hpp"

// The sine and cosine of glibc's vector math library (processor dispatch is
// done inside the library).
extern "C" __m256d _ZGVdN4v_sin(__m256d);
extern "C" __m256d _ZGVdN4v_cos(__m256d);

namespace kelvadon::bench {
namespace {

using detail::Avx2;
using detail::KernelTrig;
using detail::RadianSinCos;
using detail::ShuffleLoad;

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

// The radian polynomial of radian_sincos.hpp (the kernel's sine and cosine
// before phases went over to quarter turns), without and with fused
// multiply-adds.
using Radian = RadianSinCos<Avx2, SleefU35NoFma>;
using RadianFma = RadianSinCos<Avx2, SleefU35Fma, true>;

template <class T, class L, int G = 1>
StepSums variant(const Particle* p, int32_t n, long double shift, const Geometry& g) {
    return detail::band_sum_kernel<Avx2, T, L, WindowKind::triangular, false, G>(p, n, shift, g, kDoampWindow);
}

StepSums in_use(const Particle* p, int32_t n, long double shift, const Geometry& g) {
    return detail::band_sum_avx2(p, n, shift, g, kDoampWindow, false);
}

}  // namespace

const BandSumVariant* band_sum_avx2_variants() {
    static const BandSumVariant list[] = {
        {"avx2 quarter-turn shuffle (in use)", &in_use},
        {"avx2 quarter-turn shuffle two-blocks", &variant<KernelTrig, ShuffleLoad, 2>},
        {"avx2 quarter-turn gather", &variant<KernelTrig, GatherLoad>},
        {"avx2 radian shuffle", &variant<Radian, ShuffleLoad>},
        {"avx2 radian-fma shuffle", &variant<RadianFma, ShuffleLoad>},
        {"avx2 sleef-u35 shuffle", &variant<SleefU35NoFma, ShuffleLoad>},
        {"avx2 sleef-u35-fma shuffle", &variant<SleefU35Fma, ShuffleLoad>},
        {"avx2 sleef-u10 shuffle", &variant<SleefU10NoFma, ShuffleLoad>},
        {"avx2 sleef-u10-fma shuffle", &variant<SleefU10Fma, ShuffleLoad>},
        {"avx2 libmvec shuffle", &variant<Libmvec, ShuffleLoad>},
        {nullptr, nullptr},
    };
    return list;
}

}  // namespace kelvadon::bench
