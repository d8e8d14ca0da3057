#pragma once

#include <cstdint>

#include "geometry/transducers.hpp"

namespace kelvadon {

// Everything the time-step loop needs to know about the measurement: how the
// field moves, how often it is sampled, the wave number and where the two
// transducer points are. The first point is (dist1, 0), the second
// (dist2 * costheta, dist2 * sintheta).
struct Geometry {
    double vel;       // field speed along the flow axis, cm/s (the field moves toward -x)
    double dt;        // time step, s
    double k;         // wave number, rad/cm
    double dist1;     // distance of the first transducer point, cm
    double dist2;     // distance of the second transducer point, cm
    double costheta;  // cosine of the angle between the two points
    double sintheta;  // sine of that angle
};

// The loop's geometry of a measurement whose field moves at vel and is
// sampled every dt. The loops take the first point on the axis, (p1.x, 0),
// and the second as dist2 with the cosine and sine of its angle: the path to
// it keeps dist2 cos and dist2 sin to 64 bits where the plain loop uses them.
inline Geometry loop_geometry(double vel, double dt, const PathGeometry& g) {
    return Geometry{vel, dt, g.k, g.p1.x, g.distance2, g.cos2, g.sin2};
}

// Half-open particle index range [first, last) of a sorted store.
struct Band {
    int32_t first;
    int32_t last;
};

}  // namespace kelvadon
