#pragma once

#include <complex>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "spectrum/welch.hpp"

// The mean-frequency and maximum-frequency traces of a Doppler record: one
// point per Welch segment, from that segment's power spectrum alone.
//
// Mean frequency: the first moment sum f P / sum P of the segment's bins
// (noise, being spread evenly over -rate/2 .. +rate/2, pulls it toward 0 Hz
// in proportion to its share of the power).
//
// Maximum frequency, the envelope of the fastest flow, by one of two methods.
// Both first estimate the segment's noise floor N (the mean power of a noise
// bin): white noise gives exponentially distributed periodogram bins, whose
// lower quartile is N ln(4/3), so N = (the 25th percentile of the bins) /
// ln(4/3). This is right while at least half the bins hold noise alone; a
// signal that fills more of the spectrum raises it.
//
//   percentile  Each bin's power above the floor, P - N, is added up from the
//               top bin (+rate/2) down over the bins above 0 Hz; the maximum
//               frequency is the edge at the bottom of the first bin where
//               the sum reaches (1 - F) of their whole: the highest bin edge
//               with at least a share 1 - F of that side's power above the
//               floor beyond it. F is the fraction
//               (default 0.95). The floor is subtracted without clipping, so
//               the noise bins add up to about nothing and do not move the
//               result. A pure tone gives its own frequency to within a bin
//               (the Hann window spreads it over three bins: 0 to 0.85 bins
//               beyond it at F = 0.95); a flat band from f1 to f2 gives its
//               percentile f2 - (1 - F)(f2 - f1) less 0 to 2 bins (the
//               crossing bin's lower edge, and the scatter of the few bins
//               that hold the last 1 - F), on average over segments.
//   threshold   The bins smoothed by a 5-bin moving average; the highest
//               bin whose smoothed power exceeds N by the margin (default
//               10 dB) is found, and the maximum frequency is the centre of
//               the outermost bin of its average that exceeds the threshold
//               on its own (that bin itself if none does). The smoothing
//               lets a band's edge stand out of the noise one segment at a
//               time, and the bins place it: a band well above the
//               threshold ends up to 3 bins beyond its edge, a tone 20 dB
//               above the noise 1 to 2.5 bins beyond it (the window's
//               spread). It needs noise: without any, the floor is the
//               window's leakage and the crossing lies far out in the
//               leakage's tail.
//
// Each direction has its own envelope: forward from the top of the band
// down over the bins above 0 Hz, reverse from the bottom up over the bins
// below it (the percentile of that side's own power above the floor). A
// direction holds flow where, beyond two bins of 0 Hz (where the window
// spreads a band that reaches 0 Hz from the other side, and where a wall's
// echo lies), some 5-bin moving average of its bins stands more than the
// margin (--max-margin, both methods) above the floor and above a tenth
// of the segment's strongest 5-bin average (the window's leakage over a
// record without noise is not flow, nor a trickle beside the other
// direction's flow, which would make max_hz leap across 0 Hz where the flow
// turns); where it holds none its envelope is empty. The maximum frequency max_hz
// follows one direction, the record's net flow (the sign of its power-
// weighted mean frequency): that direction's envelope, or where it holds
// nothing the other's, signed (so a reverse phase keeps its envelope); where
// neither holds any flow, that direction's search as it stands (which at
// low SNR may find flow under the margin; 0 Hz where it finds nothing). A lone segment (segment_trace without a
// direction) takes its own mean's sign for it.
//
// The traces are taken on a band (TraceOptions::band, the band a picture
// shows): each bin at its alias in [lo, lo + rate), those up to hi kept; the
// floor from all the bins. By default the band is the bins as they come,
// -rate/2 up to below +rate/2.
//
// Edges: a segment's power reaches an edge (of ±rate/2, or of the band)
// where the 5 bins about the edge average more than the margin above the
// floor and more than a thousandth of the segment's strongest 5-bin average
// (so that the window's leakage in a record without noise does not count):
// a shift that passes ±rate/2 shows there on its way to the other side.

namespace kelvadon::spectrum {

enum class MaxMethod { percentile, threshold };

// The method's name as the command line spells it ("percentile", "threshold").
std::string_view max_method_name(MaxMethod method);
std::optional<MaxMethod> max_method_from_name(std::string_view name);

struct TraceOptions {
    MaxMethod method = MaxMethod::percentile;
    double fraction = 0.95;   // percentile: share of the power above the floor below the maximum
    double margin_db = 10.0;  // dB above the noise floor: threshold's, and where a direction holds flow
    // The band the traces are taken on, lo <= 0 <= hi, at most the rate
    // wide; none: -rate/2 up to below +rate/2.
    std::optional<std::pair<double, double>> band;
};

// The values TraceOptions accepts, and how messages say so.
inline constexpr double kMinMaxFraction = 0.5;
inline constexpr double kMaxMaxFraction = 1.0;  // exclusive
inline constexpr double kMinMarginDb = 0.0;     // exclusive
inline constexpr double kMaxMarginDb = 100.0;

struct SegmentTrace {
    double mean_hz = 0.0;
    double max_hz = 0.0;
    double floor = 0.0;  // the noise floor N estimated, power per bin
    std::optional<double> max_forward_hz;  // none: nothing above the margin forward
    std::optional<double> max_reverse_hz;  // none: nothing above the margin in reverse
    double power = 0.0;       // the band's bins' sum
    double wall_power = 0.0;  // the bins within two bins of 0 Hz
    bool at_nyquist = false;  // power reaches +-rate/2
    bool at_band_edge = false;  // power reaches the band's edges (as at_nyquist without a band)
    // Each direction's search whether or not it holds flow (0 Hz where it
    // finds nothing), for a segment where neither does.
    double unheld_forward_hz = 0.0;
    double unheld_reverse_hz = 0.0;
};

struct TracePoint {
    double time_s = 0.0;  // the segment's centre, seconds from the first sample
    double mean_hz = 0.0;
    double max_hz = 0.0;
    std::optional<double> max_forward_hz;
    std::optional<double> max_reverse_hz;
    double power = 0.0;
    double wall_power = 0.0;
    // Whether either direction holds flow above the noise margin, and
    // whether the power reaches the edges of the band the trace is taken on
    // (+-rate/2 without a band), where a faster shift wraps.
    bool held = true;
    bool at_edge = false;
};

// The point a segment's trace gives, at time_s.
TracePoint point_of(const SegmentTrace& t, double time_s);

// The noise floor of one segment's power spectrum, power per bin, as above.
double noise_floor(std::span<const double> bins);

// The mean and maximum frequency of one segment's power spectrum, bins from
// -rate/2 up in steps of rate / bins.size() (as WelchStream hands them on);
// max_hz follows the direction given (forward: true), else the segment's
// own mean's. Throws std::invalid_argument on options out of range.
SegmentTrace segment_trace(std::span<const double> bins, double rate, const TraceOptions& options = {},
                           std::optional<bool> forward = std::nullopt);

// The envelope of the direction asked for (forward: true), else the
// other's, else (neither holds flow) the direction's search as it stands.
double directed_max(const SegmentTrace& trace, bool forward);

// The traces of a record gathered as its segments come (in order): each
// segment's trace is kept (with keep) until the last, when the record's net
// direction is known and max_hz of each follows it. Counts the segments whose
// power reaches +-rate/2 and the band's edges either way.
class TraceSeries {
public:
    TraceSeries(double rate, const TraceOptions& options, bool keep = true);
    void add(std::span<const double> bins);
    // The record's net direction so far: forward (true) where its
    // power-weighted mean frequency is at or above 0 Hz.
    bool forward() const { return first_moment_ >= 0.0; }
    std::size_t segments() const { return segments_; }
    std::size_t at_nyquist() const { return at_nyquist_; }
    std::size_t at_band_edge() const { return at_band_edge_; }
    // The segments' traces, max_hz set by the record's direction; once.
    std::vector<SegmentTrace> finish();

private:
    double rate_;
    TraceOptions options_;
    bool keep_;
    std::vector<SegmentTrace> kept_;
    double first_moment_ = 0.0;
    std::size_t segments_ = 0;
    std::size_t at_nyquist_ = 0;
    std::size_t at_band_edge_ = 0;
};

// The traces of spectra that hold every segment's spectrum (welch()).
std::vector<TracePoint> traces(const Spectra& spectra, const TraceOptions& options = {});

// The traces of a whole record.
std::vector<TracePoint> traces(std::span<const std::complex<double>> z, const WelchOptions& welch,
                               const TraceOptions& options = {});

// The trace CSV written a row at a time: the header
// "time_s,mean_hz,max_hz,max_forward_hz,max_reverse_hz", with a velocity
// scale (cm/s per Hz) followed by "mean_cm_s,max_cm_s,max_forward_cm_s,
// max_reverse_cm_s", the same frequencies times the scale; then one row per
// segment, a direction's envelope empty where it holds nothing. Messages
// name the file as name; every call throws Error when the file cannot be
// written.
class TraceCsv {
public:
    TraceCsv(const std::string& path, const std::string& name, std::optional<double> cm_s_per_hz = std::nullopt);
    ~TraceCsv();
    TraceCsv(const TraceCsv&) = delete;
    TraceCsv& operator=(const TraceCsv&) = delete;

    void add(const TracePoint& point);
    // Closes the file; to be called once, after the last row.
    void close();

private:
    void fail(int saved_errno);

    std::string name_;
    std::optional<double> cm_s_per_hz_;
    void* file_ = nullptr;  // std::FILE*
};

}  // namespace kelvadon::spectrum
