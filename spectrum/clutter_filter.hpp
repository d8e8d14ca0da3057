#pragma once

#include <array>
#include <complex>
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
// delays the signal a little near fc). It starts as if the first sample had
// stood for ever, so a record that opens on a strong, slow echo does not
// ring with the step from silence to it; what changes fast at the start (a
// tone above the cut-off, the echo's own motion) still rings for a few
// times 1 / fc (the slowest pole decays as exp(-2.4 fc t)).
//
// The filter carries its state from one block to the next, so a record
// filtered a block at a time gives the same values, bit for bit, as the
// whole record filtered at once.
class ClutterFilter {
public:
    // Throws std::invalid_argument unless 0 < cutoff_hz < rate / 2.
    ClutterFilter(double cutoff_hz, double rate);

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
    bool at_rest_ = true;  // no sample yet since construction or reset()
};

}  // namespace kelvadon::spectrum
