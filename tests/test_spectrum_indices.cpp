// The clinical indices of a pulsatile record: beats found from the
// maximum-frequency trace, each from the foot of a systolic upstroke to the
// next, and PI, RI, S/D and SBI against their closed forms; on traces made
// here, on records of kelvadon-sim's flow, and through kelvadon-spectrum.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "field/waveform.hpp"
#include "sim/engine.hpp"
#include "spectrum/indices.hpp"
#include "spectrum/trace.hpp"
#include "spectrum/welch.hpp"
#include "support/carotid_waveform.hpp"
#include "support/memory_sink.hpp"
#include "support/process.hpp"
#include "support/sample_file.hpp"
#include "support/summary.hpp"
#include "support/tmpdir.hpp"

namespace sp = kelvadon::spectrum;
namespace ks = kelvadon::sim;

namespace {

constexpr double kPi = std::numbers::pi;

// A trace a point every dt from dt/2, its maximum f(t) and its mean share * f(t).
template <class F>
std::vector<sp::TracePoint> trace_of(F f, double duration, double dt = 0.004, double share = 0.5) {
    std::vector<sp::TracePoint> out;
    for (double t = dt / 2; t < duration; t += dt) {
        sp::TracePoint p;
        p.time_s = t;
        p.mean_hz = share * f(t);
        p.max_hz = f(t);
        out.push_back(p);
    }
    return out;
}

// --- On traces made here -------------------------------------------------------

// f = F0 (a + b cos(2 pi t / T + phase)): PSV = F0 (a + b), EDV = min =
// F0 (a - b) at the foot (the cosine's trough), TAMAX = F0 a, so PI = 2b / a,
// RI = 2b / (a + b), S/D = (a + b) / (a - b) where a > b, none otherwise. The
// smoothing (a median and a mean over 5 points 4 ms apart) takes about
// (2 pi dt / T)^2 of the swing off the peak and the trough: 0.06 % at 1 s.
TEST(BeatIndices, ACosineGivesItsClosedForms) {
    struct Case {
        double a, b, period, phase;
    };
    const Case cases[] = {
        {1.0, 0.2, 1.0, 0.3},   // m = 0.2
        {1.0, 0.5, 0.8, 2.0},   // m = 0.5
        {1.0, 0.8, 1.2, 4.0},   // m = 0.8
        {0.3, 1.0, 1.0, 1.0},   // reversing: EDV < 0, no S/D
    };
    const double f0 = 4000.0;
    const double duration = 6.0;
    for (const Case& c : cases) {
        SCOPED_TRACE("a " + std::to_string(c.a) + ", b " + std::to_string(c.b));
        const auto trace = trace_of([&](double t) { return f0 * (c.a + c.b * std::cos(2 * kPi * t / c.period + c.phase)); },
                                    duration, 0.004, 0.6);
        const auto beats = sp::beat_indices(trace, c.period);
        // The troughs within the record, and the whole beats between them.
        std::vector<double> troughs;
        for (int k = -1; k < 20; ++k) {
            const double t = (kPi * (2 * k + 1) - c.phase) * c.period / (2 * kPi);
            if (t > trace.front().time_s && t < trace.back().time_s) troughs.push_back(t);
        }
        ASSERT_EQ(beats.size(), troughs.size() - 1);
        for (std::size_t i = 0; i < beats.size(); ++i) {
            const sp::BeatIndices& b = beats[i];
            EXPECT_EQ(b.beat, static_cast<int>(i) + 1);
            EXPECT_NEAR(b.start_s, troughs[i], 0.004);
            EXPECT_NEAR(b.end_s, troughs[i + 1], 0.004);
            EXPECT_NEAR(b.psv_hz, f0 * (c.a + c.b), 1e-3 * f0);
            EXPECT_NEAR(b.edv_hz, f0 * (c.a - c.b), 1e-3 * f0);
            EXPECT_NEAR(b.min_hz, f0 * (c.a - c.b), 1e-3 * f0);
            EXPECT_NEAR(b.tamax_hz, f0 * c.a, 1e-3 * f0);
            EXPECT_NEAR(b.pi, 2 * c.b / c.a, 3e-3 * 2 * c.b / c.a);
            EXPECT_NEAR(b.ri, 2 * c.b / (c.a + c.b), 3e-3);
            if (c.a > c.b) {
                ASSERT_TRUE(b.sd.has_value());
                EXPECT_NEAR(*b.sd, (c.a + c.b) / (c.a - c.b), 3e-3 * (c.a + c.b) / (c.a - c.b));
            } else {
                EXPECT_FALSE(b.sd.has_value());
            }
            EXPECT_NEAR(b.sbi, 0.4, 1e-9);
        }
        const sp::IndexMedians m = sp::index_medians(beats);
        EXPECT_EQ(m.sd.has_value(), c.a > c.b);
        ASSERT_TRUE(m.pi.has_value());
        EXPECT_NEAR(*m.pi, 2 * c.b / c.a, 3e-3 * 2 * c.b / c.a);
        // The period from the trace alone.
        const auto period = sp::trace_period(trace);
        ASSERT_TRUE(period.has_value());
        EXPECT_NEAR(*period, c.period, 2e-3 * c.period);
    }
}

// The carotid waveform of the examples: its beat starts at the end-diastolic
// dip just before the upstroke (0.055 s into each period), not at the lower
// dip of late systole (0.40 s), and PSV is the spline's peak.
TEST(BeatIndices, ACarotidBeatStartsAtTheFootOfItsUpstroke) {
    const kelvadon::Waveform w = carotid_waveform();
    const double period = w.period();
    const auto trace = trace_of([&](double x) { return 100.0 * w.speed(x); }, 4.0);
    const auto beats = sp::beat_indices(trace, period);
    ASSERT_EQ(beats.size(), 4u);
    for (std::size_t i = 0; i < beats.size(); ++i) {
        EXPECT_NEAR(beats[i].start_s, 0.055 + period * static_cast<double>(i), 0.012);
        EXPECT_NEAR(beats[i].end_s, 0.055 + period * static_cast<double>(i + 1), 0.012);
        EXPECT_NEAR(beats[i].psv_hz, 100.0 * w.max_speed(), 0.025 * 100.0 * w.max_speed());
        EXPECT_NEAR(beats[i].edv_hz, 100.0 * 20.9, 0.02 * 100.0 * 20.9);
    }
    const auto found = sp::trace_period(trace);
    ASSERT_TRUE(found.has_value());
    EXPECT_NEAR(*found, period, 0.003);
}

// The carotid beat's indices against the spline's own speeds: its peak,
// its end-diastolic dip before the upstroke (20.4 cm/s), its least speed,
// the lower dip of late systole (19.2 cm/s, below EDV), and its time
// average over a period. PI takes the least speed, RI and S/D the
// end-diastolic one. The smoothing takes about 1.5 % off the sharp systolic
// peak and lifts the sharp end-diastolic dip by 1.9 %, the late-systolic one
// by 1 %; so each index is checked with the beat's own PSV and the spline's
// other speeds, within bounds that the indices taken from the other dip
// (RI from the least speed: 0.009 off; PI from EDV: 1.6 %; S/D from the
// least speed: 5 %) do not meet.
TEST(BeatIndices, ACarotidBeatsIndicesTakeItsEndDiastolicSpeedAndItsLeast) {
    const kelvadon::Waveform w = carotid_waveform();
    const double period = w.period();
    const int samples = 100000;
    double edv = INFINITY;
    double sum = 0;
    for (int i = 0; i < samples; ++i) {
        const double t = period * i / samples;
        sum += w.speed(t);
        if (t < 0.2) edv = std::min(edv, w.speed(t));
    }
    const double least = w.min_speed();
    const double mean = sum / samples;
    ASSERT_LT(least, edv - 1.0);  // the late-systolic dip lies below EDV
    const auto trace = trace_of([&](double x) { return 100.0 * w.speed(x); }, 4.0);
    const auto beats = sp::beat_indices(trace, period);
    ASSERT_EQ(beats.size(), 4u);
    for (const sp::BeatIndices& b : beats) {
        SCOPED_TRACE("beat " + std::to_string(b.beat));
        std::printf(
            "  beat %d: PSV %.1f Hz, EDV %.1f (%.1f), min %.1f (%.1f), TAMAX %.1f (%.1f); PI %.4f, RI %.4f, "
            "S/D %.4f\n",
            b.beat, b.psv_hz, b.edv_hz, 100 * edv, b.min_hz, 100 * least, b.tamax_hz, 100 * mean, b.pi, b.ri,
            b.sd.value_or(NAN));
        EXPECT_NEAR(b.psv_hz, 100.0 * w.max_speed(), 0.025 * 100.0 * w.max_speed());
        EXPECT_NEAR(b.edv_hz, 100 * edv, 0.025 * 100 * edv);
        EXPECT_NEAR(b.min_hz, 100 * least, 0.025 * 100 * least);
        EXPECT_NEAR(b.tamax_hz, 100 * mean, 0.003 * 100 * mean);
        const double pi = (b.psv_hz - 100 * least) / (100 * mean);
        const double ri = (b.psv_hz - 100 * edv) / b.psv_hz;
        const double sd = b.psv_hz / (100 * edv);
        EXPECT_NEAR(b.pi, pi, 0.005 * pi);
        EXPECT_NEAR(b.ri, ri, 0.006);
        ASSERT_TRUE(b.sd.has_value());
        EXPECT_NEAR(*b.sd, sd, 0.03 * sd);
    }
}

// A period that falls between the trace's points: trace_period refines the
// autocorrelation's peak between lags, to within a quarter of a point, at
// a quarter, half and three quarters of the way from one lag to the next
// (the refinement taken the wrong way errs by twice the offset).
TEST(BeatIndices, APeriodBetweenPointsIsFoundWithinAQuarterPoint) {
    const double dt = 0.004;
    for (const double between : {0.25, 0.4, 0.5, 0.6, 0.75}) {
        for (const double points : {200.0, 237.0}) {
            const double period = (points + between) * dt;
            const auto trace = trace_of(
                [&](double t) { return 3000.0 * (1.0 + 0.5 * std::cos(2 * kPi * t / period + 0.7)); }, 8.0, dt);
            const auto found = sp::trace_period(trace);
            ASSERT_TRUE(found.has_value()) << period;
            std::printf("  period %.4f s (%.2f points): found %.5f s, off by %+.3f of a point\n", period,
                        points + between, *found, (*found - period) / dt);
            EXPECT_NEAR(*found, period, 0.25 * dt) << points + between << " points";
        }
    }
}

// A beat missing from the record (the flow stopped at its end-diastolic
// speed for a period, with a ripple of 1 % of the peak): the steepest point
// of the search window that falls in the pause is a rise of the ripple,
// about an eighth as steep as the upstrokes, and is no beat's: the beat
// before the pause runs on through it to the next upstroke's foot, two
// periods long, and no foot lies inside the pause.
TEST(BeatIndices, ARippleInAPauseIsNoBeat) {
    const double period = 1.0;
    const double phase = 0.4;  // the troughs at t = (pi (2 k + 1) - phase) T / (2 pi)
    auto trough = [&](int k) { return (kPi * (2 * k + 1) - phase) * period / (2 * kPi); };
    const int paused = 3;  // the beat from trough 3 to trough 4
    auto f = [&](double t) {
        if (t >= trough(paused) && t < trough(paused + 1)) {
            const double u = (t - trough(paused)) / period;
            return 1000.0 * (0.5 + 0.01 * 0.5 * (1 - std::cos(2 * kPi * 6 * u)));
        }
        return 1000.0 * (1.0 + 0.5 * std::cos(2 * kPi * t / period + phase));
    };
    const auto trace = trace_of(f, 7.0);
    const auto beats = sp::beat_indices(trace, period);
    // Troughs 0 .. 6 lie in the record; no upstroke follows trough 3, so
    // the beats are 0-1, 1-2, 2-4 and 4-5, 5-6.
    const std::vector<std::pair<int, int>> want = {{0, 1}, {1, 2}, {2, 4}, {4, 5}, {5, 6}};
    ASSERT_EQ(beats.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(beats[i].start_s, trough(want[i].first), 0.012) << "beat " << i + 1;
        EXPECT_NEAR(beats[i].end_s, trough(want[i].second), 0.012) << "beat " << i + 1;
    }
}

TEST(BeatIndices, ShortSteadyAndBadTraces) {
    // Less than a whole beat, steady flow, a record too short for a period.
    const auto cosine = [](double t) { return 1000.0 * (1.0 + 0.5 * std::cos(2 * kPi * t)); };
    EXPECT_TRUE(sp::beat_indices(trace_of(cosine, 1.2), 1.0).empty());
    EXPECT_FALSE(sp::trace_period(trace_of([](double) { return 1000.0; }, 5.0)).has_value());
    EXPECT_FALSE(sp::trace_period(trace_of(cosine, 0.4)).has_value());
    EXPECT_THROW(sp::beat_indices(trace_of(cosine, 3.0), 0.0), std::invalid_argument);
    auto uneven = trace_of(cosine, 3.0);
    uneven[10].time_s += 0.001;
    EXPECT_THROW(sp::beat_indices(uneven, 1.0), std::invalid_argument);
    const sp::IndexMedians none = sp::index_medians({});
    EXPECT_FALSE(none.pi.has_value());
}

// --- On kelvadon-sim's flow --------------------------------------------------------

// Far transducers at 60 degrees, 32 kHz sampling, the carrier putting
// 20 cm/s at 8 kHz; the records analysed in 512-sample segments (16 ms,
// 62.5 Hz bins, a point every 8 ms).
ks::Scenario far_scenario() {
    ks::Scenario s;
    s.generator = ks::Generator::counter;
    s.distance1_cm = 100.0;
    s.distance2_cm = 100.0;
    s.angle_deg = 60.0;
    s.dt_s = 1.0 / 32000.0;
    s.start_cm = -1.0;
    s.length_cm = 2.0;
    s.density_per_cm = 200.0;
    s.frequency_hz = 8000.0 * s.speed_cm_s / (20.0 * 1.5);
    return s;
}

const sp::WelchOptions kWelch{32000.0, 512, 0.5, sp::Window::hann};

std::vector<std::complex<double>> run(const ks::Scenario& s) {
    MemorySink sink;
    ks::simulate(s, sink);
    return sink.z;
}

// v = V0 (1 + m cos wt), plug flow through a long gaussian window (sigma
// 0.33 cm: the line is 14 Hz wide at the peak): PI = 2m, RI = 2m / (1 + m),
// S/D = (1 + m) / (1 - m). The maximum trace stands a line's half-width and
// about half a bin (40 Hz all told, 0.5 % of the mean 8 kHz) above the
// speed's shift, which lowers PI by about that share; the speckle of a
// point or two moves PSV by another few tenths of a per cent.
TEST(SimulatedIndices, PulsatilePlugFlowGivesTheClosedForms) {
    for (const double m : {0.3, 0.5}) {
        ks::Scenario s = far_scenario();
        s.window = kelvadon::WindowKind::gaussian;
        s.sigma_cm = s.length_cm / 6;
        s.waveform = kelvadon::WaveformShape::harmonics;
        s.period_s = 1.0;
        s.harmonics = {{20.0, 0.0}, {20.0 * m, 0.0}};
        s.steps = 4 * 32000;
        s.seed = 5;
        const auto trace = sp::traces(run(s), kWelch);
        const auto beats = sp::beat_indices(trace, 1.0);
        ASSERT_EQ(beats.size(), 3u);
        const sp::IndexMedians md = sp::index_medians(beats);
        std::printf("  m = %.1f: PI %.4f (%.4f), RI %.4f (%.4f), S/D %.4f (%.4f) over %zu beats\n", m, *md.pi, 2 * m,
                    *md.ri, 2 * m / (1 + m), *md.sd, (1 + m) / (1 - m), beats.size());
        for (const sp::BeatIndices& b : beats) {
            EXPECT_NEAR(b.pi, 2 * m, 0.02 * 2 * m);
            EXPECT_NEAR(b.ri, 2 * m / (1 + m), 0.02 * 2 * m / (1 + m));
            ASSERT_TRUE(b.sd.has_value());
            EXPECT_NEAR(*b.sd, (1 + m) / (1 - m), 0.02 * (1 + m) / (1 - m));
            // Each beat starts at a trough of the cosine, t = k + 1/2.
            EXPECT_NEAR(b.start_s - std::floor(b.start_s), 0.5, 0.05);
        }
        const auto period = sp::trace_period(trace);
        ASSERT_TRUE(period.has_value());
        EXPECT_NEAR(*period, 1.0, 0.005);
    }
}

// Poiseuille flow in a tube inside the sample volume, every lamina seen in
// proportion to its share of the cross-section: the spectrum is flat from 0
// to the centre line's shift fc, its mean fc / 2, so SBI = 0.5 with the true
// maximum. The profile is the parabola scaled by a slow waveform (20 cm/s
// (1 + 0.3 cos(4 pi t))), which at peak systole, where the speed stands
// still, is steady parabolic flow at 26 cm/s. The percentile estimator at F
// puts the maximum at F fc less 0 to 2 bins, so SBI = 1 - 0.5 / F: 0.474 at
// the default 0.95; at F = 0.999 it finds the edge to a bin or two and SBI
// is 0.5 within 0.02 (the peak point, picked as the highest of a speckled
// trace, stands a little high: seed 9 gives 0.461 and 0.490).
TEST(SimulatedIndices, ParabolicFlowAtPeakSystoleGivesAnSbiOfOneHalf) {
    ks::Scenario s = far_scenario();
    s.window = kelvadon::WindowKind::hann;
    s.shape = kelvadon::VesselShape::tube;
    s.profile = ks::Profile::parabolic;
    s.waveform = kelvadon::WaveformShape::harmonics;
    s.period_s = 0.5;
    s.harmonics = {{20.0, 0.0}, {6.0, 0.0}};
    s.steps = 3 * 16000;
    s.seed = 9;
    const auto z = run(s);
    for (const double fraction : {0.95, 0.999}) {
        sp::TraceOptions options;
        options.fraction = fraction;
        const auto trace = sp::traces(z, kWelch, options);
        const auto beats = sp::beat_indices(trace, 0.5);
        ASSERT_EQ(beats.size(), 2u);
        const double sbi = *sp::index_medians(beats).sbi;
        std::printf("  F = %.3f: SBI %.4f over %zu beats (1 - 0.5 / F = %.4f)\n", fraction, sbi, beats.size(),
                    1 - 0.5 / fraction);
        EXPECT_NEAR(sbi, 1 - 0.5 / fraction, 0.02);
    }
}

// --- Through kelvadon-spectrum ------------------------------------------------------

// A tone whose frequency follows F0 (1 + m cos(2 pi t / T)), over faint
// noise, at 8 kHz.
std::vector<std::complex<double>> swinging_tone(double seconds, double f0, double m, double period) {
    const double rate = 8000.0;
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<std::complex<double>> z(n);
    std::mt19937_64 gen(3);
    std::normal_distribution<double> noise(0.0, 0.01);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        // The phase: the integral of 2 pi f.
        const double phase = 2 * kPi * f0 * (t + m * period / (2 * kPi) * std::sin(2 * kPi * t / period));
        z[i] = std::polar(1.0, phase) + std::complex<double>(noise(gen), noise(gen));
    }
    return z;
}

std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> cells;
        std::string cell;
        std::istringstream l(line);
        while (std::getline(l, cell, ',')) cells.push_back(cell);
        if (!line.empty() && line.back() == ',') cells.emplace_back();
        rows.push_back(cells);
    }
    return rows;
}

int spectrum(const std::vector<std::string>& args) {
    Child c;
    c.args = args;
    return c.run(KELVADON_SPECTRUM_BIN);
}

TEST(IndicesProgram, WritesABeatARowWithThePeriodFromTheSidecarTheOptionOrTheTrace) {
    ScratchDir dir;
    write_bytes("tone.001", pairs(swinging_tone(4.2, 1500.0, 0.5, 0.8)));
    // A sidecar with the period and a geometry of 100 Hz per cm/s... near
    // enough: only the scale matters here.
    {
        std::ofstream side("tone.001.toml");
        side << "[run]\ndt_s = 0.000125\n[wave]\nfrequency_hz = 1e7\nspeed_cm_s = 158000.0\n"
                "[transducers]\ndistance1_cm = 100.0\ndistance2_cm = 100.0\nangle_deg = 60.0\n"
                "[sample_volume]\nstart_cm = -0.05\nlength_cm = 0.1\n[flow]\nperiod_s = 0.8\n";
    }
    ASSERT_EQ(spectrum({"tone.001", "--indices", "beats.csv"}), 0) << read_file("stderr.txt");
    const std::string out = read_file("stdout.txt");
    EXPECT_NE(out.find("beats              4, period 0.8000 s, from tone.001.toml ([flow] period_s)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("indices CSV        beats.csv (maximum by percentile)\n"), std::string::npos) << out;
    EXPECT_NEAR(summary_value(out, "median PI"), 1.0, 0.03);
    EXPECT_NEAR(summary_value(out, "median RI"), 2.0 / 3.0, 0.02);
    EXPECT_NEAR(summary_value(out, "median S/D"), 3.0, 0.1);
    EXPECT_NE(out.find("median PSV         "), std::string::npos);
    EXPECT_NE(out.find(" cm/s)\n"), std::string::npos);  // the speeds in cm/s as well
    const auto rows = csv_rows(read_file("beats.csv"));
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(read_file("beats.csv").substr(0, read_file("beats.csv").find('\n')),
              "beat,start_s,end_s,psv_hz,edv_hz,min_hz,tamax_hz,pi,ri,sd,sbi,psv_cm_s,edv_cm_s,min_cm_s,tamax_cm_s,flags");
    const double cm_s_per_hz = 1.58e5 / 1e7 / 1.5;  // far from the points: lambda / (1 + cos 60)
    for (std::size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 16u);
        EXPECT_EQ(rows[i][15], "");  // nothing flags a clean beat
        EXPECT_EQ(rows[i][0], std::to_string(i));
        EXPECT_NEAR(std::stod(rows[i][1]), 0.4 + 0.8 * static_cast<double>(i - 1), 0.03);
        EXPECT_NEAR(std::stod(rows[i][3]), 2250.0, 60.0);
        EXPECT_NEAR(std::stod(rows[i][11]), std::stod(rows[i][3]) * cm_s_per_hz, 0.01 * std::stod(rows[i][11]));
    }

    // --period wins over the sidecar; without either the trace gives it.
    ASSERT_EQ(spectrum({"tone.001", "--indices", "beats.csv", "--period", "0.8"}), 0);
    EXPECT_NE(read_file("stdout.txt").find("period 0.8000 s, from --period\n"), std::string::npos);
    ASSERT_EQ(spectrum({"tone.001", "--no-sidecar", "--rate", "8000", "--indices", "beats.csv"}), 0);
    const std::string found = read_file("stdout.txt");
    const auto at = found.find("period ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NEAR(std::stod(found.substr(at + 7)), 0.8, 0.004);
    EXPECT_NE(found.find("s, found from the maximum-frequency trace\n"), std::string::npos) << found;
    EXPECT_EQ(csv_rows(read_file("beats.csv"))[0].size(), 12u);  // no geometry: no cm/s columns
}

TEST(IndicesProgram, RefusesWhatItCannotMeasure) {
    ScratchDir dir;
    write_bytes("steady.001", pairs(tones(16000, {{1000.0, 1.0}}, 8000.0)));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // A period is at least four of the trace's hops (128 samples at 8 kHz)
    // and at most the record's 2 s.
    const std::string bounds = " s is out of range: from 0.064 s (four trace hops of 0.016 s) to 2 s (the record's length)\n";
    const Case cases[] = {
        {{"steady.001", "--period", "1"}, "error: --period is the heartbeat period of --indices"},
        {{"steady.001", "--rate", "8000", "--indices", "i.csv", "--period", "1e-9"}, "error: --period 1e-09" + bounds},
        {{"steady.001", "--rate", "8000", "--indices", "i.csv", "--period", "0.0639"}, "error: --period 0.0639" + bounds},
        {{"steady.001", "--rate", "8000", "--indices", "i.csv", "--period", "2.001"}, "error: --period 2.001" + bounds},
        {{"steady.001", "--rate", "8000", "--indices", "i.csv", "--period", "1e300"}, "error: --period 1e+300" + bounds},
        {{"steady.001", "--indices", "i.csv", "--period", "0"}, "error: --period must be above 0 s, not 0\n"},
        {{"steady.001", "--indices", ""}, "error: --indices needs a file name\n"},
    };
    for (const Case& c : cases) {
        EXPECT_NE(spectrum(c.args), 0);
        EXPECT_EQ(read_file("stderr.txt").rfind(c.message, 0), 0u) << read_file("stderr.txt");
        EXPECT_FALSE(std::filesystem::exists("i.csv"));
    }
    // The bounds themselves are periods.
    for (const char* period : {"0.064", "2"}) {
        EXPECT_EQ(spectrum({"steady.001", "--rate", "8000", "--indices", "i.csv", "--period", period}), 0)
            << read_file("stderr.txt");
        std::filesystem::remove("i.csv");
    }
    // A sidecar whose period is not a period.
    std::ofstream("steady.001.toml") << "[run]\ndt_s = 0.000125\n[flow]\nperiod_s = -1.0\n";
    EXPECT_NE(spectrum({"steady.001", "--indices", "i.csv"}), 0);
    EXPECT_EQ(read_file("stderr.txt"), "error: steady.001.toml:4: [flow] period_s must be above 0 s\n");
    // A record shorter than a beat: the summary says so, and the CSV has its header alone.
    std::ofstream("steady.001.toml") << "[run]\ndt_s = 0.000125\n[flow]\nperiod_s = 5.0\n";
    ASSERT_EQ(spectrum({"steady.001", "--indices", "i.csv"}), 0) << read_file("stderr.txt");
    EXPECT_NE(read_file("stdout.txt").find("indices            none: the record holds no whole beat"), std::string::npos);
    EXPECT_EQ(read_file("i.csv"), "beat,start_s,end_s,psv_hz,edv_hz,min_hz,tamax_hz,pi,ri,sd,sbi,flags\n");
}

// A steady record has no heartbeat: --indices does not fail the command.
// The other outputs are written, the summary and a warning say that no
// period shows, and the indices file holds its header alone; status 0.
TEST(IndicesProgram, ASteadyRecordWritesTheOtherOutputsAndAnIndicesFileOfItsHeader) {
    ScratchDir dir;
    write_bytes("steady.001", pairs(tones(16000, {{1000.0, 1.0}}, 8000.0)));
    ASSERT_EQ(spectrum({"steady.001", "--rate", "8000", "--indices", "i.csv", "--trace", "t.csv", "--png", "p.png"}), 0)
        << read_file("stderr.txt");
    EXPECT_NE(read_file("stdout.txt").find("beats              none: no heartbeat period shows in the maximum-frequency "
                                           "trace\n"),
              std::string::npos)
        << read_file("stdout.txt");
    EXPECT_EQ(read_file("stderr.txt").rfind("warning: --indices: no heartbeat period shows in the maximum-frequency trace", 0),
              0u)
        << read_file("stderr.txt");
    EXPECT_EQ(read_file("i.csv"), "beat,start_s,end_s,psv_hz,edv_hz,min_hz,tamax_hz,pi,ri,sd,sbi,flags\n");
    EXPECT_EQ(csv_rows(read_file("t.csv")).size(), 1u + (16000 - 256) / 128 + 1);
    EXPECT_TRUE(std::filesystem::exists("p.png"));
}

// Indices that would mean nothing are left empty: a beat whose
// time-averaged maximum is not forward has no PI, RI or S/D (f = F0 (a +
// b cos): TAMAX = F0 a), while its speeds stand; the medians are none.
TEST(BeatIndices, ABeatWhoseTimeAveragedMaximumIsNotForwardHasNoPiRiOrSd) {
    struct Case {
        double a, b;
        bool forward;
    };
    for (const Case c : {Case{0.5, 0.3, true}, Case{-0.04, 1.0, false}, Case{-1.0, 0.3, false}}) {
        SCOPED_TRACE("a " + std::to_string(c.a));
        const auto trace = trace_of([&](double t) { return 4000.0 * (c.a + c.b * std::cos(2 * kPi * t)); }, 5.0);
        const auto beats = sp::beat_indices(trace, 1.0);
        ASSERT_EQ(beats.size(), 4u);
        for (const sp::BeatIndices& b : beats) {
            EXPECT_NEAR(b.tamax_hz, 4000.0 * c.a, 0.01 * 4000.0 * (std::abs(c.a) + c.b));
            EXPECT_EQ(std::isfinite(b.pi), c.forward);
            EXPECT_EQ(std::isfinite(b.ri), c.forward);
            EXPECT_EQ(b.sd.has_value(), c.forward);
        }
        const sp::IndexMedians m = sp::index_medians(beats);
        EXPECT_EQ(m.pi.has_value(), c.forward);
        EXPECT_EQ(m.ri.has_value(), c.forward);
        const std::string text = sp::indices_summary_text(beats, 1.0, "from --period", std::nullopt);
        EXPECT_EQ(text.find("median PI          none (TAMAX <= 0 in every beat)\n") != std::string::npos, !c.forward)
            << text;
        if (!c.forward) {
            // And the CSV leaves them empty.
            ScratchDir dir;
            sp::write_indices_csv("i.csv", "i.csv", beats);
            const auto rows = csv_rows(read_file("i.csv"));
            ASSERT_EQ(rows.size(), 5u);
            EXPECT_EQ(rows[1][7], "");
            EXPECT_EQ(rows[1][8], "");
            EXPECT_EQ(rows[1][9], "");
        }
    }
}

// A beat is flagged where its indices measure something else than the
// flow: "aliased" where any point's power reaches the band's edges,
// "wall" where more than half its power lies at 0 Hz, "noise" where more
// than half its points hold no flow above the margin; the summary counts
// them, and says nothing where none is flagged.
TEST(BeatIndices, ABeatIsFlaggedWhereItsIndicesMeasureSomethingElse) {
    struct Case {
        const char* name;
        int edge_points;    // of each beat's 251 points (every 4 ms over 1 s), from its start
        int unheld_points;
        double wall_share;
        const char* flags;
        const char* summary;  // what the flagged line gives after "flagged            4 of 4 beats: "
    };
    const Case cases[] = {
        {"clean", 0, 0, 0.0, "", nullptr},
        {"one point at the edge", 1, 0, 0.0, "aliased", "4 aliased (power at the band's edges: a faster shift wraps)"},
        {"fewer than half the points unheld", 0, 120, 0.0, "", nullptr},
        {"most points unheld", 0, 135, 0.0, "noise", "4 noise (most of the beat holds no flow above the margin)"},
        {"the wall", 0, 0, 0.6, "wall", "4 wall (more than half the power within two bins of 0 Hz)"},
        {"all three", 3, 200, 0.9, "aliased wall noise",
         "4 aliased (power at the band's edges: a faster shift wraps), 4 wall (more than half the power within two "
         "bins of 0 Hz), 4 noise (most of the beat holds no flow above the margin)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto trace = trace_of([](double t) { return 4000.0 * (0.5 + 0.3 * std::cos(2 * kPi * t)); }, 5.0);
        for (std::size_t i = 0; i < trace.size(); ++i) {
            const double in_beat = std::fmod(trace[i].time_s, 1.0);  // the cosine's beats run from its troughs
            const auto k = static_cast<int>(std::lround((std::fmod(in_beat + 0.5, 1.0)) / 0.004 - 0.5));
            trace[i].at_edge = k < c.edge_points;
            trace[i].held = k >= c.unheld_points;
            trace[i].power = 1.0;
            trace[i].wall_power = c.wall_share;
        }
        const auto beats = sp::beat_indices(trace, 1.0);
        ASSERT_EQ(beats.size(), 4u);
        for (const sp::BeatIndices& b : beats) EXPECT_EQ(sp::beat_flags(b), c.flags) << "beat " << b.beat;
        const std::string text = sp::indices_summary_text(beats, 1.0, "from --period", std::nullopt);
        if (c.summary == nullptr) {
            EXPECT_EQ(text.find("flagged"), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find(std::string("flagged            4 of 4 beats: ") + c.summary +
                                "; their indices are no measure of the flow\n"),
                      std::string::npos)
                << text;
        }
    }
}

// A swinging tone under a line at 0 Hz ten times its power (a wall's echo
// that stands still): more than half of each beat's power lies within two
// bins of 0 Hz, and the program warns and points to the clutter filter;
// with the filter, the line is gone and so is the warning.
TEST(IndicesProgram, WarnsWhereTheWallsEchoHoldsMostOfABeatsPower) {
    ScratchDir dir;
    auto z = swinging_tone(4.2, 1500.0, 0.5, 0.8);
    for (auto& v : z) v += std::sqrt(10.0);
    write_bytes("wall.001", pairs(z));
    const std::string warning = "warning: --indices: in 4 of 4 beats more than half the power lies within two bins of "
                                "0 Hz, and the indices measure it: a wall's echo, unfiltered (give --clutter-filter "
                                "HZ), or blood standing nearly still\n";
    ASSERT_EQ(spectrum({"wall.001", "--rate", "8000", "--indices", "i.csv", "--period", "0.8"}), 0)
        << read_file("stderr.txt");
    EXPECT_EQ(read_file("stderr.txt"), warning);
    // Ten times the tone's power at 0 Hz: the flow stands out of no segment.
    EXPECT_EQ(csv_rows(read_file("i.csv"))[1].back(), "wall noise");
    ASSERT_EQ(spectrum({"wall.001", "--rate", "8000", "--indices", "i.csv", "--period", "0.8", "--clutter-filter", "200"}),
              0);
    EXPECT_EQ(csv_rows(read_file("i.csv"))[1].back(), "");
    EXPECT_EQ(read_file("stderr.txt"), "");
    EXPECT_NEAR(summary_value(read_file("stdout.txt"), "median PI"), 1.0, 0.05);
}

// --- kelvadon-sim's pulsed carotid, aliased and under noise ---------------------------

int sim(const std::vector<std::string>& args) {
    Child c;
    c.args = args;
    c.out_path = "sim.txt";
    c.err_path = "sim-err.txt";
    return c.run(KELVADON_SIM_BIN);
}

// The summary's value in cm/s on its line ("median EDV  810.5 Hz (24.96 cm/s)").
double summary_cm_s(const std::string& out, const std::string& label) {
    const auto at = out.find(label);
    if (at == std::string::npos) return std::nan("");
    const auto open = out.find('(', at);
    return std::strtod(out.c_str() + open + 1, nullptr);
}

// At 5 kHz PRF (Nyquist 77 cm/s) the carotid's systole, up to 108.7 cm/s on
// the axis, passes PRF/2 and wraps. The summary and a warning say that the
// record aliases. With the baseline at 0.05 the band shown, -250 to 4750 Hz,
// holds the whole shift (at 0.1 the peak's spread reaches 4500 Hz): the traces are taken on it, so every row lies
// inside it with the maximum not below the mean, and the indices are those
// of the same flow at 10 kHz PRF, where nothing aliases (PSV, EDV within
// 10 %; wrapped, EDV was -74 cm/s): the summary says that the baseline
// unwraps it. At --baseline 0.3 (-1500 to 3500 Hz) the systolic peak passes
// the band's top: a warning says that power reaches its edges.
TEST(IndicesProgram, AnAliasedRecordIsSaidToAliasAndTheBaselineUnwrapsIt) {
    ScratchDir dir;
    const std::string example = KELVADON_EXAMPLES_DIR "/carotid_pulsed.toml";
    ASSERT_EQ(sim({example, "--output-dir", "prf10k"}), 0) << read_file("sim-err.txt");
    ASSERT_EQ(sim({example, "--set", "run.dt_s=2e-4", "--set", "run.steps=9170", "--output-dir", "prf5k"}), 0)
        << read_file("sim-err.txt");
    ASSERT_EQ(spectrum({"prf10k/kelvadon.001", "--indices", "i.csv"}), 0) << read_file("stderr.txt");
    const std::string clear = read_file("stdout.txt");
    EXPECT_EQ(clear.find("aliasing"), std::string::npos) << clear;
    EXPECT_EQ(read_file("stderr.txt"), "");

    EXPECT_EQ(csv_rows(read_file("i.csv"))[1].back(), "") << read_file("i.csv");
    ASSERT_EQ(spectrum({"prf5k/kelvadon.001", "--indices", "i.csv"}), 0) << read_file("stderr.txt");
    const std::string wrapped = read_file("stdout.txt");
    // The wrapped beat's indices (EDV -74 cm/s, PI 4.2) are flagged, in the
    // file and the summary, not given as a measure of the flow.
    const auto wrapped_beats = csv_rows(read_file("i.csv"));
    ASSERT_GE(wrapped_beats.size(), 2u);
    EXPECT_EQ(wrapped_beats[0].back(), "flags");
    for (std::size_t i = 1; i < wrapped_beats.size(); ++i) EXPECT_EQ(wrapped_beats[i].back(), "aliased") << i;
    EXPECT_NE(wrapped.find("flagged            1 of 1 beat: 1 aliased (power at the band's edges: a faster shift "
                           "wraps); their indices are no measure of the flow\n"),
              std::string::npos)
        << wrapped;
    EXPECT_NE(wrapped.find("aliasing           the spectrum reaches +-2500 Hz (PRF / 2) in "), std::string::npos) << wrapped;
    EXPECT_EQ(read_file("stderr.txt").rfind("warning: the record aliases: its spectrum reaches +-2500 Hz (PRF / 2) in ", 0), 0u)
        << read_file("stderr.txt");

    ASSERT_EQ(spectrum({"prf5k/kelvadon.001", "--indices", "i.csv", "--trace", "t.csv", "--baseline", "0.05"}), 0)
        << read_file("stderr.txt");
    const std::string unwrapped = read_file("stdout.txt");
    EXPECT_NE(unwrapped.find("; the band shown, -250 Hz to 4750 Hz, unwraps it\n"), std::string::npos) << unwrapped;
    EXPECT_EQ(unwrapped.find("flagged"), std::string::npos) << unwrapped;
    EXPECT_EQ(csv_rows(read_file("i.csv"))[1].back(), "") << read_file("i.csv");
    EXPECT_NE(read_file("stderr.txt").find("; the band shown, -250 Hz to 4750 Hz, unwraps it (the traces are taken on it)\n"),
              std::string::npos)
        << read_file("stderr.txt");
    const auto rows = csv_rows(read_file("t.csv"));
    ASSERT_GT(rows.size(), 60u);
    // The traces in cm/s too, the sidecar giving the geometry.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time_s", "mean_hz", "max_hz", "max_forward_hz", "max_reverse_hz",
                                                 "mean_cm_s", "max_cm_s", "max_forward_cm_s", "max_reverse_cm_s"}));
    const double bin = 5000.0 / 256;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const double mean = std::stod(rows[i][1]);
        const double max = std::stod(rows[i][2]);
        EXPECT_GE(mean, -250.0) << i;
        EXPECT_LE(max, 4750.0) << i;
        EXPECT_GE(max, mean - 0.5 * bin) << i;
    }
    for (const char* label : {"median PSV", "median EDV"}) {
        const double want = summary_cm_s(clear, label);
        EXPECT_NEAR(summary_cm_s(unwrapped, label), want, 0.1 * want) << label << "\n" << unwrapped;
    }

    ASSERT_EQ(spectrum({"prf5k/kelvadon.001", "--trace", "t.csv", "--baseline", "0.3"}), 0);
    EXPECT_NE(read_file("stdout.txt").find("band edges         power reaches the edges of the band shown, -1500 Hz to 3500 Hz, in "),
              std::string::npos)
        << read_file("stdout.txt");
    EXPECT_NE(read_file("stderr.txt").find("warning: power reaches the edges of the band shown, -1500 Hz to 3500 Hz, in "),
              std::string::npos)
        << read_file("stderr.txt");
}

// Receiver noise as strong as the blood's signal (0 dB SNR) leaves the
// carotid's indices where 10 dB gives them: the maximum trace follows the
// record's forward flow through every segment, where each segment's own
// mean once sent it to the reverse side's noise in a few (PI 5.9 against
// 2.5). PI within 10 %, PSV and EDV within 15 %.
TEST(IndicesProgram, ThePulsedCarotidsIndicesHoldAtZeroDbSnr) {
    ScratchDir dir;
    const std::string example = KELVADON_EXAMPLES_DIR "/carotid_pulsed.toml";
    std::string out[2];
    const char* snr[2] = {"10", "0"};
    for (int k = 0; k < 2; ++k) {
        const std::string d = std::string("snr") + snr[k];
        ASSERT_EQ(sim({example, "--set", std::string("noise.snr_db=") + snr[k], "--output-dir", d}), 0)
            << read_file("sim-err.txt");
        ASSERT_EQ(spectrum({d + "/kelvadon.001", "--indices", "i.csv"}), 0) << read_file("stderr.txt");
        out[k] = read_file("stdout.txt");
    }
    const double pi10 = summary_value(out[0], "median PI");
    const double pi0 = summary_value(out[1], "median PI");
    std::printf("  PI %.3f at 10 dB, %.3f at 0 dB\n", pi10, pi0);
    EXPECT_NEAR(pi0, pi10, 0.1 * pi10);
    for (const char* label : {"median PSV", "median EDV"}) {
        const double at10 = summary_value(out[0], label);
        EXPECT_NEAR(summary_value(out[1], label), at10, 0.15 * at10) << label;
    }
}

}  // namespace
