#pragma once

#include <complex>
#include <span>

#include "spectrum/welch.hpp"

namespace kelvadon::spectrum {

// What the averaged spectrum says about the flow.
struct Moments {
    double total_power = 0.0;    // sum of all bins
    double peak_hz = 0.0;        // frequency of the strongest bin
    double mean_hz = 0.0;        // first moment, sum f P / sum P
    double rms_bandwidth_hz = 0.0;  // sqrt(sum (f - mean)^2 P / sum P)
    double forward_power = 0.0;  // bins above 0 Hz (flow toward the positive direction)
    double reverse_power = 0.0;  // bins below 0 Hz
};

// Moments of the averaged spectrum; all frequencies are 0 for a spectrum
// with no power at all.
Moments spectrum_moments(const Spectra& spectra);

// Mean of |z|^2 over all samples.
double signal_power(std::span<const std::complex<double>> z);

}  // namespace kelvadon::spectrum
