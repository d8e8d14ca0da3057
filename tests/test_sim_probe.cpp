// kelvadon-sim's probes of beams and of pulsed wave through the engine,
// against the theory of their weighting: the mean frequency and RMS
// bandwidth of plug flow against those the weighting itself gives (worked
// out here from geometry/'s plain weight, by integrating one scatterer's
// echo over the vessel), and in their limits against the closed forms (the
// gate's triangle, the beam's transit); a shift above PRF/2 read at f - PRF;
// the power with the gate outside the vessel; the two-way loss; and the
// samples against a direct sum.
//
// The vessel is a strip (the beams' plane), 2 mm across, so that a run
// holds few scatterers; the statistical error of each measured moment is
// taken from the spread of the segments' own moments and stated with it.

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "geometry/probe.hpp"
#include "sim/engine.hpp"
#include "sim/finish.hpp"
#include "sim/probe_setup.hpp"
#include "spectrum/moments.hpp"
#include "spectrum/welch.hpp"
#include "synthesis/isa_registry.hpp"
#include "synthesis/transit_impl.hpp"
#include "synthesis/transit_plan.hpp"
#include "support/memory_sink.hpp"
#include "support/transit_reference.hpp"

namespace ks = kelvadon::sim;
namespace sp = kelvadon::spectrum;

namespace {

constexpr double kPi = std::numbers::pi;
using Signal = std::vector<std::complex<double>>;

// Pulsed wave at 5 MHz (lambda = 0.308 mm), the beam from 3 cm at theta to
// the flow, w0 = 0.5 mm (zR = 2.55 mm), 4 cycles, PRF 10 kHz; plug flow at
// 50 cm/s in a strip 2 mm across.
ks::Scenario pulsed(double theta_deg) {
    ks::Scenario s;
    s.generator = ks::Generator::counter;
    s.probe = kelvadon::ProbeModel::pulsed;
    s.frequency_hz = 5e6;
    s.speed_cm_s = 154000;
    s.distance2_cm = 3;
    s.angle_deg = theta_deg;
    s.start_cm = -0.05;
    s.length_cm = 0.1;
    s.radius_cm = 0.1;
    s.dt_s = 1e-4;
    s.steps = 65536;
    s.density_per_cm = 20000;
    s.velocity_cm_s = 50;
    s.seed = 11;
    s.gate_length_cm = ks::pulse_length_cm(s);
    s.gate_depth_cm = ks::centre_depth_cm(s);
    return s;
}

Signal simulate(const ks::Scenario& s) {
    MemorySink sink;
    ks::simulate(s, sink);
    return sink.z;
}

struct Measured {
    double mean_hz;
    double rms_hz;
    double mean_error;  // standard error of the mean, from the segments
    double rms_error;
    double power;
};

// Welch's spectrum (256-sample Hann segments, half overlap) and its moments,
// with their errors from the spread of the segments' moments (the segments
// half overlap, so about sqrt(2) of them make one independent).
Measured measure(const Signal& z, double rate) {
    constexpr std::size_t kSegment = 256;
    const sp::Spectra spectra = sp::welch(z, sp::WelchOptions{rate, kSegment, 0.5, sp::Window::hann});
    const sp::Moments m = sp::spectrum_moments(spectra);
    std::vector<double> means;
    std::vector<double> rmss;
    for (std::size_t seg = 0; seg < spectra.segments; ++seg) {
        double p = 0, f1 = 0, f2 = 0;
        for (std::size_t b = 0; b < spectra.bins; ++b) {
            const double w = spectra.at(seg, b);
            const double f = spectra.frequency(b);
            p += w;
            f1 += w * f;
            f2 += w * f * f;
        }
        means.push_back(f1 / p);
        rmss.push_back(std::sqrt(std::max(0.0, f2 / p - (f1 / p) * (f1 / p))));
    }
    auto spread = [](const std::vector<double>& v) {
        double mean = 0;
        for (double x : v) mean += x;
        mean /= static_cast<double>(v.size());
        double var = 0;
        for (double x : v) var += (x - mean) * (x - mean);
        return std::sqrt(var / static_cast<double>(v.size() - 1)) * std::sqrt(2.0 / static_cast<double>(v.size()));
    };
    double power = 0;
    for (const auto& v : z) power += std::norm(v);
    return {m.mean_hz, m.rms_bandwidth_hz, spread(means), spread(rmss), power / static_cast<double>(z.size())};
}

// The moments the weighting gives plug flow: the power spectrum of the
// field is the sum over independent scatterers of their echoes' power
// spectra, so its mean and mean square frequency are the averages over the
// strip's width of one scatterer's (from its signal and derivative,
// Parseval), weighted by its echo's energy. The Welch estimate adds the
// Hann segment's own mean square width, 1 / (3 T^2), T its length.
struct Expected {
    double mean_hz;
    double rms_hz;        // of the weighting alone
    double welch_rms_hz;  // as Welch's estimate shows it
    double energy;        // sum over the strip of the echoes' energies, per cm of width
};

Expected expected(const ks::Scenario& s) {
    const kelvadon::ProbeWeight p = ks::probe_weight_of(s);
    const kelvadon::WeightExtent e = kelvadon::weight_extent(p, s.radius_cm);
    const double v = s.velocity_cm_s;
    const double lambda = s.speed_cm_s / s.frequency_hz;
    const double dt = std::min(lambda / v / 200, (e.end - e.start) / v / 4000);
    constexpr int kRows = 400;
    double power = 0, first = 0, second = 0;
    for (int r = 0; r < kRows; ++r) {
        const double y = s.radius_cm * (2 * (r + 0.5) / kRows - 1);
        auto at = [&](double t) { return kelvadon::probe_weight(p, e.end - v * t, y, 0); };
        for (double t = 0; t < (e.end - e.start) / v; t += dt) {
            const std::complex<double> w = at(t);
            const std::complex<double> dw = (at(t + dt / 2) - at(t - dt / 2)) / dt;
            power += std::norm(w);
            first += (std::conj(w) * dw).imag();
            second += std::norm(dw);
        }
    }
    const double mean = first / power / (2 * kPi);
    const double rms2 = second / power / (4 * kPi * kPi) - mean * mean;
    const double segment_s = 256 * s.dt_s;
    return {mean, std::sqrt(rms2), std::sqrt(rms2 + 1 / (3 * segment_s * segment_s)),
            power * dt * (2 * s.radius_cm / kRows) / (2 * s.radius_cm)};
}

struct PulsedCase {
    const char* name;
    double theta_deg;
    double waist_cm;
    double cycles;
    double gate_cm;  // 0: the pulse's length
    double radius_cm;
};

void PrintTo(const PulsedCase& c, std::ostream* os) { *os << c.name; }

class PulsedPlugFlow : public ::testing::TestWithParam<PulsedCase> {};

// The mean and RMS bandwidth of the run's spectrum against those of its
// weighting, within four standard errors; and what the weighting gives
// against the closed forms, each in its limit: the mean 2 v cos(theta) /
// lambda lowered by the beam's phase near the focus (by 1 - 1/(k zR) on the
// axis, 1 - 3/(4 k zR) averaged over the beam's profile: the wavefronts
// curve off the axis), the gate's triangle sqrt(3) / (pi T), the beam's
// transit v sin(theta) / (sqrt(2) pi w0).
TEST_P(PulsedPlugFlow, MeanAndBandwidthAreThoseOfTheWeighting) {
    const PulsedCase& c = GetParam();
    ks::Scenario s = pulsed(c.theta_deg);
    s.beam_waist_cm = c.waist_cm;
    s.pulse_cycles = c.cycles;
    s.gate_length_cm = c.gate_cm > 0 ? c.gate_cm : ks::pulse_length_cm(s);
    s.radius_cm = c.radius_cm;
    const Measured m = measure(simulate(s), 1 / s.dt_s);
    const Expected x = expected(s);
    const double lambda = s.speed_cm_s / s.frequency_hz;
    const double cos_t = std::cos(c.theta_deg * kPi / 180);
    const double sin_t = std::sin(c.theta_deg * kPi / 180);
    const double k = 2 * kPi / lambda;
    const double zr = k * c.waist_cm * c.waist_cm / 2;
    const double doppler = 2 * s.velocity_cm_s * cos_t / lambda;
    const double pulse = ks::pulse_length_cm(s);
    const double triangle = std::sqrt(3.0) / (kPi * (pulse + s.gate_length_cm) / (s.velocity_cm_s * cos_t));
    const double transit = s.velocity_cm_s * sin_t / (std::sqrt(2.0) * kPi * c.waist_cm);
    std::printf("%s: mean %.1f Hz (+-%.1f) against the weighting's %.1f Hz (2 v cos / lambda %.1f Hz, times "
                "1 - 3/(4 k zR) %.1f Hz); RMS %.1f Hz (+-%.1f) against %.1f Hz (the weighting's own %.1f Hz; "
                "triangle %.1f Hz, beam transit %.1f Hz)\n",
                c.name, m.mean_hz, m.mean_error, x.mean_hz, doppler, doppler * (1 - 0.75 / (k * zr)), m.rms_hz,
                m.rms_error, x.welch_rms_hz, x.rms_hz, triangle, transit);
    EXPECT_NEAR(m.mean_hz, x.mean_hz, 4 * m.mean_error + 1e-3 * std::fabs(x.mean_hz));
    EXPECT_NEAR(m.rms_hz, x.welch_rms_hz, 4 * m.rms_error + 0.01 * x.welch_rms_hz);
    const std::string name = c.name;
    if (name == "wide beam, short gate") {
        EXPECT_NEAR(x.rms_hz / triangle, 1.0, 0.02);
        EXPECT_NEAR(x.mean_hz / doppler, 1.0, 0.002);
    } else if (name == "narrow beam, long gate, 90 deg") {
        EXPECT_NEAR(x.rms_hz / transit, 1.0, 0.02);
        EXPECT_NEAR(x.mean_hz, 0.0, 1.0);
    } else {
        EXPECT_NEAR(x.mean_hz / (doppler * (1 - 0.75 / (k * zr))), 1.0, 0.005);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PulsedPlugFlow,
    ::testing::Values(PulsedCase{"60 deg", 60, 0.05, 4, 0, 0.1}, PulsedCase{"45 deg, 8 cycles", 45, 0.05, 8, 0, 0.1},
                      PulsedCase{"wide beam, short gate", 60, 0.5, 4, 0, 0.1},
                      // The gate inside the strip: were its ends outside, the
                      // strip's walls would cut the weight sharply across the
                      // beam and leave a coherent part at 0 Hz.
                      PulsedCase{"narrow beam, long gate, 90 deg", 90, 0.05, 4, 0.4, 0.4}),
    [](const ::testing::TestParamInfo<PulsedCase>& i) {
        std::string n = i.param.name;
        for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return n;
    });

TEST(PulsedWave, AShiftAbovePrfOverTwoShowsAtFMinusPrf) {
    // 2.5 kHz PRF against a 1.6 kHz shift: aliased to about -0.9 kHz. A
    // 16-cycle burst and a 1.5 mm waist keep the band narrow (about 70 Hz
    // RMS), so that none of it wraps again at -PRF/2.
    ks::Scenario s = pulsed(60);
    s.pulse_cycles = 16;
    s.gate_length_cm = ks::pulse_length_cm(s);
    s.beam_waist_cm = 0.15;
    s.dt_s = 4e-4;
    s.steps = 32768;
    const Measured m = measure(simulate(s), 1 / s.dt_s);
    const Expected x = expected(s);
    std::printf("PRF 2500 Hz: mean %.1f Hz (+-%.1f), the weighting's %.1f Hz less the PRF = %.1f Hz\n", m.mean_hz,
                m.mean_error, x.mean_hz, x.mean_hz - 2500);
    EXPECT_NEAR(m.mean_hz, x.mean_hz - 2500, 4 * m.mean_error + 2);
}

// The gate stepped across a tube 6 mm across in steady laminar flow (the
// example pulsed_gate_sweep.toml: 5 MHz, 60 degrees from 3 cm, 60 cm/s on
// the axis, PRF 10 kHz; here a sparser field and a longer record): at each
// depth the mean frequency is what the weighting gives the parabolic
// profile, within four standard errors and 0.3 %; the profile's value at
// the gate's centre lies 0.9 to 1.1 % above it on the flanks (0.75 % on the
// axis), as the gate and the beam average the curve.
TEST(PulsedWave, TheGateSweptAcrossATubeMapsItsParabolicProfile) {
    const double lambda = 154000.0 / 5e6;
    for (const double depth : {2.7, 2.85, 3.0, 3.2}) {
        const ks::Scenario s = ks::load_scenario(
            KELVADON_EXAMPLES_DIR "/pulsed_gate_sweep.toml",
            {"run.steps=16384", "scatterers.density_per_cm=2e4", "probe.gate_depth_cm=" + std::to_string(depth)});
        const Measured m = measure(simulate(s), 1 / s.dt_s);
        const ks::LaminarMean x = ks::laminar_mean(s);
        const double r = std::fabs(depth - 3.0) * std::sin(kPi / 3);
        const double kzr = 2 * kPi / lambda * ks::probe_weight_of(s).beam.zr;
        const double centre_hz = 2 * s.velocity_cm_s * (1 - r * r / (s.radius_cm * s.radius_cm)) * std::cos(kPi / 3) /
                                 lambda * (1 - 3 / (4 * kzr));
        const double averaged_hz = 2 * x.averaged_speed_cm_s * std::cos(kPi / 3) / lambda * (1 - 3 / (4 * kzr));
        std::printf("gate at %.2f cm (r %.3f cm): mean %.1f Hz (+-%.1f), the weighting's %.1f Hz; 2 v_w cos 60 / lambda "
                    "x (1 - 3/(4 k zR)) = %.1f Hz (v_w %.2f cm/s); the profile at the gate's centre %.1f Hz\n",
                    depth, r, m.mean_hz, m.mean_error, x.mean_hz, averaged_hz, x.averaged_speed_cm_s, centre_hz);
        EXPECT_NEAR(m.mean_hz, x.mean_hz, 4 * m.mean_error + 0.003 * x.mean_hz);
        EXPECT_NEAR(averaged_hz, x.mean_hz, 0.01 * x.mean_hz);
    }
}

TEST(PulsedWave, PowerFollowsTheWeightingTheLossAndTheGatesPlace) {
    // Ratios of mean powers, the same scatterers in each run: the loss of
    // 2 alpha f d dB, 15 dB at 0.5 dB/cm/MHz over 3 cm at 5 MHz (against the
    // ratio of the weightings' energies, which the depths across the gate
    // move by a little), and a gate 1 cm past the vessel, which meets
    // nothing.
    ks::Scenario s = pulsed(60);
    s.steps = 16384;
    const double plain = measure(simulate(s), 1 / s.dt_s).power;
    ks::Scenario lossy = s;
    lossy.attenuation_db_cm_mhz = 0.5;
    const double lost = measure(simulate(lossy), 1 / s.dt_s).power;
    const double expected_loss_db = 10 * std::log10(expected(s).energy / expected(lossy).energy);
    const double measured_loss_db = 10 * std::log10(plain / lost);
    std::printf("loss %.4f dB against the weighting's %.4f dB (2 alpha f d = 15 dB)\n", measured_loss_db,
                expected_loss_db);
    EXPECT_NEAR(measured_loss_db, expected_loss_db, 0.01);
    EXPECT_NEAR(expected_loss_db, 15.0, 0.05);
    ks::Scenario missed = s;
    missed.gate_depth_cm = 4.0;
    EXPECT_FALSE(ks::probe_extent(missed).meets);
    const double none = measure(simulate(missed), 1 / s.dt_s).power;
    std::printf("gate 1 cm past the vessel: power %.3g against %.3g\n", none, plain);
    EXPECT_LT(none, 1e-12 * plain);
}

// The transit along the flow through the beams' overlap sets the bandwidth.
// Near the focus (zR much longer than the overlap) beam i's amplitude on a
// line parallel to the flow is exp(-rho_i^2 / w0^2), rho_i^2 quadratic in x
// with the coefficient sin^2(a_i) whatever the line's offset, so the two
// beams' product is a Gaussian exp(-S (x - x0)^2 / w0^2), S = sin^2 a1 +
// sin^2 a2, the same on every line: plug flow at v gives each scatterer's
// echo that envelope in time and the spectrum the RMS width
// v sqrt(S) / (2 pi w0) (S = 2 sin^2 theta for one beam used twice: the
// pulsed probe's v sin(theta) / (sqrt(2) pi w0)).
TEST(BeamsProbe, MeanAndBandwidthOfTheBistaticPairAreThoseOfTheWeighting) {
    // The transmit beam from the first point 3 cm away, on the flow axis or
    // (a pencil probe) above the vessel at 55 degrees, the receive beam from
    // the second at 60 or 65 degrees; continuous wave sampled at 10 kHz. Far
    // away a bistatic pair shifts v (cos a1 + cos a2) / lambda (1.5 v /
    // lambda; 2 cos 60 cos 5 v / lambda = 0.996 v / lambda), lowered by the
    // beams' phase near the focus. The 0.5 mm waist at 5 MHz has zR = 2.6 mm,
    // 4.4 and 6.2 times the overlap w0 / sqrt(S); the 3 mm one at 2 MHz
    // (zR = 3.7 cm, 10.6 times; sampled at 2.5 kHz so that the segment's own
    // width counts little) is where the transit's closed form holds.
    struct Pair {
        const char* name;
        double angle1_deg, angle_deg;
        double frequency_hz, waist_cm, dt_s, density_per_cm;
        bool closed_form;
    };
    for (const Pair& pair : {Pair{"0 and 60 deg", 0, 60, 5e6, 0.05, 1e-4, 20000, false},
                             Pair{"55 and 65 deg", 55, 65, 5e6, 0.05, 1e-4, 20000, false},
                             Pair{"0 and 60 deg, w0 3 mm at 2 MHz", 0, 60, 2e6, 0.3, 4e-4, 4000, true}}) {
        SCOPED_TRACE(pair.name);
        ks::Scenario s = pulsed(pair.angle_deg);
        s.probe = kelvadon::ProbeModel::beams;
        s.distance1_cm = 3;
        s.angle1_deg = pair.angle1_deg;
        s.frequency_hz = pair.frequency_hz;
        s.beam_waist_cm = pair.waist_cm;
        s.dt_s = pair.dt_s;
        s.density_per_cm = pair.density_per_cm;
        const Measured m = measure(simulate(s), 1 / s.dt_s);
        const Expected x = expected(s);
        const double lambda = s.speed_cm_s / s.frequency_hz;
        const double a1 = pair.angle1_deg * kPi / 180;
        const double a2 = pair.angle_deg * kPi / 180;
        const double factor = std::cos(a1) + std::cos(a2);
        const double transit = s.velocity_cm_s * std::sqrt(std::sin(a1) * std::sin(a1) + std::sin(a2) * std::sin(a2)) /
                               (2 * kPi * s.beam_waist_cm);
        const double segment_s = 256 * s.dt_s;
        const double welch_transit = std::sqrt(transit * transit + 1 / (3 * segment_s * segment_s));
        std::printf(
            "beams at %s: mean %.1f Hz (+-%.1f) against the weighting's %.1f Hz (v (cos a1 + cos a2) / "
            "lambda = %.1f Hz); RMS %.1f Hz (+-%.1f) against %.1f Hz (the weighting's own %.2f Hz; "
            "transit v sqrt(S) / (2 pi w0) %.2f Hz, through Welch %.1f Hz)\n",
            pair.name, m.mean_hz, m.mean_error, x.mean_hz, factor * s.velocity_cm_s / lambda, m.rms_hz, m.rms_error,
            x.welch_rms_hz, x.rms_hz, transit, welch_transit);
        EXPECT_NEAR(m.mean_hz, x.mean_hz, 4 * m.mean_error + 1e-3 * x.mean_hz);
        EXPECT_NEAR(m.rms_hz, x.welch_rms_hz, 4 * m.rms_error + 0.01 * x.welch_rms_hz);
        EXPECT_NEAR(x.mean_hz / (factor * s.velocity_cm_s / lambda), 1.0, 0.02);
        if (pair.closed_form) {
            EXPECT_NEAR(x.rms_hz / transit, 1.0, 0.005);
            EXPECT_NEAR(m.rms_hz, welch_transit, 4 * m.rms_error + 0.01 * welch_transit);
        }
    }
}

// The example of a continuous-wave pencil probe (examples/pencil_probe.toml,
// a quarter of its second): its two elements at 57 and 63 degrees shift
// plug flow by v (cos 57 + cos 63) / lambda = 2 v cos 60 cos 3 / lambda, the
// beams' phase near the focus lowering that by under 0.3 % (k zR = 533);
// with the first point on the flow axis it would be v (1 + cos 63) / lambda,
// 47 % more.
TEST(BeamsProbe, ThePencilProbeExampleShiftsByTwoVCosSixtyOverLambda) {
    ks::Scenario s = ks::load_scenario(KELVADON_EXAMPLES_DIR "/pencil_probe.toml", {"run.steps=8192"});
    const Measured m = measure(simulate(s), 1 / s.dt_s);
    const double lambda = s.speed_cm_s / s.frequency_hz;
    const double theory = s.velocity_cm_s * (std::cos(57 * kPi / 180) + std::cos(63 * kPi / 180)) / lambda;
    std::printf("pencil probe: mean %.1f Hz (+-%.1f) against v (cos 57 + cos 63) / lambda = %.1f Hz; RMS %.1f Hz\n",
                m.mean_hz, m.mean_error, theory, m.rms_hz);
    EXPECT_NEAR(m.mean_hz, theory, 4 * m.mean_error + 0.005 * theory);
}

TEST(ProbeSamples, AreTheDirectSumOfTheWeightsAtEveryStep) {
    // A tiny field (a thin strip or tube, few scatterers) through both
    // models, each sample against the direct sum
    // (support/transit_reference.hpp) of the plain weight and path of every
    // scatterer the field holds near the band at every step it is inside
    // its own stretch of the band (ProbeReach), within its bound, and the
    // engine's counts those of the enumeration; every position inside the
    // band left out has a weight below the cut of the weight's peak; and
    // with disturbed flow, each scatterer at its own speed through the
    // pulsed probe.
    struct Case {
        const char* name;
        kelvadon::ProbeModel model;
        double turbulence;
        kelvadon::VesselShape shape;
    };
    const auto strip = kelvadon::VesselShape::strip;
    const auto tube = kelvadon::VesselShape::tube;
    for (const Case& c : {Case{"pulsed", kelvadon::ProbeModel::pulsed, 0.0, strip},
                          Case{"beams", kelvadon::ProbeModel::beams, 0.0, strip},
                          Case{"pulsed, I 0.2", kelvadon::ProbeModel::pulsed, 0.2, strip},
                          Case{"pulsed, tube", kelvadon::ProbeModel::pulsed, 0.0, tube},
                          Case{"beams, tube", kelvadon::ProbeModel::beams, 0.0, tube}}) {
        SCOPED_TRACE(c.name);
        ks::Scenario s = pulsed(60);
        s.shape = c.shape;
        s.probe = c.model;
        if (c.model == kelvadon::ProbeModel::beams) s.distance1_cm = 3;
        s.steps = 600;
        s.density_per_cm = 2000;
        s.weight_by_amplitude = true;
        s.turbulence_intensity = c.turbulence;
        MemorySink sink;
        const ks::RunStats stats = ks::simulate(s, sink);
        const kelvadon::ProbeWeight p = ks::probe_weight_of(s);
        const kelvadon::WeightExtent e = kelvadon::weight_extent(p, s.radius_cm);
        kelvadon::TransitRun run;
        run.steps = s.steps;
        run.dt = s.dt_s;
        run.velocity = s.velocity_cm_s;
        run.window = kelvadon::make_window(kelvadon::WindowKind::rectangular, e.start, e.end - e.start, 1);
        run.k = p.beam.k;
        run.amplitudes = true;
        run.probe = &p;
        kelvadon::FlowFieldSetup setup;
        setup.shape = c.shape;
        setup.radius = s.radius_cm;
        setup.density = s.density_per_cm;
        setup.seed = static_cast<uint64_t>(s.seed);
        setup.band_start = run.window.start;
        setup.band_end = run.window.end;
        setup.turbulence = s.turbulence_intensity;
        const kelvadon::test::LaminarMotion motion(run);
        setup.displacement_min = motion.lo;
        setup.displacement_max = motion.hi;
        const kelvadon::FlowField field(setup);
        double f_lo = 2, f_hi = 0;
        kelvadon::test::for_each_scatterer(field, motion.lo, motion.hi, false, [&](const kelvadon::Scatterer& sc) {
            f_lo = std::min(f_lo, sc.f);
            f_hi = std::max(f_hi, sc.f);
        });
        if (c.turbulence > 0) {
            EXPECT_LT(f_lo, 0.7);  // the factors are there, and spread
            EXPECT_GT(f_hi, 1.3);
        } else {
            EXPECT_EQ(f_lo, 1.0);
            EXPECT_EQ(f_hi, 1.0);
        }
        using Weight = kelvadon::test::Times<kelvadon::test::ProbeAmplitude, kelvadon::test::AmplitudeWeight>;
        const kelvadon::ProbeReach reach(p, s.radius_cm, c.shape == tube, run.window);
        long double largest_neglected = 0;
        int64_t neglected = 0;
        const kelvadon::test::ReferenceSum ref = kelvadon::test::transit_reference(
            field, run, motion, Weight{{&p}, {}}, motion.lo, motion.hi, kelvadon::test::ProbePath{&p},
            kelvadon::test::ReachBand{&reach, &p, &largest_neglected, &neglected});
        ASSERT_GT(ref.contributions, 1000);
        // The positions left out are many, and each weighs less than the cut.
        EXPECT_GT(neglected, ref.contributions / 4);
        EXPECT_LT(largest_neglected,
                  kelvadon::kNegligibleWeight * std::exp(-kelvadon::weight_peak_np(p, s.radius_cm)));
        EXPECT_EQ(stats.scatterers, ref.scatterers);
        EXPECT_EQ(stats.contributions, ref.contributions);
        ASSERT_EQ(sink.z.size(), ref.steps.size());
        const kelvadon::test::SampleCheck check = kelvadon::test::check_samples(sink.z, ref);
        EXPECT_EQ(check.outside, 0) << "first at step " << check.first_outside;
        std::printf("%s: %lld scatterers, %lld contributions (%lld left out, weight at most %.3Lg), factors %.3f to "
                    "%.3f, worst difference %.3Lf of its bound\n",
                    c.name, static_cast<long long>(ref.scatterers), static_cast<long long>(ref.contributions),
                    static_cast<long long>(neglected), largest_neglected, f_lo, f_hi, check.worst);
    }
}

}  // namespace

namespace {

TEST(ProbeKernel, EveryInstructionSetGivesTheSseBits) {
    // A page of 256 steps, scatterers crossing the band at different speeds
    // and places, spans of every length from 0 to the whole page, through
    // each kernel this processor runs against the SSE2 one.
    std::vector<kelvadon::Isa> others;
    for (const kelvadon::Isa isa : kelvadon::detail::kAllIsas) {
        if (isa != kelvadon::Isa::sse2 && kelvadon::detail::can_run(isa, kelvadon::detail::cpu_features())) {
            others.push_back(isa);
        }
    }
    if (others.empty()) GTEST_SKIP() << "this processor runs only the SSE2 kernel";
    constexpr int32_t kSteps = kelvadon::kTransitPage;
    std::vector<double> disp(kSteps + kelvadon::detail::kTransitPad);
    for (size_t j = 0; j < disp.size(); ++j) disp[j] = 5e-3 * static_cast<double>(std::min<size_t>(j, kSteps - 1));
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (kelvadon::ProbeModel model : {kelvadon::ProbeModel::pulsed, kelvadon::ProbeModel::beams}) {
        ks::Scenario s = pulsed(60);
        s.probe = model;
        s.distance1_cm = 3;
        s.attenuation_db_cm_mhz = 0.7;
        const kelvadon::ProbeWeight p = ks::probe_weight_of(s);
        const kelvadon::WeightExtent e = kelvadon::weight_extent(p, s.radius_cm);
        std::vector<kelvadon::Scatterer> sc;
        std::vector<kelvadon::detail::Span> spans;
        for (int32_t i = 0; i < 300; ++i) {
            sc.push_back({e.start + (e.end - e.start + 1.28) * u(rng), 0.05 + u(rng), s.radius_cm * (2 * u(rng) - 1),
                          i % 2 == 0 ? 0.0 : 0.01 * u(rng), 0.1 + 2 * u(rng)});
            const auto first = static_cast<int32_t>(u(rng) * kSteps);
            const auto last = std::min<int32_t>(kSteps, first + static_cast<int32_t>(u(rng) * (kSteps + 20)));
            spans.push_back({i, first, std::max(first, last)});
        }
        for (const bool amplitudes : {false, true}) {
            const kelvadon::detail::TransitConsts c{kelvadon::make_window(kelvadon::WindowKind::rectangular, e.start,
                                                                          e.end - e.start, 1),
                                                    p.beam.k, 0, 0, 0, amplitudes, &p};
            auto sums = [&](kelvadon::Isa isa, std::vector<double>& si, std::vector<double>& sq) {
                si.assign(disp.size(), 0.0);
                sq.assign(disp.size(), 0.0);
                kelvadon::detail::kernels_for(isa).transit(sc.data(), spans.data(), static_cast<int32_t>(spans.size()),
                                                           disp.data(), c, si.data(), sq.data());
            };
            std::vector<double> bi, bq;
            sums(kelvadon::Isa::sse2, bi, bq);
            EXPECT_NE(bi[100], 0.0);
            for (const kelvadon::Isa isa : others) {
                std::vector<double> ai, aq;
                sums(isa, ai, aq);
                for (int32_t j = 0; j < kSteps; ++j) {
                    const auto at = static_cast<size_t>(j);
                    ASSERT_EQ(std::bit_cast<uint64_t>(ai[at]), std::bit_cast<uint64_t>(bi[at]))
                        << kelvadon::isa_name(isa) << " " << static_cast<int>(model) << " " << amplitudes << " step " << j;
                    ASSERT_EQ(std::bit_cast<uint64_t>(aq[at]), std::bit_cast<uint64_t>(bq[at]))
                        << kelvadon::isa_name(isa) << " " << static_cast<int>(model) << " " << amplitudes << " step " << j;
                }
            }
        }
    }
}

TEST(ProbeSamples, AreTheSameBytesOnOneThreadAndOnThree) {
    ks::Scenario s = pulsed(60);
    s.steps = 3000;
    s.density_per_cm = 5000;
    auto bytes = [&](int threads) {
        const int before = omp_get_max_threads();
        omp_set_num_threads(threads);
        const Signal z = simulate(s);
        omp_set_num_threads(before);
        std::vector<float> out;
        for (const auto& v : z) {
            out.push_back(static_cast<float>(v.real()));
            out.push_back(static_cast<float>(v.imag()));
        }
        return out;
    };
    const std::vector<float> one = bytes(1);
    const std::vector<float> three = bytes(3);
    ASSERT_EQ(one.size(), three.size());
    EXPECT_EQ(std::memcmp(one.data(), three.data(), one.size() * sizeof(float)), 0);
}
// Loss deep enough to bring the gate's weight 120 dB down (the gate example
// at 10 MHz, 8.5 and 9 cm out, 0.7 dB/cm/MHz, an ordinary liver-like loss):
// the same scatterers' power falls by the two-way loss 2 alpha f d, and the
// spectrum stays that of the lossless run (the loss's slope over the gate,
// 2 lambda long, moves its mean by a part in 1e6 and its RMS by 1e-4 of the
// weighting's own). Aliased at PRF 5 kHz: the shift near 3.9 kHz shows
// near -1.1 kHz.
TEST(PulsedWave, ADeepLossyGateLosesTwoAlphaFDAndKeepsItsSpectrum) {
    struct Case {
        double depth_cm;
        double alpha;  // dB/cm/MHz
    };
    for (const Case c : {Case{8.5, 0.7}, Case{9, 0.7}}) {
        const std::vector<std::string> sets = {"run.steps=4096", "scatterers.density_per_cm=1e4",
                                               "wave.frequency_hz=1e7", "run.dt_s=2e-4",
                                               "transducers.distance2_cm=" + std::to_string(c.depth_cm)};
        std::vector<std::string> lossy_sets = sets;
        lossy_sets.push_back("probe.attenuation_db_cm_mhz=" + std::to_string(c.alpha));
        const ks::Scenario s = ks::load_scenario(KELVADON_EXAMPLES_DIR "/pulsed_gate_sweep.toml", sets);
        const ks::Scenario lossy = ks::load_scenario(KELVADON_EXAMPLES_DIR "/pulsed_gate_sweep.toml", lossy_sets);
        const Measured plain = measure(simulate(s), 1 / s.dt_s);
        const Measured lost = measure(simulate(lossy), 1 / s.dt_s);
        const double loss_db = 10 * std::log10(plain.power / lost.power);
        const double expected_db = 2 * c.alpha * 10 * c.depth_cm;
        std::printf("gate at %.1f cm, %.1f dB/cm/MHz: loss %.4f dB (2 alpha f d = %.1f dB); mean %.1f Hz (+-%.1f) "
                    "against %.1f Hz lossless, RMS %.1f Hz (+-%.1f) against %.1f Hz\n",
                    c.depth_cm, c.alpha, loss_db, expected_db, lost.mean_hz, lost.mean_error, plain.mean_hz,
                    lost.rms_hz, lost.rms_error, plain.rms_hz);
        EXPECT_NEAR(loss_db, expected_db, 0.05) << c.depth_cm;
        // The same scatterers: the spectra differ by the weighting alone.
        EXPECT_NEAR(lost.mean_hz, plain.mean_hz, 0.002 * std::fabs(plain.mean_hz)) << c.depth_cm;
        EXPECT_NEAR(lost.rms_hz, plain.rms_hz, 0.01 * plain.rms_hz) << c.depth_cm;
    }
}

}  // namespace

namespace {

TEST(ProbeSummary, GivesThePulsedProbesNyquistVelocityAndWarnsOfAGateTooDeepOrOutside) {
    // 60 degrees, PRF 10 kHz, lambda = 0.0308 cm: the Nyquist velocity is
    // 5000 * 0.0308 / (2 cos 60) = 154 cm/s; c / (2 PRF) = 7.7 cm.
    ks::Scenario s = pulsed(60);
    const std::vector<std::string> lines = ks::probe_summary(s);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "probe          pulsed, waist 0.05 cm, gate 0.0616 cm long at 3 cm, Doppler angle 60 deg, PRF "
                        "10000 Hz, Nyquist velocity 154 cm/s");
    s.gate_depth_cm = 8;
    const std::vector<std::string> deep = ks::probe_summary(s);
    ASSERT_EQ(deep.size(), 3u);
    EXPECT_EQ(deep[1], "probe          warning: the gate at 8 cm is deeper than the unambiguous range c / (2 PRF) = 7.7 cm");
    EXPECT_EQ(deep[2], "probe          warning: the gate meets no part of the vessel");
    s.probe = kelvadon::ProbeModel::beams;
    EXPECT_EQ(ks::probe_summary(s), std::vector<std::string>{"probe          beams, waist 0.05 cm"});
    s.probe = kelvadon::ProbeModel::point;
    EXPECT_TRUE(ks::probe_summary(s).empty());
}

// A beam square to the flow has a Doppler factor 2 cos theta of some 1e-16
// and no Nyquist velocity (lambda PRF / (4 cos theta) would be 1e18 cm/s);
// from 1e-6 on it has one, however large: PRF / 2 lambda / (2 cos theta),
// with lambda = 0.0308 cm and PRF 10 kHz.
TEST(ProbeSummary, ABeamSquareToTheFlowHasNoNyquistVelocity) {
    struct Case {
        double angle_deg;
        bool nyquist;
    };
    // 2 cos(89.99997 deg) = 1.047e-6: a Nyquist velocity of 1.47e8 cm/s.
    for (const Case& c : {Case{90, false}, Case{-90, false}, Case{270, false}, Case{89.99997, true}, Case{60, true}}) {
        ks::Scenario s = pulsed(c.angle_deg);
        s.start_cm = -0.05;  // the sample volume's centre at the origin
        s.gate_depth_cm = ks::centre_depth_cm(s);
        const std::vector<std::string> lines = ks::probe_summary(s);
        ASSERT_FALSE(lines.empty()) << c.angle_deg;
        const std::string& line = lines[0];
        const std::string none = "PRF 10000 Hz, no Nyquist velocity: the Doppler factor 2 cos theta = ";
        const std::string why =
            " is below 1e-06 (the beam square to the flow), and no speed along the flow shifts by PRF / 2";
        const size_t at = line.find("Nyquist velocity ");
        if (c.nyquist) {
            ASSERT_NE(at, std::string::npos) << line;
            const double expected = 5000 * 0.0308 / (2 * std::cos(c.angle_deg * kPi / 180));
            EXPECT_NEAR(std::stod(line.substr(at + 17)), expected, 1e-5 * expected) << line;
            EXPECT_EQ(line.substr(line.size() - 5), " cm/s") << line;
        } else {
            const size_t from = line.find(none);
            ASSERT_NE(from, std::string::npos) << line;
            EXPECT_LT(std::fabs(std::stod(line.substr(from + none.size()))), 1e-15) << line;
            EXPECT_EQ(line.substr(line.size() - why.size()), why) << line;
            EXPECT_EQ(line.find("cm/s"), std::string::npos) << line;
        }
    }
}

}  // namespace

namespace {

TEST(ReceiverNoise, AnAbsolutePowerStaysWhateverTheLoss) {
    // noise.power sets E|n|^2 itself: with the loss of 15 dB the blood falls
    // and the noise does not, so the signal-to-noise ratio falls with depth.
    // 16384 samples: the noise's power is good to 1/sqrt(16384) = 0.8 %.
    for (double alpha : {0.0, 0.5}) {
        ks::Scenario s = pulsed(60);
        s.steps = 16384;
        s.density_per_cm = 5000;
        s.attenuation_db_cm_mhz = alpha;
        MemorySink sink;
        const ks::RunStats stats = ks::simulate(s, sink);
        std::vector<std::complex<float>> clean(sink.z.size());
        for (size_t i = 0; i < clean.size(); ++i) {
            clean[i] = {static_cast<float>(sink.z[i].real()), static_cast<float>(sink.z[i].imag())};
        }
        std::vector<std::complex<float>> noisy = clean;
        s.noise_power = 0.25;
        ks::MemoryPairs pairs(noisy);
        const ks::FinishPowers p = ks::add_clutter_and_noise(s, stats.mean_power, pairs);
        EXPECT_EQ(p.noise, 0.25);
        double power = 0;
        for (size_t i = 0; i < noisy.size(); ++i) {
            power += std::norm(std::complex<double>(noisy[i]) - std::complex<double>(clean[i]));
        }
        power /= static_cast<double>(noisy.size());
        std::printf("attenuation %g dB/cm/MHz: blood %.4g, noise %.4f (asked 0.25)\n", alpha, stats.mean_power, power);
        EXPECT_NEAR(power, 0.25, 4 * 0.25 / std::sqrt(16384.0));
    }
}

}  // namespace
