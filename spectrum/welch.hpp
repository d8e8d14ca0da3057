#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "spectrum/window.hpp"

namespace kelvadon::spectrum {

struct WelchOptions {
    double rate = 32000.0;         // sample rate, Hz
    std::size_t segment = 256;     // samples per segment (even)
    double overlap = 0.5;          // fraction of a segment shared with the next, 0 <= overlap < 1
    Window window = Window::hann;
};

// Samples from one segment start to the next for these options (at least 1).
std::size_t hop_length(const WelchOptions& options);

// Power spectra of successive windowed segments (the sonogram) and their
// average. Bins run from -rate/2 up to below +rate/2 in steps of
// rate/segment; each bin holds power (|z|^2 units), scaled so that a
// segment's bins add up to the mean power of its samples for a white signal
// and to the tone's power for a pure tone, whatever the window.
struct Spectra {
    double rate = 0.0;
    std::size_t bins = 0;      // = segment length
    std::size_t hop = 0;       // samples between segment starts
    std::size_t segments = 0;  // number of segments
    std::vector<double> sonogram;  // segments x bins, segment by segment
    std::vector<double> average;   // bins

    double bin_width() const { return rate / static_cast<double>(bins); }
    // Frequency of bin b, Hz.
    double frequency(std::size_t bin) const;
    // Time of the centre of segment s, seconds from the first sample.
    double segment_time(std::size_t segment) const;
    // Power of bin b in segment s.
    double at(std::size_t segment, std::size_t bin) const { return sonogram[segment * bins + bin]; }
};

// Welch's averaged periodogram of z with its segment spectra. Throws Error if
// z holds fewer samples than one segment, std::invalid_argument on options
// out of range.
Spectra welch(std::span<const std::complex<double>> z, const WelchOptions& options);

}  // namespace kelvadon::spectrum
