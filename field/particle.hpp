#pragma once

// Frozen path: part of kelvadon's exact built-in run, whose output stays the
// same byte for byte (docs/design.md, "The frozen path").

#include <cstdint>

namespace kelvadon {

// One point scatterer. Positions are in centimetres at time 0; the amplitude
// is carried in the store but does not enter the Doppler sums.
struct Particle {
    float xrange;  // position along the flow axis
    float yrange;  // transverse position
    float ampl;    // Rayleigh-distributed scattering amplitude
};
static_assert(sizeof(Particle) == 12, "Particle is three packed floats");

}  // namespace kelvadon
