/*
 * Turns the transducers' distances and angles into plane coordinates and Doppler directions.
 * path_geometry measures from the origin and rounds long double intermediates to double;
 * doppler_directions measures from the sample centre in plain double. The two share no results, so
 * their k and angles may differ in the last bits.
 */
#include "geometry/transducers.hpp"

#include <cmath>
#include <numbers>

namespace kelvadon {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

double rounded_once(long double v) { return static_cast<double>(v); }

// An angle in degrees as radians: angle 2 pi / 360 with a 64-bit intermediate.
double path_radians(double deg) { return rounded_once(static_cast<long double>(deg) * kTwoPi / 360); }

PlanePoint path_point(double distance, double c, double s) {
    return {rounded_once(static_cast<long double>(distance) * c), rounded_once(static_cast<long double>(distance) * s)};
}

}  // namespace

PathGeometry path_geometry(const Transducers& t) {
    PathGeometry g;
    g.w0 = rounded_once(static_cast<long double>(t.frequency_hz) * kTwoPi);
    // Both k and lambda divide by the w0 already rounded to double, so w0 must be set first.
    g.k = rounded_once(static_cast<long double>(g.w0) / t.speed_cm_s);
    g.lambda = rounded_once(static_cast<long double>(kTwoPi * t.speed_cm_s) / g.w0);
    g.distance1 = t.distance1_cm;
    g.distance2 = t.distance2_cm;
    g.theta1 = path_radians(t.angle1_deg);
    g.cos1 = std::cos(g.theta1);
    g.sin1 = std::sin(g.theta1);
    g.theta2 = path_radians(t.angle2_deg);
    g.cos2 = std::cos(g.theta2);
    g.sin2 = std::sin(g.theta2);
    g.p1 = path_point(t.distance1_cm, g.cos1, g.sin1);
    g.p2 = path_point(t.distance2_cm, g.cos2, g.sin2);
    return g;
}

double DopplerDirections::magnitude() const { return std::hypot(ux, uy); }

DopplerDirections doppler_directions(const Transducers& t, double centre_x) {
    DopplerDirections d;
    d.k = kTwoPi * t.frequency_hz / t.speed_cm_s;
    const double a1 = t.angle1_deg * std::numbers::pi / 180.0;
    const double a2 = t.angle2_deg * std::numbers::pi / 180.0;
    const double e1x = t.distance1_cm * std::cos(a1) - centre_x;
    const double e1y = t.distance1_cm * std::sin(a1);
    const double e2x = t.distance2_cm * std::cos(a2) - centre_x;
    const double e2y = t.distance2_cm * std::sin(a2);
    // |e1x| exactly for a point on the axis.
    const double r1 = e1y == 0.0 ? std::fabs(e1x) : std::hypot(e1x, e1y);
    const double r2 = std::hypot(e2x, e2y);
    // Each quotient pair is a unit vector from the centre toward a transducer, so the centre must
    // not lie on either point (r = 0). The sum's length runs from 0 for opposite directions to 2
    // for equal ones: (1, 0) and (0, 1) give (1, 1), about 1.414.
    d.ux = e1x / r1 + e2x / r2;
    d.uy = e1y / r1 + e2y / r2;
    return d;
}

}  // namespace kelvadon
