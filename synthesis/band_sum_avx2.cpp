// Frozen path: part of kelvadon's exact built-in run, whose output stays the
// same byte for byte (docs/design.md, "The frozen path").

// band_sum for processors with AVX2 and FMA: four doubles per vector. This
// file is compiled with -mavx2 -mfma and is only entered after the
// dispatcher has checked the processor (band_sum.cpp).

#include "synthesis/band_sum_impl.hpp"
#include "synthesis/band_sum_kernel.hpp"
#include "synthesis/isa_avx2.hpp"

namespace kelvadon::detail {

// The sine and cosine in use: quarter_sincos.hpp's, of phases in quarter
// turns, from a table of 256 steps a turn and two short polynomials (within
// 2.5 ulp). The sums are limited by the rounding of the phase (1 ulp of
// 1550 rad is 2.3e-13), far above that routine's error; the whole kernel
// takes 0.74 of its time with the radian polynomial the routine replaced and
// 0.53 of its time with SLEEF's 3.5-ulp routine (medians of interleaved
// benchmark runs). Without FMA it matches the SSE2 build bit
// for bit (the fused build of the radian polynomial was no faster). The
// sines and cosines of one block at a time (kGroup 1): two blocks together
// measured no better. The benchmark weighs the alternatives
// (bench/band_sum_variants_avx2.cpp).
StepSums band_sum_avx2(const Particle* p, int32_t n, long double shift, const Geometry& g, const Window& w,
                       bool weight_by_amplitude) {
    return band_sum_window<Avx2, KernelTrig, ShuffleLoad>(p, n, shift, g, w, weight_by_amplitude);
}

void sincos_avx2(const double* u, double* s, double* c, int32_t n) {
    sincos_array<Avx2, KernelTrig>(u, s, c, n);
}

void exp_avx2(const double* a, double* e, int32_t n) { exp_array<Avx2>(a, e, n); }

}  // namespace kelvadon::detail
