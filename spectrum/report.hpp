#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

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
};

// The summary printed for a file, one quantity a line, with units.
std::string summary_text(const Record& record, const Spectra& spectra, const WelchOptions& options);

}  // namespace kelvadon::spectrum
