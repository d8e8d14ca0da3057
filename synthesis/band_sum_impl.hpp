#pragma once

#include <cstdint>

#include "synthesis/band_sum.hpp"

// The instruction-set builds behind band_sum, for the dispatcher, the tests
// and the benchmark. band_sum itself picks one of them once per run.

namespace kelvadon::detail {

using BandSumFn = StepSums (*)(const Particle* p, int32_t n, long double shift, const Geometry& g, const Window& w,
                               bool weight_by_amplitude);
using SinCosFn = void (*)(const double* phase, double* s, double* c, int32_t n);
using ExpFn = void (*)(const double* a, double* e, int32_t n);

// 256-bit AVX2 kernel; call only where the processor has AVX2 and FMA.
StepSums band_sum_avx2(const Particle* p, int32_t n, long double shift, const Geometry& g, const Window& w,
                       bool weight_by_amplitude);
// 128-bit SSE2 kernel; runs on every x86-64 processor.
StepSums band_sum_sse2(const Particle* p, int32_t n, long double shift, const Geometry& g, const Window& w,
                       bool weight_by_amplitude);

// The sine and cosine each kernel evaluates, of angles in quarter turns,
// applied to an array, so that their accuracy can be checked on their own
// (s[i] = sin(pi/2 u[i]), c[i] = cos(pi/2 u[i])); likewise the exponential
// of the gaussian window (e[i] = exp(a[i])).
void sincos_avx2(const double* u, double* s, double* c, int32_t n);
void sincos_sse2(const double* u, double* s, double* c, int32_t n);
void exp_avx2(const double* a, double* e, int32_t n);
void exp_sse2(const double* a, double* e, int32_t n);

// Whether this processor can run the AVX2 kernel.
bool cpu_has_avx2_fma();

}  // namespace kelvadon::detail
