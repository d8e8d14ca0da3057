#include "spectrum/trace.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/append_printf.hpp"
#include "spectrum/error.hpp"

namespace kelvadon::spectrum {

namespace {

constexpr std::size_t kSmoothBins = 5;  // threshold: the moving average's length
// Power reaches an edge where the 5 bins about it average more than this
// share of the segment's strongest 5 bins (and more than the margin above
// the floor).
constexpr double kEdgeShare = 1e-2;
// A direction holds flow where some 5 bins of it average more than this share
// of the segment's strongest 5 bins (and more than the margin above the
// floor).
constexpr double kFlowShare = 1e-1;

// Centre frequency of bin b; bin n / 2 is 0 Hz. With n = 256 and rate 32000, bin 0 gives -16000
// and bin 255 gives 15875. Both operands become double before the subtraction, which would wrap in
// unsigned arithmetic below n / 2.
double bin_frequency(std::size_t b, std::size_t n, double rate) {
    return (static_cast<double>(b) - static_cast<double>(n / 2)) * rate / static_cast<double>(n);
}

// A segment's bins as a band takes them: each at its frequency, from the
// band's bottom up; raw: the bin's index in the segment.
struct BandBins {
    std::vector<double> p;
    std::vector<double> f;
    std::vector<std::size_t> raw;
};

BandBins band_bins(std::span<const double> bins, double rate, const std::optional<std::pair<double, double>>& band) {
    const std::size_t n = bins.size();
    BandBins v;
    v.p.reserve(n);
    v.f.reserve(n);
    v.raw.reserve(n);
    if (!band) {
        for (std::size_t b = 0; b < n; ++b) {
            v.p.push_back(bins[b]);
            v.f.push_back(bin_frequency(b, n, rate));
            v.raw.push_back(b);
        }
        return v;
    }
    const double lo = band->first;
    const double hi = band->second;
    // The bins' frequencies rise from -rate/2; moved into [lo, lo + rate)
    // they are a rotation of it, starting at the first bin at or above lo.
    std::size_t start = 0;
    auto shown = [&](std::size_t b) {
        double f = bin_frequency(b, n, rate);
        if (f < lo) f += rate;
        if (f >= lo + rate) f -= rate;
        return f;
    };
    for (std::size_t b = 1; b < n; ++b) {
        if (shown(b) < shown(start)) start = b;
    }
    const double tolerance = 1e-9 * rate;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t b = (start + k) % n;
        const double f = shown(b);
        if (f > hi + tolerance) break;
        v.p.push_back(bins[b]);
        v.f.push_back(f);
        v.raw.push_back(b);
    }
    return v;
}

// The mean of the 5 bins about bin i of a segment, round its ends (the bins
// are periodic in frequency).
double edge_average(std::span<const double> bins, std::size_t i) {
    const std::size_t n = bins.size();
    const std::size_t half = kSmoothBins / 2;
    double sum = 0.0;
    for (std::size_t j = 0; j < kSmoothBins; ++j) sum += bins[(i + n + j - half) % n];
    return sum / static_cast<double>(kSmoothBins);
}

// The k-th bin of a side, counted from its outer end: forward from the top of
// the band down to the first bin above 0 Hz, reverse from the bottom up.
struct Side {
    std::size_t count = 0;  // bins in the side
    bool forward = true;
    std::size_t first = 0;  // the band index of the outer end
    std::size_t at(std::size_t k) const { return forward ? first - k : first + k; }
};

Side side_of(const BandBins& v, bool forward) {
    Side s;
    s.forward = forward;
    const std::size_t n = v.f.size();
    if (n == 0) return s;
    if (forward) {
        s.first = n - 1;
        while (s.count < n && v.f[n - 1 - s.count] > 0.0) ++s.count;
    } else {
        s.first = 0;
        while (s.count < n && v.f[s.count] < 0.0) ++s.count;
    }
    return s;
}

// The mean of the 5-bin moving average of the band about band index i, over
// the bins there are.
double smoothed(const BandBins& v, std::size_t i) {
    const std::size_t n = v.p.size();
    const std::size_t half = kSmoothBins / 2;
    const std::size_t lo = i >= half ? i - half : 0;
    const std::size_t hi = std::min(n - 1, i + half);
    double sum = 0.0;
    for (std::size_t j = lo; j <= hi; ++j) sum += v.p[j];
    return sum / static_cast<double>(hi - lo + 1);
}

// Whether the side holds flow: beyond two bins of 0 Hz (where the window
// spreads a band that reaches 0 Hz from the other side, and a wall's echo
// lies), some bin whose 5-bin average over those bins (those there are) is
// above the threshold and above kFlowShare of the segment's strongest 5-bin
// average (the window's leakage, across a record without noise, is not flow).
bool holds_flow(const BandBins& v, const Side& side, double threshold, double strongest, double bin_width) {
    std::size_t count = 0;  // the side's bins beyond two bins of 0 Hz, from its outer end
    while (count < side.count && std::abs(v.f[side.at(count)]) > 2.5 * bin_width) ++count;
    const std::size_t half = kSmoothBins / 2;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t lo = k >= half ? k - half : 0;
        const std::size_t hi = std::min(count - 1, k + half);
        double sum = 0.0;
        for (std::size_t j = lo; j <= hi; ++j) sum += v.p[side.at(j)];
        const double mean = sum / static_cast<double>(hi - lo + 1);
        if (mean > threshold && mean > kFlowShare * strongest) return true;
    }
    return false;
}

// Percentile: the outermost bin edge of the side with a share 1 - F of the
// side's power above the floor beyond it.
std::optional<double> percentile_max(const BandBins& v, const Side& side, double bin_width, double floor,
                                     double fraction) {
    double total = 0.0;
    for (std::size_t k = 0; k < side.count; ++k) total += v.p[side.at(k)] - floor;
    if (!(total > 0.0)) return std::nullopt;
    const double target = (1.0 - fraction) * total;
    const double half_bin = 0.5 * bin_width;
    double sum = 0.0;
    for (std::size_t k = 0; k < side.count; ++k) {
        const std::size_t i = side.at(k);
        sum += v.p[i] - floor;
        if (sum >= target) return v.f[i] + (side.forward ? -half_bin : half_bin);
    }
    return std::nullopt;
}

// Threshold: the outermost bin of the side whose smoothed power exceeds the
// threshold, moved to the outermost bin of its average that exceeds it alone.
std::optional<double> threshold_max(const BandBins& v, const Side& side, double threshold) {
    const std::size_t n = v.p.size();
    const std::size_t half = kSmoothBins / 2;
    for (std::size_t k = 0; k < side.count; ++k) {
        const std::size_t b = side.at(k);
        const std::size_t lo = b >= half ? b - half : 0;
        const std::size_t hi = std::min(n - 1, b + half);
        if (smoothed(v, b) > threshold) {
            // The outermost bin of the average that is above the threshold
            // on its own, if any: the smoothing finds the edge, the bins
            // place it.
            for (std::size_t j = 0; j <= hi - lo; ++j) {
                const std::size_t i = side.forward ? hi - j : lo + j;
                if (v.p[i] > threshold) return v.f[i];
            }
            return v.f[b];
        }
    }
    return std::nullopt;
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

SegmentTrace segment_trace(std::span<const double> bins, double rate, const TraceOptions& options,
                           std::optional<bool> forward) {
    if (bins.size() < 2 || !(rate > 0.0) || !std::isfinite(rate)) {
        throw std::invalid_argument("segment_trace: at least two bins and a rate above 0 Hz");
    }
    if (!(options.fraction >= kMinMaxFraction && options.fraction < kMaxMaxFraction) ||
        !(options.margin_db > kMinMarginDb && options.margin_db <= kMaxMarginDb)) {
        throw std::invalid_argument("segment_trace: fraction or margin out of range");
    }
    if (options.band && !(options.band->first <= 0.0 && options.band->second >= 0.0 &&
                          options.band->second - options.band->first <= rate * (1.0 + 1e-12))) {
        throw std::invalid_argument("segment_trace: a band from at most 0 Hz to at least 0 Hz, at most the rate wide");
    }
    const std::size_t n = bins.size();
    const BandBins v = band_bins(bins, rate, options.band);
    SegmentTrace t;
    double total = 0.0;
    double first = 0.0;
    for (std::size_t i = 0; i < v.p.size(); ++i) {
        total += v.p[i];
        first += v.f[i] * v.p[i];
    }
    t.power = total;
    for (std::size_t j = 0; j < kSmoothBins; ++j) t.wall_power += bins[(n / 2 + n + j - kSmoothBins / 2) % n];
    if (!(total > 0.0)) {
        return t;
    }
    t.mean_hz = first / total;
    t.floor = noise_floor(bins);
    const double threshold = t.floor * std::pow(10.0, options.margin_db / 10.0);
    const double bin_width = rate / static_cast<double>(n);
    double strongest = 0.0;
    for (std::size_t b = 0; b < n; ++b) strongest = std::max(strongest, edge_average(bins, b));
    for (const bool fwd : {true, false}) {
        const Side side = side_of(v, fwd);
        const std::optional<double> found = options.method == MaxMethod::percentile
                                                ? percentile_max(v, side, bin_width, t.floor, options.fraction)
                                                : threshold_max(v, side, threshold);
        (fwd ? t.unheld_forward_hz : t.unheld_reverse_hz) = found.value_or(0.0);
        (fwd ? t.max_forward_hz : t.max_reverse_hz) =
            holds_flow(v, side, threshold, strongest, bin_width) ? found : std::optional<double>();
    }
    t.max_hz = directed_max(t, forward.value_or(t.mean_hz >= 0.0));
    // The edges: +-rate/2 (bin 0), and the band's ends.
    const auto reaches = [&](std::size_t b) {
        const double e = edge_average(bins, b);
        return e > threshold && e > kEdgeShare * strongest;
    };
    t.at_nyquist = reaches(0);
    t.at_band_edge = options.band && !v.raw.empty() ? reaches(v.raw.front()) || reaches(v.raw.back()) : t.at_nyquist;
    return t;
}

double directed_max(const SegmentTrace& t, bool forward) {
    const std::optional<double>& along = forward ? t.max_forward_hz : t.max_reverse_hz;
    const std::optional<double>& other = forward ? t.max_reverse_hz : t.max_forward_hz;
    if (along) return *along;
    if (other) return *other;
    return forward ? t.unheld_forward_hz : t.unheld_reverse_hz;
}

TraceSeries::TraceSeries(double rate, const TraceOptions& options, bool keep)
    : rate_(rate), options_(options), keep_(keep) {}

void TraceSeries::add(std::span<const double> bins) {
    SegmentTrace t = segment_trace(bins, rate_, options_);
    first_moment_ += t.mean_hz * t.power;
    ++segments_;
    at_nyquist_ += t.at_nyquist ? 1 : 0;
    at_band_edge_ += t.at_band_edge ? 1 : 0;
    if (keep_) kept_.push_back(t);
}

std::vector<SegmentTrace> TraceSeries::finish() {
    const bool fwd = forward();
    for (SegmentTrace& t : kept_) t.max_hz = directed_max(t, fwd);
    return std::move(kept_);
}

TracePoint point_of(const SegmentTrace& t, double time_s) {
    return {time_s,          t.mean_hz, t.max_hz, t.max_forward_hz, t.max_reverse_hz, t.power, t.wall_power,
            t.max_forward_hz || t.max_reverse_hz, t.at_band_edge};
}

std::vector<TracePoint> traces(const Spectra& spectra, const TraceOptions& options) {
    TraceSeries series(spectra.rate, options);
    for (std::size_t s = 0; s < spectra.segments; ++s) {
        series.add(std::span<const double>(&spectra.sonogram[s * spectra.bins], spectra.bins));
    }
    const std::vector<SegmentTrace> all = series.finish();
    std::vector<TracePoint> out;
    out.reserve(all.size());
    for (std::size_t s = 0; s < all.size(); ++s) {
        out.push_back(point_of(all[s], spectra.segment_time(s)));
    }
    return out;
}

std::vector<TracePoint> traces(std::span<const std::complex<double>> z, const WelchOptions& welch_options,
                               const TraceOptions& options) {
    return traces(welch(z, welch_options), options);
}

TraceCsv::TraceCsv(const std::string& path, const std::string& name, std::optional<double> cm_s_per_hz)
    : name_(name), cm_s_per_hz_(cm_s_per_hz) {
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        throw Error("cannot write " + name_ + ": " + std::strerror(errno));
    }
    file_ = f;
    if (std::fputs(cm_s_per_hz_ ? "time_s,mean_hz,max_hz,max_forward_hz,max_reverse_hz,mean_cm_s,max_cm_s,"
                                  "max_forward_cm_s,max_reverse_cm_s\n"
                                : "time_s,mean_hz,max_hz,max_forward_hz,max_reverse_hz\n",
                   f) < 0) {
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
    std::string row;
    append_printf(row, "%.10g,%.4f,%.4f,", p.time_s, p.mean_hz, p.max_hz);
    if (p.max_forward_hz) append_printf(row, "%.4f", *p.max_forward_hz);
    row += ',';
    if (p.max_reverse_hz) append_printf(row, "%.4f", *p.max_reverse_hz);
    if (cm_s_per_hz_) {
        const double k = *cm_s_per_hz_;
        append_printf(row, ",%.4f,%.4f,", p.mean_hz * k, p.max_hz * k);
        if (p.max_forward_hz) append_printf(row, "%.4f", *p.max_forward_hz * k);
        row += ',';
        if (p.max_reverse_hz) append_printf(row, "%.4f", *p.max_reverse_hz * k);
    }
    row += '\n';
    errno = 0;
    if (std::fputs(row.c_str(), static_cast<std::FILE*>(file_)) < 0) {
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
