#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "spectrum/figure.hpp"
#include "spectrum/sidecar.hpp"
#include "spectrum/trace.hpp"
#include "spectrum/welch.hpp"

namespace kelvadon::spectrum {

inline constexpr int kDefaultPictureWidth = 960;
inline constexpr int kDefaultPictureHeight = 720;
inline constexpr int kMinPictureWidth = 480;
inline constexpr int kMinPictureHeight = 360;

struct PictureOptions {
    int width = kDefaultPictureWidth;
    int height = kDefaultPictureHeight;
    double db_range = 60.0;  // dB shown below the strongest value, in both panels
    std::string title;       // line of text above the plots
    // When known, velocity axes beside the sonogram's frequency axis and
    // under the spectrum's.
    std::optional<double> cm_s_per_hz;
    // A pulsed record's Nyquist limit, half the PRF, Hz: marked on the
    // sonogram (with its velocity when cm_s_per_hz is known).
    std::optional<double> nyquist_hz;
    // The band of frequencies drawn, as a clinical display sets it: the
    // baseline (0 Hz) with this fraction of the band below it, and the top
    // of the band at fmax (by default the band is the sample rate wide).
    // Frequencies beyond +-rate/2 are their aliases, drawn where the
    // shifted band puts them.
    double baseline = 0.5;
    std::optional<double> fmax;
    // Without --baseline or --fmax the band is fitted to the record instead
    // (fitted_band); either of them sets this false.
    bool fit_band = true;
    // When given, the mean- and maximum-frequency traces drawn over the
    // sonogram, with a legend under it.
    std::optional<TraceOptions> traces;
};

// The colours of the traces over the sonogram (neither is on its colour scale).
inline constexpr Rgb kMeanTraceColour{0, 235, 255};
inline constexpr Rgb kMaxTraceColour{60, 255, 60};
// The Nyquist limit's lines across the sonogram.
inline constexpr Rgb kNyquistColour{255, 60, 255};

// The dB range the picture accepts (--range).
inline constexpr double kMinDbRange = 0.01;
inline constexpr double kMaxDbRange = 10000.0;

// The baseline the picture accepts (--baseline): 0 <= F < 1.
inline constexpr double kMaxBaseline = 1.0;

// The frequencies the picture draws, lo at the bottom of the sonogram (and
// the left of the spectrum) and hi at the top: [-F rate, (1 - F) rate], or
// with fmax [-F / (1 - F) fmax, fmax].
struct FrequencyBand {
    double lo = 0;
    double hi = 0;
};
FrequencyBand shown_band(const PictureOptions& options, double rate);

// The band fitted to a record whose signal spans [lo, hi] Hz (the traces'
// range and the averaged spectrum's extent): that span with 0 Hz added, a
// tenth of it (at least two bins) beyond either end, rounded out to a round
// step; when that is wider than the sample rate, the rate wide, placed to
// show the span's middle. The baseline stays inside the band. Without any
// signal (hi <= lo), the whole band [-rate/2, rate/2].
FrequencyBand fitted_band(double lo, double hi, double rate, double bin_width);

// The traces taken on the band the picture shows (the band set where
// --baseline or --fmax moves it), so they lie inside it.
TraceOptions traces_on_shown_band(TraceOptions traces, const PictureOptions& options, double rate);

// Throws Error when fmax puts more than the sample rate in the band (a band
// wider by no more than the rounding of fmax / (1 - F) is the rate wide), or
// less than two bins of a spectrum of segment samples; the message names
// fmax as fmax_name does.
void check_band(const PictureOptions& options, double rate, std::size_t segment,
                const std::string& fmax_name = "--fmax");

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// Where the plot areas of a picture of this size go, in pixels: the sonogram
// (time to the right, frequency up, the band's bottom at its bottom edge and
// its top at the top), room on its right for a velocity axis, its colour
// scale, and the averaged spectrum below (frequency to the right, dB up).
// With a velocity axis, the spectrum is shorter and its velocity axis runs
// along velocity_axis_y, under the frequency axis's title.
struct PictureLayout {
    Rect sonogram;
    Rect colour_bar;
    Rect spectrum;
    int velocity_axis_y = 0;
};
PictureLayout picture_layout(int width, int height, bool velocity_axis = false);

// The title the picture gets when none is given: the scenario as the
// sidecar tells it (angle, speed or waveform, profile, probe, PRF or sample
// rate), or the file's name without one.
std::string picture_title(const std::string& file_name, const Sidecar* sidecar);

// The colour of a value on the sonogram's scale, 0 (weakest) to 1 (strongest).
Rgb colour_scale(double v);

// What the sonogram panel shows, gathered while the segments stream by: one
// value per pixel of the panel, so its memory depends on the picture's size
// and not on the record's length.
//
// While there are no more segments than the panel can show one by one, each
// pixel column shows the segment whose centre is nearest its own centre in
// time. Once some segment would be left out, each column shows instead the
// mean of the spectra of all the segments whose centres fall within it (a
// column at either end holding no centre shows its neighbour), so no part of
// a long record is missed. Each pixel row shows the bin that holds its
// frequency. Unless the options fix the band, the band is fitted to the
// record once every segment has come (fitted_band): until then each column
// keeps its spectrum at up to kFineRows frequencies (every bin, when there
// are no more).
//
// The traces go by the same columns: a column shows the trace values of the
// segment it shows, or, when columns average, the mean of the trace values
// of the segments whose centres fall within it (not the traces of the
// column's averaged spectrum).
class SonogramColumns {
public:
    SonogramColumns(const PictureOptions& options, double rate, std::size_t bins, std::size_t hop,
                    std::size_t segments);

    // The spectrum of segment `segment` (they come in order), bins from -rate/2 up.
    void add(std::size_t segment, std::span<const double> bins);
    // The trace values of segment `segment` (in order, as for add); they
    // also fit the band.
    void add_trace(std::size_t segment, const SegmentTrace& trace);
    // To be called once every segment has come.
    void finish();

    bool averaging() const { return averaging_; }
    // The band shown: the options' own, or the fitted one once finished.
    const FrequencyBand& band() const { return band_; }
    // Power shown at pixel (px, py) of the panel, py = 0 at the top.
    double value(int px, int py) const {
        return values_[static_cast<std::size_t>(px) * static_cast<std::size_t>(height_) + static_cast<std::size_t>(py)];
    }
    // The top of the colour scale, dB: the strongest bin of any segment
    // while segments are shown one by one, the strongest value shown when
    // columns average.
    double top_db() const { return top_db_; }
    // Whether traces were added, and each column's mean and maximum frequency.
    bool has_traces() const { return has_traces_; }
    double trace_mean(int px) const { return trace_mean_[static_cast<std::size_t>(px)]; }
    double trace_max(int px) const { return trace_max_[static_cast<std::size_t>(px)]; }

private:
    int width_;
    int height_;
    std::size_t bins_;
    std::size_t hop_;
    std::size_t segments_;
    bool averaging_ = false;
    std::vector<std::size_t> segment_of_column_;  // one by one: the segment each column shows
    std::vector<std::size_t> bin_of_row_;
    std::vector<double> values_;
    std::vector<std::size_t> counts_;
    std::size_t next_column_ = 0;
    double top_db_;
    std::size_t column_of(std::size_t segment) const;  // averaging: the column of a segment's centre
    bool has_traces_ = false;
    std::vector<double> trace_mean_;
    std::vector<double> trace_max_;
    std::vector<std::size_t> trace_counts_;
    std::size_t next_trace_column_ = 0;
    double rate_;
    FrequencyBand band_;
    bool fitting_ = false;
    std::size_t stored_rows_ = 0;        // per column until finished: height_, or the fine rows when fitting
    std::vector<double> average_;         // fitting: the sum of the segments' spectra
    double trace_lo_, trace_hi_;          // fitting: the traces' range, Hz
};

// Rows a column keeps while the band is still to be fitted.
inline constexpr std::size_t kFineRows = 4096;

// Draws the sonogram above the averaged spectrum, with axes labelled in hertz,
// seconds and dB (and cm/s), as a figure of the format given. Throws
// std::invalid_argument if the size is below the minimum or the range is
// outside kMinDbRange .. kMaxDbRange.
Figure draw_picture(const Spectra& spectra, const SonogramColumns& columns, const PictureOptions& options,
                    FigureFormat format = FigureFormat::png);
// The same from spectra that hold every segment's spectrum.
Figure draw_picture(const Spectra& spectra, const PictureOptions& options, FigureFormat format = FigureFormat::png);

// Draws the picture and writes it to path as a PNG, SVG or PDF as the name
// `format_from` ends (messages name it as name); throws Error on failure.
void write_picture(const std::string& path, const std::string& format_from, const std::string& name,
                   const Spectra& spectra, const SonogramColumns& columns, const PictureOptions& options);

}  // namespace kelvadon::spectrum
