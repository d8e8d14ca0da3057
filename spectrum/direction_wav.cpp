/*
 * Turns a replayable complex record into a stereo PCM file scaled by one common gain. The gain
 * depends on the largest sample, so the channels must be known to the end before the first frame
 * is written. A short record is held in memory and separated once; a long one is streamed twice
 * through a fresh filter, first to find the peak and then to write. The writer gathers interleaved
 * samples and must be closed explicitly for a failure at the end to be reported.
 */
#include "spectrum/direction_wav.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "spectrum/direction.hpp"
#include "spectrum/error.hpp"

namespace kelvadon::spectrum {

namespace {

constexpr double kPeakLevel = 0.9;
constexpr std::size_t kFramesPerWrite = 1 << 14;

short to_pcm16(double v) {
    // The clamp is symmetric, so -32768 is not produced; a peak of 0.9 becomes round(29490.3) =
    // 29490.
    const double scaled = std::round(v * 32767.0);
    return static_cast<short>(std::clamp(scaled, -32767.0, 32767.0));
}

// A WAV being written, a piece at a time.
class WavWriter {
public:
    WavWriter(const std::string& path, const std::string& name, double hz, double gain) : name_(name), gain_(gain) {
        SF_INFO info{};
        info.samplerate = static_cast<int>(hz);
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        file_ = sf_open(path.c_str(), SFM_WRITE, &info);
        if (file_ == nullptr) {
            throw Error("cannot write " + name + ": " + sf_strerror(nullptr));
        }
        frames_.reserve(2 * kFramesPerWrite);
    }
    ~WavWriter() {
        // The file is still open here only if close() did not get to it, as when an exception
        // unwinds; a failure to close is then ignored.
        if (file_ != nullptr) sf_close(file_);
    }
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    void add(std::span<const double> forward, std::span<const double> reverse) {
        for (std::size_t i = 0; i < forward.size(); ++i) {
            frames_.push_back(to_pcm16(forward[i] * gain_));
            frames_.push_back(to_pcm16(reverse[i] * gain_));
            if (frames_.size() == 2 * kFramesPerWrite) {
                flush();
            }
        }
    }

    void close() {
        flush();
        SNDFILE* file = file_;
        // Cleared first, so that the destructor does not close the handle a second time after the
        // throw below.
        file_ = nullptr;
        if (sf_close(file) != 0) {
            throw Error("cannot write " + name_ + ": could not finish the file");
        }
    }

private:
    void flush() {
        // A frame is two shorts: a full buffer of 32768 shorts is written as 16384 frames.
        const auto count = static_cast<sf_count_t>(frames_.size() / 2);
        if (count > 0 && sf_writef_short(file_, frames_.data(), count) != count) {
            throw Error("cannot write " + name_ + ": " + sf_strerror(file_));
        }
        frames_.clear();
    }

    std::string name_;
    double gain_;
    SNDFILE* file_ = nullptr;
    std::vector<short> frames_;
};

// A peak of 0.45 gives a gain of 2; a zero peak gets 1 instead of a division by zero.
double gain_for(double peak) { return peak > 0.0 ? kPeakLevel / peak : 1.0; }

}  // namespace

bool wav_rate_fits(double rate) {
    // A rate of 0.5 rounds to 1 and passes, 0.4 does not, and NaN fails the comparisons. The upper
    // bound keeps the writer's cast to int in range.
    const double hz = std::round(rate);
    return hz >= 1.0 && hz <= 1.0e9;
}

double write_direction_wav(const std::string& path, const std::string& name, const SampleReplay& replay,
                           std::uint64_t count, double in_phase_mean, double rate) {
    if (!wav_rate_fits(rate)) {
        throw Error("a WAV file cannot carry a sample rate of " + std::to_string(rate) + " Hz");
    }
    const double hz = std::round(rate);
    if (count <= kWholeRecordAudio) {
        std::vector<std::complex<double>> z;
        z.reserve(static_cast<std::size_t>(count));
        replay([&](std::span<const std::complex<double>> block) { z.insert(z.end(), block.begin(), block.end()); });
        // in_phase_mean is not needed on this path, since bin 0 is left out anyway.
        const DirectionChannels channels = separate_directions(z);
        double peak = 0.0;
        for (std::size_t i = 0; i < z.size(); ++i) {
            peak = std::max({peak, std::abs(channels.forward[i]), std::abs(channels.reverse[i])});
        }
        const double gain = gain_for(peak);
        WavWriter wav(path, name, hz, gain);
        wav.add(channels.forward, channels.reverse);
        wav.close();
        return gain;
    }

    double peak = 0.0;
    {
        DirectionFilter filter(in_phase_mean, [&](std::span<const double> forward, std::span<const double> reverse) {
            for (std::size_t i = 0; i < forward.size(); ++i) {
                peak = std::max({peak, std::abs(forward[i]), std::abs(reverse[i])});
            }
        });
        replay([&](std::span<const std::complex<double>> block) { filter.add(block); });
        filter.finish();
    }
    const double gain = gain_for(peak);
    // Opened only after the first pass, so a replay that throws there leaves an existing file
    // untouched.
    WavWriter wav(path, name, hz, gain);
    {
        DirectionFilter filter(in_phase_mean, [&](std::span<const double> forward, std::span<const double> reverse) {
            wav.add(forward, reverse);
        });
        // The replay must repeat the same samples, or the gain no longer fits the peak.
        replay([&](std::span<const std::complex<double>> block) { filter.add(block); });
        filter.finish();
    }
    wav.close();
    return gain;
}

}  // namespace kelvadon::spectrum
