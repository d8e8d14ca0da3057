// The transit kernels' floor (transit_floor_kernel.hpp) on AVX2, compiled with -mavx2 -mfma.

#include "bench/transit_floor.hpp"
#include "bench/transit_floor_kernel.hpp"
#include "synthesis/isa_avx2.hpp"

namespace kelvadon::bench {

void transit_floor_avx2(const Scatterer* s, const detail::Span* spans, int32_t n, const double* disp,
                        const detail::TransitConsts& c, double* si, double* sq) {
    transit_floor<detail::Avx2>(s, spans, n, disp, c, si, sq);
}

}  // namespace kelvadon::bench
