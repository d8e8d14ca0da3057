#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <optional>
#include <span>

namespace kelvadon::spectrum {

// The clutter filter: a high-pass that takes the strong, slow echo of a
// vessel wall out of a Doppler record so that the blood's signal can be seen
// under it. It is a 4th-order Butterworth high-pass made by the bilinear
// transform (the cut-off prewarped), two second-order sections in cascade,
// with real coefficients applied to the in-phase and quadrature parts alike:
// it treats +f and -f the same, removing forward and reverse frequencies of
// |f| below the cut-off fc alike. Its gain at f (0 < |f| < rate/2) is
//     |H(f)|^2 = 1 / (1 + (tan(pi fc / rate) / tan(pi |f| / rate))^8),
// falling monotonically toward 0 Hz, with no ripple: -3.01 dB at fc, at
// least 24.1 dB down at fc / 2 (10 log10 257, more as fc nears rate/2),
// within 0.017 dB of 1 from 2 fc up and 0 at 0 Hz. It is causal (the phase
// delays the signal a little near fc).
//
// It starts from rest, and its first fade_length() input samples are faded
// in (a half Hann window): from rest the output's energy over the record is
// never more than the input's (|H| <= 1; the fade only takes energy away),
// so the filter adds no power and no 0 Hz line, and the fade over 4 / fc
// keeps a record that opens on a strong, slow echo from ringing with the
// step from silence to it (the slowest pole decays as exp(-2.4 fc t), to
// 1e-4 of its amplitude by 4 / fc). A record shorter than 16 / fc, too short
// for the filter to settle in, is not faded: from rest its start passes as
// it comes.
//
// The filter carries its state from one block to the next, so a record
// filtered a block at a time gives the same values, bit for bit, as the
// whole record filtered at once.
class ClutterFilter {
public:
    // Throws std::invalid_argument unless 0 < cutoff_hz < rate / 2. samples
    // is the record's length when it is known (a stream of unknown length
    // is taken as long).
    ClutterFilter(double cutoff_hz, double rate, std::optional<std::size_t> samples = std::nullopt);

    // The samples faded in at the start: ceil(4 rate / fc), or 0 when that
    // is more than a quarter of a record of known length.
    std::size_t fade_length() const { return fade_; }

    // Filters z in place, going on from where the last call ended.
    void apply(std::span<std::complex<double>> z);
    // Back to the start, as new.
    void reset();

    // |H(f)| as above.
    static double gain(double hz, double cutoff_hz, double rate);

private:
    struct Section {
        double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        std::complex<double> s1, s2;  // transposed direct form II state
    };
    std::array<Section, 2> sections_;
    std::size_t fade_ = 0;
    std::size_t at_ = 0;  // samples filtered since construction or reset()
};

}  // namespace kelvadon::spectrum
