/*
 * Turns a stream of complex samples into overlapping windowed power spectra and their average.
 * Samples collect in a buffer until one segment is full; it is then windowed, transformed, scaled,
 * added to the running sum and handed to the sink. The one-shot function drives the same stream
 * with a sink that gathers the rows, so both routes share one computation.
 */
#include "spectrum/welch.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "common/count_text.hpp"
#include "spectrum/error.hpp"
#include "spectrum/fft.hpp"

namespace kelvadon::spectrum {

// The shared part is rounded to whole samples: 256 at overlap 0.5 gives a hop of 128. An overlap
// just below 1 can round up to the full segment (0.999 of 256 gives 256), so the hop is held at 1
// to keep segments advancing.
std::size_t hop_length(const WelchOptions& options) {
    const double shared = std::round(options.overlap * static_cast<double>(options.segment));
    const auto overlap = static_cast<std::size_t>(shared);
    return overlap >= options.segment ? 1 : options.segment - overlap;
}

double Spectra::frequency(std::size_t bin) const {
    // Both terms become double before the subtraction, since an unsigned difference would wrap for
    // the bins below 0 Hz.
    return (static_cast<double>(bin) - static_cast<double>(bins / 2)) * bin_width();
}

double segment_centre_s(std::size_t segment, std::size_t hop, std::size_t length, double rate) {
    return (static_cast<double>(segment) * static_cast<double>(hop) + 0.5 * static_cast<double>(length)) / rate;
}

double Spectra::segment_time(std::size_t segment) const { return segment_centre_s(segment, hop, bins, rate); }

std::size_t segment_count(std::uint64_t samples, const WelchOptions& options) {
    // Keeps the unsigned subtraction below from wrapping. With 1000 samples, segment 256 and hop
    // 128, 744 / 128 + 1 gives 6 segments; the last 104 samples fill none.
    if (samples < options.segment) {
        return 0;
    }
    return static_cast<std::size_t>((samples - options.segment) / hop_length(options) + 1);
}

WelchStream::WelchStream(const WelchOptions& options, SegmentSink sink)
    : options_(options), sink_(std::move(sink)), hop_(0), scale_(0.0) {
    if (options.segment < 2 || options.segment % 2 != 0) {
        throw std::invalid_argument("welch: segment length must be even and at least 2");
    }
    // Written as negated range tests so that NaN, which fails every comparison, is refused too.
    if (!(options.overlap >= 0.0 && options.overlap < 1.0) || !(options.rate > 0.0) ||
        !std::isfinite(options.rate)) {
        throw std::invalid_argument("welch: overlap or rate out of range");
    }
    const std::size_t n = options.segment;
    hop_ = hop_length(options);
    window_ = window_values(options.window, n);
    double energy = 0.0;
    for (double v : window_) {
        energy += v * v;
    }
    // |X_k|^2 / (N sum w^2): bins of a segment add up to sum |w z|^2 / sum w^2.
    scale_ = 1.0 / (static_cast<double>(n) * energy);
    fft_ = std::make_unique<Fft>(n, Fft::Direction::forward);
    pending_.reserve(n);
    buf_.resize(n);
    row_.resize(n);
    sum_.assign(n, 0.0);
}

WelchStream::~WelchStream() = default;

void WelchStream::add(std::span<const std::complex<double>> z) {
    const std::size_t n = options_.segment;
    std::size_t at = 0;
    while (at < z.size()) {
        const std::size_t take = std::min(n - pending_.size(), z.size() - at);
        pending_.insert(pending_.end(), z.begin() + static_cast<std::ptrdiff_t>(at),
                        z.begin() + static_cast<std::ptrdiff_t>(at + take));
        at += take;
        if (pending_.size() == n) {
            segment();
            // The next segment starts one hop later; a hop never exceeds a segment.
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(hop_));
        }
    }
    samples_ += z.size();
}

void WelchStream::segment() {
    const std::size_t n = options_.segment;
    for (std::size_t i = 0; i < n; ++i) {
        buf_[i] = pending_[i] * window_[i];
    }
    fft_->run(buf_, buf_);
    // FFT bin k holds frequency k/N * rate for k < N/2 and (k - N) / N * rate
    // above; output bin b = k + N/2 (mod N) puts -rate/2 first.
    for (std::size_t k = 0; k < n; ++k) {
        // For n = 8, k = 0 lands in b = 4, k = 4 in b = 0 and k = 7 in b = 3.
        const std::size_t b = (k + n / 2) % n;
        row_[b] = std::norm(buf_[k]) * scale_;
    }
    for (std::size_t b = 0; b < n; ++b) {
        sum_[b] += row_[b];
    }
    if (sink_) {
        // The row is overwritten by the next segment, so a sink that needs it longer must copy it.
        sink_(segments_, row_);
    }
    ++segments_;
}

Spectra WelchStream::finish(const std::string& segment_name) const {
    const std::size_t n = options_.segment;
    if (segments_ == 0) {
        throw Error("the file holds " + kelvadon::count_text(samples_, "sample") + ", fewer than one segment of " +
                    std::to_string(n) + "; choose a shorter " + segment_name);
    }
    Spectra s;
    s.rate = options_.rate;
    s.bins = n;
    s.hop = hop_;
    s.segments = segments_;
    // The sum is copied and the copy divided, so the stream's own state stays intact.
    s.average = sum_;
    const double segments = static_cast<double>(s.segments);
    for (double& p : s.average) {
        p /= segments;
    }
    return s;
}

Spectra welch(std::span<const std::complex<double>> z, const WelchOptions& options) {
    std::vector<double> sonogram;
    WelchStream stream(options, [&](std::size_t, std::span<const double> row) {
        sonogram.insert(sonogram.end(), row.begin(), row.end());
    });
    // The stream's constructor has already checked the options, so the hop used here is at least
    // 1.
    if (z.size() >= options.segment) {
        sonogram.reserve(segment_count(z.size(), options) * options.segment);
    }
    stream.add(z);
    Spectra s = stream.finish();
    s.sonogram = std::move(sonogram);
    return s;
}

}  // namespace kelvadon::spectrum
