// Frozen path: part of kelvadon's exact built-in run, whose output stays the
// same byte for byte (docs/design.md, "The frozen path").

// band_sum: the build of the instruction set in use (synthesis/isa.hpp).

#include "synthesis/band_sum.hpp"

#include "synthesis/isa_registry.hpp"

namespace kelvadon {

StepSums band_sum(const Particle* p, int32_t n, long double shift, const Geometry& g, const Window& w,
                  bool weight_by_amplitude) {
    static const detail::BandSumFn fn = detail::active_kernels().band;
    return fn(p, n, shift, g, w, weight_by_amplitude);
}

}  // namespace kelvadon
