// The pass that adds the wall's echo and the receiver's noise to a finished
// run, sample by sample: the noise drawn from its own seed alone and white
// across the pass's blocks of 65,536 pairs, its power set against the whole
// noise-free signal (blood and clutter), and the echo's phase k K s(t) with
// the wall's documented motion s(t) = V / (2 pi f) sin(2 pi f t).
//
// The blood signal here is a tone of power 4 rather than a run: the pass
// sees only the stored pairs and their mean power, and the tone's samples
// are known.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/finish.hpp"
#include "sim/scenario.hpp"

namespace ks = kelvadon::sim;

namespace {

constexpr double kPi = std::numbers::pi;
constexpr std::size_t kBlock = 65536;  // the pass's block of pairs

using Floats = std::vector<std::complex<float>>;

// A tone of amplitude 2 at a sixteenth of the sample rate, as stored
// floats: the same pairs every 16 steps, and so a block later.
Floats tone(std::size_t n) {
    Floats z(n);
    for (std::size_t j = 0; j < n; ++j) {
        const std::complex<double> v = std::polar(2.0, 2 * kPi * static_cast<double>(j % 16) / 16);
        z[j] = {static_cast<float>(v.real()), static_cast<float>(v.imag())};
    }
    return z;
}

double mean_power(const Floats& z) {
    double sum = 0;
    for (const auto& v : z) sum += std::norm(std::complex<double>(v));
    return sum / static_cast<double>(z.size());
}

// The pass applied to the tone; powers, when given, gets what it used.
Floats after_run(const ks::Scenario& s, std::size_t n, ks::FinishPowers* powers = nullptr) {
    Floats z = tone(n);
    const double blood = mean_power(z);
    ks::MemoryPairs pairs(z);
    const ks::FinishPowers p = ks::add_clutter_and_noise(s, blood, pairs);
    if (powers != nullptr) *powers = p;
    return z;
}

// b - a, pair by pair.
std::vector<std::complex<double>> difference(const Floats& b, const Floats& a) {
    std::vector<std::complex<double>> d(a.size());
    for (std::size_t j = 0; j < a.size(); ++j) d[j] = std::complex<double>(b[j]) - std::complex<double>(a[j]);
    return d;
}

// |sum x[j] conj(y[j + lag])| over the overlap, over the geometric mean of
// the two powers there: about 1 / sqrt(overlap) for independent noise.
double correlation(const std::vector<std::complex<double>>& x, const std::vector<std::complex<double>>& y,
                   std::size_t lag) {
    std::complex<double> c;
    double px = 0;
    double py = 0;
    for (std::size_t j = 0; j + lag < x.size(); ++j) {
        c += x[j] * std::conj(y[j + lag]);
        px += std::norm(x[j]);
        py += std::norm(y[j + lag]);
    }
    return std::abs(c) / std::sqrt(px * py);
}

ks::Scenario noisy(int64_t seed, int64_t noise_seed) {
    ks::Scenario s;
    s.generator = ks::Generator::counter;
    s.seed = seed;
    s.snr_db = 0.0;
    s.noise_seed = noise_seed;
    return s;
}

// The noise is the noisy pairs less the clean ones (to the float rounding of
// the sum). It is the same whatever the run's seed, and another noise seed
// gives noise uncorrelated with it: |c| beyond 5 / sqrt(n) has a chance of
// e^-25.
TEST(AfterRunNoise, DependsOnItsOwnSeedAlone) {
    const std::size_t n = 2 * kBlock;
    const Floats clean = tone(n);
    const Floats a = after_run(noisy(1, 7), n);
    const Floats other_run = after_run(noisy(99, 7), n);
    const Floats other_noise = after_run(noisy(1, 8), n);
    EXPECT_TRUE(a == other_run) << "the run's seed changed the noise";
    ASSERT_FALSE(a == other_noise);
    const double c = correlation(difference(a, clean), difference(other_noise, clean), 0);
    std::printf("  noise seeds 7 and 8: |c| = %.5f (5 / sqrt(n) = %.5f)\n", c, 5 / std::sqrt(static_cast<double>(n)));
    EXPECT_LT(c, 5 / std::sqrt(static_cast<double>(n)));
}

// Over three and a half blocks: no pair of the noise repeats one a block or
// two later, and its correlation at those lags and at one step is that of
// independent values (below 5 / sqrt(overlap)).
TEST(AfterRunNoise, IsWhiteAcrossTheBlocksOfThePass) {
    const std::size_t n = 3 * kBlock + kBlock / 2;
    const Floats clean = tone(n);
    const std::vector<std::complex<double>> noise = difference(after_run(noisy(1, 7), n), clean);
    for (const std::size_t lag : {std::size_t{1}, kBlock, 2 * kBlock, 3 * kBlock}) {
        std::size_t repeats = 0;
        for (std::size_t j = 0; j + lag < n; ++j) repeats += noise[j] == noise[j + lag] ? 1 : 0;
        const double c = correlation(noise, noise, lag);
        const double limit = 5 / std::sqrt(static_cast<double>(n - lag));
        std::printf("  lag %zu: %zu repeats, |c| = %.5f (limit %.5f)\n", lag, repeats, c, limit);
        EXPECT_EQ(repeats, 0u) << "lag " << lag;
        EXPECT_LT(c, limit) << "lag " << lag;
    }
}

// With the wall's echo 20 dB over the blood, the noise at 10 dB SNR is set
// against blood and echo together, as they are stored: 10 % of their mean
// power (the stated power to the rounding of the sum, the measured one to
// 5 / sqrt(n) of it), 100 times the power set against the blood alone.
TEST(AfterRunNoise, TheSnrIsThatOfTheWholeNoiseFreeSignal) {
    const std::size_t n = kBlock + 1000;
    ks::Scenario s = noisy(1, 7);
    s.clutter_ratio_db = 20.0;
    s.snr_db.reset();
    const Floats cluttered = after_run(s, n);
    s.snr_db = 10.0;
    ks::FinishPowers p;
    const Floats both = after_run(s, n, &p);
    const double noise_free = mean_power(cluttered);
    std::vector<std::complex<double>> noise = difference(both, cluttered);
    double measured = 0;
    for (const auto& v : noise) measured += std::norm(v);
    measured /= static_cast<double>(n);
    std::printf("  noise-free power %.3f (blood %.3f, clutter %.3f): noise %.4f stated, %.4f measured\n", noise_free,
                p.blood, p.clutter, p.noise, measured);
    EXPECT_NEAR(p.clutter, 100 * p.blood, 1e-9 * p.clutter);
    EXPECT_NEAR(p.noise, noise_free / 10, 1e-12 * noise_free);
    EXPECT_NEAR(measured, p.noise, 5 / std::sqrt(static_cast<double>(n)) * p.noise);
}

// The echo (the cluttered pairs less the clean ones) over two periods of
// the wall's motion is A e^(j k K s(t)) at every step, with A^2 the blood's
// power times 10^(30/10), k = 2 pi f0 / c, and s(t) = V / (2 pi f) sin(2 pi f t).
// K, worked out here from the geometry: |e1 + e2| from the unit vectors
// toward the transducer points with the point model and with two beams (each
// aimed at the centre, so along those same directions), the phase swinging by
// k K V / (2 pi f) = 88 rad with the first point on the flow axis; the same
// with both points above the vessel, side by side at 55 and 65 degrees, as a
// pencil probe's; and 2 for a pulsed probe, whose one beam goes out and back
// along the wall's motion whatever the first point (which it does not use)
// would give. What is left is the float rounding of the stored sum, about
// 1e-7 of A.
TEST(AfterRunClutter, ThePhaseFollowsTheWallsDocumentedMotion) {
    struct Case {
        const char* name;
        kelvadon::ProbeModel probe;
        double angle1_deg;
        double angle_deg;
    };
    for (const Case& c : {Case{"points, the first on the axis", kelvadon::ProbeModel::point, 0.0, 40.0},
                          Case{"points side by side", kelvadon::ProbeModel::point, 55.0, 65.0},
                          Case{"two beams side by side", kelvadon::ProbeModel::beams, 55.0, 65.0},
                          Case{"one pulsed beam", kelvadon::ProbeModel::pulsed, 0.0, 60.0}}) {
        SCOPED_TRACE(c.name);
        ks::Scenario s;
        s.generator = ks::Generator::counter;
        s.probe = c.probe;
        s.start_cm = 0.2;
        s.length_cm = 0.3;
        s.angle1_deg = c.angle1_deg;
        s.angle_deg = c.angle_deg;
        s.distance2_cm = 3.0;
        s.dt_s = 1.0 / 16000;
        s.clutter_ratio_db = 30.0;
        s.wall_velocity_cm_s = 1.5;
        s.wall_frequency_hz = 2.0;
        const std::size_t n = 16384;  // 1.02 s, two periods
        const Floats clean = tone(n);
        ks::FinishPowers p;
        const std::vector<std::complex<double>> echo = difference(after_run(s, n, &p), clean);

        const double k = 2 * kPi * s.frequency_hz / s.speed_cm_s;
        const double xc = s.start_cm + s.length_cm / 2;
        const double a1 = s.angle1_deg * kPi / 180;
        const double a = s.angle_deg * kPi / 180;
        const double e1x = s.distance1_cm * std::cos(a1) - xc;
        const double e1y = s.distance1_cm * std::sin(a1);
        const double e2x = s.distance2_cm * std::cos(a) - xc;
        const double e2y = s.distance2_cm * std::sin(a);
        const double r1 = std::hypot(e1x, e1y);
        const double r2 = std::hypot(e2x, e2y);
        const double big_k =
            c.probe == kelvadon::ProbeModel::pulsed ? 2.0 : std::hypot(e1x / r1 + e2x / r2, e1y / r1 + e2y / r2);
        const double amplitude = std::sqrt(mean_power(clean) * 1000);
        const double w = 2 * kPi * s.wall_frequency_hz;
        double worst = 0;
        double swing = 0;
        for (std::size_t j = 0; j < n; ++j) {
            const double t = static_cast<double>(j) * s.dt_s;
            const double phase = k * big_k * (s.wall_velocity_cm_s / w * std::sin(w * t));
            swing = std::max(swing, std::abs(phase));
            worst = std::max(worst, std::abs(echo[j] / std::polar(amplitude, phase) - 1.0));
        }
        std::printf("  %s: K = %.6f, phase swing %.2f rad, A = %.3f: worst |echo / A e^(j k K s) - 1| = %.2e\n",
                    c.name, big_k, swing, amplitude, worst);
        EXPECT_NEAR(p.clutter, amplitude * amplitude, 1e-9 * p.clutter);
        EXPECT_GT(swing, 50.0);
        EXPECT_LT(worst, 1e-5);
    }
}

// With both, the echo is rounded in as the file would store it and the
// noise added to that: each pair is the clutter-only pair plus sigma times
// the unit noise of its step, rounded once more. A compiler that drops the
// first rounding (folding a pair narrowed to floats and widened again into
// the unrounded doubles) changes nearly half of these pairs by an ulp.
TEST(AfterRunNoise, IsAddedToTheEchoAsItWouldBeStored) {
    const std::size_t n = 4096;
    ks::Scenario s = noisy(1, 7);
    s.snr_db.reset();
    s.clutter_ratio_db = 30.0;
    s.wall_velocity_cm_s = 1.5;
    s.wall_frequency_hz = 2.0;
    const Floats cluttered = after_run(s, n);
    s.noise_power = 0.25;
    const Floats both = after_run(s, n);
    std::size_t differ = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const std::complex<double> v =
            std::complex<double>(cluttered[j]) + 0.5 * ks::unit_noise_at(s.noise_seed, static_cast<int64_t>(j));
        const std::complex<float> expected(static_cast<float>(v.real()), static_cast<float>(v.imag()));
        differ += both[j] == expected ? 0 : 1;
    }
    EXPECT_EQ(differ, 0u) << "of " << n << " pairs";
}

}  // namespace

namespace {

// A record of no power (a gate that lay beside the vessel) gives noise.snr_db
// nothing to set the noise against: the pass refuses it rather than write
// the record without the noise asked for, with or without clutter (set
// against the same blood); an absolute noise.power is added all the same.
TEST(AfterRunNoise, AnSnrOrAWallOverARecordOfNoPowerIsRefused) {
    struct Case {
        const char* name;
        bool snr;
        bool clutter;
        const char* refusal;  // the message's start, nullptr where it runs
    };
    const Case cases[] = {
        {"snr", true, false, "noise.snr_db: the run's samples hold no power"},
        {"clutter and power", false, true, "clutter.ratio_db: the run's blood signal holds no power"},
        {"snr and clutter", true, true, "clutter.ratio_db: the run's blood signal holds no power"},
        {"power", false, false, nullptr},
    };
    for (const Case& c : cases) {
        ks::Scenario s = noisy(1, 7);
        if (!c.snr) {
            s.snr_db.reset();
            s.noise_power = 0.5;
        }
        if (c.clutter) s.clutter_ratio_db = 20.0;
        Floats z(1000);
        ks::MemoryPairs pairs(z);
        if (c.refusal != nullptr) {
            try {
                ks::add_clutter_and_noise(s, 0.0, pairs);
                ADD_FAILURE() << c.name << ": accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()).rfind(c.refusal, 0), 0u) << c.name << ": " << e.what();
            }
        } else {
            const ks::FinishPowers p = ks::add_clutter_and_noise(s, 0.0, pairs);
            EXPECT_EQ(p.noise, 0.5) << c.name;
            EXPECT_NEAR(mean_power(z), 0.5, 5 * 0.5 / std::sqrt(1000.0)) << c.name;
        }
    }
}

}  // namespace
