#pragma once

// Frozen path: part of kelvadon's exact built-in run, whose output stays the
// same byte for byte (docs/design.md, "The frozen path").

#include <cstdint>

#include "field/particle.hpp"
#include "synthesis/geometry.hpp"
#include "synthesis/window.hpp"

namespace kelvadon {

struct StepSums {
    double sumi;
    double sumq;
};

// The vectorised inner sum of one time step: the window-weighted cosine and
// sine of the path phase, added over particles p[0 .. n), with the field
// moved by shift (x = xrange - shift, rounded once to double as kelvadon's
// scalar arithmetic rounds it), each weight multiplied by the
// particle's ampl when weight_by_amplitude is set. The caller passes only
// particles that lie inside the window's band (find_band). The lanes and the
// order in which they are combined are fixed, so the result depends only on
// the arguments, not on the thread that computes it, nor on the instruction
// set (synthesis/isa.hpp) whose build it runs. The first call throws
// IsaError when KELVADON_ISA is refused: a caller inside parallel threads
// calls kernel_isa() before it starts them.
StepSums band_sum(const Particle* p, int32_t n, long double shift, const Geometry& g, const Window& w,
                  bool weight_by_amplitude);

}  // namespace kelvadon
