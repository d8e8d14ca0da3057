#pragma once

#include <cstdint>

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

// Half-open particle index range [first, last) of a sorted store.
struct Band {
    int32_t first;
    int32_t last;
};

}  // namespace kelvadon
