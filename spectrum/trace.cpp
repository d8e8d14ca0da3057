/*
 * Turns the power spectrum of each segment into a mean and a maximum frequency, and writes such
 * points as CSV rows. In segment_trace the sign of the mean picks the end of the spectrum from
 * which the maximum is searched, and the noise floor feeds both search methods. The traces
 * overloads apply it segment by segment and need spectra whose sonogram is filled. TraceCsv holds
 * one open file, whose null pointer marks it as closed or failed.
 */
#include "spectrum/trace.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "spectrum/error.hpp"

namespace kelvadon::spectrum {

namespace {

// Odd, so the average is centred on its bin, with 5 / 2 = 2 neighbours on each side.
constexpr std::size_t kSmoothBins = 5;  // threshold: the moving average's length

// Centre frequency of bin b; bin n / 2 is 0 Hz. With n = 256 and rate 32000, bin 0 gives -16000
// and bin 255 gives 15875. Both operands become double before the subtraction, which would wrap in
// unsigned arithmetic below n / 2.
double bin_frequency(std::size_t b, std::size_t n, double rate) {
    return (static_cast<double>(b) - static_cast<double>(n / 2)) * rate / static_cast<double>(n);
}

// Percentile: the highest bin edge with a share 1 - F of the power above the
// floor beyond it (the lowest such edge below the spectrum, for reverse flow).
double percentile_max(std::span<const double> p, double rate, double floor, double fraction, bool forward) {
    const std::size_t n = p.size();
    double total = 0.0;
    for (double v : p) {
        total += v - floor;
    }
    // Written as a negation so that a NaN total also ends here.
    if (!(total > 0.0)) {
        return 0.0;
    }
    // With fraction 0.95 and a total of 200, the search stops once the outer bins have added up to
    // 10.
    const double target = (1.0 - fraction) * total;
    const double half_bin = 0.5 * rate / static_cast<double>(n);
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t b = forward ? n - 1 - k : k;
        sum += p[b] - floor;
        if (sum >= target) {
            // The edge nearer 0 Hz: with bins 125 Hz wide, a crossing in the bin at 1000 Hz gives
            // 937.5, and one at -1000 Hz gives -937.5.
            return bin_frequency(b, n, rate) + (forward ? -half_bin : half_bin);
        }
    }
    return 0.0;
}

// Threshold: the highest bin whose smoothed power exceeds the threshold (the
// lowest, for reverse flow), moved to the outermost bin of its average that
// exceeds it alone.
double threshold_max(std::span<const double> p, double rate, double threshold, bool forward) {
    const std::size_t n = p.size();
    const std::size_t half = kSmoothBins / 2;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t b = forward ? n - 1 - k : k;
        // Tested before subtracting because the index is unsigned. Near the ends the average
        // shrinks, so bin 0 averages bins 0 to 2 and the sum is divided by 3, not 5.
        const std::size_t lo = b >= half ? b - half : 0;
        const std::size_t hi = std::min(n - 1, b + half);
        double sum = 0.0;
        for (std::size_t i = lo; i <= hi; ++i) {
            sum += p[i];
        }
        if (sum / static_cast<double>(hi - lo + 1) > threshold) {
            // The outermost bin of the average that is above the threshold
            // on its own, if any: the smoothing finds the edge, the bins
            // place it.
            for (std::size_t j = 0; j <= hi - lo; ++j) {
                const std::size_t i = forward ? hi - j : lo + j;
                if (p[i] > threshold) {
                    return bin_frequency(i, n, rate);
                }
            }
            // An average above the threshold needs a member above it, so only rounding can lead
            // here.
            return bin_frequency(b, n, rate);
        }
    }
    return 0.0;
}

}  // namespace

std::string_view max_method_name(MaxMethod method) {
    return method == MaxMethod::percentile ? "percentile" : "threshold";
}

std::optional<MaxMethod> max_method_from_name(std::string_view name) {
    if (name == "percentile") return MaxMethod::percentile;
    if (name == "threshold") return MaxMethod::threshold;
    return std::nullopt;
}

double noise_floor(std::span<const double> bins) {
    if (bins.empty()) {
        return 0.0;
    }
    // A copy, since nth_element reorders its input and the caller's bins are read-only.
    std::vector<double> sorted(bins.begin(), bins.end());
    // Rounded down: 256 bins give index 64, and fewer than 4 give index 0, the smallest bin.
    const std::size_t quartile = sorted.size() / 4;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(quartile), sorted.end());
    return sorted[quartile] / std::log(4.0 / 3.0);
}

SegmentTrace segment_trace(std::span<const double> bins, double rate, const TraceOptions& options) {
    // The negated comparison rejects a NaN rate, and isfinite an infinite one.
    if (bins.size() < 2 || !(rate > 0.0) || !std::isfinite(rate)) {
        throw std::invalid_argument("segment_trace: at least two bins and a rate above 0 Hz");
    }
    // Both options are checked whichever method is chosen. A fraction of 1 would make the
    // percentile target 0, which leaves no share of power to search for.
    if (!(options.fraction >= kMinMaxFraction && options.fraction < kMaxMaxFraction) ||
        !(options.margin_db > kMinMarginDb && options.margin_db <= kMaxMarginDb)) {
        throw std::invalid_argument("segment_trace: fraction or margin out of range");
    }
    const std::size_t n = bins.size();
    SegmentTrace t;
    double total = 0.0;
    double first = 0.0;
    for (std::size_t b = 0; b < n; ++b) {
        total += bins[b];
        first += bin_frequency(b, n, rate) * bins[b];
    }
    // A segment of zeros keeps the default 0 Hz values; dividing by its total would give NaN.
    if (!(total > 0.0)) {
        return t;
    }
    t.mean_hz = first / total;
    t.floor = noise_floor(bins);
    const bool forward = t.mean_hz >= 0.0;
    // The margin is a power ratio, so 10 dB multiplies the floor by 10 and 20 dB by 100.
    t.max_hz = options.method == MaxMethod::percentile
                   ? percentile_max(bins, rate, t.floor, options.fraction, forward)
                   : threshold_max(bins, rate, t.floor * std::pow(10.0, options.margin_db / 10.0), forward);
    return t;
}

std::vector<TracePoint> traces(const Spectra& spectra, const TraceOptions& options) {
    std::vector<TracePoint> out;
    out.reserve(spectra.segments);
    for (std::size_t s = 0; s < spectra.segments; ++s) {
        // Row s of the sonogram starts at s * bins; the span views it in place without copying.
        const SegmentTrace t =
            segment_trace(std::span<const double>(&spectra.sonogram[s * spectra.bins], spectra.bins), spectra.rate,
                          options);
        out.push_back({spectra.segment_time(s), t.mean_hz, t.max_hz});
    }
    return out;
}

std::vector<TracePoint> traces(std::span<const std::complex<double>> z, const WelchOptions& welch_options,
                               const TraceOptions& options) {
    return traces(welch(z, welch_options), options);
}

TraceCsv::TraceCsv(const std::string& path, const std::string& name) : name_(name) {
    // Cleared so that an error left by an earlier call is not reported as this one's.
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        throw Error("cannot write " + name_ + ": " + std::strerror(errno));
    }
    file_ = f;
    // The destructor does not run when a constructor throws, so fail() has to close the file
    // itself.
    if (std::fputs("time_s,mean_hz,max_hz\n", f) < 0) {
        fail(errno);
    }
}

// Closes without reporting an error; a caller that must know whether the last rows were written
// calls close() first.
TraceCsv::~TraceCsv() {
    if (file_ != nullptr) {
        std::fclose(static_cast<std::FILE*>(file_));
    }
}

// Takes errno as an argument because fclose may overwrite it, and clears file_ before throwing so
// the destructor does not close the file again. A saved value of 0 is reported as EIO.
void TraceCsv::fail(int saved_errno) {
    std::fclose(static_cast<std::FILE*>(file_));
    file_ = nullptr;
    throw Error("cannot write " + name_ + ": " + std::strerror(saved_errno != 0 ? saved_errno : EIO));
}

void TraceCsv::add(const TracePoint& p) {
    if (file_ == nullptr) {
        throw Error("cannot write " + name_ + ": it is closed");
    }
    errno = 0;
    // Output is buffered, so a full disk may show up only in a later row or in close().
    if (std::fprintf(static_cast<std::FILE*>(file_), "%.10g,%.4f,%.4f\n", p.time_s, p.mean_hz, p.max_hz) < 0) {
        fail(errno);
    }
}

void TraceCsv::close() {
    if (file_ == nullptr) {
        return;
    }
    auto* f = static_cast<std::FILE*>(file_);
    // Cleared before anything can throw, so the destructor cannot close the file a second time.
    file_ = nullptr;
    errno = 0;
    const bool flushed = std::fflush(f) == 0 && std::ferror(f) == 0;
    const int saved = errno;
    // fclose stands first in the condition so that it runs even when the flush failed. The message
    // prefers the flush's errno, then the one from fclose, then EIO.
    if (std::fclose(f) != 0 || !flushed) {
        throw Error("cannot write " + name_ + ": " + std::strerror(saved != 0 ? saved : errno != 0 ? errno : EIO));
    }
}

}  // namespace kelvadon::spectrum
