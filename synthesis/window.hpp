#pragma once

#include <cmath>
#include <numbers>

// The sample-volume window: the band start <= x <= start + length along the
// flow axis (no bound across it), and the weight a scatterer gets inside it.
// The vector kernels evaluate the same formulas (window_kernel.hpp); weight()
// is their scalar statement, for tests and for the plain loops.

namespace kelvadon {

enum class WindowKind { triangular, rectangular, gaussian, hann };

struct Window {
    WindowKind kind = WindowKind::triangular;
    double start = 0.0;   // lower edge of the band, cm
    double end = 0.1;     // upper edge, cm
    double centre = 0.05;
    double half = 0.05;        // half the length
    double inv_half = 20.0;    // 1 / half
    double gauss = 0.0;        // 1 / (2 sigma^2), gaussian only
    double pi_over_length = 0.0;  // pi / length, hann only
    double two_over_length = 0.0;  // 2 / length: the hann phase in quarter turns per cm
};

// The window of a band; sigma is used by the gaussian window only. With
// start 0 and length 0.1 the triangular window is kelvadon's own: 0 at both
// edges, 1 at the centre, (0.05 - |x - 0.05|) * 20 in between. length must
// be positive, and sigma too for the gaussian window.
constexpr Window make_window(WindowKind kind, double start, double length, double sigma) {
    Window w;
    w.kind = kind;
    w.start = start;
    w.end = start + length;
    w.half = length / 2;
    w.centre = start + w.half;
    w.inv_half = 1.0 / w.half;
    w.gauss = kind == WindowKind::gaussian ? 1.0 / (2.0 * sigma * sigma) : 0.0;
    w.pi_over_length = std::numbers::pi / length;
    w.two_over_length = 2.0 / length;
    return w;
}

// The weight at x: 0 outside the band, and inside it
//   triangular   (half - |x - centre|) / half   (0 at the edges, 1 at the centre)
//   rectangular  1
//   gaussian     exp(-(x - centre)^2 / (2 sigma^2)), cut off at the edges
//   hann         sin^2(pi (x - start) / length)  (0 at the edges)
// Each step rounded to double as written, as the kernels do it; the kernels'
// exp and sin are within a few ulp of these.
inline double weight(const Window& w, double x) {
    if (!(x >= w.start) || !(x <= w.end)) return 0.0;
    switch (w.kind) {
        case WindowKind::triangular:
            return (w.half - std::fabs(x - w.centre)) * w.inv_half;
        case WindowKind::rectangular:
            return 1.0;
        case WindowKind::gaussian: {
            const double d = x - w.centre;
            return std::exp(-((d * d) * w.gauss));
        }
        case WindowKind::hann: {
            const double s = std::sin((x - w.start) * w.pi_over_length);
            return s * s;
        }
    }
    return 0.0;
}

}  // namespace kelvadon
