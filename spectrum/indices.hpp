#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "spectrum/trace.hpp"

// The clinical indices of a pulsatile Doppler record, beat by beat, from its
// maximum-frequency trace (and its mean-frequency trace for the spectral
// broadening index). Flow toward positive frequencies is forward.
//
// Smoothing, as an instrument smooths its envelope: each trace is taken
// through a running median and then a running mean, both over the points
// whose times lie within kSmoothHalfWidth (10 ms) of the point (5 points at
// the default 4 ms hop; 1 point, no smoothing, at a hop over 10 ms), the
// windows cut short at the ends of the record. The median takes out single
// spikes of the periodogram's speckle, the mean the rest of its jitter; a
// sinusoid of 1 Hz loses about 0.1 % of its swing to them, the sharp
// systolic peak of a carotid about 1.5 %.
//
// Beats: the period T comes from outside (the command line or the
// simulator's sidecar) or from the trace itself (trace_period). Each beat
// starts at the foot of its systolic upstroke: the steepest rise of the
// smoothed maximum trace is found in the first period of the record, then
// each next one from half a period to one and a half periods after the last;
// from each steepest rise the trace is followed back down to the point where
// it stops falling (no further back than half a period), and that point is
// the foot. A steepest point counts only where the trace rises and its
// slope peaks there (not on the edge of a window), and only where it is at
// least a third as steep as the median rise; in a window the record cuts
// short, where the next rise may not be, the steepest point must lie no more
// than a quarter period before the rise is due; a foot
// on the first point of the record is not taken (it may start on the
// upstroke). A beat runs from one foot to the next, so only whole beats are
// measured.
//
// Per beat, on the smoothed maximum trace f(t):
//   PSV    the peak of f over the beat
//   EDV    f at the end of the beat (the next beat's foot)
//   min    the least f over the beat
//   TAMAX  the time average of f over the beat (trapezoids)
//   PI     (PSV - min) / TAMAX
//   RI     (PSV - EDV) / PSV
//   S/D    PSV / EDV, none where EDV <= 0 (reverse or stopped flow)
// PI, RI and S/D are none (NaN, and S/D empty) where TAMAX <= 0: a beat whose
// time-averaged maximum is not forward has no index of forward flow.
//   SBI    1 - mean / maximum at peak systole: the smoothed mean trace over
//          the smoothed maximum trace at the point of PSV. The maximum is the
//          trace's own estimator (percentile at F = 0.95 by default), so for
//          steady parabolic flow, whose spectrum is flat from 0 to the top
//          speed's shift and whose SBI with the true maximum is 0.5, it gives
//          about 1 - 0.5 / 0.95 = 0.47.
//
// For v = V0 (1 + m cos wt) the indices are PI = 2m, RI = 2m / (1 + m) and
// S/D = (1 + m) / (1 - m).

namespace kelvadon::spectrum {

inline constexpr double kSmoothHalfWidth = 0.01;  // s
// The periods trace_period looks among, s (200 to 20 beats a minute).
inline constexpr double kMinPeriod = 0.3;
inline constexpr double kMaxPeriod = 3.0;

struct BeatIndices {
    int beat = 0;  // from 1
    double start_s = 0.0;
    double end_s = 0.0;
    double psv_hz = 0.0;
    double edv_hz = 0.0;
    double min_hz = 0.0;
    double tamax_hz = 0.0;
    double pi = 0.0;  // NaN where TAMAX <= 0
    double ri = 0.0;  // NaN where TAMAX <= 0
    std::optional<double> sd;  // none where EDV <= 0 or TAMAX <= 0
    double sbi = 0.0;
    // The share of the beat's power within two bins of 0 Hz (the wall's
    // echo, where it is not filtered out), from the points' power.
    double wall_share = 0.0;
    // The beat's points: all, those whose power reaches the edges of the band
    // the trace is taken on, and those where no direction holds flow above
    // the noise margin.
    std::size_t points = 0;
    std::size_t edge_points = 0;
    std::size_t unheld_points = 0;
};

// What makes a beat's indices no measure of the flow, as words a space
// apart, "" for none: "aliased" where its power reaches the band's edges
// (a faster shift wraps, and the envelope with it), "wall" where more than
// kWallShareWarning of its power lies within two bins of 0 Hz, "noise"
// where more than half its points hold no flow above the noise margin.
std::string beat_flags(const BeatIndices& beat);

// Of a beat's power, the share within two bins of 0 Hz past which the
// program warns that the wall's echo dominates it.
inline constexpr double kWallShareWarning = 0.5;

// The periods a given period (--period) may have: at least four hops of
// the trace and at most the record's length. Throws Error otherwise, naming
// the period as name.
void check_period(double period_s, double hop_s, double record_s, const std::string& name);

// The smoothed trace values, as above, of points spaced dt apart.
std::vector<double> smooth_trace(std::span<const double> values, double dt);

// The heartbeat period of a trace: the lag, from kMinPeriod to kMaxPeriod
// and at most half the record (two periods in it at least), at which the autocorrelation of the
// smoothed maximum trace (its mean taken out) is highest, refined between
// points by a parabola; of peaks within 10 % of the highest, the shortest
// (so that two periods are not taken for one). Nothing when the record is
// too short for kMinPeriod or no peak reaches a correlation of 0.3.
std::optional<double> trace_period(std::span<const TracePoint> trace);

// The beats of a trace (points equally spaced, in time order) of period
// period_s, and their indices. Throws std::invalid_argument for a period
// that is not above 0 or a trace whose points are not equally spaced.
std::vector<BeatIndices> beat_indices(std::span<const TracePoint> trace, double period_s);

// The median over the beats of each value (PI, RI, S/D over the beats that
// have one); nothing for a value no beat gives.
struct IndexMedians {
    std::optional<double> psv_hz, edv_hz, min_hz, tamax_hz, pi, ri, sd, sbi;
};
IndexMedians index_medians(std::span<const BeatIndices> beats);

// Writes the beats to path: the header
// "beat,start_s,end_s,psv_hz,edv_hz,min_hz,tamax_hz,pi,ri,sd,sbi", with a
// velocity scale (cm/s per Hz) followed by ",psv_cm_s,edv_cm_s,min_cm_s,tamax_cm_s",
// then ",flags" (beat_flags), then a row a beat; S/D is left empty where
// there is none. Messages name
// the file as name; throws Error if it cannot be written.
void write_indices_csv(const std::string& path, const std::string& name, std::span<const BeatIndices> beats,
                       std::optional<double> cm_s_per_hz = std::nullopt);

// The summary's lines for the indices: the beats and the period (with where
// it came from), and the medians, in Hz and, with a velocity scale, cm/s;
// and a "flagged" line with the beats beat_flags flags, when there are any.
std::string indices_summary_text(std::span<const BeatIndices> beats, double period_s,
                                 const std::string& period_source, std::optional<double> cm_s_per_hz);

}  // namespace kelvadon::spectrum
