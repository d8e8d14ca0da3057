#pragma once

// The measurement's geometry, worked out in one place for every program: the
// carrier's wave number, the two transducer points and the directions from
// the sample volume toward them, which give the Doppler factor.
//
// The flow runs along the x axis (the field moves toward -x); the transducer
// points lie in the plane z = 0, each given by its distance from the origin
// and the angle of its direction from the +x axis: the first at
// (distance1 cos angle1, distance1 sin angle1), on the axis at (distance1, 0)
// with angle1 = 0 (kelvadon's place for it); the second at
// (distance2 cos angle2, distance2 sin angle2).

namespace kelvadon {

struct Transducers {
    double frequency_hz = 1e7;    // carrier
    double speed_cm_s = 158000.0;  // speed of sound
    double distance1_cm = 2.0;
    double angle1_deg = 0.0;       // the first point's direction
    double distance2_cm = 2.0;
    double angle2_deg = 30.0;      // the second point's direction: the angle between the two
};

struct PlanePoint {
    double x = 0.0;
    double y = 0.0;
};

// The geometry of the phase sums, worked out as kelvadon has always worked
// out its own, each value from a 64-bit-significand intermediate rounded to
// double once: w0 = f 2 pi, k = w0 / c, an angle in radians as
// angle 2 pi / 360, a point's coordinates as distance cos and distance sin
// of it. On the axis (angle 0) a point is (distance, 0) exactly.
struct PathGeometry {
    double w0 = 0;      // angular carrier frequency, rad/s
    double k = 0;       // wave number, rad/cm
    double lambda = 0;  // wavelength 2 pi c / w0, cm
    double distance1 = 0, distance2 = 0;    // of the points, cm
    double theta1 = 0, cos1 = 1, sin1 = 0;  // the first point's angle, radians
    double theta2 = 0, cos2 = 1, sin2 = 0;  // the second's
    PlanePoint p1;
    PlanePoint p2;
};

PathGeometry path_geometry(const Transducers& t);

// The directions from the sample volume's centre (centre_x, 0) toward the two
// points, in plain double arithmetic (an angle in radians as angle pi / 180,
// k = 2 pi f / c): u1 and u2 the unit vectors, u = u1 + u2. A scatterer
// moving at velocity v changes its path r1 + r2 at the rate -u . v, so its
// Doppler shift is k u . v / 2 pi = u . v / lambda.
struct DopplerDirections {
    double k = 0;   // rad/cm
    double ux = 0;  // u along the flow axis: the Doppler factor K of motion along it
    double uy = 0;
    // |u|: the factor of a motion along u itself (the bisector of the two
    // directions), such as a wall's that moves along the beam.
    double magnitude() const;
};

DopplerDirections doppler_directions(const Transducers& t, double centre_x);

// A Doppler factor K of less than this, in magnitude, gives no velocity
// scale: flow along the axis shifts next to nothing (a pulsed beam square to
// the flow has K = 2 cos 90 deg, some 1e-16 in doubles), and lambda / K, the
// speed a hertz stands for, would be some 1e17 cm/s.
inline constexpr double kLeastDopplerFactor = 1e-6;

}  // namespace kelvadon
