#include "spectrum/clutter_filter.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace kelvadon::spectrum {

ClutterFilter::ClutterFilter(double cutoff_hz, double rate) {
    if (!(rate > 0.0) || !std::isfinite(rate) || !(cutoff_hz > 0.0) || !(cutoff_hz < 0.5 * rate)) {
        throw std::invalid_argument("ClutterFilter: the cut-off must lie between 0 Hz and half the sample rate");
    }
    // The analog prototype's poles in pairs at 22.5 and 67.5 degrees from the
    // imaginary axis: sections of Q = 1 / (2 cos(pi/8)) and 1 / (2 cos(3 pi/8)).
    const double k = std::tan(std::numbers::pi * cutoff_hz / rate);
    const double q[2] = {1.0 / (2.0 * std::cos(std::numbers::pi / 8.0)),
                         1.0 / (2.0 * std::cos(3.0 * std::numbers::pi / 8.0))};
    for (int i = 0; i < 2; ++i) {
        Section& s = sections_[static_cast<std::size_t>(i)];
        const double norm = 1.0 / (1.0 + k / q[i] + k * k);
        s.b0 = norm;
        s.b1 = -2.0 * norm;
        s.b2 = norm;
        s.a1 = 2.0 * (k * k - 1.0) * norm;
        s.a2 = (1.0 - k / q[i] + k * k) * norm;
    }
}

void ClutterFilter::apply(std::span<std::complex<double>> z) {
    if (!z.empty() && at_rest_) {
        // The state that a first sample standing for ever would have left:
        // the high-pass gives 0 for it (b0 + b1 + b2 = 0) and the second
        // section sees nothing. A record that starts on a strong slow echo
        // then does not ring with the step from silence to it.
        Section& s = sections_[0];
        s.s1 = (s.b1 + s.b2) * z[0];
        s.s2 = s.b2 * z[0];
        at_rest_ = false;
    }
    for (auto& v : z) {
        std::complex<double> x = v;
        for (Section& s : sections_) {
            const std::complex<double> y = s.b0 * x + s.s1;
            s.s1 = s.b1 * x - s.a1 * y + s.s2;
            s.s2 = s.b2 * x - s.a2 * y;
            x = y;
        }
        v = x;
    }
}

void ClutterFilter::reset() {
    for (Section& s : sections_) {
        s.s1 = 0.0;
        s.s2 = 0.0;
    }
    at_rest_ = true;
}

double ClutterFilter::gain(double hz, double cutoff_hz, double rate) {
    const double f = std::abs(hz);
    if (f == 0.0) {
        return 0.0;
    }
    const double ratio = std::tan(std::numbers::pi * cutoff_hz / rate) / std::tan(std::numbers::pi * f / rate);
    return 1.0 / std::sqrt(1.0 + std::pow(ratio, 8.0));
}

}  // namespace kelvadon::spectrum
