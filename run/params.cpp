// Frozen path: part of kelvadon's exact built-in run, whose output stays the
// same byte for byte (docs/design.md, "The frozen path").

#include "run/params.hpp"

#include <cstdlib>

namespace kelvadon {

Transducers transducers(const Params& p) {
    Transducers t;
    t.frequency_hz = p.f0;
    t.speed_cm_s = p.csound;
    t.distance1_cm = p.dist1;
    t.distance2_cm = p.dist2;
    t.angle2_deg = p.angle;
    return t;
}

void derive(Params& p) {
    const PathGeometry g = path_geometry(transducers(p));
    p.w0 = g.w0;
    p.k = g.k;
    p.theta = g.theta2;
    p.costheta = g.cos2;
    p.sintheta = g.sin2;
    p.lambda = g.lambda;
    // The cast drops a fractional last step.
    p.ittotal = static_cast<int32_t>(static_cast<long double>(p.ttotal) / p.dt);
    p.xlen = static_cast<double>(static_cast<long double>(p.vel) * p.ttotal);
    // Uses the xlen set just above: 6.96 cm over 20000 chunks gives 0.000348 cm.
    p.chunkw = static_cast<double>(static_cast<long double>(p.xlen) / p.nchunks);
}

Geometry geometry(const Params& p) { return loop_geometry(p.vel, p.dt, path_geometry(transducers(p))); }

double angle_argument(int argc, const char* const* argv) {
    if (argc != 2) return kDefaultAngle;
    return std::strtod(argv[1], nullptr);
}

}  // namespace kelvadon
