#include "spectrum/welch.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "spectrum/error.hpp"
#include "spectrum/fft.hpp"

namespace kelvadon::spectrum {

std::size_t hop_length(const WelchOptions& options) {
    const double shared = std::round(options.overlap * static_cast<double>(options.segment));
    const auto overlap = static_cast<std::size_t>(shared);
    return overlap >= options.segment ? 1 : options.segment - overlap;
}

double Spectra::frequency(std::size_t bin) const {
    return (static_cast<double>(bin) - static_cast<double>(bins / 2)) * bin_width();
}

double Spectra::segment_time(std::size_t segment) const {
    return (static_cast<double>(segment * hop) + 0.5 * static_cast<double>(bins)) / rate;
}

Spectra welch(std::span<const std::complex<double>> z, const WelchOptions& options) {
    if (options.segment < 2 || options.segment % 2 != 0) {
        throw std::invalid_argument("welch: segment length must be even and at least 2");
    }
    if (!(options.overlap >= 0.0 && options.overlap < 1.0) || !(options.rate > 0.0) ||
        !std::isfinite(options.rate)) {
        throw std::invalid_argument("welch: overlap or rate out of range");
    }
    const std::size_t n = options.segment;
    if (z.size() < n) {
        throw Error("the file holds " + std::to_string(z.size()) + " samples, fewer than one segment of " +
                    std::to_string(n) + "; choose a shorter --segment");
    }

    Spectra s;
    s.rate = options.rate;
    s.bins = n;
    s.hop = hop_length(options);
    s.segments = (z.size() - n) / s.hop + 1;
    s.sonogram.assign(s.segments * n, 0.0);
    s.average.assign(n, 0.0);

    const std::vector<double> w = window_values(options.window, n);
    double energy = 0.0;
    for (double v : w) {
        energy += v * v;
    }
    // |X_k|^2 / (N sum w^2): bins of a segment add up to sum |w z|^2 / sum w^2.
    const double scale = 1.0 / (static_cast<double>(n) * energy);

    Fft fft(n, Fft::Direction::forward);
    std::vector<std::complex<double>> buf(n);
    for (std::size_t seg = 0; seg < s.segments; ++seg) {
        const std::size_t start = seg * s.hop;
        for (std::size_t i = 0; i < n; ++i) {
            buf[i] = z[start + i] * w[i];
        }
        fft.run(buf, buf);
        double* row = &s.sonogram[seg * n];
        // FFT bin k holds frequency k/N * rate for k < N/2 and (k - N) / N * rate
        // above; output bin b = k + N/2 (mod N) puts -rate/2 first.
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t b = (k + n / 2) % n;
            row[b] = std::norm(buf[k]) * scale;
        }
        for (std::size_t b = 0; b < n; ++b) {
            s.average[b] += row[b];
        }
    }
    const double segments = static_cast<double>(s.segments);
    for (double& p : s.average) {
        p /= segments;
    }
    return s;
}

}  // namespace kelvadon::spectrum
