// The transit sum for every x86-64 processor: SSE2, two doubles per vector.

#include "synthesis/isa_sse2.hpp"
#include "synthesis/transit_kernel.hpp"
#include "synthesis/vector_exp.hpp"

namespace kelvadon::detail {

void transit_sse2(const Scatterer* s, const Span* spans, int32_t n, const double* disp, const TransitConsts& c,
                  double* si, double* sq) {
    transit_dispatch<Sse2, KernelTrig>(s, spans, n, disp, c, si, sq);
}

void probe_exp_sse2(const double* a, double* e, int32_t n) { vector_exp_array<Sse2>(a, e, n); }

}  // namespace kelvadon::detail
