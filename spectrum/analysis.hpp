#pragma once

// The analysis of a record, from the options to every output's numbers, as
// kelvadon-spectrum and the Python module both make it: the sample rate
// and the heartbeat period resolved, the clutter filter before everything,
// the signal power from the end of its fade-in, the averaged spectrum, the
// traces on the band the picture shows, the sonogram's columns, the beats
// and their warnings. The callers only read the samples and write the
// outputs.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "spectrum/clutter_filter.hpp"
#include "spectrum/indices.hpp"
#include "spectrum/options.hpp"
#include "spectrum/report.hpp"
#include "spectrum/sonogram_png.hpp"
#include "spectrum/trace.hpp"
#include "spectrum/welch.hpp"

namespace kelvadon::spectrum {

// The checks of the options that wait for the sample rate (from --rate, a
// sidecar, a scenario or the default): the clutter filter's cut-off below
// half the rate, and the picture's band within it.
void check_options_at_rate(const Options& o, const OptionNames& names = {});

// The sample rate 1 / dt_s of a record's time step (a sidecar's [run]
// dt_s, a scenario's run.dt_s), step_name naming the step in messages.
// Throws Error for a step not above 0 or a rate out of range.
double rate_of_step(double dt_s, const std::string& step_name);

// What the analysis keeps beyond the spectrum.
struct AnalysisNeeds {
    bool traces = false;   // every segment's trace point (--trace, --indices)
    bool picture = false;  // the sonogram's columns, with the traces (they fit its band, drawn or not)
    bool rows = false;     // every segment's power spectrum, in the result's spectra.sonogram
};

// What the analysis makes of a record.
struct AnalysisResult {
    Spectra spectra;
    std::uint64_t samples = 0;
    // Mean |z|^2 of the (filtered) record, from the end of the filter's
    // fade-in (fade_samples, 0 when none is left out).
    double power = 0.0;
    std::size_t fade_samples = 0;
    double in_phase_mean = 0.0;  // the mean of the (filtered) in-phase part
    // The traces' options, on the band the picture shows, and that band
    // where --baseline or --fmax sets it.
    TraceOptions trace_options;
    std::optional<FrequencyBand> band;
    std::size_t at_nyquist = 0;  // segments whose power reaches +-rate/2
    std::size_t at_band_edge = 0;  // and the band's edges, when a band is set
    std::vector<TracePoint> points;  // a point a segment, when kept
    std::optional<SonogramColumns> columns;  // finished; when asked for and one segment at least
};

// The analysis, fed the record's samples in order. o: the options, checked
// at the rate (check_options_at_rate); length: the record's samples where
// known (the clutter filter's fade-in depends on it; a stream of unknown
// length is taken as long, and has no picture).
class Analysis {
public:
    Analysis(const Options& o, std::optional<std::uint64_t> length, const AnalysisNeeds& needs);
    Analysis(const Analysis&) = delete;
    Analysis& operator=(const Analysis&) = delete;

    // Filters block in place (with a clutter filter) and adds it.
    void add(std::span<std::complex<double>> block);
    // Once every sample has come; names names the options in messages.
    AnalysisResult finish(const OptionNames& names = {});
    // The clutter filter from rest again, for a second reading of the record
    // (the audio); nothing without one.
    ClutterFilter* restarted_filter();

private:
    const Options& o_;
    std::optional<ClutterFilter> filter_;
    std::size_t fade_ = 0;
    std::uint64_t read_ = 0;
    double power_sum_ = 0.0;
    double faded_sum_ = 0.0;
    double in_phase_sum_ = 0.0;
    TraceOptions trace_options_;
    TraceSeries series_;
    std::optional<SonogramColumns> columns_;
    bool keep_rows_ = false;
    std::vector<double> rows_;  // every segment's spectrum, with keep_rows_
    WelchStream stream_;
};

// The summary's account of the analysis (the name, the rate's source and
// the velocity scale are the caller's).
Record record_of(const AnalysisResult& r, const Options& o);

// The heartbeat period of the beats: the one given (--period), else the
// record's own (a sidecar's or scenario's [flow] period_s), else found from
// the trace; nothing when none shows there.
enum class PeriodOrigin { given, record, trace };
struct HeartbeatPeriod {
    std::optional<double> s;
    PeriodOrigin origin = PeriodOrigin::given;
};
HeartbeatPeriod heartbeat_period(std::optional<double> given, std::optional<double> recorded,
                                 std::span<const TracePoint> trace);

// A period given for a record of samples at the options' rate and hop,
// checked as check_period checks it.
void check_given_period(double period_s, const WelchOptions& welch, std::uint64_t samples, const std::string& name);

// Why a record has no beats: "no heartbeat period shows in the
// maximum-frequency trace", and with why the search found none.
extern const char* const kNoPeriod;
std::string no_period_text();

// The beats of a trace at a period, and how many of them the wall's echo
// dominates (more than kWallShareWarning of their power within two bins of
// 0 Hz).
struct Beats {
    std::vector<BeatIndices> beats;
    std::size_t walled = 0;
};
Beats beats_of(std::span<const TracePoint> trace, double period_s);

// The warning's text for walled beats, "" when there are none; filter_hint
// names how to give the clutter filter ("--clutter-filter HZ").
std::string wall_warning(const Beats& b, const std::string& filter_hint);

}  // namespace kelvadon::spectrum
