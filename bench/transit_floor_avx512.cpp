// The transit kernels' floor (transit_floor_kernel.hpp) on AVX-512 (AVX512F), compiled with -mavx512f.

#include "bench/transit_floor.hpp"
#include "bench/transit_floor_kernel.hpp"
#include "synthesis/isa_avx512.hpp"

namespace kelvadon::bench {

void transit_floor_avx512(const Scatterer* s, const detail::Span* spans, int32_t n, const double* disp,
                          const detail::TransitConsts& c, double* si, double* sq) {
    transit_floor<detail::Avx512>(s, spans, n, disp, c, si, sq);
}

}  // namespace kelvadon::bench
