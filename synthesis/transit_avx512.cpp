// The transit sum for processors with AVX-512 (AVX512F): eight doubles per
// vector, lane masks in mask registers. Compiled with -mavx512f; entered
// only where the registry has checked the processor and the operating
// system (isa.cpp).

#include "synthesis/isa_avx512.hpp"
#include "synthesis/transit_kernel.hpp"
#include "synthesis/vector_exp.hpp"

namespace kelvadon::detail {

void transit_avx512(const Scatterer* s, const Span* spans, int32_t n, const double* disp, const TransitConsts& c,
                    double* si, double* sq) {
    transit_dispatch<Avx512, KernelTrig>(s, spans, n, disp, c, si, sq);
}

void probe_exp_avx512(const double* a, double* e, int32_t n) { vector_exp_array<Avx512>(a, e, n); }

}  // namespace kelvadon::detail
