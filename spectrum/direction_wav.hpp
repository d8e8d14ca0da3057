#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace kelvadon::spectrum {

// Records of up to this many samples are separated whole, in memory, by
// separate_directions(); longer ones block by block by DirectionFilter.
inline constexpr std::uint64_t kWholeRecordAudio = std::uint64_t{1} << 19;

// Plays the record from its first sample: calls each(block) for successive
// blocks of samples until the record is over.
using SampleReplay = std::function<void(const std::function<void(std::span<const std::complex<double>>)>& each)>;

// Writes the direction-separated audio of a record of `count` samples as a
// stereo 16-bit PCM WAV at the given sample rate (rounded to whole hertz):
// left = forward flow, right = reverse flow. Both channels share one gain,
// chosen so that the largest sample of either is at 0.9 of full scale; a
// silent record stays silent. Returns that gain. A record longer than
// kWholeRecordAudio is played twice (once for the gain, once to write), and
// in_phase_mean (the mean of I over it) is taken out. Messages name the file
// as name. Throws Error if the file cannot be written or the rate does not
// fit a WAV header.
double write_direction_wav(const std::string& path, const std::string& name, const SampleReplay& replay,
                           std::uint64_t count, double in_phase_mean, double rate);

// Whether a WAV header can carry this sample rate.
bool wav_rate_fits(double rate);

}  // namespace kelvadon::spectrum
