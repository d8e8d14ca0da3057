#pragma once

// Frozen path: part of kelvadon's exact built-in run, whose output stays the
// same byte for byte (docs/design.md, "The frozen path").

#include <cmath>
#include <cstdint>

#include "synthesis/geometry.hpp"
#include "synthesis/window.hpp"

// The arithmetic of one particle's contribution, written once and shared by
// the time-step loop and the band search.
//
// Numeric convention: every named value is a double, and the intermediates
// of one expression carry a 64-bit significand (long double on x86-64), so a
// value is rounded once, when it is stored. The constants 0.05 and 0.1 are
// the double values of those literals, widened.

namespace kelvadon {

inline constexpr long double kHalfBand = static_cast<long double>(0.05);
inline constexpr double kBand = 0.1;

// The triangular sample-volume window over 0 <= x <= 0.1. Sets side to 1 when
// the particle has already passed (x < 0) and to -1 when it has not arrived
// yet (x > 0.1), returning 0 in both cases; otherwise side is 0 and the
// weight rises linearly from 0 at the edges to 1 at x = 0.05.
inline double doamp(double x, int32_t& side) {
    side = 0;
    if (x < 0.0) {
        side = 1;
        return 0.0;
    }
    if (x > kBand) {
        side = -1;
        return 0.0;
    }
    const double bracket = static_cast<double>(kHalfBand - std::fabs(static_cast<long double>(x) - kHalfBand));
    return static_cast<double>(static_cast<long double>(bracket) * 20.0L);
}

// kelvadon's window as a Window: the same band and the same formula, for the
// vector kernels, whose triangular weight (half - |x - centre|) * inv_half is
// then the double arithmetic of doamp's bracket times 20.
inline constexpr Window kDoampWindow = make_window(WindowKind::triangular, 0.0, kBand, 0.0);
static_assert(kDoampWindow.start == 0.0 && kDoampWindow.end == kBand && kDoampWindow.centre == 0.05 &&
                  kDoampWindow.half == 0.05 && kDoampWindow.inv_half == 20.0,
              "the triangular window over 0 .. 0.1 is doamp's");

// Whether a window is kelvadon's, whose band search decides by doamp which
// particles count (window.hpp's weight() rounds differently within about
// 1e-18 of the lower edge).
constexpr bool is_doamp_window(const Window& w) {
    return w.kind == WindowKind::triangular && w.start == kDoampWindow.start && w.end == kDoampWindow.end &&
           w.centre == kDoampWindow.centre && w.half == kDoampWindow.half && w.inv_half == kDoampWindow.inv_half;
}

// Time of step it.
inline double step_time(int32_t it, double dt) {
    return static_cast<double>(static_cast<long double>(it) * dt);
}

// How far the field has moved at a given time: vel * time, kept with its
// full 64-bit significand because it is an intermediate of x below.
inline long double field_shift(double vel, double time) {
    return static_cast<long double>(vel) * time;
}

// Position of a particle on the flow axis once the field has moved by shift.
inline double shifted_x(float xrange, long double shift) {
    return static_cast<double>(static_cast<long double>(xrange) - shift);
}

// Phase of the path from the first transducer point to the particle at
// (x, yrange) and on to the second: k times the sum of the two distances.
inline double path_phase(double x, float yrange, const Geometry& g) {
    const double dx1 = static_cast<double>(static_cast<long double>(g.dist1) - x);
    const double dy1 = yrange;
    const double dx2 = static_cast<double>(static_cast<long double>(g.dist2) * g.costheta - x);
    const double dy2 = static_cast<double>(static_cast<long double>(g.dist2) * g.sintheta - yrange);
    const double r1 = static_cast<double>(
        std::sqrt(static_cast<long double>(dx1) * dx1 + static_cast<long double>(dy1) * dy1));
    const double r2 = static_cast<double>(
        std::sqrt(static_cast<long double>(dx2) * dx2 + static_cast<long double>(dy2) * dy2));
    return static_cast<double>((static_cast<long double>(r2) + r1) * g.k);
}

// sum + value * w, rounded once.
inline double accumulate(double sum, double value, double w) {
    return static_cast<double>(static_cast<long double>(sum) + static_cast<long double>(value) * w);
}

}  // namespace kelvadon
