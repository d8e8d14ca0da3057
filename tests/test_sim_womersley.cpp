// kelvadon-sim's womersley profile: each ring of the tube carried by its own
// displacement in the transit sum, sample by sample against the direct sum;
// the same bytes on any number of threads; the scenario's keys and refusals;
// and the signal against the profile's closed form: the mean-frequency trace
// of a tube seen whole follows the womersley mean speed (and not the scaled
// parabola's), the maximum trace the fastest lamina over the radius.

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "field/flow_field.hpp"
#include "field/waveform.hpp"
#include "field/womersley.hpp"
#include "geometry/probe.hpp"
#include "sim/engine.hpp"
#include "sim/scenario.hpp"
#include "spectrum/trace.hpp"
#include "spectrum/welch.hpp"
#include "support/memory_sink.hpp"
#include "support/ring_motion.hpp"
#include "support/tiny_flow.hpp"
#include "support/transit_reference.hpp"
#include "synthesis/transit.hpp"
#include "synthesis/transit_plan.hpp"
#include "synthesis/window.hpp"

namespace ks = kelvadon::sim;
namespace sp = kelvadon::spectrum;
using kelvadon::FlowField;
using kelvadon::FlowFieldSetup;
using kelvadon::Waveform;
using kelvadon::WomersleyFlow;
using kelvadon::WomersleyRings;

namespace {

constexpr double kPi = std::numbers::pi;

// --- The transit sum against the direct sum ---------------------------------------

using kelvadon::test::RingMotion;

// The tiny tube of support/tiny_flow.hpp on its womersley rings (alpha 8,
// the layer near the wall running ahead and back).
kelvadon::test::TinyFlow tiny_tube(kelvadon::WindowKind window, bool amplitudes) {
    return kelvadon::test::tiny_flow({kelvadon::VesselShape::tube, kelvadon::FlowProfile::parabolic, true, window,
                                      amplitudes, 0.0, 78});
}

TEST(WomersleyTransit, SamplesAreThoseOfTheDirectSumOnAnyNumberOfThreads) {
    using kelvadon::WindowKind;
    for (const auto& [window, amplitudes] : {std::pair{WindowKind::triangular, false}, std::pair{WindowKind::hann, true}}) {
        const kelvadon::test::TinyFlow t = tiny_tube(window, amplitudes);
        // Some rings run against the centre line here: the flow reverses
        // near the wall while the axis still moves forward.
        bool opposed = false;
        for (double s = 0; s < 0.008 && !opposed; s += 1e-4) {
            opposed = t.flow->speed(0.0, s) * t.flow->speed(0.9, s) < 0 && std::abs(t.flow->speed(0.9, s)) > 1.0;
        }
        EXPECT_TRUE(opposed);
        MemorySink sink;
        const kelvadon::TransitTotals totals = kelvadon::synthesize_transit(*t.field, t.run, sink);
        const RingMotion motion(*t.rings, t.run);
        const kelvadon::test::ReferenceSum ref =
            amplitudes ? kelvadon::test::transit_reference(
                             *t.field, t.run, motion,
                             kelvadon::test::Times<kelvadon::test::WindowWeight, kelvadon::test::AmplitudeWeight>{
                                 {t.run.window}, {}},
                             motion.in_lo - 0.2, motion.in_hi + 0.2)
                       : kelvadon::test::transit_reference(*t.field, t.run, motion,
                                                           kelvadon::test::WindowWeight{t.run.window},
                                                           motion.in_lo - 0.2, motion.in_hi + 0.2);
        ASSERT_EQ(sink.z.size(), static_cast<size_t>(t.run.steps));
        EXPECT_EQ(totals.contributions, ref.contributions);
        EXPECT_GT(ref.scatterers, 100);
        const kelvadon::test::SampleCheck check = kelvadon::test::check_samples(sink.z, ref);
        std::printf("  %lld scatterers (%lld come back), %lld contributions, %lld counted by the engine; worst %.3Lf "
                    "of the bound\n",
                    static_cast<long long>(ref.scatterers), static_cast<long long>(ref.reentries),
                    static_cast<long long>(ref.contributions), static_cast<long long>(totals.scatterers), check.worst);
        EXPECT_EQ(check.outside, 0) << "first at step " << check.first_outside;
        // The engine counts a scatterer where it is first inside, from the
        // ranges its ring covered before: a scatterer back in after a gap
        // within them is not counted again.
        EXPECT_LE(std::abs(totals.scatterers - ref.scatterers), ref.scatterers / 50);

        // The same bytes on one thread and on three.
        for (const int threads : {1, 3}) {
            const int before = omp_get_max_threads();
            omp_set_num_threads(threads);
            MemorySink again;
            kelvadon::synthesize_transit(*t.field, t.run, again);
            omp_set_num_threads(before);
            EXPECT_EQ(again.z, sink.z) << threads << " threads";
        }
    }
}

TEST(WomersleyTransit, AProbeSumsEachScattererOnItsRingOverItsOwnStretchOfTheBand) {
    // The tiny tube's rings through a pulsed probe whose beam (waist
    // 0.1 mm) misses much of the 1 mm tube: each sample against the direct
    // sum of the weight and path of every scatterer, moving with its ring,
    // at every step it is inside its own stretch of the band, within the
    // bound, the contributions those of the enumeration, and every position
    // inside the band left out weighing less than the cut.
    kelvadon::test::TinyFlow t = tiny_tube(kelvadon::WindowKind::rectangular, true);
    const double radius = t.field->setup().radius;
    kelvadon::ProbeSetup ps;
    ps.model = kelvadon::ProbeModel::pulsed;
    ps.k = t.run.k;
    ps.frequency_hz = 1e7;
    ps.waist_cm = 0.01;
    ps.p2x = t.run.c2;
    ps.p2y = t.run.s2;
    ps.centre_x = 0.02;
    ps.pulse_cycles = 4;
    ps.gate_length_cm = 4 * (2 * std::numbers::pi / t.run.k) / 2;
    ps.gate_depth_cm = std::hypot(ps.centre_x - ps.p2x, ps.p2y);
    const kelvadon::ProbeWeight p = kelvadon::make_probe_weight(ps);
    const kelvadon::WeightExtent e = kelvadon::weight_extent(p, radius);
    ASSERT_TRUE(e.meets);
    t.run.window = kelvadon::make_window(kelvadon::WindowKind::rectangular, e.start, e.end - e.start, 1);
    t.run.probe = &p;
    t.run.probe_reach = true;
    kelvadon::FlowFieldSetup setup = t.field->setup();
    setup.band_start = t.run.window.start;
    setup.band_end = t.run.window.end;
    kelvadon::transit_displacement_range(t.run, setup.displacement_min, setup.displacement_max);
    const kelvadon::FlowField field(setup);
    MemorySink sink;
    const kelvadon::TransitTotals totals = kelvadon::synthesize_transit(field, t.run, sink);
    const RingMotion motion(*t.rings, t.run);
    const kelvadon::ProbeReach reach(p, radius, true, t.run.window);
    long double largest_neglected = 0;
    int64_t neglected = 0;
    using Weight = kelvadon::test::Times<kelvadon::test::ProbeAmplitude, kelvadon::test::AmplitudeWeight>;
    const kelvadon::test::ReferenceSum ref = kelvadon::test::transit_reference(
        field, t.run, motion, Weight{{&p}, {}}, motion.in_lo - 0.2, motion.in_hi + 0.2, kelvadon::test::ProbePath{&p},
        kelvadon::test::ReachBand{&reach, &p, &largest_neglected, &neglected});
    ASSERT_EQ(sink.z.size(), static_cast<size_t>(t.run.steps));
    ASSERT_GT(ref.contributions, 1000);
    EXPECT_EQ(totals.contributions, ref.contributions);
    EXPECT_GT(neglected, ref.contributions / 4);
    EXPECT_LT(largest_neglected, kelvadon::kNegligibleWeight * std::exp(-kelvadon::weight_peak_np(p, radius)));
    const kelvadon::test::SampleCheck check = kelvadon::test::check_samples(sink.z, ref);
    EXPECT_EQ(check.outside, 0) << "first at step " << check.first_outside;
    std::printf("  %lld scatterers, %lld contributions (%lld left out, weight at most %.3Lg); worst %.3Lf of the "
                "bound\n",
                static_cast<long long>(ref.scatterers), static_cast<long long>(ref.contributions),
                static_cast<long long>(neglected), largest_neglected, check.worst);
}

// --- The scenario ---------------------------------------------------------------------

const char* kTube = "[vessel]\nshape = \"tube\"\nradius_cm = 0.3\n"
                    "[flow]\nprofile = \"womersley\"\nwaveform = \"harmonics\"\nperiod_s = 1.0\n"
                    "harmonics = [[20.0, 0.0], [15.0, 30.0]]\n";

TEST(WomersleyScenario, KeysRefusalsAndTheResolvedScenario) {
    const ks::Scenario s = ks::parse_scenario(kTube, "w.toml", {});
    EXPECT_EQ(s.profile, ks::Profile::womersley);
    EXPECT_EQ(s.viscosity_cm2_s, 0.033);
    EXPECT_EQ(s.generator, ks::Generator::counter);
    EXPECT_NEAR(ks::womersley_alpha(s), 0.3 * std::sqrt(2 * kPi / 0.033), 1e-12);
    const std::string toml = ks::resolved_toml(s, "test", 1, "kelvadon.001");
    EXPECT_NE(toml.find("profile = \"womersley\"\nkinematic_viscosity_cm2_s = 0.033\n"), std::string::npos) << toml;
    EXPECT_NE(toml.find("[result]\n"), std::string::npos);
    EXPECT_NE(toml.find("womersley_alpha = 4.13"), std::string::npos) << toml;
    EXPECT_EQ(ks::parse_scenario(toml, "back.toml", {}), s);
    EXPECT_EQ(ks::parse_scenario(kTube, "w.toml", {"flow.kinematic_viscosity_cm2_s=0.05"}).viscosity_cm2_s, 0.05);

    struct Case {
        std::vector<std::string> sets;
        std::string message;
    };
    const Case cases[] = {
        {{"vessel.shape=strip"}, "w.toml:5: flow.profile \"womersley\" is the oscillating flow of a round tube"},
        {{"flow.kinematic_viscosity_cm2_s=0"}, "--set flow.kinematic_viscosity_cm2_s: flow.kinematic_viscosity_cm2_s "
                                               "must be greater than 0, not 0"},
        {{"flow.profile=parabolic", "flow.kinematic_viscosity_cm2_s=0.04"},
         "--set flow.kinematic_viscosity_cm2_s: flow.kinematic_viscosity_cm2_s applies only to the womersley "
         "profile; the profile is \"parabolic\""},
        {{"run.generator=builtin"}, "--set run.generator: the builtin generator makes only the strip"},
        {{"flow.kinematic_viscosity_cm2_s=1e-9"}, "w.toml:5: flow.profile: the womersley profile's highest harmonic "
                                                  "has alpha sqrt(n) ="},
    };
    for (const Case& c : cases) {
        try {
            ks::parse_scenario(kTube, "w.toml", c.sets);
            ADD_FAILURE() << "accepted " << c.sets[0];
        } catch (const ks::ScenarioError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
}

// A table goes through its Fourier series: the summary and the sidecar's
// [result] give the harmonics used and the series' greatest difference from
// the spline, which is the one the flow keeps and the least count that keeps
// within 0.5 % of the swing; a table that 64 harmonics cannot follow (a
// square pulse, sampled every 10 ms) runs on the series with a warning line.
// A harmonics waveform is its own series: no such keys or lines.
TEST(WomersleyScenario, ATableGivesItsSeriesHarmonicsAndErrorAndWarnsBeyondTheTolerance) {
    std::string square = "[";
    for (int i = 0; i < 100; ++i) {
        char row[40];
        std::snprintf(row, sizeof row, "%s[%.2f, %.1f]", i == 0 ? "" : ", ", i * 0.01, i >= 10 && i < 20 ? 100.0 : 10.0);
        square += row;
    }
    square += "]";
    struct Case {
        const char* name;
        std::string table;
        bool within;
    };
    const Case cases[] = {
        {"smooth", "[[0.0, 20.0], [0.15, 80.0], [0.3, 45.0], [0.5, 30.0], [0.8, 22.0], [1.0, 20.0]]", true},
        {"square", square, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ks::Scenario s = ks::parse_scenario(
            "[vessel]\nshape = \"tube\"\nradius_cm = 0.1\n[flow]\nprofile = \"womersley\"\nwaveform = \"table\"\n"
            "waveform_table = " + c.table + "\n",
            "w.toml", {});
        std::vector<double> times, speeds;
        for (const auto& [t, v] : s.waveform_table) {
            times.push_back(t);
            speeds.push_back(v);
        }
        const Waveform table = Waveform::table(times, speeds);
        const WomersleyFlow flow(table, s.radius_cm, s.viscosity_cm2_s);
        const double swing = table.max_speed() - table.min_speed();
        const double tolerance = kelvadon::kTableSeriesTolerance * swing;

        const std::optional<ks::WomersleySeries> series = ks::womersley_series(s);
        ASSERT_TRUE(series.has_value());
        std::printf("  %s table: %d harmonics, up to %.4g cm/s (%.3g %% of the swing %.4g cm/s) of the spline\n",
                    c.name, series->harmonics, series->error_cm_s, 100 * series->error_cm_s / swing, swing);
        EXPECT_EQ(series->within, c.within);
        EXPECT_EQ(static_cast<std::size_t>(series->harmonics), flow.harmonics().size());
        EXPECT_EQ(series->error_cm_s, flow.series_error());
        EXPECT_EQ(series->swing_cm_s, swing);
        // The difference the flow's own centre line keeps from the spline.
        EXPECT_NEAR(kelvadon::waveform_difference(table, flow.centre_line()), series->error_cm_s,
                    1e-9 * swing);
        if (c.within) {
            EXPECT_LE(series->error_cm_s, tolerance);
            EXPECT_LT(series->harmonics, kelvadon::kMaxTableHarmonics);
            EXPECT_GT(kelvadon::waveform_difference(table, kelvadon::fourier_series(table, series->harmonics - 1)),
                      tolerance);
        } else {
            EXPECT_GT(series->error_cm_s, tolerance);
            EXPECT_EQ(series->harmonics, kelvadon::kMaxTableHarmonics);
        }

        const std::vector<std::string> lines = ks::womersley_summary(s);
        ASSERT_EQ(lines.size(), c.within ? 3u : 4u);
        EXPECT_EQ(lines[0].rfind("womersley      alpha ", 0), 0u) << lines[0];
        EXPECT_EQ(lines[1], "womersley      harmonics " + std::to_string(series->harmonics));
        EXPECT_EQ(lines[2].rfind("womersley      series error ", 0), 0u) << lines[2];
        EXPECT_NE(lines[2].find("% of the curve's swing of"), std::string::npos) << lines[2];
        if (!c.within) {
            EXPECT_EQ(lines[3].rfind("womersley      warning: the table's Fourier series at 64 harmonics, the most the "
                                     "profile takes, is up to ", 0),
                      0u)
                << lines[3];
        }

        // The sidecar's [result] gives both, and reads back as the same scenario.
        const std::string toml = ks::resolved_toml(s, "test", 1, "kelvadon.001");
        EXPECT_NE(toml.find("\nwomersley_harmonics = " + std::to_string(series->harmonics) + "\n"), std::string::npos)
            << toml;
        const std::size_t at = toml.find("\nwomersley_series_error_cm_s = ");
        ASSERT_NE(at, std::string::npos) << toml;
        EXPECT_EQ(std::strtod(toml.c_str() + at + 31, nullptr), series->error_cm_s);
        EXPECT_EQ(ks::parse_scenario(toml, "back.toml", {}), s);
    }
    const ks::Scenario harmonics = ks::parse_scenario(kTube, "w.toml", {});
    EXPECT_FALSE(ks::womersley_series(harmonics).has_value());
    EXPECT_EQ(ks::womersley_summary(harmonics).size(), 1u);
    EXPECT_EQ(ks::resolved_toml(harmonics, "test", 1, "kelvadon.001").find("womersley_harmonics"), std::string::npos);
    EXPECT_TRUE(ks::womersley_summary(ks::parse_scenario(kTube, "w.toml", {"flow.profile=parabolic"})).empty());
}

// The speed limit takes the fastest lamina, off the axis when the layer near
// the wall overshoots: at alpha 15 a 1 Hz swing of 50 cm/s on a mean of 0
// overshoots the axis by several per cent.
TEST(WomersleyScenario, TheSpeedLimitTakesTheFastestLamina) {
    const std::string text = std::string(kTube) + "";
    const ks::Scenario s = ks::parse_scenario(text, "w.toml", {"flow.harmonics=[[0.0, 0.0], [50.0, 0.0]]",
                                                                "vessel.radius_cm=1.09"});
    const Waveform w = Waveform::harmonics(1.0, 0.0, {{50.0, 0.0}});
    const WomersleyFlow flow(w, s.radius_cm, s.viscosity_cm2_s);
    EXPECT_GT(flow.max_speed(), 1.03 * w.max_speed());
    // Between the axis's top speed and the lamina's, the limit is the lamina's.
    const double dt = 0.1 / (0.5 * (w.max_speed() + flow.max_speed()));
    const std::string set_dt = "run.dt_s=" + std::to_string(dt);
    EXPECT_NO_THROW(ks::parse_scenario(text, "w.toml", {"flow.harmonics=[[0.0, 0.0], [50.0, 0.0]]",
                                                        "vessel.radius_cm=1.09", "flow.profile=parabolic", set_dt}));
    try {
        ks::parse_scenario(text, "w.toml", {"flow.harmonics=[[0.0, 0.0], [50.0, 0.0]]", "vessel.radius_cm=1.09", set_dt});
        ADD_FAILURE() << "accepted";
    } catch (const ks::ScenarioError& e) {
        EXPECT_NE(std::string(e.what()).find("flow.profile: the speed of the womersley profile reaches"),
                  std::string::npos)
            << e.what();
    }
}

// --- Against the closed form ----------------------------------------------------------

// A tube of radius 0.435 cm (alpha 6 at 1 Hz in blood) inside a 2 cm Hann
// band: every lamina seen in proportion to its share of the cross-section, so
// each segment's first moment is the cross-sectional mean speed times the
// Doppler factor. On the axis 20 + 40 cos(2 pi t) cm/s. The womersley mean
// leads the axis by 18 degrees and swings by 0.74 of it; the scaled
// parabola's is half the axis's, in phase. A segment's first moment
// scatters by about 150 Hz (a broad band of 48 bins, each bin's periodogram
// exponential), so the trace's fundamental is taken by projection over the
// 249 segments: within about 15 Hz, 1 % of the womersley mean's swing and
// 0.6 degrees of its phase, were the segments independent (they overlap,
// and the slow laminae stay in the band for many: seed 4 comes out 1.7
// degrees behind, 2.9 % of the swing).
TEST(WomersleySignal, TheMeanTraceFollowsTheWomersleyMeanAndTheMaxTraceTheFastestLamina) {
    ks::Scenario s;
    s.generator = ks::Generator::counter;
    s.distance1_cm = 100.0;
    s.distance2_cm = 100.0;
    s.angle_deg = 60.0;
    s.dt_s = 1.0 / 16000.0;
    s.window = kelvadon::WindowKind::hann;
    s.start_cm = -1.0;
    s.length_cm = 2.0;
    s.density_per_cm = 400.0;
    s.shape = kelvadon::VesselShape::tube;
    s.radius_cm = 0.435;
    s.profile = ks::Profile::womersley;
    s.waveform = kelvadon::WaveformShape::harmonics;
    s.period_s = 1.0;
    s.harmonics = {{20.0, 0.0}, {40.0, 0.0}};
    s.steps = 32000;
    s.seed = 4;
    s.frequency_hz = 3000.0 * s.speed_cm_s / (60.0 * 1.5);  // 60 cm/s at 3 kHz
    const double hz_per_cm_s = 1.5 * s.frequency_hz / s.speed_cm_s;
    MemorySink sink;
    ks::simulate(s, sink);
    const sp::WelchOptions welch{16000.0, 256, 0.5, sp::Window::hann};
    sp::TraceOptions options;
    options.fraction = 0.999;
    const auto points = sp::traces(sink.z, welch, options);
    const Waveform w = Waveform::harmonics(1.0, 20.0, {{40.0, 0.0}});
    const WomersleyFlow flow(w, s.radius_cm, s.viscosity_cm2_s);
    EXPECT_NEAR(flow.alpha(), 6.0, 0.01);
    // The fundamental of the mean trace, by projection over the two periods.
    std::complex<double> measured = 0.0;
    double worst_max = 0;
    int compared = 0;
    for (const sp::TracePoint& p : points) {
        measured += p.mean_hz * std::polar(2.0 / static_cast<double>(points.size()), -2 * kPi * p.time_s);
        // The fastest lamina, where it moves forward fast enough for the
        // band to stand out of the window's spread.
        double top = 0;
        for (int l = 0; l <= 200; ++l) top = std::max(top, flow.speed(l / 200.0, p.time_s));
        if (top > 20.0 && p.mean_hz > 0) {
            worst_max = std::max(worst_max, std::abs(p.max_hz - top * hz_per_cm_s));
            ++compared;
        }
    }
    // Womersley's: 40 M_1 cm/s; the scaled parabola's: 20 cm/s, in phase.
    const std::complex<double> expected = 40.0 * flow.harmonics()[0].mean_shape * hz_per_cm_s;
    const double parabola = 20.0 * hz_per_cm_s;
    std::printf("  mean trace's fundamental: %.1f Hz at %+.2f degrees; womersley mean %.1f Hz at %+.2f degrees, "
                "scaled parabola %.1f Hz at 0; maximum trace within %.1f Hz (%.2f %% of 3 kHz) of the fastest "
                "lamina over %d segments\n",
                std::abs(measured), std::arg(measured) * 180 / kPi, std::abs(expected), std::arg(expected) * 180 / kPi,
                parabola, worst_max, 100 * worst_max / 3000.0, compared);
    EXPECT_LT(std::abs(measured - expected), 0.05 * std::abs(expected));
    EXPECT_GT(std::abs(measured - parabola), 0.15 * std::abs(expected));
    EXPECT_GT(compared, 100);
    EXPECT_LT(worst_max, 0.05 * 3000.0);
}

}  // namespace
