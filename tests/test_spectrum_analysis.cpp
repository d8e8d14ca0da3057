// The spectrum analysis on synthetic signals whose answer is known: tones,
// tone pairs, noise, a signal that changes direction, and the separation of
// forward and reverse flow into two real channels.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "spectrum/direction.hpp"
#include "spectrum/error.hpp"
#include "spectrum/moments.hpp"
#include "spectrum/sidecar.hpp"
#include "spectrum/welch.hpp"

namespace ks = kelvadon::spectrum;

namespace {

// Several tests leave the rate in WelchOptions unset or pass {} for the options, yet expect peaks
// at the hertz given to tones(). They hold only while this equals the library's default rate.
constexpr double kRate = 32000.0;

struct Tone {
    double hz;
    double amplitude;
    double phase = 0.0;
};

// Sums complex exponentials onto a zeroed record. A negative hz turns the other way, which is what
// makes a tone reverse flow, and a lone tone has the constant power amplitude squared. The time
// comes from the index, so no rounding builds up along the record.
std::vector<std::complex<double>> tones(std::size_t n, std::initializer_list<Tone> list, double rate = kRate) {
    std::vector<std::complex<double>> z(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        for (const Tone& tone : list) {
            z[i] += std::polar(tone.amplitude, 2.0 * std::numbers::pi * tone.hz * t + tone.phase);
        }
    }
    return z;
}

struct ToneCase {
    const char* name;
    double hz;
    double amplitude;
    ks::Window window;
    std::size_t segment;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// messages instead of its raw bytes.
void PrintTo(const ToneCase& c, std::ostream* os) { *os << c.name; }

class PureTone : public ::testing::TestWithParam<ToneCase> {};

TEST_P(PureTone, PeakMeanAndPowerSitAtTheTone) {
    const ToneCase& c = GetParam();
    ks::WelchOptions o;
    o.window = c.window;
    o.segment = c.segment;
    const auto z = tones(3712, {{c.hz, c.amplitude, 0.3}});
    const ks::Spectra s = ks::welch(z, o);
    const ks::Moments m = ks::spectrum_moments(s);
    const double bin = s.bin_width();
    const double power = c.amplitude * c.amplitude;

    // The peak is a bin's centre, so it can miss the tone by up to half a bin: 5060 Hz with 125 Hz
    // bins peaks at 5000, 60 Hz off against 62.5 allowed.
    EXPECT_LE(std::abs(m.peak_hz - c.hz), 0.5 * bin);
    // The mean weighs all the bins, so unlike the peak it must land between bins: within 6.25 Hz
    // for 125 Hz bins.
    EXPECT_NEAR(m.mean_hz, c.hz, 0.05 * bin);
    EXPECT_LT(m.rms_bandwidth_hz, 1.5 * bin);
    // The tolerance can be this tight even between bins: the tone's magnitude is constant, so by
    // Parseval's theorem the bins sum to its power times the window's own energy, which the
    // scaling divides out.
    EXPECT_NEAR(m.total_power, power, 1e-9 * power);
    EXPECT_NEAR(ks::signal_power(z), power, 1e-9 * power);
    const double same_side = c.hz > 0 ? m.forward_power : m.reverse_power;
    const double other_side = c.hz > 0 ? m.reverse_power : m.forward_power;
    EXPECT_GT(same_side, 0.999 * power);
    EXPECT_LT(other_side, 1e-3 * power);
}

// Bins are 32000 / segment wide: 7000 / 125 = 56 is on a bin, while 5060 / 125 = 40.48 and 11111 /
// 62.5 = 177.8 fall between. The names become test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Tones, PureTone,
    ::testing::Values(ToneCase{"forward_on_bin_hann", 7000.0, 1.0, ks::Window::hann, 256},
                      ToneCase{"reverse_on_bin_hamming", -3125.0, 0.5, ks::Window::hamming, 256},
                      ToneCase{"forward_between_bins_blackman", 5060.0, 2.0, ks::Window::blackman, 256},
                      ToneCase{"reverse_between_bins_hann", -11111.0, 0.25, ks::Window::hann, 512},
                      ToneCase{"forward_on_bin_rectangular", 1000.0, 1.0, ks::Window::rectangular, 128}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(TwoTones, PowerSplitsBetweenDirectionsAndTheMeanWeighsIt) {
    // 1.0 forward at 4 kHz and 0.5 reverse at 6 kHz: powers 1 and 0.25.
    const auto z = tones(4096, {{4000.0, 1.0, 0.0}, {-6000.0, 0.5, 1.0}});
    const ks::Spectra s = ks::welch(z, {});
    const ks::Moments m = ks::spectrum_moments(s);
    EXPECT_NEAR(m.forward_power, 1.0, 1e-6);
    EXPECT_NEAR(m.reverse_power, 0.25, 1e-6);
    EXPECT_NEAR(m.total_power, 1.25, 1e-6);
    EXPECT_DOUBLE_EQ(m.peak_hz, 4000.0);
    // (4000 - 1500) / 1.25 = 2000 Hz: the reverse tone pulls the mean down by its power, not its
    // amplitude.
    EXPECT_NEAR(m.mean_hz, (4000.0 * 1.0 - 6000.0 * 0.25) / 1.25, 0.5);
}

TEST(Noise, WhiteNoiseGivesAFlatSpectrumCentredOnZero) {
    std::mt19937_64 gen(12345);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<std::complex<double>> z(1 << 16);
    for (auto& v : z) {
        // Each part has variance 1, hence the power of 2 expected below. The braces also fix the
        // order of the two draws, left to right.
        v = {normal(gen), normal(gen)};
    }
    const ks::Spectra s = ks::welch(z, {});
    const ks::Moments m = ks::spectrum_moments(s);
    const double power = ks::signal_power(z);
    EXPECT_NEAR(power, 2.0, 0.05);
    EXPECT_NEAR(m.total_power, power, 0.02 * power);

    // The level each bin would have if the power were spread evenly; 1.5 dB either way allows a
    // factor of about 1.41.
    const double per_bin = m.total_power / static_cast<double>(s.bins);
    for (std::size_t b = 0; b < s.bins; ++b) {
        EXPECT_NEAR(10.0 * std::log10(s.average[b] / per_bin), 0.0, 1.5) << "bin " << b;
    }
    EXPECT_LT(std::abs(m.mean_hz), 250.0);
    // A flat density over a width W has the standard deviation W / sqrt 12, here about 9238 Hz.
    EXPECT_NEAR(m.rms_bandwidth_hz, kRate / std::sqrt(12.0), 0.03 * kRate / std::sqrt(12.0));
    EXPECT_NEAR(m.forward_power / m.reverse_power, 1.0, 0.05);
}

TEST(Spectra, BinsRunFromMinusHalfRateAndSegmentsTileTheRecord) {
    ks::WelchOptions o;
    o.rate = 8000.0;
    o.segment = 200;
    o.overlap = 0.25;
    // The tone must be made at the same rate as the analysis uses, so o.rate goes to both.
    const ks::Spectra s = ks::welch(tones(1000, {{1000.0, 1.0}}, o.rate), o);
    EXPECT_EQ(s.bins, 200u);
    EXPECT_EQ(s.hop, 150u);
    // 800 / 150 rounds down to 5, plus the first segment makes 6. The last one covers samples 750
    // to 949, and the remaining 50 are too few for another.
    EXPECT_EQ(s.segments, (1000u - 200u) / 150u + 1u);
    EXPECT_DOUBLE_EQ(s.bin_width(), 40.0);
    EXPECT_DOUBLE_EQ(s.frequency(0), -4000.0);
    // The top bin stops one width short of +4000 Hz, since +rate/2 and -rate/2 are the same
    // frequency in a sampled signal.
    EXPECT_DOUBLE_EQ(s.frequency(s.bins - 1), 4000.0 - 40.0);
    EXPECT_DOUBLE_EQ(s.frequency(s.bins / 2), 0.0);
    // A segment's time is its centre, not its start: sample 100 for the first, and 300 + 100 for
    // the third.
    EXPECT_DOUBLE_EQ(s.segment_time(0), 100.0 / 8000.0);
    EXPECT_DOUBLE_EQ(s.segment_time(2), (300.0 + 100.0) / 8000.0);
}

TEST(Spectra, SonogramFollowsASignalThatReversesDirection) {
    // +2 kHz for the first half of the record, -5 kHz for the second.
    auto z = tones(4096, {{2000.0, 1.0}});
    const auto later = tones(4096, {{-5000.0, 1.0}});
    std::copy(later.begin() + 2048, later.end(), z.begin() + 2048);
    const ks::Spectra s = ks::welch(z, {});
    auto peak_of = [&](std::size_t seg) {
        std::size_t best = 0;
        for (std::size_t b = 1; b < s.bins; ++b) {
            if (s.at(seg, b) > s.at(seg, best)) {
                best = b;
            }
        }
        return s.frequency(best);
    };
    for (std::size_t seg = 0; seg < s.segments; ++seg) {
        const std::size_t start = seg * s.hop;
        // A segment that straddles sample 2048 holds both tones and meets neither condition, so it
        // is left unchecked.
        if (start + s.bins <= 2048) {
            EXPECT_DOUBLE_EQ(peak_of(seg), 2000.0) << "segment " << seg;
        } else if (start >= 2048) {
            EXPECT_DOUBLE_EQ(peak_of(seg), -5000.0) << "segment " << seg;
        }
    }
}

TEST(Spectra, ARecordShorterThanOneSegmentIsRefused) {
    ks::WelchOptions o;
    o.segment = 256;
    // The limit from both sides: 255 samples are one short of a segment, 256 make exactly one.
    EXPECT_THROW(ks::welch(tones(255, {{1000.0, 1.0}}), o), ks::Error);
    EXPECT_NO_THROW(ks::welch(tones(256, {{1000.0, 1.0}}), o));
}

TEST(Direction, ForwardAndReverseTonesLandOnTheirOwnChannels) {
    // Whole numbers of cycles in the record: the separation is exact.
    const std::size_t n = 3200;
    const double f1 = 1000.0;
    const double f2 = 3000.0;
    // In 0.1 s the tones make 100 and 300 whole cycles.
    const auto z = tones(n, {{f1, 0.8, 0.4}, {-f2, 0.3, -1.1}});
    const ks::DirectionChannels ch = ks::separate_directions(z);
    ASSERT_EQ(ch.forward.size(), n);
    ASSERT_EQ(ch.reverse.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        ASSERT_NEAR(ch.forward[i], 0.8 * std::cos(2.0 * std::numbers::pi * f1 * t + 0.4), 1e-9) << i;
        // The reverse tone's phase changes sign: the real part of exp(-i(wt + 1.1)) is cos(wt +
        // 1.1), though the tone was made with -1.1.
        ASSERT_NEAR(ch.reverse[i], 0.3 * std::cos(2.0 * std::numbers::pi * f2 * t + 1.1), 1e-9) << i;
    }
}

TEST(Direction, TheTwoChannelsAddUpToTheInPhaseSignalLessItsDirectionlessBins) {
    // Any record: forward + reverse = I - (mean of z) - (half-rate bin), here
    // with an odd length so there is no half-rate bin.
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<std::complex<double>> z(1001);
    std::complex<double> mean;
    for (auto& v : z) {
        v = {u(gen), u(gen)};
        mean += v;
    }
    mean /= static_cast<double>(z.size());
    const ks::DirectionChannels ch = ks::separate_directions(z);
    double forward_energy = 0.0;
    for (std::size_t i = 0; i < z.size(); ++i) {
        ASSERT_NEAR(ch.forward[i] + ch.reverse[i], z[i].real() - mean.real(), 1e-12) << i;
        forward_energy += ch.forward[i] * ch.forward[i];
    }
    // The sum above would also hold if all the signal went to the reverse channel; this rules that
    // out.
    EXPECT_GT(forward_energy, 0.0);
}

TEST(Spectra, AStreamFedInAnyPiecesGivesTheWholeRecordsSpectraBitForBit) {
    std::mt19937_64 gen(99);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<std::complex<double>> z(5000);
    for (auto& v : z) {
        v = {normal(gen), normal(gen)};
    }
    for (const double overlap : {0.0, 0.5, 0.9}) {
        ks::WelchOptions o;
        o.segment = 128;
        o.overlap = overlap;
        const ks::Spectra whole = ks::welch(z, o);
        std::vector<double> rows;
        // Appends the rows in the order they arrive, to match the flat layout of whole.sonogram.
        // The vector is captured by reference, so it must outlive the stream.
        ks::WelchStream stream(o, [&](std::size_t, std::span<const double> row) {
            rows.insert(rows.end(), row.begin(), row.end());
        });
        // Pieces of 1, 2, 3, ... samples.
        for (std::size_t at = 0, piece = 1; at < z.size(); at += piece, ++piece) {
            // Pieces 1 to 99 take 4950 samples and the last is cut from 100 to 50. None reaches
            // 128, so each segment has to be put together from several pieces.
            stream.add(std::span(z).subspan(at, std::min(piece, z.size() - at)));
        }
        const ks::Spectra streamed = stream.finish();
        EXPECT_EQ(streamed.segments, whole.segments);
        EXPECT_EQ(streamed.segments, ks::segment_count(z.size(), o));
        // Exact equality is meant: a tolerance would hide a stream that sums in another order than
        // the whole-record path.
        EXPECT_TRUE(streamed.average == whole.average) << "overlap " << overlap;
        EXPECT_TRUE(rows == whole.sonogram) << "overlap " << overlap;
    }
}

TEST(Direction, TheBlockFilterAgreesWithTheWholeRecordSeparation) {
    // Tones that repeat over the record, so the whole-record transform is
    // exact; the filter agrees with it within 2e-5 of the amplitude once
    // kHalfTaps samples from either end, for tones 100 Hz and more from 0
    // and from half the rate.
    const std::size_t n = 80000;  // three blocks and a part
    const auto z = tones(n, {{100.0, 1.0, 0.3}, {-3000.0, 0.5, 1.0}, {15900.0, 0.25, -0.5}, {-7400.0, 0.1, 2.0}});
    const ks::DirectionChannels exact = ks::separate_directions(z);
    std::complex<double> mean;
    for (const auto& v : z) {
        mean += v;
    }
    mean /= static_cast<double>(n);
    std::vector<double> forward;
    std::vector<double> reverse;
    // The filter sees the record only in pieces, so the mean has to be worked out beforehand and
    // handed in.
    ks::DirectionFilter filter(mean.real(), [&](std::span<const double> f, std::span<const double> r) {
        forward.insert(forward.end(), f.begin(), f.end());
        reverse.insert(reverse.end(), r.begin(), r.end());
    });
    for (std::size_t at = 0; at < n; at += 10007) {
        // The explicit std::size_t is needed because 10007 is an int and std::min could not deduce
        // one type. The last piece is 9951 samples.
        filter.add(std::span(z).subspan(at, std::min<std::size_t>(10007, n - at)));
    }
    filter.finish();
    ASSERT_EQ(forward.size(), n);
    ASSERT_EQ(reverse.size(), n);
    double worst = 0.0;
    for (std::size_t i = ks::DirectionFilter::kHalfTaps; i < n - ks::DirectionFilter::kHalfTaps; ++i) {
        // One worst error over both channels, so a fault in either one fails the test.
        worst = std::max({worst, std::abs(forward[i] - exact.forward[i]), std::abs(reverse[i] - exact.reverse[i])});
    }
    EXPECT_LT(worst, 2e-5);
    EXPECT_GT(worst, 0.0);  // a different method, not the same one
}

TEST(Velocity, FarFromTheTransducersTheDopplerFactorIsOnePlusTheCosineOfTheAngle) {
    for (const double angle : {0.0, 30.0, 60.0, 90.0, 135.0}) {
        // The volume's centre is 0.05 cm from the origin; at 1e7 cm that shifts the directions by
        // about 5e-9, well inside the tolerance.
        ks::DopplerGeometry g{10e6, 158000.0, 1e7, 1e7, angle, 0.0, 0.1};
        EXPECT_NEAR(ks::doppler_factor(g), 1.0 + std::cos(angle * std::numbers::pi / 180.0), 1e-7) << angle;
    }
}

TEST(Velocity, NearTheTransducersTheFactorFollowsTheTwoPaths) {
    // Centre (1, 0): the first point (5, 0) is straight ahead (1); the second,
    // 4 sqrt 2 at 45 degrees, is (4, 4), a 3-4-5 triangle away (3/5). Far
    // away it would be 1 + cos 45 = 1.707.
    const ks::DopplerGeometry g{10e6, 158000.0, 5.0, 4.0 * std::sqrt(2.0), 45.0, 0.5, 1.0};
    EXPECT_NEAR(ks::doppler_factor(g), 1.6, 1e-12);
    // lambda = 158000 / 1e7 = 0.0158 cm: 0.0158 / 1.6 cm/s per Hz.
    ASSERT_TRUE(ks::cm_s_per_hz(g).has_value());
    EXPECT_NEAR(*ks::cm_s_per_hz(g), 0.0158 / 1.6, 1e-12);
    // Across the axis from both points no motion along it changes the paths.
    const ks::DopplerGeometry across{10e6, 158000.0, 1.0, 1.0, 180.0, -0.5, 1.0};
    // The centre is at -0.5 + 0.5 = 0 with the points at +1 and -1 on the axis, so the cosines 1
    // and -1 cancel.
    EXPECT_NEAR(ks::doppler_factor(across), 0.0, 1e-12);
}

// Below a Doppler factor of 1e-6 there is no velocity scale: a pulsed beam
// square to the flow has 2 cos 90 deg, some 1e-16 in doubles, whose lambda /
// K would be 1e14 cm/s per Hz; just above it the scale is lambda / K.
TEST(Velocity, AFactorBelowOneInAMillionGivesNoScale) {
    struct Case {
        double angle_deg;
        bool scale;
    };
    // 89.99997 degrees gives 2 cos = 1.047e-6, just above the limit. The three right angles give
    // factors of rounding size, of either sign.
    for (const Case c : {Case{90, false}, Case{-90, false}, Case{270, false}, Case{89.99997, true}, Case{60, true}}) {
        // Starting at -0.05 with length 0.1 centres the volume on the origin, so the beam meets it
        // at exactly angle_deg and the factor is 2 cos of that.
        ks::DopplerGeometry g{5e6, 154000.0, 0.0, 3.0, c.angle_deg, -0.05, 0.1};
        g.pulsed = true;
        const double k = 2 * std::cos(c.angle_deg * std::numbers::pi / 180.0);
        EXPECT_NEAR(ks::doppler_factor(g), k, 1e-12) << c.angle_deg;
        const std::optional<double> scale = ks::cm_s_per_hz(g);
        // An ASSERT, so that the test stops before an empty optional is dereferenced below.
        ASSERT_EQ(scale.has_value(), c.scale) << c.angle_deg;
        if (c.scale) {
            // lambda = 154000 / 5e6 = 0.0308 cm. The tolerance is relative because the scale runs
            // from 0.0308 at 60 degrees to about 29400 near 90.
            EXPECT_NEAR(*scale, 0.0308 / k, 1e-9 * 0.0308 / k) << c.angle_deg;
        }
    }
}

}  // namespace
