#pragma once

// Frozen path: part of kelvadon's exact built-in run, whose output stays the
// same byte for byte (docs/design.md, "The frozen path").

#include <cstdint>

#include "geometry/transducers.hpp"
#include "synthesis/geometry.hpp"

namespace kelvadon {

inline constexpr double kDefaultAngle = 30.0;

// The parameter set of a run. Lengths in cm, times in s. Everything but the
// angle is built in; the derived values are filled in by derive().
struct Params {
    double angle = kDefaultAngle;  // degrees between the directions of the two transducer points
    double f0 = 1e7;               // carrier frequency, Hz
    double ttotal = 0.116;         // simulated duration
    double tau0 = 3.125e-05;       // sampling interval
    double dt = tau0;              // time step, equal to tau0
    double vel = 60.0;             // field speed along the flow axis, cm/s
    double csound = 158000.0;      // propagation speed, cm/s
    double dist1 = 2.0;            // distance of the first transducer point
    double dist2 = 2.0;            // distance of the second transducer point
    int32_t nchunks = 20000;       // chunks of the scatterer field
    static constexpr int32_t NCHUNK = 1000;  // particles per chunk
    int32_t blocklen = 128;        // block length of the information record

    // Derived: the first six by path_geometry (geometry/transducers.hpp).
    double w0 = 0;        // angular carrier frequency
    double k = 0;         // wave number, rad/cm
    double theta = 0;     // angle in radians
    double costheta = 0;
    double sintheta = 0;
    double lambda = 0;    // wavelength, cm
    int32_t ittotal = 0;  // number of time steps
    double xlen = 0;      // length of the field along the flow axis
    double chunkw = 0;    // width of one chunk's slice of it
};

// The carrier and the transducer points of the parameters.
Transducers transducers(const Params& p);

// Fills in the derived values from the others.
void derive(Params& p);

// The measurement geometry the time-step loop works with.
Geometry geometry(const Params& p);

// The angle a command line asks for: with exactly one argument after the
// program name, that argument converted as strtod does (text that is not a
// number gives 0); otherwise the default of 30 degrees. The result may be
// infinite or NaN; the caller refuses those.
double angle_argument(int argc, const char* const* argv);

}  // namespace kelvadon
