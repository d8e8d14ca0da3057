#pragma once

// The motion of the womersley profile's rings for the direct sum
// (support/transit_reference.hpp): ring l of a scatterer at x0 is at
// x0 - f X_l(j), X_l(j) = g_l D_j + dev_l(j) in the engine's doubles, dev_l
// from the same terms of each step in the same order, whatever page the
// step falls in; f is the scatterer's speed factor (1 without turbulence),
// its ring that of g / f.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "field/flow_field.hpp"
#include "field/womersley.hpp"
#include "synthesis/transit.hpp"
#include "synthesis/window.hpp"

namespace kelvadon::test {

struct RingMotion {
    const WomersleyRings& rings;
    std::vector<double> x;  // X_l(j) at [l * steps + j]
    int64_t steps;
    double in_lo = 0, in_hi = 0;  // the range of X_l / g_l over rings and steps

    RingMotion(const WomersleyRings& r, const TransitRun& run) : rings(r), steps(run.steps) {
        std::vector<double> re;
        std::vector<double> im;
        r.step_terms(0, static_cast<int>(steps), run.dt, re, im);
        x.resize(static_cast<size_t>(r.rings() * steps));
        for (int l = 0; l < r.rings(); ++l) {
            double* row = x.data() + static_cast<size_t>(l * steps);
            r.deviation(l, static_cast<int>(steps), re.data(), im.data(), row);
            for (int64_t j = 0; j < steps; ++j) {
                row[j] = r.g(l) * transit_displacement(run, j) + row[j];
                const double d = row[j] / r.g(l);
                in_lo = l == 0 && j == 0 ? d : std::min(in_lo, d);
                in_hi = l == 0 && j == 0 ? d : std::max(in_hi, d);
            }
        }
    }
    double position(const Scatterer& s, int64_t j) const {
        return s.x0 - s.f * x[static_cast<size_t>(rings.ring_of(s.g / s.f) * steps + j)];
    }
    bool may_enter(const Scatterer&, const Window&) const { return true; }
};

}  // namespace kelvadon::test
