#pragma once

// Frozen path: part of kelvadon's exact built-in run, whose output stays the
// same byte for byte (docs/design.md, "The frozen path").

#include <cstdint>

#include "synthesis/band_sum.hpp"

// The instruction-set builds behind band_sum, for the dispatcher, the tests
// and the benchmark. band_sum itself runs the one of the registry's
// choice (isa_registry.hpp).

namespace kelvadon::detail {

using BandSumFn = StepSums (*)(const Particle* p, int32_t n, long double shift, const Geometry& g, const Window& w,
                               bool weight_by_amplitude);
using SinCosFn = void (*)(const double* phase, double* s, double* c, int32_t n);
using ExpFn = void (*)(const double* a, double* e, int32_t n);

// 256-bit AVX2 kernel; call only where the registry says it runs (isa_registry.hpp).
StepSums band_sum_avx2(const Particle* p, int32_t n, long double shift, const Geometry& g, const Window& w,
                       bool weight_by_amplitude);
// 512-bit AVX-512 kernel (AVX512F); likewise only where the registry says it runs.
StepSums band_sum_avx512(const Particle* p, int32_t n, long double shift, const Geometry& g, const Window& w,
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
void sincos_avx512(const double* u, double* s, double* c, int32_t n);
void exp_avx2(const double* a, double* e, int32_t n);
void exp_sse2(const double* a, double* e, int32_t n);
void exp_avx512(const double* a, double* e, int32_t n);

}  // namespace kelvadon::detail
