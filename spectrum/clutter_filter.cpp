/*
 * Designs a two-section recursive high-pass and runs complex samples through it in place. The
 * constructor fixes the coefficients and the fade length; apply then carries the section states
 * and the sample count from call to call, so blocks must come in record order, with reset()
 * between records.
 */
#include "spectrum/clutter_filter.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace kelvadon::spectrum {

ClutterFilter::ClutterFilter(double cutoff_hz, double rate, std::optional<std::size_t> samples) {
    // The comparisons are negated so that NaN fails them as well.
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
        // b0 + b1 + b2 is 0, which is what blocks 0 Hz completely.
        s.b1 = -2.0 * norm;
        s.b2 = norm;
        s.a1 = 2.0 * (k * k - 1.0) * norm;
        s.a2 = (1.0 - k / q[i] + k * k) * norm;
    }
    // At rate 1000 and cut-off 50 this is 80 samples, used only if a known record has at least
    // 320.
    const double fade = std::ceil(4.0 * rate / cutoff_hz);
    const bool fits = !samples || fade <= static_cast<double>(*samples) / 4.0;
    fade_ = fits && fade < 1e15 ? static_cast<std::size_t>(fade) : 0;
}

void ClutterFilter::apply(std::span<std::complex<double>> z) {
    for (auto& v : z) {
        std::complex<double> x = v;
        if (at_ < fade_) {
            // The half-sample offset keeps the weights strictly between 0 and 1: a fade of 2 gives
            // about 0.146 and 0.854.
            x *= 0.5 - 0.5 * std::cos(std::numbers::pi * (static_cast<double>(at_) + 0.5) / static_cast<double>(fade_));
        }
        ++at_;
        for (Section& s : sections_) {
            const std::complex<double> y = s.b0 * x + s.s1;
            // s1 must take the old s2 before the next line replaces it.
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
    at_ = 0;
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
