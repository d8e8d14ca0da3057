// Frozen path: part of kelvadon's exact built-in run, whose output stays the
// same byte for byte (docs/design.md, "The frozen path").

// band_sum for processors with AVX-512 (AVX512F): eight doubles per vector,
// one vector a block of eight particles. This file is compiled with
// -mavx512f and is only entered where the registry has checked the
// processor and the operating system (isa.cpp).

#include "synthesis/band_sum_impl.hpp"
#include "synthesis/band_sum_kernel.hpp"
#include "synthesis/isa_avx512.hpp"

namespace kelvadon::detail {

// The sine and cosine in use: quarter_sincos.hpp's, the same as the other
// builds' (see band_sum_avx2.cpp). Two blocks a round (kGroup 2), so that
// two vectors are in flight as in the AVX2 build, whose block is two
// vectors: about 0.8 of the time of one block a round for the triangular window
// (AMD EPYC, family 26, model 2); four a round were slower than two.
StepSums band_sum_avx512(const Particle* p, int32_t n, long double shift, const Geometry& g, const Window& w,
                         bool weight_by_amplitude) {
    return band_sum_window<Avx512, KernelTrig, ShuffleLoad, 2>(p, n, shift, g, w, weight_by_amplitude);
}

void sincos_avx512(const double* u, double* s, double* c, int32_t n) {
    sincos_array<Avx512, KernelTrig>(u, s, c, n);
}

void exp_avx512(const double* a, double* e, int32_t n) { exp_array<Avx512>(a, e, n); }

}  // namespace kelvadon::detail
