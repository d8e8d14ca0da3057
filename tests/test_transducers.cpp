// The measurement's geometry (geometry/transducers.hpp) against its closed
// forms: the points, the wavelength, and the Doppler factors of motion along
// the flow axis and along the beam's bisector.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "geometry/transducers.hpp"

namespace kelvadon {
namespace {

constexpr double kPi = std::numbers::pi;

Transducers at(double d1, double d2, double angle_deg) {
    Transducers t;
    t.distance1_cm = d1;
    t.distance2_cm = d2;
    t.angle2_deg = angle_deg;
    return t;
}

TEST(Transducers, PointsWaveNumberAndWavelength) {
    for (const double angle : {0.0, 30.0, 45.0, 90.0, 137.5, 180.0, -60.0}) {
        const PathGeometry g = path_geometry(at(2.0, 3.0, angle));
        // The first point lies on the axis, exactly.
        EXPECT_EQ(g.p1.x, 2.0) << angle;
        EXPECT_EQ(g.p1.y, 0.0) << angle;
        EXPECT_NEAR(g.p2.x, 3.0 * std::cos(angle * kPi / 180), 1e-15) << angle;
        EXPECT_NEAR(g.p2.y, 3.0 * std::sin(angle * kPi / 180), 1e-15) << angle;
        EXPECT_NEAR(std::hypot(g.p2.x, g.p2.y), 3.0, 1e-15) << angle;
    }
    const PathGeometry g = path_geometry(Transducers{});
    EXPECT_NEAR(g.lambda, 158000.0 / 1e7, 1e-17);
    EXPECT_NEAR(g.k * g.lambda, 2 * kPi, 1e-14);
    EXPECT_NEAR(g.w0, 2 * kPi * 1e7, 1e-8);
}

TEST(Transducers, DopplerFactorsFarAwayAndNear) {
    // Far from the sample volume both directions are those of the points:
    // K = 1 + cos(angle) along the axis, |u| = 2 cos(angle / 2) along the
    // bisector.
    for (const double angle : {0.0, 30.0, 60.0, 90.0, 120.0, 170.0}) {
        const DopplerDirections d = doppler_directions(at(1e7, 1e7, angle), 0.05);
        const double a = angle * kPi / 180;
        EXPECT_NEAR(d.ux, 1 + std::cos(a), 1e-7) << angle;
        EXPECT_NEAR(d.uy, std::sin(a), 1e-7) << angle;
        EXPECT_NEAR(d.magnitude(), 2 * std::cos(a / 2), 1e-7) << angle;
        EXPECT_NEAR(d.k, 2 * kPi * 1e7 / 158000.0, 1e-12) << angle;
    }
    // Near: the centre (1, 0), the first point (5, 0), the second (4, 4):
    // u1 = (1, 0), u2 = (3, 4) / 5.
    const DopplerDirections d = doppler_directions(at(5.0, 4.0 * std::sqrt(2.0), 45.0), 1.0);
    EXPECT_NEAR(d.ux, 1.6, 1e-15);
    EXPECT_NEAR(d.uy, 0.8, 1e-15);
    EXPECT_NEAR(d.magnitude(), std::sqrt(1.6 * 1.6 + 0.8 * 0.8), 1e-15);
    // Points on opposite sides of the centre along the axis: no shift.
    const DopplerDirections across = doppler_directions(at(1.0, 1.0, 180.0), 0.0);
    EXPECT_NEAR(across.ux, 0.0, 1e-15);
}

}  // namespace
}  // namespace kelvadon
