#include "run/params.hpp"

#include <cmath>
#include <cstdlib>

namespace kelvadon {

void derive(Params& p) {
    p.w0 = static_cast<double>(static_cast<long double>(p.f0) * kTwoPi);
    p.k = static_cast<double>(static_cast<long double>(p.w0) / p.csound);
    p.theta = static_cast<double>(static_cast<long double>(p.angle) * kTwoPi / 360);
    p.costheta = std::cos(p.theta);
    p.sintheta = std::sin(p.theta);
    p.lambda = static_cast<double>(static_cast<long double>(kTwoPiCsound) / p.w0);
    p.ittotal = static_cast<int32_t>(static_cast<long double>(p.ttotal) / p.dt);
    p.xlen = static_cast<double>(static_cast<long double>(p.vel) * p.ttotal);
    p.chunkw = static_cast<double>(static_cast<long double>(p.xlen) / p.nchunks);
}

Geometry geometry(const Params& p) {
    return Geometry{p.vel, p.dt, p.k, p.dist1, p.dist2, p.costheta, p.sintheta};
}

double angle_argument(int argc, const char* const* argv) {
    if (argc != 2) return kDefaultAngle;
    return std::strtod(argv[1], nullptr);
}

}  // namespace kelvadon
