#pragma once

#include <complex>
#include <span>
#include <string>

namespace kelvadon::spectrum {

// Writes the direction-separated audio of z as a stereo 16-bit PCM WAV at the
// given sample rate (rounded to whole hertz): left = forward flow, right =
// reverse flow. Both channels share one gain, chosen so that the largest
// sample of either is at 0.9 of full scale; a silent record stays silent.
// Returns that gain. Throws Error if the file cannot be written or the rate
// does not fit a WAV header.
double write_direction_wav(const std::string& path, std::span<const std::complex<double>> z, double rate);

}  // namespace kelvadon::spectrum
