#pragma once

#include <cmath>
#include <cstdint>

#include "field/particle.hpp"
#include "synthesis/band_sum.hpp"
#include "synthesis/doamp.hpp"

namespace kelvadon::test {

// The sums of one step over the particles p[0 .. n), field moved by shift,
// in the plain loop's arithmetic, particle after particle: what kelvadon's
// samples are made of.
inline StepSums plain_sum(const Particle* p, int32_t n, long double shift, const Geometry& g) {
    double sumi = 0;
    double sumq = 0;
    for (int32_t i = 0; i < n; ++i) {
        const double x = shifted_x(p[i].xrange, shift);
        int32_t side = 0;
        const double w = doamp(x, side);
        const double phase = path_phase(x, p[i].yrange, g);
        sumi = accumulate(sumi, std::cos(phase), w);
        sumq = accumulate(sumq, std::sin(phase), w);
    }
    return StepSums{sumi, sumq};
}

}  // namespace kelvadon::test
