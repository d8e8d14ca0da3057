// The analysis that kelvadon-spectrum and the Python module share: one range
// of sample rates with the simulator's time steps, the same numbers however
// the record is fed, the signal power after the clutter filter's fade-in,
// and where the heartbeat period comes from.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "common/sample_rate.hpp"
#include "sim/scenario.hpp"
#include "spectrum/analysis.hpp"
#include "spectrum/error.hpp"

namespace sp = kelvadon::spectrum;

namespace {

bool scenario_takes(double dt_s) {
    char set[64];
    std::snprintf(set, sizeof set, "run.dt_s=%.17g", dt_s);
    try {
        // Flow slow enough for the longest step.
        kelvadon::sim::parse_scenario("", "s.toml", {set, "flow.velocity_cm_s=1e-6"});
    } catch (const kelvadon::sim::ScenarioError&) {
        return false;
    }
    return true;
}

bool spectrum_takes(double dt_s) {
    try {
        sp::rate_of_step(dt_s, "dt_s");
    } catch (const sp::Error&) {
        return false;
    }
    return true;
}

// A run's time step is the record's sample interval: a step the simulator
// takes is one whose rate the spectrum tool takes, at both ends and just
// beyond them, and the default step is the default rate's.
TEST(SampleRateRange, TheSimulatorsStepsAreTheSpectrumToolsRates) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double dt_s;
        bool taken;
    };
    const Case cases[] = {
        {kelvadon::kMinDt, true},
        {std::nextafter(kelvadon::kMinDt, 0.0), false},
        {std::nextafter(kelvadon::kMinDt, inf), true},
        {kelvadon::kMaxDt, true},
        {std::nextafter(kelvadon::kMaxDt, 0.0), true},
        {std::nextafter(kelvadon::kMaxDt, inf), false},
        {kelvadon::kDefaultDt, true},
        {1e-13, false},
        {1e4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dt_s);
        EXPECT_EQ(scenario_takes(c.dt_s), c.taken);
        EXPECT_EQ(spectrum_takes(c.dt_s), c.taken);
    }
    EXPECT_EQ(kelvadon::sim::Scenario{}.dt_s, 1.0 / sp::WelchOptions{}.rate);
    EXPECT_EQ(sp::rate_of_step(kelvadon::kDefaultDt, "dt_s"), 32000.0);
    EXPECT_EQ(kelvadon::kMinRate, 0.001);
    EXPECT_EQ(kelvadon::kMinDt, 1e-12);
}

// A tone of amplitude 1 at 2 kHz over a still wall's echo 10 times its
// amplitude, sampled at 16 kHz.
std::vector<std::complex<double>> tone_over_wall(std::size_t n) {
    constexpr double rate = 16000.0;
    std::vector<std::complex<double>> z(n);
    for (std::size_t i = 0; i < n; ++i) {
        z[i] = std::polar(1.0, 2.0 * std::numbers::pi * 2000.0 * static_cast<double>(i) / rate) + 10.0;
    }
    return z;
}

sp::AnalysisResult analyse(const sp::Options& o, std::vector<std::complex<double>> z, std::size_t block) {
    sp::AnalysisNeeds needs;
    needs.traces = needs.picture = true;
    sp::Analysis analysis(o, z.size(), needs);
    for (std::size_t at = 0; at < z.size(); at += block) {
        analysis.add(std::span<std::complex<double>>(z.data() + at, std::min(block, z.size() - at)));
    }
    return analysis.finish();
}

// The program reads a file in blocks and the module copies an array in
// blocks: every number is the same for blocks of any size, the clutter
// filter's and the traces' included.
TEST(Analysis, BlocksOfAnySizeGiveTheSameNumbers) {
    sp::Options o;
    o.welch.rate = 16000.0;
    o.clutter_hz = 100.0;
    o.picture.baseline = 0.2;
    const auto z = tone_over_wall(20000);
    const sp::AnalysisResult whole = analyse(o, z, z.size());
    for (const std::size_t block : {1u, 7u, 256u, 16384u}) {
        SCOPED_TRACE(block);
        const sp::AnalysisResult r = analyse(o, z, block);
        EXPECT_EQ(r.spectra.average, whole.spectra.average);
        EXPECT_EQ(r.power, whole.power);
        EXPECT_EQ(r.in_phase_mean, whole.in_phase_mean);
        EXPECT_EQ(r.fade_samples, whole.fade_samples);
        ASSERT_EQ(r.points.size(), whole.points.size());
        for (std::size_t i = 0; i < r.points.size(); ++i) {
            EXPECT_EQ(r.points[i].max_hz, whole.points[i].max_hz);
            EXPECT_EQ(r.points[i].mean_hz, whole.points[i].mean_hz);
        }
        ASSERT_TRUE(r.columns && whole.columns);
        EXPECT_EQ(r.columns->top_db(), whole.columns->top_db());
    }
}

// The 100 Hz high-pass removes the wall's echo (0 Hz, power 100) and keeps
// the 2 kHz tone (power 1, within 0.02 dB above twice the cut-off): past
// the fade-in the signal power is the tone's. The band set by the baseline
// is reported with it.
TEST(Analysis, TheSignalPowerAfterTheFilterIsTheTones) {
    sp::Options o;
    o.welch.rate = 16000.0;
    o.clutter_hz = 100.0;
    o.picture.baseline = 0.2;
    const sp::AnalysisResult r = analyse(o, tone_over_wall(20000), 16384);
    EXPECT_GT(r.fade_samples, 0u);
    EXPECT_NEAR(r.power, 1.0, 0.005);
    ASSERT_TRUE(r.band);
    EXPECT_DOUBLE_EQ(r.band->lo, -0.2 * 16000.0);
    EXPECT_DOUBLE_EQ(r.band->hi, 0.8 * 16000.0);
    o.clutter_hz.reset();
    o.picture.baseline = 0.5;
    const sp::AnalysisResult unfiltered = analyse(o, tone_over_wall(20000), 16384);
    EXPECT_EQ(unfiltered.fade_samples, 0u);
    EXPECT_NEAR(unfiltered.power, 101.0, 0.01);
    EXPECT_FALSE(unfiltered.band);
}

// A trace point every 4 ms over 6 s, its maximum swinging with period_s (0:
// steady).
std::vector<sp::TracePoint> trace_of(double period_s) {
    std::vector<sp::TracePoint> trace(1500);
    for (std::size_t i = 0; i < trace.size(); ++i) {
        sp::TracePoint& p = trace[i];
        p.time_s = 0.004 * static_cast<double>(i);
        p.max_hz = 1000.0;
        if (period_s > 0) p.max_hz += 500.0 * std::sin(2.0 * std::numbers::pi * p.time_s / period_s);
        p.mean_hz = p.max_hz / 2;
    }
    return trace;
}

// The period given wins over the record's, which wins over the trace's; a
// steady trace gives none.
TEST(HeartbeatPeriod, GivenThenTheRecordsThenTheTraces) {
    const auto pulsing = trace_of(0.8);
    const sp::HeartbeatPeriod given = sp::heartbeat_period(0.7, 0.9, pulsing);
    EXPECT_EQ(given.origin, sp::PeriodOrigin::given);
    EXPECT_EQ(*given.s, 0.7);
    const sp::HeartbeatPeriod recorded = sp::heartbeat_period(std::nullopt, 0.9, pulsing);
    EXPECT_EQ(recorded.origin, sp::PeriodOrigin::record);
    EXPECT_EQ(*recorded.s, 0.9);
    const sp::HeartbeatPeriod found = sp::heartbeat_period(std::nullopt, std::nullopt, pulsing);
    EXPECT_EQ(found.origin, sp::PeriodOrigin::trace);
    ASSERT_TRUE(found.s);
    EXPECT_NEAR(*found.s, 0.8, 0.004);
    const sp::HeartbeatPeriod none = sp::heartbeat_period(std::nullopt, std::nullopt, trace_of(0.0));
    EXPECT_EQ(none.origin, sp::PeriodOrigin::trace);
    EXPECT_FALSE(none.s);
}

}  // namespace
