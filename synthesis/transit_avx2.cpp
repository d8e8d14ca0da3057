// The transit sum for processors with AVX2 and FMA: four doubles per vector.
// Compiled with -mavx2 -mfma; entered only after the processor is checked.

#include "synthesis/isa_avx2.hpp"
#include "synthesis/transit_kernel.hpp"
#include "synthesis/vector_exp.hpp"

namespace kelvadon::detail {

void transit_avx2(const Scatterer* s, const Span* spans, int32_t n, const double* disp, const TransitConsts& c,
                  double* si, double* sq) {
    transit_dispatch<Avx2, KernelTrig>(s, spans, n, disp, c, si, sq);
}

void probe_exp_avx2(const double* a, double* e, int32_t n) { vector_exp_array<Avx2>(a, e, n); }

}  // namespace kelvadon::detail
