#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/sample_rate.hpp"
#include "spectrum/window.hpp"

namespace kelvadon::spectrum {

struct WelchOptions {
    double rate = kDefaultRate;    // sample rate, Hz
    std::size_t segment = 256;     // samples per segment (even)
    double overlap = 0.5;          // fraction of a segment shared with the next, 0 <= overlap < 1
    Window window = Window::hann;
};

// Samples from one segment start to the next for these options (at least 1).
std::size_t hop_length(const WelchOptions& options);

// The time of the centre of segment s of length samples, hop apart, at rate:
// (s hop + length / 2) / rate, seconds from the first sample.
double segment_centre_s(std::size_t segment, std::size_t hop, std::size_t length, double rate);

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

// Segments a record of this many samples is cut into (0 when it is shorter
// than one segment).
std::size_t segment_count(std::uint64_t samples, const WelchOptions& options);

class Fft;

// Welch's method on a record that arrives a block at a time: it keeps one
// segment of samples and the running sum of the segment spectra, so its
// memory does not depend on the record's length. Each segment's power
// spectrum is handed to the sink as soon as it is known, bins from -rate/2
// up; the average is the same, bit for bit, as welch() gives for the whole
// record.
class WelchStream {
public:
    using SegmentSink = std::function<void(std::size_t segment, std::span<const double> bins)>;

    // Throws std::invalid_argument on options out of range.
    explicit WelchStream(const WelchOptions& options, SegmentSink sink = {});
    ~WelchStream();
    WelchStream(const WelchStream&) = delete;
    WelchStream& operator=(const WelchStream&) = delete;

    void add(std::span<const std::complex<double>> z);
    std::uint64_t samples() const { return samples_; }

    // The averaged spectrum, with no segment spectra kept (sonogram empty).
    // Throws Error if fewer samples than one segment came (its message
    // names the segment length as segment_name).
    Spectra finish(const std::string& segment_name = "--segment") const;

private:
    void segment();

    WelchOptions options_;
    SegmentSink sink_;
    std::size_t hop_;
    std::vector<double> window_;
    double scale_;
    std::unique_ptr<Fft> fft_;
    std::vector<std::complex<double>> pending_;  // samples of the segment being filled
    std::vector<std::complex<double>> buf_;
    std::vector<double> row_;
    std::vector<double> sum_;
    std::size_t segments_ = 0;
    std::uint64_t samples_ = 0;
};

// Welch's averaged periodogram of z with its segment spectra. Throws Error if
// z holds fewer samples than one segment, std::invalid_argument on options
// out of range.
Spectra welch(std::span<const std::complex<double>> z, const WelchOptions& options);

}  // namespace kelvadon::spectrum
