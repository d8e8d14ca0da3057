// kelvadon-sim's pulsatile flow, receiver noise and wall clutter against
// theory, measured with kelvadon-spectrum's own traces and clutter filter:
// the mean-frequency trace of plug flow follows the waveform, the maximum-
// frequency trace of Poiseuille flow in a tube follows the centre-line
// speed, the noise has the power asked for and is white, and the clutter has
// its power and its band and goes under the filter.
//
// The transducers are 100 cm away at 60 degrees, so that a scatterer moving
// at v shifts the carrier by v (1 + cos 60) / lambda = 1.5 v / lambda; the
// carrier is set so that 70 cm/s is 3 kHz at 16 kHz sampling. Each case is
// small (about 400 scatterers in the sample volume, at most 2 s of record)
// and states the statistical error of what it measures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <vector>

#include "field/waveform.hpp"
#include "sim/engine.hpp"
#include "sim/finish.hpp"
#include "spectrum/clutter_filter.hpp"
#include "spectrum/moments.hpp"
#include "spectrum/trace.hpp"
#include "spectrum/welch.hpp"
#include "support/memory_sink.hpp"

namespace ks = kelvadon::sim;
namespace sp = kelvadon::spectrum;

namespace {

constexpr double kPi = std::numbers::pi;
using Signal = std::vector<std::complex<double>>;

constexpr double kPeakCmS = 70.0;
constexpr double kPeakHz = 3000.0;

ks::Scenario far_scenario() {
    ks::Scenario s;
    s.generator = ks::Generator::counter;
    s.distance1_cm = 100.0;
    s.distance2_cm = 100.0;
    s.angle_deg = 60.0;
    s.dt_s = 1.0 / 16000.0;
    s.window = kelvadon::WindowKind::hann;  // no sharp edges: no coherent part at 0 Hz
    s.start_cm = -1.0;
    s.length_cm = 2.0;
    s.density_per_cm = 200.0;
    s.frequency_hz = kPeakHz * s.speed_cm_s / (kPeakCmS * (1.0 + std::cos(s.angle_deg * kPi / 180.0)));
    return s;
}

// Hz of Doppler shift per cm/s, far from the transducers.
double hz_per_cm_s(const ks::Scenario& s) {
    return (1.0 + std::cos(s.angle_deg * kPi / 180.0)) * s.frequency_hz / s.speed_cm_s;
}

// A heartbeat of 1 s: mean 25 cm/s, the first harmonic 35 cm/s, the second
// 12 cm/s at 90 degrees: from about -22 cm/s (reverse) to 70 cm/s.
void set_pulsatile(ks::Scenario& s) {
    s.waveform = kelvadon::WaveformShape::harmonics;
    s.period_s = 1.0;
    s.harmonics = {{25.0, 0.0}, {35.0, 0.0}, {12.0, 90.0}};
    s.steps = 32000;  // two periods
}

kelvadon::Waveform waveform_of(const ks::Scenario& s) {
    std::vector<std::pair<double, double>> terms;
    for (std::size_t n = 1; n < s.harmonics.size(); ++n) {
        terms.emplace_back(s.harmonics[n].first, s.harmonics[n].second * kPi / 180.0);
    }
    return kelvadon::Waveform::harmonics(s.period_s, s.harmonics[0].first, terms);
}

// The waveform's speed averaged over a segment with the weight the
// segment's power spectrum gives each instant (the window squared): the
// first moment of a segment of plug flow is this times hz_per_cm_s. It is
// within 0.1 cm/s of the speed at the segment's centre here.
double segment_speed(const kelvadon::Waveform& w, double centre_s, double length_s) {
    const int n = 64;
    double sum = 0.0;
    double weight = 0.0;
    for (int i = 0; i < n; ++i) {
        const double u = (i + 0.5) / n;
        const double h = std::sin(kPi * u);
        const double w2 = h * h * h * h;
        sum += w2 * w.speed(centre_s + (u - 0.5) * length_s);
        weight += w2;
    }
    return sum / weight;
}

Signal run(const ks::Scenario& s, ks::RunStats* stats = nullptr) {
    MemorySink sink;
    const ks::RunStats r = ks::simulate(s, sink);
    if (stats != nullptr) *stats = r;
    return sink.z;
}

// The pairs as the run stores them, floats, with the after-run pass applied
// when the scenario asks for clutter or noise.
std::vector<std::complex<float>> stored(const ks::Scenario& s) {
    ks::RunStats stats;
    const Signal z = run(s, &stats);
    std::vector<std::complex<float>> f(z.size());
    for (std::size_t i = 0; i < z.size(); ++i) {
        f[i] = {static_cast<float>(z[i].real()), static_cast<float>(z[i].imag())};
    }
    ks::MemoryPairs pairs(f);
    ks::add_clutter_and_noise(s, stats.mean_power, pairs);
    return f;
}

Signal to_double(const std::vector<std::complex<float>>& f, std::size_t from = 0) {
    Signal z;
    z.reserve(f.size() - from);
    for (std::size_t i = from; i < f.size(); ++i) z.emplace_back(f[i].real(), f[i].imag());
    return z;
}

double mean_power(const Signal& z) {
    double sum = 0.0;
    for (const auto& v : z) sum += std::norm(v);
    return sum / static_cast<double>(z.size());
}

double db(double ratio) { return 10.0 * std::log10(ratio); }

// 256-sample segments (16 ms, 62.5 Hz bins), half overlap: 249 segments over
// two periods. Within a segment the speed changes by at most 2.3 cm/s.
const sp::WelchOptions kWelch{16000.0, 256, 0.5, sp::Window::hann};

// --- 1. Pulsatile plug flow: the mean-frequency trace -----------------------

// Plug flow in the strip: every scatterer moves at the waveform's speed, so
// each segment's first moment is the (window-weighted) speed times
// hz_per_cm_s. Its statistical error: the line is broadened by the transit
// through the 2 cm Hann window (about v / L, 35 Hz at the peak) and a
// segment holds few independent looks at it, so a segment's mean scatters
// by about 20 Hz (0.7 % of the peak); the RMS difference over 249 segments
// is about that, well inside 3 %, and the correlation about 0.9999.
TEST(PulsatilePlugFlow, MeanTraceFollowsTheWaveform) {
    ks::Scenario s = far_scenario();
    set_pulsatile(s);
    s.seed = 21;
    const Signal z = run(s);
    const kelvadon::Waveform w = waveform_of(s);
    const double seg_s = static_cast<double>(kWelch.segment) / kWelch.rate;
    const auto points = sp::traces(z, kWelch);
    ASSERT_GT(points.size(), 240u);
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, sdd = 0;
    int reverse = 0, reverse_negative = 0;
    for (const sp::TracePoint& p : points) {
        const double expected = segment_speed(w, p.time_s, seg_s) * hz_per_cm_s(s);
        sx += expected;
        sy += p.mean_hz;
        sxx += expected * expected;
        syy += p.mean_hz * p.mean_hz;
        sxy += expected * p.mean_hz;
        sdd += (p.mean_hz - expected) * (p.mean_hz - expected);
        if (w.speed(p.time_s) < -5.0) {
            ++reverse;
            reverse_negative += p.mean_hz < 0.0 ? 1 : 0;
        }
    }
    const double n = static_cast<double>(points.size());
    const double correlation = (sxy - sx * sy / n) / std::sqrt((sxx - sx * sx / n) * (syy - sy * sy / n));
    const double rms = std::sqrt(sdd / n);
    std::printf("  correlation %.5f, RMS difference %.1f Hz (%.2f %% of the peak %.0f Hz); %d of %d reverse "
                "segments below 0 Hz\n",
                correlation, rms, 100.0 * rms / kPeakHz, kPeakHz, reverse_negative, reverse);
    EXPECT_GE(correlation, 0.99);
    EXPECT_LE(rms, 0.03 * kPeakHz);
    EXPECT_GT(reverse, 30);
    EXPECT_EQ(reverse_negative, reverse);
}

// --- 2. Pulsatile Poiseuille flow in a tube: the maximum-frequency trace ----

// The whole tube (radius 0.05 cm) inside the sample volume: every lamina is
// seen in proportion to its share of the cross-section, so each segment's
// spectrum is flat from 0 to the centre line's shift (the sign of the
// waveform's). Without noise that edge is sharp, and the percentile method
// at F = 0.999 (the tool's --max-fraction 0.999) finds it to a bin: the last
// 0.1 % of a band of 20 to 48 bins is a few hundredths of a bin. What is
// left is the speckle of the few bins at the edge (a bin or two, one segment
// at a time), the speed's change within a segment (up to 1.5 cm/s, 2 % of
// the peak, either way) and the transit's spread of the edge (about v / L,
// 1 %). Over seeds 22 and 30 to 32 the worst segment is 3.2 % to 4.5 % of
// the peak off, the mean difference +1 to +9 Hz. At F = 0.95 (the default,
// which holds up under noise) the trace lies 5 % of the band and 1 to 2
// bins lower. The comparison takes the segments where the centre line moves
// at least 20 % of the peak either way (below that the band is a few bins
// wide and lies under the window's spread).
TEST(PulsatileTubeFlow, MaxTraceFollowsTheCentreLine) {
    ks::Scenario s = far_scenario();
    set_pulsatile(s);
    s.seed = 22;
    s.shape = kelvadon::VesselShape::tube;
    s.profile = ks::Profile::parabolic;
    s.density_per_cm = 300.0;
    const Signal z = run(s);
    const kelvadon::Waveform w = waveform_of(s);
    sp::TraceOptions options;
    options.fraction = 0.999;
    const auto points = sp::traces(z, kWelch, options);
    double worst = 0.0;
    double sum = 0.0;
    int compared = 0;
    for (const sp::TracePoint& p : points) {
        const double centre = w.speed(p.time_s);
        if (std::abs(centre) < 0.2 * kPeakCmS) continue;
        const double d = p.max_hz - centre * hz_per_cm_s(s);
        worst = std::max(worst, std::abs(d));
        sum += d;
        ++compared;
    }
    std::printf("  %d segments: max trace within %.1f Hz (%.2f %% of the peak) of the centre line, mean difference "
                "%+.1f Hz\n",
                compared, worst, 100.0 * worst / kPeakHz, sum / compared);
    EXPECT_GT(compared, 150);
    EXPECT_LE(worst, 0.05 * kPeakHz);
}

// --- 3. Noise -----------------------------------------------------------------

// A steady plug flow of 65536 steps, run once without noise and once with.
// The noise is the difference of the two: its power over the clean run's is
// the SNR asked for, to 1 / sqrt(65536) = 0.4 % of the power (0.02 dB) and
// the float rounding of the stored pairs (below 1e-6). Its spectrum, 511
// segments of 256, is flat: each bin's average is good to about 5 % (0.2
// dB), so within 1 dB of the mean is a margin of five standard deviations;
// forward and reverse powers are in the ratio of their bins to 3 % (each
// half's power is good to 0.6 %, their ratio to 0.9 %).
class ReceiverNoise : public ::testing::TestWithParam<double> {};

TEST_P(ReceiverNoise, HasThePowerAskedForAndIsWhite) {
    ks::Scenario s = far_scenario();
    s.steps = 65536;
    s.velocity_cm_s = 50.0;
    s.seed = 23;
    const Signal clean = to_double(stored(s));
    s.snr_db = GetParam();
    s.noise_seed = 7;
    const Signal noisy = to_double(stored(s));
    Signal noise(noisy.size());
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = noisy[i] - clean[i];
    const double snr = db(mean_power(clean) / mean_power(noise));
    const sp::Spectra spectra = sp::welch(noise, kWelch);
    const sp::Moments m = sp::spectrum_moments(spectra);
    const double per_bin = m.total_power / static_cast<double>(spectra.bins);
    double lo = 0.0, hi = 0.0;
    for (double p : spectra.average) {
        lo = std::min(lo, db(p / per_bin));
        hi = std::max(hi, db(p / per_bin));
    }
    std::printf("  %.0f dB asked: %.3f dB measured; noise spectrum from %+.2f to %+.2f dB of its mean, "
                "forward / reverse %.4f\n",
                GetParam(), snr, lo, hi, m.forward_power / m.reverse_power);
    EXPECT_NEAR(snr, GetParam(), 0.3);
    EXPECT_GT(lo, -1.0);
    EXPECT_LT(hi, 1.0);
    // -rate/2 is a reverse bin, and +rate/2 no bin at all: 127 forward bins
    // against 128 reverse ones.
    const double halves = (static_cast<double>(spectra.bins) / 2.0 - 1.0) / (static_cast<double>(spectra.bins) / 2.0);
    EXPECT_NEAR(m.forward_power / m.reverse_power, halves, 0.03);
}

INSTANTIATE_TEST_SUITE_P(Snr, ReceiverNoise, ::testing::Values(0.0, 10.0, 30.0),
                         [](const auto& param_info) { return std::to_string(std::lround(param_info.param)) + "dB"; });

// --- 4. Clutter -----------------------------------------------------------------

// The same steady flow (50 cm/s: 2143 Hz) under a wall echo 40 dB stronger,
// the wall moving at up to 1 cm/s at 1.2 Hz. The echo, the cluttered run
// less the clean one, has constant amplitude: its power over the blood's is
// ratio_db up to the float rounding. Its spectrum lies within the band the
// wall's speed allows, |f| <= V K / lambda (K = |e1 + e2| = 2 cos 30 deg:
// 49.5 Hz), widened by the window's spread: all but 1e-4 of its power lies
// within 3 bins (188 Hz) of 0 Hz. The clutter filter at 400 Hz takes it 73
// dB down (33 dB below the blood), and the blood's mean frequency then
// equals the clean run's within 2 %: 0.05 % is left of the wall's pull, the
// filter's slope over the blood's band moves it by under 0.1 %. The whole
// record counts: the filter starts from rest with its input faded in over
// 4 / fc, so the echo's onset does not ring in it.
TEST(WallClutter, HasItsPowerAndBandAndGoesUnderTheFilter) {
    ks::Scenario s = far_scenario();
    s.steps = 32768;
    s.velocity_cm_s = 50.0;
    s.seed = 24;
    const auto clean_f = stored(s);
    s.clutter_ratio_db = 40.0;
    const auto cluttered_f = stored(s);
    const Signal clean = to_double(clean_f);
    const Signal cluttered = to_double(cluttered_f);
    Signal wall(clean.size());
    for (std::size_t i = 0; i < wall.size(); ++i) wall[i] = cluttered[i] - clean[i];
    const double ratio = db(mean_power(wall) / mean_power(clean));

    const double lambda = s.speed_cm_s / s.frequency_hz;
    const double wall_band = s.wall_velocity_cm_s * ks::beam_factor(s) / lambda;
    const sp::Spectra wall_spec = sp::welch(wall, kWelch);
    double inside = 0.0;
    double total = 0.0;
    for (std::size_t b = 0; b < wall_spec.bins; ++b) {
        total += wall_spec.average[b];
        if (std::abs(wall_spec.frequency(b)) <= wall_band + 3 * wall_spec.bin_width()) inside += wall_spec.average[b];
    }

    const std::size_t skip = 0;
    Signal filtered = cluttered;
    sp::ClutterFilter filter(400.0, kWelch.rate, filtered.size());
    filter.apply(filtered);
    const double clean_mean = sp::spectrum_moments(sp::welch(Signal(clean.begin() + skip, clean.end()), kWelch)).mean_hz;
    const double cluttered_mean =
        sp::spectrum_moments(sp::welch(Signal(cluttered.begin() + skip, cluttered.end()), kWelch)).mean_hz;
    const double filtered_mean =
        sp::spectrum_moments(sp::welch(Signal(filtered.begin() + skip, filtered.end()), kWelch)).mean_hz;
    std::printf("  wall / blood %.3f dB (asked 40); wall band %.1f Hz (K = %.4f), %.6f of its power within 3 bins "
                "of it; mean: clean %.1f Hz, cluttered %.1f Hz, filtered %.1f Hz (%+.3f %%)\n",
                ratio, wall_band, ks::beam_factor(s), inside / total, clean_mean, cluttered_mean, filtered_mean,
                100.0 * (filtered_mean / clean_mean - 1.0));
    EXPECT_NEAR(ratio, 40.0, 1.0);
    EXPECT_NEAR(ks::beam_factor(s), 2.0 * std::cos(kPi / 6.0), 1e-3);
    EXPECT_GT(inside / total, 1.0 - 1e-4);
    EXPECT_LT(std::abs(cluttered_mean), 0.05 * clean_mean) << "the wall holds the unfiltered mean near 0 Hz";
    EXPECT_NEAR(filtered_mean, clean_mean, 0.02 * clean_mean);
}

}  // namespace
