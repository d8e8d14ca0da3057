/*
 * Evaluates the beam's closed forms at depth z from the focus, field building its amplitude from
 * width and its phase from curvature_radius and gouy.
 */
#include "geometry/gaussian_beam.hpp"

#include <cmath>
#include <limits>

namespace kelvadon {

double GaussianBeam::width(double z) const {
    const double a = z / zr;
    return w0 * std::sqrt(1 + a * a);
}

double GaussianBeam::curvature_radius(double z) const {
    // Infinity here makes field's k rho^2 / (2 R) vanish at the focus; zr / z would divide by
    // zero.
    if (z == 0) return std::numeric_limits<double>::infinity();
    const double a = zr / z;
    return z * (1 + a * a);
}

double GaussianBeam::gouy(double z) const { return std::atan(z / zr); }

std::complex<double> GaussianBeam::field(double z, double rho) const {
    const double w = width(z);
    const double amplitude = w0 / w * std::exp(-rho * rho / (w * w));
    const double phase = k * z + k * rho * rho / (2 * curvature_radius(z)) - gouy(z);
    return std::polar(amplitude, -phase);
}

}  // namespace kelvadon
