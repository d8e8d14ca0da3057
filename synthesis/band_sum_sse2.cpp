// Frozen path: part of kelvadon's exact built-in run, whose output stays the
// same byte for byte (docs/design.md, "The frozen path").

// band_sum for every x86-64 processor: SSE2, two doubles per vector.

#include "synthesis/band_sum_impl.hpp"
#include "synthesis/band_sum_kernel.hpp"
#include "synthesis/isa_sse2.hpp"

namespace kelvadon::detail {

// The sine and cosine in use: quarter_sincos.hpp's, the same as the AVX2
// build's (see there).
StepSums band_sum_sse2(const Particle* p, int32_t n, long double shift, const Geometry& g, const Window& w,
                       bool weight_by_amplitude) {
    return band_sum_window<Sse2, KernelTrig, ShuffleLoad>(p, n, shift, g, w, weight_by_amplitude);
}

void sincos_sse2(const double* u, double* s, double* c, int32_t n) {
    sincos_array<Sse2, KernelTrig>(u, s, c, n);
}

void exp_sse2(const double* a, double* e, int32_t n) { exp_array<Sse2>(a, e, n); }

}  // namespace kelvadon::detail
