#pragma once

#include <complex>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
//               top bin (+rate/2) down; the maximum frequency is the edge at
//               the bottom of the first bin where the sum reaches (1 - F) of
//               the whole: the highest bin edge with at least a share 1 - F
//               of the power above the floor beyond it. F is the fraction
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
// Both follow the flow's direction: when the mean frequency is below 0 Hz
// (reverse flow) the search runs from the bottom bin (-rate/2) up instead,
// and the maximum frequency is negative. A segment with no power above the
// floor gives 0 Hz.

namespace kelvadon::spectrum {

enum class MaxMethod { percentile, threshold };

// The method's name as the command line spells it ("percentile", "threshold").
std::string_view max_method_name(MaxMethod method);
std::optional<MaxMethod> max_method_from_name(std::string_view name);

struct TraceOptions {
    MaxMethod method = MaxMethod::percentile;
    double fraction = 0.95;   // percentile: share of the power above the floor below the maximum
    double margin_db = 10.0;  // threshold: dB above the noise floor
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
};

struct TracePoint {
    double time_s = 0.0;  // the segment's centre, seconds from the first sample
    double mean_hz = 0.0;
    double max_hz = 0.0;
};

// The noise floor of one segment's power spectrum, power per bin, as above.
double noise_floor(std::span<const double> bins);

// The mean and maximum frequency of one segment's power spectrum, bins from
// -rate/2 up in steps of rate / bins.size() (as WelchStream hands them on).
// Throws std::invalid_argument on options out of range.
SegmentTrace segment_trace(std::span<const double> bins, double rate, const TraceOptions& options = {});

// The traces of spectra that hold every segment's spectrum (welch()).
std::vector<TracePoint> traces(const Spectra& spectra, const TraceOptions& options = {});

// The traces of a whole record.
std::vector<TracePoint> traces(std::span<const std::complex<double>> z, const WelchOptions& welch,
                               const TraceOptions& options = {});

// The trace CSV written a row at a time as the segments come: the header
// "time_s,mean_hz,max_hz", then one row per segment. Messages name the file
// as name; every call throws Error when the file cannot be written.
class TraceCsv {
public:
    TraceCsv(const std::string& path, const std::string& name);
    ~TraceCsv();
    TraceCsv(const TraceCsv&) = delete;
    TraceCsv& operator=(const TraceCsv&) = delete;

    void add(const TracePoint& point);
    // Closes the file; to be called once, after the last row.
    void close();

private:
    void fail(int saved_errno);

    std::string name_;
    void* file_ = nullptr;  // std::FILE*
};

}  // namespace kelvadon::spectrum
