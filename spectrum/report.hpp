#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "spectrum/moments.hpp"
#include "spectrum/welch.hpp"

namespace kelvadon::spectrum {

// What the summary says besides the spectrum.
struct Record {
    std::string name;                    // the input as messages show it
    std::uint64_t samples = 0;
    double power = 0.0;                  // mean of |z|^2 (after the clutter filter's fade-in)
    std::string rate_source;             // where the sample rate came from; empty for the default
    std::optional<double> cm_s_per_khz;  // velocity scale, when known
    // A pulsed probe's: the speed along the flow whose shift is half the
    // sample rate (the PRF), past which the shift shows aliased.
    std::optional<double> nyquist_cm_s;
    std::optional<double> clutter_hz;    // the clutter filter's cut-off, when the record was filtered
    std::size_t fade_samples = 0;        // the filter's fade-in, left out of power
    // The segments whose power reaches +-rate/2, where a faster shift
    // aliases; and, with a band set (--baseline, --fmax), that band and the
    // segments whose power reaches its edges.
    std::size_t segments_at_nyquist = 0;
    std::optional<std::pair<double, double>> band;
    std::size_t segments_at_band_edge = 0;
};

// The summary printed for a file, one quantity a line, with units.
std::string summary_text(const Record& record, const Spectra& spectra, const WelchOptions& options);

// The warnings for standard error, a line each with its "warning: ": a
// record that aliases, and a band whose edges the power reaches.
std::string edge_warnings(const Record& record, const Spectra& spectra);

}  // namespace kelvadon::spectrum
