#pragma once

#include "synthesis/transit_impl.hpp"

// The floor the transit kernels are measured against, one build per
// instruction set (transit_floor_kernel.hpp): a contribution's arithmetic
// alone, with the point model's triangular window.

namespace kelvadon::bench {

void transit_floor_sse2(const Scatterer* s, const detail::Span* spans, int32_t n, const double* disp,
                        const detail::TransitConsts& c, double* si, double* sq);
void transit_floor_avx2(const Scatterer* s, const detail::Span* spans, int32_t n, const double* disp,
                        const detail::TransitConsts& c, double* si, double* sq);
void transit_floor_avx512(const Scatterer* s, const detail::Span* spans, int32_t n, const double* disp,
                          const detail::TransitConsts& c, double* si, double* sq);

}  // namespace kelvadon::bench
