#include "spectrum/direction_wav.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "spectrum/direction.hpp"
#include "spectrum/error.hpp"

namespace kelvadon::spectrum {

namespace {

constexpr double kPeakLevel = 0.9;

short to_pcm16(double v) {
    const double scaled = std::round(v * 32767.0);
    return static_cast<short>(std::clamp(scaled, -32767.0, 32767.0));
}

}  // namespace

double write_direction_wav(const std::string& path, std::span<const std::complex<double>> z, double rate) {
    const double hz = std::round(rate);
    if (!(hz >= 1.0 && hz <= 1.0e9)) {
        throw Error("a WAV file cannot carry a sample rate of " + std::to_string(rate) + " Hz");
    }
    const DirectionChannels channels = separate_directions(z);
    double peak = 0.0;
    for (std::size_t i = 0; i < z.size(); ++i) {
        peak = std::max({peak, std::abs(channels.forward[i]), std::abs(channels.reverse[i])});
    }
    const double gain = peak > 0.0 ? kPeakLevel / peak : 1.0;

    std::vector<short> frames(2 * z.size());
    for (std::size_t i = 0; i < z.size(); ++i) {
        frames[2 * i] = to_pcm16(channels.forward[i] * gain);
        frames[2 * i + 1] = to_pcm16(channels.reverse[i] * gain);
    }

    SF_INFO info{};
    info.samplerate = static_cast<int>(hz);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        throw Error("cannot write " + path + ": " + sf_strerror(nullptr));
    }
    const auto count = static_cast<sf_count_t>(z.size());
    const sf_count_t written = sf_writef_short(file, frames.data(), count);
    std::string fault = written == count ? std::string() : sf_strerror(file);
    if (sf_close(file) != 0 && fault.empty()) {
        fault = "could not finish the file";
    }
    if (!fault.empty()) {
        throw Error("cannot write " + path + ": " + fault);
    }
    return gain;
}

}  // namespace kelvadon::spectrum
