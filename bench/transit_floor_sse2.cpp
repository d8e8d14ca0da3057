// The transit kernels' floor (transit_floor_kernel.hpp) on SSE2.

#include "bench/transit_floor.hpp"
#include "bench/transit_floor_kernel.hpp"
#include "synthesis/isa_sse2.hpp"

namespace kelvadon::bench {

void transit_floor_sse2(const Scatterer* s, const detail::Span* spans, int32_t n, const double* disp,
                        const detail::TransitConsts& c, double* si, double* sq) {
    transit_floor<detail::Sse2>(s, spans, n, disp, c, si, sq);
}

}  // namespace kelvadon::bench
