/*
 * Reduces an averaged spectrum to its total, peak, mean, width and directional powers in two
 * passes over the bins, and averages the squared magnitude of raw samples.
 */
#include "spectrum/moments.hpp"

#include <cmath>

namespace kelvadon::spectrum {

Moments spectrum_moments(const Spectra& spectra) {
    Moments m;
    double first = 0.0;
    std::size_t peak = 0;
    for (std::size_t b = 0; b < spectra.bins; ++b) {
        const double p = spectra.average[b];
        const double f = spectra.frequency(b);
        m.total_power += p;
        first += f * p;
        // Strictly greater, so the first of several equal bins wins.
        if (p > spectra.average[peak]) {
            peak = b;
        }
        // A bin at exactly 0 Hz counts toward neither direction.
        if (f > 0.0) {
            m.forward_power += p;
        } else if (f < 0.0) {
            m.reverse_power += p;
        }
    }
    // Catches zero and NaN totals alike, ahead of the divisions; the frequencies keep their zero
    // defaults.
    if (!(m.total_power > 0.0)) {
        return m;
    }
    m.peak_hz = spectra.frequency(peak);
    m.mean_hz = first / m.total_power;
    double second = 0.0;
    for (std::size_t b = 0; b < spectra.bins; ++b) {
        const double d = spectra.frequency(b) - m.mean_hz;
        second += d * d * spectra.average[b];
    }
    m.rms_bandwidth_hz = std::sqrt(second / m.total_power);
    return m;
}

double signal_power(std::span<const std::complex<double>> z) {
    double sum = 0.0;
    for (const auto& v : z) {
        sum += std::norm(v);
    }
    return z.empty() ? 0.0 : sum / static_cast<double>(z.size());
}

}  // namespace kelvadon::spectrum
