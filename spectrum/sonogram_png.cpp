/*
 * Draws a record's sonogram above its averaged spectrum, with optional frequency traces, velocity
 * axes and Nyquist lines. SonogramColumns reduces segment spectra to pixel columns as they arrive,
 * so a caller need not hold the whole sonogram. Its finish() must run after the last segment and
 * before drawing: it forms the means, fills empty columns, settles a fitted band and sets the top
 * level of the colours. The draw_picture overload without columns runs that whole sequence from
 * spectra in memory. Stored rows run from the highest frequency down, whereas spectrum bins run
 * from -rate/2 up.
 */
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

constexpr Rgb kInk{0, 0, 0};
constexpr Rgb kTrace{20, 60, 170};

// A bin's level on the picture's scales: a bin of no power is below every
// other and shows as the floor.
double level_db(double power) {
    return power > 0.0 ? power_db(power) : -std::numeric_limits<double>::infinity();
}

// Pixel row (or column) of v along [start, start + length): the centre of
// the pixel that holds it, upward from the far end with flip.
double place(double v, double lo, double hi, int start, int length, bool flip) {
    // length - 1 puts lo on the first pixel's centre and hi on the last one's. With lo 0, hi 10,
    // start 100 and length 11, the value 3 lands at 103.5, or at 107.5 with flip. hi must differ
    // from lo.
    const double u = (v - lo) / (hi - lo) * static_cast<double>(length - 1);
    const double offset = std::round(u);
    return flip ? start + length - 1 - offset + 0.5 : start + offset + 0.5;
}

Box box(const Rect& r) {
    return {static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.w), static_cast<double>(r.h)};
}

// A scale over the pixel centres of a span, as place() puts values.
Scale pixel_scale(double lo, double hi, int start, int length, bool flip) {
    // The ends agree with place(), but values between them are not rounded to a pixel. For start
    // 100 and length 11 with flip, lo is at 110.5 and hi at 100.5.
    if (flip) return {lo, hi, start + length - 0.5, start + 0.5};
    return {lo, hi, start + 0.5, start + length - 0.5};
}

// f must hold exactly one conversion, for a double; text beyond 63 characters is cut off.
std::string printed(const char* f, double v) {
    char text[64];
    std::snprintf(text, sizeof text, f, v);
    return text;
}

// f, or its alias a sample rate away when f lies outside the band and the
// alias inside it.
double into_band(double f, const FrequencyBand& band, double rate) {
    // With a rate of 1000 and a band of -200 to 800, -300 becomes 700. A band narrower than the
    // rate may hold neither f nor its alias; f is then returned as it is, outside the band.
    if (f > band.hi && f - rate >= band.lo) return f - rate;
    if (f < band.lo && f + rate <= band.hi) return f + rate;
    return f;
}

}  // namespace

FrequencyBand shown_band(const PictureOptions& options, double rate) {
    // The baseline is the share of the band that lies below 0 Hz: 0.25 at a rate of 1000 gives
    // -250 to 750.
    const double below = options.baseline;
    if (!options.fmax) {
        if (below == 0.5) {
            return {-0.5 * rate, 0.5 * rate};
        }
        return {-below * rate, (1.0 - below) * rate};
    }
    // Keeps the same share below zero when the top is given: fmax 600 with a baseline of 0.25
    // gives lo = -200, a quarter of the 800 Hz band. The baseline must be below 1.
    const double lo = -below / (1.0 - below) * *options.fmax;
    // A band the sample rate wide, given in decimal, comes out an ulp or two
    // wider (check_band lets that through): it is the rate wide.
    return {std::max(lo, *options.fmax - rate), *options.fmax};
}

TraceOptions traces_on_shown_band(TraceOptions traces, const PictureOptions& options, double rate) {
    // With the default baseline and no fmax, the band already in traces is left alone; otherwise
    // it is replaced, so that the traces are found on the same aliases the picture shows.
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
    // The band's full width follows from its part above zero. At a rate of 1000 with a baseline of
    // 0.25, fmax 600 makes it 800 wide, and the largest fmax is 750.
    const double width = *options.fmax / (1.0 - options.baseline);
    const double most = (1.0 - options.baseline) * rate;
    // Written as a negated comparison so that a NaN width is refused too, as in the test further
    // down.
    if (!(width <= rate * (1.0 + kRounding))) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "%s %.10g Hz is above what the sample rate (%.10g Hz) shows with the baseline at %.10g: at "
                      "most %.10g Hz",
                      fmax_name.c_str(), *options.fmax, rate, options.baseline, most);
        throw Error(text);
    }
    const double bin = rate / static_cast<double>(segment);
    // With 256 bins at a rate of 1000 a bin is 3.906 Hz wide, so the band needs 7.81 Hz, which is
    // an fmax of 5.86 at a baseline of 0.25.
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

FrequencyBand fitted_band(double lo, double hi, double rate, double bin_width) {
    // Without any extent the caller's lo and hi are still infinities, and a single bin gives lo
    // equal to hi; both cases show the full band.
    if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi)) {
        return {-0.5 * rate, 0.5 * rate};
    }
    // 0 Hz is always inside the band, even when the whole signal lies on one side of it.
    lo = std::min(lo, 0.0);
    hi = std::max(hi, 0.0);
    // A tenth of the span on each side, but at least two bins so that a narrow line is not
    // squeezed. For -100 to 400 with 5 Hz bins the margin is 50, giving -150 to 450 before the
    // ends are moved outward to whole steps.
    const double margin = std::max(0.1 * (hi - lo), 2.0 * bin_width);
    double a = lo - margin;
    double b = hi + margin;
    const double step = nice_step(b - a, 20);
    a = std::floor(a / step) * step;
    b = std::ceil(b / step) * step;
    if (b - a > rate) {
        // The rate wide, about the span's middle, 0 Hz inside.
        const double below = std::clamp(0.5 - 0.5 * (lo + hi) / rate, 0.0, 0.95);
        return {-below * rate, (1.0 - below) * rate};
    }
    return {a, b};
}

std::string picture_title(const std::string& file_name, const Sidecar* sidecar) {
    if (sidecar == nullptr) return file_name;
    std::vector<std::string> parts;
    if (sidecar->angle_deg) parts.push_back(printed("%.4g\u00b0", *sidecar->angle_deg));
    // A varying waveform takes the place of the velocity in the title; a constant one falls
    // through to it.
    if (sidecar->waveform && *sidecar->waveform != "constant") {
        std::string w = *sidecar->waveform;
        if (sidecar->waveform_file) {
            // Only the part after the last slash is shown, as the path may be long.
            const auto slash = sidecar->waveform_file->find_last_of('/');
            w += " " + (slash == std::string::npos ? *sidecar->waveform_file : sidecar->waveform_file->substr(slash + 1));
        }
        parts.push_back(w + " waveform");
    } else if (sidecar->velocity_cm_s) {
        parts.push_back(printed("%.4g cm/s", *sidecar->velocity_cm_s));
    }
    if (sidecar->profile) parts.push_back(*sidecar->profile + " profile");
    const bool pulsed = sidecar->probe == "pulsed";
    parts.push_back(sidecar->probe ? *sidecar->probe + " probe" : std::string("point probe"));
    if (sidecar->dt_s && *sidecar->dt_s > 0.0) {
        // A time step of 0.0001 s reads as 10 kHz, one of 0.002 s as 500 Hz.
        const double rate = 1.0 / *sidecar->dt_s;
        const bool khz = rate >= 1000.0;
        parts.push_back(printed(pulsed ? (khz ? "PRF %.4g kHz" : "PRF %.4g Hz") : (khz ? "sampled at %.4g kHz" : "sampled at %.4g Hz"),
                               khz ? rate / 1000.0 : rate));
    }
    // The probe part is always present, so the colon is never left with nothing after it. A title
    // may read "a: 60°, 50 cm/s, point probe, sampled at 10 kHz".
    std::string title = file_name + ":";
    for (std::size_t i = 0; i < parts.size(); ++i) title += (i == 0 ? " " : ", ") + parts[i];
    return title;
}

PictureLayout picture_layout(int width, int height, bool velocity_axis) {
    const int left = 84;
    const int right = 196;  // the sonogram's velocity axis, then its colour scale
    const int top = 40;
    const int below_axis = 62;  // tick labels and axis title under a plot
    const int gap = 16;
    // What is left for the two plots once the margins are taken. A height of 800 leaves 620: 341
    // for the sonogram and 279 for the spectrum, or 227 with a velocity axis.
    const int usable = height - top - below_axis - gap - below_axis;
    PictureLayout l;
    const int sonogram_h = usable * 55 / 100;
    // The sonogram's rectangle does not depend on velocity_axis; the spectrum alone gives up the
    // room. SonogramColumns sizes its columns without knowing about that axis, so this must stay
    // so.
    l.sonogram = {left, top, width - left - right, sonogram_h};
    // Beyond the velocity axis, or nearer without one.
    l.colour_bar = {width - right + (velocity_axis ? 92 : 24), top, 18, sonogram_h};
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
    // Any value that is not finite becomes 0, so a bin without power, at minus infinity dB, is
    // drawn black.
    v = std::clamp(std::isfinite(v) ? v : 0.0, 0.0, 1.0);
    std::size_t i = 1;
    // Finds the first stop at or above v but never goes past the last, so both neighbours exist.
    // For 0.1 that is the stop at 0.20, t is 0.5 and the colour is 15, 5, 55.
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
    : bins_(bins),
      hop_(hop),
      segments_(segments),
      top_db_(-std::numeric_limits<double>::infinity()),
      rate_(rate),
      band_(shown_band(options, rate)),
      fitting_(options.fit_band && !options.fmax),
      trace_lo_(std::numeric_limits<double>::infinity()),
      trace_hi_(-std::numeric_limits<double>::infinity()) {
    // Must be the same rectangle that draw_picture fills, since columns and rows are counted from
    // it.
    const Rect g = picture_layout(options.width, options.height).sonogram;
    width_ = g.w;
    height_ = g.h;
    const double half = 0.5 * rate;
    const double bin_width = rate / static_cast<double>(bins);
    // Until the band is fitted, the fine rows from +rate/2 down; every bin
    // when there are no more bins than fine rows.
    const FrequencyBand band = fitting_ ? FrequencyBand{-half, half} : band_;
    stored_rows_ = fitting_ ? std::min(bins, kFineRows) : static_cast<std::size_t>(g.h);
    const double span = band.hi - band.lo;
    bin_of_row_.resize(stored_rows_);
    for (std::size_t py = 0; py < stored_rows_; ++py) {
        if (fitting_ && stored_rows_ == bins) {
            // Bins run upward in frequency and rows downward, so row 0 takes the last bin.
            bin_of_row_[py] = bins - 1 - py;
            continue;
        }
        double f = band.hi - (static_cast<double>(py) + 0.5) / static_cast<double>(stored_rows_) * span;
        // Above +rate/2 or below -rate/2, the alias the record holds.
        if (f >= half) f -= rate;
        if (f < -half) f += rate;
        // Bin b is centred at -rate/2 + b * bin_width, so adding 0.5 before the floor picks the
        // nearest. With 10 bins at a rate of 1000, 120 Hz gives 6.7 and so bin 6, centred at 100
        // Hz. Just below rate/2 the result would be 10, which the clamp holds to 9.
        const double fb = std::floor((f + half) / bin_width + 0.5);
        bin_of_row_[py] = static_cast<std::size_t>(std::clamp(fb, 0.0, static_cast<double>(bins - 1)));
    }
    // The last segment adds its full length, the others one hop each: 3 segments of 256 bins with
    // hop 128 span 512 samples. There must be at least one segment, or the unsigned subtraction
    // wraps round.
    const double duration = static_cast<double>((segments - 1) * hop + bins) / rate;
    segment_of_column_.resize(static_cast<std::size_t>(g.w));
    std::size_t shown = 0;
    for (int px = 0; px < g.w; ++px) {
        const double t = (static_cast<double>(px) + 0.5) / static_cast<double>(g.w) * duration;
        // Segment k is centred at sample k * hop + bins / 2; this solves for k at the column's
        // middle. The clamp serves the half segments at either end of the record, where no centre
        // lies.
        const double centre = (t * rate - 0.5 * static_cast<double>(bins)) / static_cast<double>(hop);
        const auto seg =
            static_cast<std::size_t>(std::clamp(std::round(centre), 0.0, static_cast<double>(segments - 1)));
        // The segments never decrease from left to right, so counting the changes counts the
        // distinct segments shown. The test of px == 0 comes first to keep the index px - 1 valid.
        shown += px == 0 || seg != segment_of_column_[static_cast<std::size_t>(px) - 1] ? 1 : 0;
        segment_of_column_[static_cast<std::size_t>(px)] = seg;
    }
    // If some segment would get no column of its own, columns hold means instead, so that no
    // segment is dropped.
    averaging_ = shown < segments;
    // Stored column by column: the value of column px and row py is at px * stored_rows_ + py.
    values_.assign(static_cast<std::size_t>(g.w) * stored_rows_, 0.0);
    if (averaging_) {
        counts_.assign(static_cast<std::size_t>(g.w), 0);
    }
    if (fitting_) {
        average_.assign(bins, 0.0);
    }
}

void SonogramColumns::add(std::size_t segment, std::span<const double> row) {
    const std::size_t h = stored_rows_;
    if (fitting_) {
        for (std::size_t b = 0; b < bins_; ++b) average_[b] += row[b];
    }
    if (!averaging_) {
        // Every bin of the row counts towards the top level, even one that no pixel row shows,
        // since the colour scale is then labelled against the record's peak bin.
        for (double p : row) {
            top_db_ = std::max(top_db_, level_db(p));
        }
        // Segments must arrive in ascending order with none left out. A skipped one would hold
        // next_column_ at its first column, and no later segment would be stored. One segment may
        // fill several neighbouring columns.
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
        // Sums powers, not decibels; finish() divides by the count. The order of segments does not
        // matter on this path.
        column[py] += row[bin_of_row_[py]];
    }
    ++counts_[px];
}

std::size_t SonogramColumns::column_of(std::size_t segment) const {
    // The column that holds the segment's centre.
    const double centre = static_cast<double>(segment) * static_cast<double>(hop_) + 0.5 * static_cast<double>(bins_);
    // The same span as the constructor's duration, in samples. With 1000 segments of 256 bins, hop
    // 128 and 100 columns, segment 500 is centred at 64128 of 128128 and falls in column 50.
    const double span = static_cast<double>((segments_ - 1) * hop_ + bins_);
    return static_cast<std::size_t>(
        std::clamp(std::floor(centre / span * static_cast<double>(width_)), 0.0, static_cast<double>(width_ - 1)));
}

void SonogramColumns::add_trace(std::size_t segment, const SegmentTrace& trace) {
    // The extent is kept apart from the columns because finish() fits the band to it before any
    // trace is drawn.
    trace_lo_ = std::min({trace_lo_, trace.mean_hz, trace.max_hz});
    trace_hi_ = std::max({trace_hi_, trace.mean_hz, trace.max_hz});
    const auto w = static_cast<std::size_t>(width_);
    // Allocated with the first trace, so a record without traces reports none.
    if (!has_traces_) {
        has_traces_ = true;
        trace_mean_.assign(w, 0.0);
        trace_max_.assign(w, 0.0);
        trace_counts_.assign(w, 0);
    }
    if (!averaging_) {
        // Has a cursor of its own, so traces may be added after all the rows, but they too must
        // come in order with none skipped.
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

// Call once, after every add() and add_trace(): the traces help to fit the band, and a second call
// would divide the sums again. The steps depend on their order: means first, then gaps, then the
// band, then the top level.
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
            // Searches outward one column at a time, the left side first, so a tie goes left. The
            // counts of filled-in columns stay 0, so a copy is never taken as a source for another
            // column.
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
    const auto w = static_cast<std::size_t>(width_);
    const std::size_t stored = stored_rows_;
    if (averaging_) {
        // The value w, one past the last column, means that no filled column has been met yet.
        std::size_t last_filled = w;
        for (std::size_t px = 0; px < w; ++px) {
            if (counts_[px] == 0) {
                continue;
            }
            for (std::size_t py = 0; py < stored; ++py) {
                values_[px * stored + py] /= static_cast<double>(counts_[px]);
            }
            // Empty columns before the first filled one, or between two.
            const std::size_t from = last_filled == w ? 0 : last_filled + 1;
            for (std::size_t e = from; e < px; ++e) {
                // A tie goes to the right-hand column here. With columns 2 and 6 filled, 3 copies
                // column 2 while 4 and 5 copy column 6.
                const std::size_t source = last_filled == w || px - e <= e - last_filled ? px : last_filled;
                std::copy_n(&values_[source * stored], stored, &values_[e * stored]);
            }
            last_filled = px;
        }
        // Columns after the last filled one repeat it. The test of last_filled leaves everything
        // at zero when no column was filled.
        for (std::size_t e = last_filled + 1; last_filled < w && e < w; ++e) {
            std::copy_n(&values_[last_filled * stored], stored, &values_[e * stored]);
        }
    }
    if (fitting_) {
        // The averaged spectrum's extent: the bins within 30 dB of its
        // strongest and 6 dB above its noise floor.
        const double bin_width = rate_ / static_cast<double>(bins_);
        // Starts from the traces' extent, or from infinities when there were none; the bins below
        // can only widen it.
        double lo = trace_lo_;
        double hi = trace_hi_;
        if (segments_ > 0 && !average_.empty()) {
            const double top = *std::max_element(average_.begin(), average_.end());
            const double floor = noise_floor(average_);
            // A bin has to pass both limits, so the higher one decides: with a top of 1000000 and
            // a floor of 500 the threshold is 2000, not 1000.
            const double threshold = std::max(top * 1e-3, 4.0 * floor);
            for (std::size_t b = 0; b < bins_; ++b) {
                if (average_[b] > threshold && top > 0.0) {
                    const double f = -0.5 * rate_ + static_cast<double>(b) * bin_width;
                    lo = std::min(lo, f);
                    hi = std::max(hi, f);
                }
            }
        }
        band_ = fitted_band(lo, hi, rate_, bin_width);
        // Each pixel row shows the fine row that holds its frequency (the
        // fine rows run from +rate/2 down; aliases as above).
        const auto h = static_cast<std::size_t>(height_);
        std::vector<std::size_t> fine_of_row(h);
        const double half = 0.5 * rate_;
        const double fine_width = rate_ / static_cast<double>(stored);
        for (std::size_t py = 0; py < h; ++py) {
            double f = band_.hi - (static_cast<double>(py) + 0.5) / static_cast<double>(h) * (band_.hi - band_.lo);
            if (f >= half) f -= rate_;
            if (f < -half) f += rate_;
            // Every bin stored: the bin nearest f, counted from the top.
            const double k = stored == bins_ ? static_cast<double>(bins_ - 1) - std::floor((f + half) / fine_width + 0.5)
                                             : std::floor((half - f) / fine_width);
            fine_of_row[py] = static_cast<std::size_t>(std::clamp(k, 0.0, static_cast<double>(stored - 1)));
        }
        // A second buffer is needed because the number of rows per column changes from stored to
        // h; stored_rows_ has to change along with the swap.
        std::vector<double> shown(w * h);
        for (std::size_t px = 0; px < w; ++px) {
            for (std::size_t py = 0; py < h; ++py) {
                shown[px * h + py] = values_[px * stored + fine_of_row[py]];
            }
        }
        values_.swap(shown);
        stored_rows_ = h;
        average_.clear();
        average_.shrink_to_fit();
    }
    if (averaging_) {
        // Done after the band is fitted, so for a fitted band the strongest value is sought among
        // the rows that will be shown.
        for (double v : values_) {
            top_db_ = std::max(top_db_, level_db(v));
        }
    }
    if (!std::isfinite(top_db_)) {
        top_db_ = kFloorDb;  // no power anywhere
    }
}

Figure draw_picture(const Spectra& s, const SonogramColumns& columns, const PictureOptions& options,
                    FigureFormat format) {
    if (options.width < kMinPictureWidth || options.height < kMinPictureHeight) {
        throw std::invalid_argument("draw_picture: picture too small");
    }
    if (!(options.db_range >= kMinDbRange && options.db_range <= kMaxDbRange)) {
        throw std::invalid_argument("draw_picture: dB range out of range");
    }
    Figure fig(options.width, options.height, format);
    const PictureLayout l = picture_layout(options.width, options.height, options.cm_s_per_hz.has_value());
    check_band(options, s.rate, s.bins);
    // Taken from the columns rather than from the options, as finish() may have fitted it.
    const FrequencyBand band = columns.band();
    const double freq_step = nice_step(band.hi - band.lo, 8);
    const double duration = static_cast<double>((s.segments - 1) * s.hop + s.bins) / s.rate;
    const double time_step = nice_step(duration, 8);
    const TextStyle text{};
    TextStyle title_style;
    title_style.size = 15.0;
    title_style.down = Align::centre;
    fig.text(l.sonogram.x, 20, options.title, title_style);

    const double top_db = columns.top_db();
    const Rect& g = l.sonogram;
    const Box gb = box(g);
    fig.cells(gb, g.w, g.h, [&](int px, int py) {
        // Maps top_db - db_range to 0 and top_db to 1: with a top of -10 and a range of 60, a
        // level of -40 gives 0.5. Levels outside are clamped by colour_scale.
        return colour_scale((level_db(columns.value(px, py)) - (top_db - options.db_range)) / options.db_range);
    });
    const Scale freq_rows = pixel_scale(band.lo, band.hi, g.y, g.h, true);
    // The Nyquist limit, +-rate/2, where the band shows it.
    std::vector<double> nyquist;
    if (options.nyquist_hz) {
        for (double f : {*options.nyquist_hz, -*options.nyquist_hz}) {
            if (f >= band.lo && f <= band.hi) nyquist.push_back(f);
        }
    }
    const Stroke nyquist_stroke{kNyquistColour, 2.0, Dash::dashed};
    const Stroke mean_stroke{kMeanTraceColour, 2.0, Dash::solid};
    const Stroke max_stroke{kMaxTraceColour, 2.0, Dash::dashed};
    fig.clip(gb);
    for (double f : nyquist) {
        // Inside the panel at its edges.
        const double y = std::clamp(std::round(freq_rows.at(f)), g.y + 1.0, g.y + g.h - 1.0);
        fig.line(g.x, y, g.x + g.w, y, nyquist_stroke);
    }
    const bool traces = options.traces && columns.has_traces();
    if (traces) {
        // Two pixels thick, the maximum (dashed) drawn last so that it
        // shows where the two meet. A trace that wraps from one edge of
        // the band to the other breaks there.
        const auto trace_line = [&](double (SonogramColumns::*value)(int) const, const Stroke& stroke) {
            std::vector<double> xs;
            std::vector<double> ys;
            double last = 0;
            for (int px = 0; px < g.w; ++px) {
                const double f = into_band((columns.*value)(px), band, s.rate);
                const double y = std::round(freq_rows.at(f));
                // A step of more than half the panel between neighbouring columns is taken for a
                // wrap, not a real change. The NaN point at the boundary of the two columns breaks
                // the line.
                if (px > 0 && std::abs(y - last) > 0.5 * g.h) {
                    xs.push_back(g.x + px);
                    ys.push_back(std::nan(""));
                }
                xs.push_back(g.x + px + 0.5);
                ys.push_back(y);
                last = y;
            }
            fig.polyline(xs, ys, stroke);
        };
        trace_line(&SonogramColumns::trace_mean, mean_stroke);
        trace_line(&SonogramColumns::trace_max, max_stroke);
    }
    fig.unclip();
    fig.frame(gb);
    AxisStyle time_axis;
    time_axis.title = "time (s)";
    time_axis.label = [time_step](double v) { return tick_label(v, time_step); };
    axis(fig, gb, Side::bottom, pixel_scale(0.0, duration, g.x, g.w, false), ticks(0.0, duration, time_step),
         time_axis);
    AxisStyle freq_axis;
    freq_axis.title = "Doppler shift (Hz)";
    freq_axis.label = [freq_step](double v) { return tick_label(v, freq_step); };
    axis(fig, gb, Side::left, freq_rows, ticks(band.lo, band.hi, freq_step), freq_axis);
    std::vector<LegendEntry> legend_entries;
    if (traces) {
        legend_entries.push_back({"mean", mean_stroke});
        legend_entries.push_back({"max", max_stroke});
    }
    if (options.cm_s_per_hz) {
        // Velocity beside the sonogram: v = f * cm/s per Hz.
        const double scale = *options.cm_s_per_hz;
        const double va = band.lo * scale;
        // The scale is negative when the geometry's factor is, so va may be above vb. For -200 to
        // 800 Hz at -0.03 the ends are 6 and -24: ticks() gets them in rising order, while the
        // axis scale keeps the band's order so that it stays aligned with the frequencies.
        const double vb = band.hi * scale;
        const double step = nice_step(std::abs(vb - va), 8);
        AxisStyle velocity_axis;
        velocity_axis.title = "velocity (cm/s)";
        velocity_axis.label = [step](double v) { return tick_label(v, step); };
        const Scale by_velocity{band.lo * scale, band.hi * scale, freq_rows.from, freq_rows.to};
        axis(fig, gb, Side::right, by_velocity, ticks(std::min(va, vb), std::max(va, vb), step), velocity_axis);
    }
    // The entry appears whenever the limit is given, even if it lies outside the band and no line
    // was drawn.
    if (!nyquist.empty() || options.nyquist_hz) {
        std::string label = "Nyquist limit \u00b1" + printed("%.4g Hz", *options.nyquist_hz);
        if (options.cm_s_per_hz) {
            label += " (" + printed("\u00b1%.4g cm/s", std::abs(*options.nyquist_hz * *options.cm_s_per_hz)) + ")";
        }
        legend_entries.push_back({label, nyquist_stroke});
    }
    if (!legend_entries.empty()) {
        // Under the time axis, at its left end, on the title's line.
        legend(fig, g.x, g.y + g.h + 47.0, legend_entries, text);
    }

    // Colour scale of the sonogram: dB below its top.
    const double bar_step = nice_step(options.db_range, 6);
    // The bar is labelled relative to the top, from -db_range to 0. What the top stands for
    // depends on whether the columns are means, so the title changes with it.
    colour_bar(fig, box(l.colour_bar), colour_scale, -options.db_range, 0.0, ticks(-options.db_range, 0.0, bar_step),
               bar_step, columns.averaging() ? "dB re the strongest column value" : "dB re the record's peak bin");

    // Averaged spectrum, dB against frequency.
    double avg_top = -std::numeric_limits<double>::infinity();
    // The top is taken over all bins, including those outside the band shown.
    for (double p : s.average) {
        avg_top = std::max(avg_top, level_db(p));
    }
    if (!std::isfinite(avg_top)) {
        avg_top = kFloorDb;
    }
    const double db_step = nice_step(options.db_range, 6);
    // Rounded up to a whole step so that the highest tick is the panel's upper edge: a top of
    // -12.3 with a step of 10 gives -10, and a range of 60 then ends at -70.
    const double db_hi = std::ceil(avg_top / db_step) * db_step;
    const double db_lo = db_hi - options.db_range;
    const Rect& sp = l.spectrum;
    const Box spb = box(sp);
    const Scale freq_x = pixel_scale(band.lo, band.hi, sp.x, sp.w, false);
    const Scale db_y = pixel_scale(db_lo, db_hi, sp.y, sp.h, true);
    AxisStyle spectrum_freq;
    spectrum_freq.title = "Doppler shift (Hz)";
    spectrum_freq.grid = true;
    spectrum_freq.label = freq_axis.label;
    axis(fig, spb, Side::bottom, freq_x, ticks(band.lo, band.hi, freq_step), spectrum_freq);
    AxisStyle spectrum_db;
    spectrum_db.title = "bin power (dB re 1)";
    spectrum_db.grid = true;
    spectrum_db.label = [db_step](double v) { return tick_label(v, db_step); };
    axis(fig, spb, Side::left, db_y, ticks(db_lo, db_hi, db_step), spectrum_db);
    if (options.cm_s_per_hz) {
        // Velocity under the frequency axis.
        const double scale = *options.cm_s_per_hz;
        const double va = band.lo * scale;
        const double vb = band.hi * scale;
        const double step = nice_step(std::abs(vb - va), 8);
        // A box one pixel high that ends at the velocity axis's line, so that an axis on its
        // bottom side hangs from that line and not from the panel.
        const Box under{spb.x, static_cast<double>(l.velocity_axis_y) - 1.0, spb.w, 1.0};
        fig.line(sp.x - 1, l.velocity_axis_y, sp.x + sp.w + 1, l.velocity_axis_y, Stroke{kInk});
        AxisStyle velocity_axis;
        velocity_axis.title = "velocity (cm/s)";
        velocity_axis.label = [step](double v) { return tick_label(v, step); };
        const Scale by_velocity{band.lo * scale, band.hi * scale, freq_x.from, freq_x.to};
        axis(fig, under, Side::bottom, by_velocity, ticks(std::min(va, vb), std::max(va, vb), step), velocity_axis);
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
    // Finds the bin with the lowest shown frequency; going round from there gives rising
    // frequencies. With bins from -500 to 400 in steps of 100 and a band of -250 to 750, it is bin
    // 3 at -200, and bins 0 to 2 come last, at 500 to 700.
    for (std::size_t b = 1; b < s.bins; ++b) {
        if (shown(b) < shown(first)) {
            first = b;
        }
    }
    std::vector<double> xs;
    std::vector<double> ys;
    for (std::size_t i = 0; i < s.bins; ++i) {
        const std::size_t b = (first + i) % s.bins;
        const double f = shown(b);
        // The frequencies rise, so every bin after this one is above the band as well.
        if (f > band.hi) {
            break;
        }
        // A bin without power is at minus infinity and is drawn along the panel's lower edge.
        const double v = std::clamp(level_db(s.average[b]), db_lo, db_hi);
        xs.push_back(place(f, band.lo, band.hi, sp.x, sp.w, false));
        ys.push_back(place(v, db_lo, db_hi, sp.y, sp.h, true));
    }
    fig.clip(spb);
    fig.polyline(xs, ys, Stroke{kTrace, 1.25});
    fig.unclip();
    fig.frame(spb);
    return fig;
}

Figure draw_picture(const Spectra& s, const PictureOptions& options, FigureFormat format) {
    SonogramColumns columns(options, s.rate, s.bins, s.hop, s.segments);
    std::optional<TraceSeries> series;
    // The traces fit the band as well, when they are not drawn.
    series.emplace(s.rate, traces_on_shown_band(options.traces.value_or(TraceOptions{}), options, s.rate));
    for (std::size_t seg = 0; seg < s.segments; ++seg) {
        // The sonogram is stored one segment after another, bins values each.
        const std::span<const double> row(&s.sonogram[seg * s.bins], s.bins);
        columns.add(seg, row);
        if (series) series->add(row);
    }
    if (series) {
        const std::vector<SegmentTrace> all = series->finish();
        for (std::size_t seg = 0; seg < all.size(); ++seg) columns.add_trace(seg, all[seg]);
    }
    // Must follow the last add_trace(), and the drawing reads the columns only after it.
    columns.finish();
    return draw_picture(s, columns, options, format);
}

void write_picture(const std::string& path, const std::string& format_from, const std::string& name,
                   const Spectra& spectra, const SonogramColumns& columns, const PictureOptions& options) {
    // The format comes from format_from and not from path, so the two may differ. The figure is
    // complete before write() is called, so options that draw_picture refuses never reach the
    // output.
    draw_picture(spectra, columns, options, figure_format(format_from, "--png")).write(path, name);
}

}  // namespace kelvadon::spectrum
