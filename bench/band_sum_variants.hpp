#pragma once

#include "synthesis/band_sum.hpp"

// Alternative builds of kelvadon's time-step sum (its window, no amplitude
// weighting): other sine/cosine routines, other ways of loading the
// particles, the sines and cosines of two blocks at a time, that the
// benchmark weighs against the ones in use. Each list starts with the build
// in use and ends with an entry whose fn is null.

namespace kelvadon::bench {

using KernelFn = StepSums (*)(const Particle* p, int32_t n, long double shift, const Geometry& g);

struct BandSumVariant {
    const char* name;
    KernelFn fn;
};
const BandSumVariant* band_sum_avx2_variants();
const BandSumVariant* band_sum_sse2_variants();

}  // namespace kelvadon::bench
