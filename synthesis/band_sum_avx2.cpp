// band_sum for processors with AVX2 and FMA: four doubles per vector. This
// file is compiled with -mavx2 -mfma and is only entered after the
// dispatcher has checked the processor (band_sum.cpp).

#include <immintrin.h>
#include <sleef.h>

#include "synthesis/band_sum_impl.hpp"
#include "synthesis/band_sum_kernel.hpp"
#include "synthesis/fast_sincos.hpp"
#include "synthesis/isa_avx2.hpp"

// The sine and cosine of glibc's vector math library, weighed in the
// benchmark (processor dispatch is done inside the library).
extern "C" __m256d _ZGVdN4v_sin(__m256d);
extern "C" __m256d _ZGVdN4v_cos(__m256d);

namespace kelvadon::detail {
namespace {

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
using Trig = KernelTrig;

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
