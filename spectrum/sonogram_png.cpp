#include "spectrum/sonogram_png.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <vector>

#include "spectrum/csv.hpp"
#include "spectrum/error.hpp"

namespace kelvadon::spectrum {

namespace {

constexpr int kScale = 2;  // font pixels per picture pixel
constexpr Rgb kBackground{255, 255, 255};
constexpr Rgb kInk{0, 0, 0};
constexpr Rgb kGrid{215, 215, 215};
constexpr Rgb kTrace{20, 60, 170};
constexpr int kTick = 5;

// The linear range [lo, hi] mapped onto a pixel span; ticks at a round step.
struct Axis {
    double lo;
    double hi;
    double step;
};

// A bin's level on the picture's scales: a bin of no power is below every
// other and shows as the floor.
double level_db(double power) {
    return power > 0.0 ? power_db(power) : -std::numeric_limits<double>::infinity();
}

double nice_step(double span, int wanted) {
    if (!(span > 0.0) || !std::isfinite(span)) {
        return span;
    }
    const double raw = span / static_cast<double>(std::max(wanted, 1));
    const double decade = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0}) {
        if (m * decade >= raw) {
            return m * decade;
        }
    }
    return 10.0 * decade;
}

// At most this many ticks on an axis, whatever its scale.
constexpr int kMaxTicks = 100;

std::vector<double> ticks(const Axis& a) {
    std::vector<double> t;
    if (!(a.step > 0.0) || !std::isfinite(a.step) || !std::isfinite(a.lo) || !std::isfinite(a.hi)) {
        return t;
    }
    const double first = std::ceil(a.lo / a.step - 1e-9);
    // A step too small to tell the ends' tick numbers apart gets no ticks.
    if (!std::isfinite(first) || first + 1.0 == first) {
        return t;
    }
    for (double k = first; static_cast<int>(t.size()) < kMaxTicks; k += 1.0) {
        const double v = k * a.step;
        if (v > a.hi + 1e-9 * a.step) {
            break;
        }
        t.push_back(std::abs(v) < 1e-12 * a.step ? 0.0 : v);
    }
    return t;
}

std::string tick_label(double v, double step) {
    const int decimals = std::clamp(static_cast<int>(-std::floor(std::log10(step) + 1e-9)), 0, 12);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Pixel position of v along [start, start + length), increasing to the right
// or, with flip, upward from the far end.
int place(double v, const Axis& a, int start, int length, bool flip) {
    const double u = (v - a.lo) / (a.hi - a.lo) * static_cast<double>(length - 1);
    const int offset = static_cast<int>(std::lround(u));
    return flip ? start + length - 1 - offset : start + offset;
}

void frame(Raster& img, const Rect& r) {
    img.line(r.x - 1, r.y - 1, r.x + r.w, r.y - 1, kInk);
    img.line(r.x - 1, r.y + r.h, r.x + r.w, r.y + r.h, kInk);
    img.line(r.x - 1, r.y - 1, r.x - 1, r.y + r.h, kInk);
    img.line(r.x + r.w, r.y - 1, r.x + r.w, r.y + r.h, kInk);
}

void x_axis(Raster& img, const Rect& r, const Axis& a, const std::string& title, bool grid) {
    const int th = text_height(kScale);
    for (double v : ticks(a)) {
        const int x = place(v, a, r.x, r.w, false);
        if (grid) {
            img.line(x, r.y, x, r.y + r.h - 1, kGrid);
        }
        img.line(x, r.y + r.h, x, r.y + r.h + kTick, kInk);
        const std::string s = tick_label(v, a.step);
        img.text(x - text_width(s, kScale) / 2, r.y + r.h + kTick + 4, s, kScale, kInk);
    }
    img.text(r.x + (r.w - text_width(title, kScale)) / 2, r.y + r.h + kTick + 4 + th + 8, title, kScale, kInk);
}

void y_axis(Raster& img, const Rect& r, const Axis& a, const std::string& title, bool grid, int title_x) {
    const int th = text_height(kScale);
    for (double v : ticks(a)) {
        const int y = place(v, a, r.y, r.h, true);
        if (grid) {
            img.line(r.x, y, r.x + r.w - 1, y, kGrid);
        }
        img.line(r.x - 1 - kTick, y, r.x - 1, y, kInk);
        const std::string s = tick_label(v, a.step);
        img.text(r.x - kTick - 6 - text_width(s, kScale), y - th / 2, s, kScale, kInk);
    }
    img.text(title_x, r.y + (r.h + text_width(title, kScale)) / 2, title, kScale, kInk, false);
}

// f, or its alias a sample rate away when f lies outside the band and the
// alias inside it.
double into_band(double f, const FrequencyBand& band, double rate) {
    if (f > band.hi && f - rate >= band.lo) return f - rate;
    if (f < band.lo && f + rate <= band.hi) return f + rate;
    return f;
}

}  // namespace

FrequencyBand shown_band(const PictureOptions& options, double rate) {
    const double below = options.baseline;
    if (!options.fmax) {
        if (below == 0.5) {
            return {-0.5 * rate, 0.5 * rate};
        }
        return {-below * rate, (1.0 - below) * rate};
    }
    const double lo = -below / (1.0 - below) * *options.fmax;
    // A band the sample rate wide, given in decimal, comes out an ulp or two
    // wider (check_band lets that through): it is the rate wide.
    return {std::max(lo, *options.fmax - rate), *options.fmax};
}

TraceOptions traces_on_shown_band(TraceOptions traces, const PictureOptions& options, double rate) {
    if (options.baseline != 0.5 || options.fmax) {
        const FrequencyBand band = shown_band(options, rate);
        traces.band = std::pair(band.lo, band.hi);
    }
    return traces;
}

void check_band(const PictureOptions& options, double rate, std::size_t segment, const std::string& fmax_name) {
    if (!options.fmax) return;
    // How far a band may pass its limits by rounding: that of fmax / (1 - F),
    // and that of a limit given back in decimal to the ten digits the
    // messages show. Far less than a bin (the rate / 16777216 at least).
    constexpr double kRounding = 1e-9;
    const double width = *options.fmax / (1.0 - options.baseline);
    const double most = (1.0 - options.baseline) * rate;
    if (!(width <= rate * (1.0 + kRounding))) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "%s %.10g Hz is above what the sample rate (%.10g Hz) shows with the baseline at %.10g: at "
                      "most %.10g Hz",
                      fmax_name.c_str(), *options.fmax, rate, options.baseline, most);
        throw Error(text);
    }
    const double bin = rate / static_cast<double>(segment);
    if (!(width >= 2.0 * bin * (1.0 - kRounding))) {
        char text[260];
        std::snprintf(text, sizeof text,
                      "%s %.10g Hz makes the picture's band %.10g Hz wide with the baseline at %.10g, narrower than "
                      "two bins of the spectrum (bin width %.10g Hz): at least %.10g Hz",
                      fmax_name.c_str(), *options.fmax, width, options.baseline, bin,
                      2.0 * bin * (1.0 - options.baseline));
        throw Error(text);
    }
}

PictureLayout picture_layout(int width, int height, bool velocity_axis) {
    const int left = 130;
    const int right = 110;
    const int top = 40;
    const int below_axis = 62;  // tick labels and axis title under a plot
    const int gap = 16;
    const int usable = height - top - below_axis - gap - below_axis;
    PictureLayout l;
    const int sonogram_h = usable * 55 / 100;
    l.sonogram = {left, top, width - left - right, sonogram_h};
    l.colour_bar = {width - right + 24, top, 20, sonogram_h};
    const int spectrum_top = top + sonogram_h + below_axis + gap;
    const int velocity_room = velocity_axis ? 52 : 0;
    l.spectrum = {left, spectrum_top, width - left - right, height - below_axis - velocity_room - spectrum_top};
    l.velocity_axis_y = velocity_axis ? l.spectrum.y + l.spectrum.h + below_axis - 4 : 0;
    return l;
}

Rgb colour_scale(double v) {
    struct Stop {
        double at;
        double r, g, b;
    };
    static constexpr std::array<Stop, 6> kStops{{
        {0.00, 0, 0, 0},
        {0.20, 30, 10, 110},
        {0.45, 150, 25, 120},
        {0.70, 235, 90, 40},
        {0.88, 250, 190, 30},
        {1.00, 255, 255, 210},
    }};
    v = std::clamp(std::isfinite(v) ? v : 0.0, 0.0, 1.0);
    std::size_t i = 1;
    while (i + 1 < kStops.size() && v > kStops[i].at) {
        ++i;
    }
    const Stop& a = kStops[i - 1];
    const Stop& b = kStops[i];
    const double t = (v - a.at) / (b.at - a.at);
    auto mix = [t](double x, double y) { return static_cast<std::uint8_t>(std::lround(x + (y - x) * t)); };
    return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

SonogramColumns::SonogramColumns(const PictureOptions& options, double rate, std::size_t bins, std::size_t hop,
                                 std::size_t segments)
    : bins_(bins), hop_(hop), segments_(segments), top_db_(-std::numeric_limits<double>::infinity()) {
    const Rect g = picture_layout(options.width, options.height).sonogram;
    width_ = g.w;
    height_ = g.h;
    const double half = 0.5 * rate;
    const double bin_width = rate / static_cast<double>(bins);
    const FrequencyBand band = shown_band(options, rate);
    const double span = band.hi - band.lo;
    bin_of_row_.resize(static_cast<std::size_t>(g.h));
    for (int py = 0; py < g.h; ++py) {
        double f = band.hi - (static_cast<double>(py) + 0.5) / static_cast<double>(g.h) * span;
        // Above +rate/2 or below -rate/2, the alias the record holds.
        if (f >= half) f -= rate;
        if (f < -half) f += rate;
        const double fb = std::floor((f + half) / bin_width + 0.5);
        bin_of_row_[static_cast<std::size_t>(py)] =
            static_cast<std::size_t>(std::clamp(fb, 0.0, static_cast<double>(bins - 1)));
    }
    const double duration = static_cast<double>((segments - 1) * hop + bins) / rate;
    segment_of_column_.resize(static_cast<std::size_t>(g.w));
    std::size_t shown = 0;
    for (int px = 0; px < g.w; ++px) {
        const double t = (static_cast<double>(px) + 0.5) / static_cast<double>(g.w) * duration;
        const double centre = (t * rate - 0.5 * static_cast<double>(bins)) / static_cast<double>(hop);
        const auto seg =
            static_cast<std::size_t>(std::clamp(std::round(centre), 0.0, static_cast<double>(segments - 1)));
        shown += px == 0 || seg != segment_of_column_[static_cast<std::size_t>(px) - 1] ? 1 : 0;
        segment_of_column_[static_cast<std::size_t>(px)] = seg;
    }
    averaging_ = shown < segments;
    values_.assign(static_cast<std::size_t>(g.w) * static_cast<std::size_t>(g.h), 0.0);
    if (averaging_) {
        counts_.assign(static_cast<std::size_t>(g.w), 0);
    }
}

void SonogramColumns::add(std::size_t segment, std::span<const double> row) {
    const auto h = static_cast<std::size_t>(height_);
    if (!averaging_) {
        for (double p : row) {
            top_db_ = std::max(top_db_, level_db(p));
        }
        while (next_column_ < segment_of_column_.size() && segment_of_column_[next_column_] == segment) {
            double* column = &values_[next_column_ * h];
            for (std::size_t py = 0; py < h; ++py) {
                column[py] = row[bin_of_row_[py]];
            }
            ++next_column_;
        }
        return;
    }
    const std::size_t px = column_of(segment);
    double* column = &values_[px * h];
    for (std::size_t py = 0; py < h; ++py) {
        column[py] += row[bin_of_row_[py]];
    }
    ++counts_[px];
}

std::size_t SonogramColumns::column_of(std::size_t segment) const {
    // The column that holds the segment's centre.
    const double centre = static_cast<double>(segment) * static_cast<double>(hop_) + 0.5 * static_cast<double>(bins_);
    const double span = static_cast<double>((segments_ - 1) * hop_ + bins_);
    return static_cast<std::size_t>(
        std::clamp(std::floor(centre / span * static_cast<double>(width_)), 0.0, static_cast<double>(width_ - 1)));
}

void SonogramColumns::add_trace(std::size_t segment, const SegmentTrace& trace) {
    const auto w = static_cast<std::size_t>(width_);
    if (!has_traces_) {
        has_traces_ = true;
        trace_mean_.assign(w, 0.0);
        trace_max_.assign(w, 0.0);
        trace_counts_.assign(w, 0);
    }
    if (!averaging_) {
        while (next_trace_column_ < w && segment_of_column_[next_trace_column_] == segment) {
            trace_mean_[next_trace_column_] = trace.mean_hz;
            trace_max_[next_trace_column_] = trace.max_hz;
            trace_counts_[next_trace_column_] = 1;
            ++next_trace_column_;
        }
        return;
    }
    const std::size_t px = column_of(segment);
    trace_mean_[px] += trace.mean_hz;
    trace_max_[px] += trace.max_hz;
    ++trace_counts_[px];
}

void SonogramColumns::finish() {
    if (has_traces_ && averaging_) {
        // Means of the segments in each column; a column without any takes
        // its nearer filled neighbour's, as the sonogram's columns do.
        const auto w = static_cast<std::size_t>(width_);
        for (std::size_t px = 0; px < w; ++px) {
            if (trace_counts_[px] > 0) {
                trace_mean_[px] /= static_cast<double>(trace_counts_[px]);
                trace_max_[px] /= static_cast<double>(trace_counts_[px]);
            }
        }
        for (std::size_t e = 0; e < w; ++e) {
            if (trace_counts_[e] > 0) {
                continue;
            }
            std::size_t best = w;
            for (std::size_t d = 1; d < w && best == w; ++d) {
                if (e >= d && trace_counts_[e - d] > 0) {
                    best = e - d;
                } else if (e + d < w && trace_counts_[e + d] > 0) {
                    best = e + d;
                }
            }
            if (best < w) {
                trace_mean_[e] = trace_mean_[best];
                trace_max_[e] = trace_max_[best];
            }
        }
    }
    if (averaging_) {
        const auto w = static_cast<std::size_t>(width_);
        const auto h = static_cast<std::size_t>(height_);
        std::size_t last_filled = w;
        for (std::size_t px = 0; px < w; ++px) {
            if (counts_[px] == 0) {
                continue;
            }
            for (std::size_t py = 0; py < h; ++py) {
                values_[px * h + py] /= static_cast<double>(counts_[px]);
                top_db_ = std::max(top_db_, level_db(values_[px * h + py]));
            }
            // Empty columns before the first filled one, or between two.
            const std::size_t from = last_filled == w ? 0 : last_filled + 1;
            for (std::size_t e = from; e < px; ++e) {
                const std::size_t source = last_filled == w || px - e <= e - last_filled ? px : last_filled;
                std::copy_n(&values_[source * h], h, &values_[e * h]);
            }
            last_filled = px;
        }
        for (std::size_t e = last_filled + 1; last_filled < w && e < w; ++e) {
            std::copy_n(&values_[last_filled * h], h, &values_[e * h]);
        }
    }
    if (!std::isfinite(top_db_)) {
        top_db_ = kFloorDb;  // no power anywhere
    }
}

Raster draw_picture(const Spectra& s, const SonogramColumns& columns, const PictureOptions& options) {
    if (options.width < kMinPictureWidth || options.height < kMinPictureHeight) {
        throw std::invalid_argument("draw_picture: picture too small");
    }
    if (!(options.db_range >= kMinDbRange && options.db_range <= kMaxDbRange)) {
        throw std::invalid_argument("draw_picture: dB range out of range");
    }
    Raster img(options.width, options.height, kBackground);
    const PictureLayout l = picture_layout(options.width, options.height, options.cm_s_per_hz.has_value());
    check_band(options, s.rate, s.bins);
    const FrequencyBand band = shown_band(options, s.rate);
    const Axis freq{band.lo, band.hi, nice_step(band.hi - band.lo, 8)};
    const double duration = static_cast<double>((s.segments - 1) * s.hop + s.bins) / s.rate;
    const Axis time{0.0, duration, nice_step(duration, 8)};

    img.text(l.sonogram.x, 12, options.title, kScale, kInk);

    const double top_db = columns.top_db();
    const Rect& g = l.sonogram;
    for (int px = 0; px < g.w; ++px) {
        for (int py = 0; py < g.h; ++py) {
            const double v = (level_db(columns.value(px, py)) - (top_db - options.db_range)) / options.db_range;
            img.set(g.x + px, g.y + py, colour_scale(v));
        }
    }
    if (options.traces && columns.has_traces()) {
        // Two pixels thick, the maximum drawn last so that it shows where
        // the two meet; the legend under the time axis, at its left end.
        const auto trace_line = [&](double (SonogramColumns::*value)(int) const, Rgb colour) {
            int last_y = 0;
            for (int px = 0; px < g.w; ++px) {
                const double f = into_band((columns.*value)(px), band, s.rate);
                const int y = std::clamp(place(f, freq, g.y, g.h, true), g.y, g.y + g.h - 2);
                const int from = px == 0 ? y : last_y;
                img.line(g.x + px, from, g.x + px, y, colour);
                img.line(g.x + px, from + 1, g.x + px, y + 1, colour);
                last_y = y;
            }
        };
        trace_line(&SonogramColumns::trace_mean, kMeanTraceColour);
        trace_line(&SonogramColumns::trace_max, kMaxTraceColour);
        const int th = text_height(kScale);
        const int y = g.y + g.h + kTick + 4 + th + 8;
        int x = g.x;
        img.fill(x, y + th / 2 - 2, 22, 4, kMeanTraceColour);
        x += 28;
        img.text(x, y, "mean", kScale, kInk);
        x += text_width("mean", kScale) + 18;
        img.fill(x, y + th / 2 - 2, 22, 4, kMaxTraceColour);
        x += 28;
        img.text(x, y, "max", kScale, kInk);
    }
    frame(img, g);
    x_axis(img, g, time, "time (s)", false);
    y_axis(img, g, freq, "frequency (Hz)", false, 16);

    // Colour scale of the sonogram.
    const Rect& c = l.colour_bar;
    for (int py = 0; py < c.h; ++py) {
        const Rgb colour = colour_scale(1.0 - (static_cast<double>(py) + 0.5) / static_cast<double>(c.h));
        img.fill(c.x, c.y + py, c.w, 1, colour);
    }
    frame(img, c);
    const Axis bar{top_db - options.db_range, top_db, nice_step(options.db_range, 6)};
    const int th = text_height(kScale);
    for (double v : ticks(bar)) {
        const int y = place(v, bar, c.y, c.h, true);
        img.line(c.x + c.w, y, c.x + c.w + kTick, y, kInk);
        img.text(c.x + c.w + kTick + 4, y - th / 2, tick_label(v, bar.step), kScale, kInk);
    }
    img.text(c.x, c.y + c.h + kTick + 4, "dB", kScale, kInk);

    // Averaged spectrum, dB against frequency.
    double avg_top = -std::numeric_limits<double>::infinity();
    for (double p : s.average) {
        avg_top = std::max(avg_top, level_db(p));
    }
    if (!std::isfinite(avg_top)) {
        avg_top = kFloorDb;
    }
    const double db_step = nice_step(options.db_range, 6);
    const double db_hi = std::ceil(avg_top / db_step) * db_step;
    const Axis db{db_hi - options.db_range, db_hi, db_step};
    const Rect& sp = l.spectrum;
    x_axis(img, sp, freq, "frequency (Hz)", true);
    y_axis(img, sp, db, "power (dB)", true, 16);
    frame(img, sp);
    if (options.cm_s_per_hz) {
        // Velocity under the frequency axis: v = f * cm/s per Hz.
        const double scale = *options.cm_s_per_hz;
        const double a = band.lo * scale;
        const double b = band.hi * scale;
        const Axis velocity{std::min(a, b), std::max(a, b), nice_step(std::abs(b - a), 8)};
        const int y = l.velocity_axis_y;
        img.line(sp.x - 1, y, sp.x + sp.w, y, kInk);
        for (double v : ticks(velocity)) {
            const int x = place(v / scale, freq, sp.x, sp.w, false);
            img.line(x, y, x, y + kTick, kInk);
            const std::string label = tick_label(v, velocity.step);
            img.text(x - text_width(label, kScale) / 2, y + kTick + 4, label, kScale, kInk);
        }
        const std::string title = "velocity (cm/s)";
        img.text(sp.x + (sp.w - text_width(title, kScale)) / 2, y + kTick + 4 + text_height(kScale) + 8, title, kScale,
                 kInk);
    }
    // The bins in the order the band shows them, each at its alias in
    // [lo, lo + rate), from the lowest up to the band's top.
    const auto shown = [&](std::size_t b) {
        double f = s.frequency(b);
        while (f < band.lo) {
            f += s.rate;
        }
        while (f - s.rate >= band.lo) {
            f -= s.rate;
        }
        return f;
    };
    std::size_t first = 0;
    for (std::size_t b = 1; b < s.bins; ++b) {
        if (shown(b) < shown(first)) {
            first = b;
        }
    }
    int last_x = 0;
    int last_y = 0;
    for (std::size_t i = 0; i < s.bins; ++i) {
        const std::size_t b = (first + i) % s.bins;
        const double f = shown(b);
        if (f > band.hi) {
            break;
        }
        const double v = std::clamp(level_db(s.average[b]), db.lo, db.hi);
        const int x = place(f, freq, sp.x, sp.w, false);
        const int y = place(v, db, sp.y, sp.h, true);
        if (i > 0) {
            img.line(last_x, last_y, x, y, kTrace);
        }
        last_x = x;
        last_y = y;
    }
    return img;
}

Raster draw_picture(const Spectra& s, const PictureOptions& options) {
    SonogramColumns columns(options, s.rate, s.bins, s.hop, s.segments);
    std::optional<TraceSeries> series;
    if (options.traces) series.emplace(s.rate, traces_on_shown_band(*options.traces, options, s.rate));
    for (std::size_t seg = 0; seg < s.segments; ++seg) {
        const std::span<const double> row(&s.sonogram[seg * s.bins], s.bins);
        columns.add(seg, row);
        if (series) series->add(row);
    }
    if (series) {
        const std::vector<SegmentTrace> all = series->finish();
        for (std::size_t seg = 0; seg < all.size(); ++seg) columns.add_trace(seg, all[seg]);
    }
    columns.finish();
    return draw_picture(s, columns, options);
}

void write_picture_png(const std::string& path, const std::string& name, const Spectra& spectra,
                       const SonogramColumns& columns, const PictureOptions& options) {
    draw_picture(spectra, columns, options).write_png(path, name);
}

}  // namespace kelvadon::spectrum
