#pragma once

#include <complex>

// The paraxial fundamental Gaussian beam, the field of a focused transducer:
// waist w0 (the 1/e radius of the amplitude at the focus), Rayleigh range
// zR = pi w0^2 / lambda, and at depth z from the focus (z > 0 away from the
// transducer) and distance rho from the axis
//   width      w(z)   = w0 sqrt(1 + (z / zR)^2)
//   curvature  R(z)   = z (1 + (zR / z)^2)       (infinite at the focus)
//   Gouy phase psi(z) = atan(z / zR)
//   field      E      = (w0 / w) exp(-rho^2 / w^2) exp(-j (k z + k rho^2 / (2 R) - psi))
// in the convention of a wave exp(j (omega t - k z)). The same field in one
// complex expression, with q = z + j zR:
//   E = exp(-j k z) / (1 - j z / zR) * exp(-j k rho^2 / (2 q)),
// which is what the probe's weight evaluates (probe_weight.hpp): no
// arctangent, no square root, one division.

namespace kelvadon {

struct GaussianBeam {
    double w0 = 0.05;  // cm
    double k = 0;      // wave number, rad/cm
    double zr = 0;     // Rayleigh range, cm

    static GaussianBeam of(double waist_cm, double k_rad_cm) {
        return GaussianBeam{waist_cm, k_rad_cm, k_rad_cm * waist_cm * waist_cm / 2};
    }
    double width(double z) const;
    double curvature_radius(double z) const;
    double gouy(double z) const;
    // The field as the textbook writes it (width, curvature and Gouy phase).
    std::complex<double> field(double z, double rho) const;
};

}  // namespace kelvadon
