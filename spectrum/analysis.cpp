/*
 * Carries a record from raw samples to the numbers behind the outputs. An Analysis takes blocks in
 * record order, filters them, sums their power and passes them to a Welch stream, which hands each
 * segment's spectrum back through a callback to the traces, the picture and the kept rows. finish
 * then turns the sums and traces into one result. The free functions work on either side of that:
 * rates and periods are checked before, beats and their warning are drawn from the trace points
 * after.
 */
#include "spectrum/analysis.hpp"

#include <cstdio>

#include "spectrum/error.hpp"

namespace kelvadon::spectrum {

void check_options_at_rate(const Options& o, const OptionNames& names) {
    check_clutter_filter(o, names);
    check_band(o.picture, o.welch.rate, o.welch.segment, option_name("--fmax", names));
}

double rate_of_step(double dt_s, const std::string& step_name) {
    char dt[32];
    std::snprintf(dt, sizeof dt, "%.6g", dt_s);
    // The negated test also refuses NaN, which compares false with everything.
    if (!(dt_s > 0.0)) throw Error(step_name + " must be above 0 s, not " + dt);
    // A step of 0.0005 s gives a rate of 2000 Hz.
    const double rate = 1.0 / dt_s;
    if (!rate_in_range(rate)) throw Error(step_name + " " + dt + " s is out of range: " + kRateRange);
    return rate;
}

namespace {

// An unknown length counts as 0 segments, which the constructor takes as no picture.
std::size_t segments_of(const WelchOptions& welch, std::optional<std::uint64_t> length) {
    return length ? segment_count(static_cast<std::size_t>(*length), welch) : 0;
}

}  // namespace

// Keeps a reference to o, which must outlive this object. The stream's callback captures this, so
// the object must stay where it was built. Members initialise in the order of the class
// declaration: trace_options_ has to stay ahead of series_, which is built from it.
Analysis::Analysis(const Options& o, std::optional<std::uint64_t> length, const AnalysisNeeds& needs)
    : o_(o),
      trace_options_(traces_on_shown_band(o.trace_options, o.picture, o.welch.rate)),
      series_(o.welch.rate, trace_options_, needs.traces || needs.picture),
      keep_rows_(needs.rows),
      stream_(o.welch, [this](std::size_t seg, std::span<const double> row) {
          // The callback runs once per finished segment. Rows are appended end to end in one flat
          // vector, and series_ gets every row whatever needs asks for, because finish reads its
          // Nyquist and band-edge counts.
          if (columns_) columns_->add(seg, row);
          if (keep_rows_) rows_.insert(rows_.end(), row.begin(), row.end());
          series_.add(row);
      }) {
    const WelchOptions& welch = o.welch;
    // The columns are laid out for a segment count fixed in advance, so columns_ stays empty
    // without one, and later code tests it.
    if (const std::size_t segments = segments_of(welch, length); needs.picture && segments > 0) {
        columns_.emplace(o.picture, welch.rate, welch.segment, hop_length(welch), segments);
    }
    // The clutter filter comes before everything. Its fade-in depends on
    // the record's length, where that is known.
    if (o.clutter_hz) {
        std::optional<std::size_t> samples;
        if (length) samples = static_cast<std::size_t>(*length);
        filter_.emplace(*o.clutter_hz, welch.rate, samples);
        // Without a filter fade_ stays 0, and every sample counts towards the power.
        fade_ = filter_->fade_length();
    }
}

// Filtering comes first, so the sums and the spectra describe the same signal. read_ runs on
// across blocks: with a fade of 100 and blocks of 64, the first 36 samples of the second block
// still go to faded_sum_.
void Analysis::add(std::span<std::complex<double>> block) {
    if (filter_) filter_->apply(block);
    // The signal power is the filtered record's from the end of the
    // filter's fade-in, which only takes power away.
    for (const std::complex<double>& v : block) {
        (read_++ < fade_ ? faded_sum_ : power_sum_) += std::norm(v);
        // Unlike the power, this mean takes in the fade-in samples as well.
        in_phase_sum_ += v.real();
    }
    stream_.add(std::span<const std::complex<double>>(block.data(), block.size()));
}

// Meant for a single call, since it moves the rows and columns out of the object.
AnalysisResult Analysis::finish(const OptionNames& names) {
    AnalysisResult r;
    r.spectra = stream_.finish(option_name("--segment", names));
    r.spectra.sonogram = std::move(rows_);
    r.samples = stream_.samples();
    // With 1000 samples and a fade of 100, the power is power_sum_ / 900. A record no longer than
    // the fade has nothing after it, so the mean is taken over all its samples and fade_samples
    // stays 0.
    if (r.samples > fade_) {
        r.power = power_sum_ / static_cast<double>(r.samples - fade_);
        r.fade_samples = fade_;
    } else {
        r.power = (faded_sum_ + power_sum_) / static_cast<double>(r.samples);
    }
    r.in_phase_mean = in_phase_sum_ / static_cast<double>(r.samples);
    r.trace_options = trace_options_;
    if (trace_options_.band) r.band = shown_band(o_.picture, o_.welch.rate);
    r.at_nyquist = series_.at_nyquist();
    r.at_band_edge = series_.at_band_edge();
    const WelchOptions& welch = o_.welch;
    const std::size_t hop = hop_length(welch);
    const std::vector<SegmentTrace> all = series_.finish();
    r.points.reserve(all.size());
    for (std::size_t seg = 0; seg < all.size(); ++seg) {
        r.points.push_back(point_of(all[seg], segment_centre_s(seg, hop, welch.segment, welch.rate)));
        // The traces are there for every segment of a picture, because the constructor has series_
        // keep them when needs.picture is set.
        if (columns_) columns_->add_trace(seg, all[seg]);
    }
    if (columns_) {
        columns_->finish();
        r.columns = std::move(columns_);
        // A moved-from optional still holds a value, so it is emptied explicitly.
        columns_.reset();
    }
    return r;
}

// The pointer is to this object's own filter and lives no longer than it. Call it only after the
// last add, since the reset discards the state carried between blocks.
ClutterFilter* Analysis::restarted_filter() {
    if (!filter_) return nullptr;
    filter_->reset();
    return &*filter_;
}

// The band-edge count is reported only with a band; otherwise it is 0, whatever the series
// counted.
Record record_of(const AnalysisResult& r, const Options& o) {
    std::optional<std::pair<double, double>> band;
    if (r.band) band = std::pair(r.band->lo, r.band->hi);
    return {.name = {},
            .samples = r.samples,
            .power = r.power,
            .rate_source = {},
            .cm_s_per_khz = {},
            .nyquist_cm_s = {},
            .clutter_hz = o.clutter_hz,
            .fade_samples = r.fade_samples,
            .segments_at_nyquist = r.at_nyquist,
            .band = band,
            .segments_at_band_edge = band ? r.at_band_edge : 0};
}

// When the search finds nothing, s is empty and the origin is still trace.
HeartbeatPeriod heartbeat_period(std::optional<double> given, std::optional<double> recorded,
                                 std::span<const TracePoint> trace) {
    if (given) return {given, PeriodOrigin::given};
    if (recorded) return {recorded, PeriodOrigin::record};
    return {trace_period(trace), PeriodOrigin::trace};
}

void check_given_period(double period_s, const WelchOptions& welch, std::uint64_t samples, const std::string& name) {
    check_period(period_s, static_cast<double>(hop_length(welch)) / welch.rate,
                 static_cast<double>(samples) / welch.rate, name);
}

const char* const kNoPeriod = "no heartbeat period shows in the maximum-frequency trace";

// The limits are spelled out in the text, apart from trace_period, which does the search, so the
// two must be kept in step.
std::string no_period_text() {
    return std::string(kNoPeriod) +
           " (no autocorrelation peak of 0.3 or more from 0.3 s to 3 s, or to half the record)";
}

Beats beats_of(std::span<const TracePoint> trace, double period_s) {
    Beats b;
    b.beats = beat_indices(trace, period_s);
    for (const BeatIndices& beat : b.beats) b.walled += beat.wall_share > kWallShareWarning ? 1 : 0;
    return b;
}

// The plural follows the total, not the walled count: "1 of 1 beat" but "1 of 5 beats". The text
// says half in words, while beats_of tests kWallShareWarning; change them together.
std::string wall_warning(const Beats& b, const std::string& filter_hint) {
    if (b.walled == 0) return "";
    return "in " + std::to_string(b.walled) + " of " + std::to_string(b.beats.size()) +
           (b.beats.size() == 1 ? " beat" : " beats") +
           " more than half the power lies within two bins of 0 Hz, and the indices measure it: a wall's echo, "
           "unfiltered (give " +
           filter_hint + "), or blood standing nearly still";
}

}  // namespace kelvadon::spectrum
