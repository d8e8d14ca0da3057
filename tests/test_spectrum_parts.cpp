// The spectrum tool's parts against what they are defined to be: the
// analysis windows and their names, the 0 Hz bin in the split of power by
// direction, every key of the simulator's sidecar and the period of a table
// waveform it carries, the edges of every option's range, and the sonogram
// columns that average segments.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "sim/scenario.hpp"
#include "spectrum/csv.hpp"
#include "spectrum/error.hpp"
#include "spectrum/moments.hpp"
#include "spectrum/options.hpp"
#include "spectrum/sidecar.hpp"
#include "spectrum/sonogram_png.hpp"
#include "spectrum/welch.hpp"
#include "spectrum/window.hpp"
#include "support/tmpdir.hpp"

namespace ks = kelvadon::spectrum;

namespace {

constexpr double kPi = std::numbers::pi;

// --- Analysis windows --------------------------------------------------------

struct WindowCase {
    const char* name;
    ks::Window window;
    double a0, a1, a2;  // w[n] = a0 - a1 cos(2 pi n / N) + a2 cos(4 pi n / N)
};

// Each window looked up by its name gives its own formula, periodic over the
// segment, to within the C library's cosine (an ulp or two of 1).
TEST(AnalysisWindows, EachNameGivesItsFormula) {
    const WindowCase cases[] = {
        {"hann", ks::Window::hann, 0.5, 0.5, 0.0},
        {"hamming", ks::Window::hamming, 0.54, 0.46, 0.0},
        {"blackman", ks::Window::blackman, 0.42, 0.5, 0.08},
        {"rectangular", ks::Window::rectangular, 1.0, 0.0, 0.0},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto w = ks::window_from_name(c.name);
        ASSERT_TRUE(w.has_value());
        EXPECT_EQ(*w, c.window);
        EXPECT_EQ(ks::window_name(c.window), c.name);
        for (const std::size_t n : {std::size_t{4}, std::size_t{256}, std::size_t{1000}}) {
            const std::vector<double> v = ks::window_values(*w, n);
            ASSERT_EQ(v.size(), n);
            for (std::size_t i = 0; i < n; ++i) {
                const long double a = 2 * std::numbers::pi_v<long double> * static_cast<long double>(i) / n;
                const long double expected = c.a0 - c.a1 * std::cos(a) + c.a2 * std::cos(2 * a);
                ASSERT_NEAR(v[i], static_cast<double>(expected), 1e-15) << "n " << i << " of " << n;
            }
        }
    }
    EXPECT_FALSE(ks::window_from_name("Hann").has_value());
    EXPECT_FALSE(ks::window_from_name("kaiser").has_value());
}

// --- The 0 Hz bin has no direction -------------------------------------------

// A DC offset and a forward tone on a bin, through the rectangular window
// (no leakage: each lies in its own bin). Forward power is the tone's, there
// is no reverse power, and forward + reverse is the total less the DC.
TEST(DirectionSplit, TheZeroHertzBinIsNeitherForwardNorReverse) {
    const double rate = 32000.0;
    const std::size_t n = 8192;
    const double dc = 0.7;
    const double amplitude = 1.5;  // at 2000 Hz, bin 16 of 256
    std::vector<std::complex<double>> z(n);
    for (std::size_t i = 0; i < n; ++i) {
        z[i] = dc + std::polar(amplitude, 2 * kPi * 2000.0 * static_cast<double>(i) / rate);
    }
    ks::WelchOptions o;
    o.rate = rate;
    o.window = ks::Window::rectangular;
    const ks::Moments m = ks::spectrum_moments(ks::welch(z, o));
    EXPECT_NEAR(m.total_power, dc * dc + amplitude * amplitude, 1e-9);
    EXPECT_NEAR(m.forward_power, amplitude * amplitude, 1e-9);
    EXPECT_NEAR(m.reverse_power, 0.0, 1e-9);
    EXPECT_NEAR(m.forward_power + m.reverse_power, m.total_power - dc * dc, 1e-9);
}

// --- The sidecar -------------------------------------------------------------

// A sidecar whose every key the tool reads has a value of its own, so that
// one key read for another shows.
TEST(Sidecar, EveryKeyIsReadFromItsOwnPlace) {
    const ScratchDir dir;
    std::ofstream("run.001.toml") << R"([run]
steps = 4321
dt_s = 2.5e-5

[wave]
frequency_hz = 7.5e6
speed_cm_s = 154000.0

[transducers]
distance1_cm = 3.25
distance2_cm = 2.75
angle_deg = 47.0

[sample_volume]
start_cm = 0.35
length_cm = 0.15

[flow]
velocity_cm_s = 42.0
period_s = 0.8
)";
    const auto s = ks::read_sidecar("run.001");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->dt_s, 2.5e-5);
    EXPECT_EQ(s->steps, 4321);
    EXPECT_EQ(s->velocity_cm_s, 42.0);
    EXPECT_EQ(s->period_s, 0.8);
    ASSERT_TRUE(s->geometry.has_value());
    const ks::DopplerGeometry& g = *s->geometry;
    EXPECT_EQ(g.frequency_hz, 7.5e6);
    EXPECT_EQ(g.speed_cm_s, 154000.0);
    EXPECT_EQ(g.distance1_cm, 3.25);
    EXPECT_EQ(g.distance2_cm, 2.75);
    EXPECT_EQ(g.angle_deg, 47.0);
    EXPECT_EQ(g.start_cm, 0.35);
    EXPECT_EQ(g.length_cm, 0.15);
    // And the velocity scale from them: lambda / K at the sample volume's
    // centre (0.425, 0).
    const double xc = 0.425;
    const double a = 47.0 * kPi / 180;
    const double x2 = 2.75 * std::cos(a);
    const double y2 = 2.75 * std::sin(a);
    const double k = (3.25 - xc) / std::abs(3.25 - xc) + (x2 - xc) / std::hypot(x2 - xc, y2);
    ASSERT_TRUE(ks::cm_s_per_hz(g).has_value());
    EXPECT_NEAR(*ks::cm_s_per_hz(g), 154000.0 / 7.5e6 / k, 1e-12);
}

// Both points above the vessel: the first at angle1_deg from the flow axis.
// The velocity scale is lambda / K with K from the directions toward both,
// which far away is cos(angle1) + cos(angle) (a pencil probe at 58 and 62
// degrees: 2 cos 60 cos 2 = 0.99939), not 1 + cos(angle); near, the
// directions from the sample volume's centre.
TEST(Sidecar, AFirstPointOffTheAxisSetsTheVelocityScale) {
    const ScratchDir dir;
    struct Pair {
        double distance_cm, angle1_deg, angle_deg;
    };
    for (const Pair& p : {Pair{1e4, 58.0, 62.0}, Pair{1e4, 40.0, 100.0}, Pair{2.0, 55.0, 65.0}}) {
        SCOPED_TRACE(std::to_string(p.angle1_deg) + " and " + std::to_string(p.angle_deg) + " degrees");
        std::ofstream("run.002.toml") << "[wave]\nfrequency_hz = 5e6\nspeed_cm_s = 154000.0\n[transducers]\n"
                                      << "distance1_cm = " << p.distance_cm << "\nangle1_deg = " << p.angle1_deg
                                      << "\ndistance2_cm = " << p.distance_cm << "\nangle_deg = " << p.angle_deg
                                      << "\n[sample_volume]\nstart_cm = 0.3\nlength_cm = 0.2\n";
        const auto s = ks::read_sidecar("run.002");
        ASSERT_TRUE(s.has_value() && s->geometry.has_value());
        EXPECT_EQ(s->geometry->angle1_deg, p.angle1_deg);
        const double xc = 0.4;
        const double a1 = p.angle1_deg * kPi / 180;
        const double a2 = p.angle_deg * kPi / 180;
        const double x1 = p.distance_cm * std::cos(a1) - xc;
        const double y1 = p.distance_cm * std::sin(a1);
        const double x2 = p.distance_cm * std::cos(a2) - xc;
        const double y2 = p.distance_cm * std::sin(a2);
        const double k = x1 / std::hypot(x1, y1) + x2 / std::hypot(x2, y2);
        EXPECT_NEAR(ks::doppler_factor(*s->geometry), k, 1e-13);
        if (p.distance_cm > 100) {
            EXPECT_NEAR(k, std::cos(a1) + std::cos(a2), 1e-4);
        }
        EXPECT_NEAR(*ks::cm_s_per_hz(*s->geometry), 154000.0 / 5e6 / k, 1e-13);
    }
}

// A pulsed probe's sidecar: no first point, and the velocity scale from its
// one beam, K = 2 cos(theta), theta the angle between the beam toward the
// second point and the flow; the point model's and the beams' K is that of
// the two points.
TEST(Sidecar, APulsedProbesVelocityScaleIsFromItsOneBeam) {
    const ScratchDir dir;
    std::ofstream("run.003.toml") << R"([run]
dt_s = 1e-4

[wave]
frequency_hz = 5e6
speed_cm_s = 154000.0

[transducers]
distance2_cm = 3.0
angle_deg = 60.0

[sample_volume]
start_cm = -0.05
length_cm = 0.1

[probe]
model = "pulsed"
)";
    const auto s = ks::read_sidecar("run.003");
    ASSERT_TRUE(s.has_value() && s->geometry.has_value());
    EXPECT_EQ(s->probe, "pulsed");
    EXPECT_TRUE(s->geometry->pulsed);
    EXPECT_NEAR(ks::doppler_factor(*s->geometry), 2 * std::cos(60 * kPi / 180), 1e-15);
    EXPECT_NEAR(*ks::cm_s_per_hz(*s->geometry), 154000.0 / 5e6 / (2 * std::cos(60 * kPi / 180)), 1e-15);
    std::ofstream("run.004.toml") << R"([probe]
model = "sideways"
)";
    try {
        ks::read_sidecar("run.004");
        ADD_FAILURE() << "a model of no name read";
    } catch (const ks::Error& e) {
        EXPECT_EQ(std::string(e.what()), "run.004.toml:2: [probe] model must be \"point\", \"beams\" or \"pulsed\"");
    }
}

// A table waveform's period is the time from its first row to the row that
// closes it; the resolved scenario beside a run gives it as [flow] period_s,
// and the tool reads it from there (for --indices) whether the table was
// closed by its last row or by a period given with it.
TEST(Sidecar, ATableWaveformsPeriodReachesTheTool) {
    const ScratchDir dir;
    struct Table {
        std::vector<std::string> sets;
        double period_s;
    };
    const Table tables[] = {
        {{"flow.waveform_table=[[0.2, 30], [0.45, 80], [0.9, -10], [1.05, 30]]"}, 0.85},
        {{"flow.waveform_table=[[-0.1, 30], [0.3, 80], [0.5, -10]]", "flow.period_s=0.75"}, 0.75},
    };
    for (const Table& t : tables) {
        std::vector<std::string> sets{"run.generator=counter", "flow.waveform=table"};
        sets.insert(sets.end(), t.sets.begin(), t.sets.end());
        SCOPED_TRACE(sets[2]);
        const kelvadon::sim::Scenario s = kelvadon::sim::parse_scenario("", "s.toml", sets);
        std::ofstream("run.002.toml") << kelvadon::sim::resolved_toml(s, "1.0", 2, "run.002");
        const auto side = ks::read_sidecar("run.002");
        ASSERT_TRUE(side.has_value());
        ASSERT_TRUE(side->period_s.has_value());
        EXPECT_NEAR(*side->period_s, t.period_s, 1e-15);
        EXPECT_EQ(*side->period_s, s.period_s);
    }
}

// --- Option edges --------------------------------------------------------------

struct Edge {
    const char* option;
    const char* value;
    bool accepted;
};

// The value the options hold for an option given alone.
double held(const ks::Options& o, const std::string& option) {
    if (option == "--rate") return o.welch.rate;
    if (option == "--segment") return static_cast<double>(o.welch.segment);
    if (option == "--overlap") return o.welch.overlap;
    if (option == "--range") return o.picture.db_range;
    if (option == "--size") return o.picture.width * 100000.0 + o.picture.height;
    if (option == "--max-fraction") return o.trace_options.fraction;
    if (option == "--max-margin") return o.trace_options.margin_db;
    if (option == "--clutter-filter") return o.clutter_hz.value_or(-1);
    if (option == "--period") return o.period_s.value_or(-1);
    return std::nan("");
}

// Each range as the help states it: at its edges and just inside them the
// value is taken as given; just outside, or at an edge it excludes, it is
// refused.
TEST(SpectrumOptions, EveryRangeTakesItsEdgesAndRefusesJustBeyond) {
    const Edge edges[] = {
        {"--rate", "0.001", true},          {"--rate", "0.000999", false},     {"--rate", "1e12", true},
        {"--rate", "1.000001e12", false},   {"--rate", "0", false},
        {"--segment", "4", true},           {"--segment", "2", false},         {"--segment", "16777216", true},
        {"--segment", "16777218", false},   {"--segment", "257", false},
        {"--overlap", "0", true},           {"--overlap", "0.999", true},      {"--overlap", "1", false},
        {"--overlap", "-0.001", false},
        {"--range", "0.01", true},          {"--range", "0.00999", false},     {"--range", "10000", true},
        {"--range", "10000.01", false},
        {"--size", "480x360", true},        {"--size", "479x360", false},      {"--size", "480x359", false},
        {"--size", "20000x20000", true},    {"--size", "20001x360", false},    {"--size", "480x20001", false},
        {"--max-fraction", "0.5", true},    {"--max-fraction", "0.4999", false}, {"--max-fraction", "0.9999", true},
        {"--max-fraction", "1", false},
        {"--max-margin", "100", true},      {"--max-margin", "100.001", false}, {"--max-margin", "0.001", true},
        {"--max-margin", "0", false},
        {"--clutter-filter", "0.001", true}, {"--clutter-filter", "0", false},
        {"--period", "0.001", true},        {"--period", "0", false},
    };
    for (const Edge& e : edges) {
        SCOPED_TRACE(std::string(e.option) + " " + e.value);
        std::vector<std::string> args{"in.iq", e.option, e.value};
        if (std::string(e.option) == "--period") args.insert(args.end(), {"--indices", "beats.csv"});
        if (!e.accepted) {
            EXPECT_THROW(ks::parse_options(args), ks::Error);
            continue;
        }
        ks::Options o;
        ASSERT_NO_THROW(o = ks::parse_options(args));
        double expected = std::strtod(e.value, nullptr);
        if (std::string(e.option) == "--size") {
            int w = 0;
            int h = 0;
            std::sscanf(e.value, "%dx%d", &w, &h);
            expected = w * 100000.0 + h;
        }
        EXPECT_EQ(held(o, e.option), expected);
    }
}

// The picture's band: fmax / (1 - F) wide from two bins up to the rate.
// A limit, with fmax written in decimal to the ten digits the messages
// show, is taken whichever way fmax / (1 - F) rounds (a band the rate wide
// is drawn the rate wide); a hundred-millionth beyond it is refused.
TEST(PictureBand, TakesTheRateAndTwoBinsAndRefusesJustBeyond) {
    for (const double rate : {10000.0, 32000.0, 44100.0, 1.0 / 3e-5, 0.001, 1e12}) {
        for (const double baseline : {0.0, 0.1, 0.3, 0.5, 0.7, 0.9, 0.95, 0.99}) {
            for (const std::size_t segment : {4u, 256u, 16777216u}) {
                SCOPED_TRACE(std::to_string(rate) + " Hz, baseline " + std::to_string(baseline) + ", segment " +
                             std::to_string(segment));
                ks::PictureOptions p;
                p.baseline = baseline;
                const auto decimal = [](double v) {
                    char text[32];
                    std::snprintf(text, sizeof text, "%.10g", v);
                    return std::strtod(text, nullptr);
                };
                p.fmax = decimal((1.0 - baseline) * rate);
                ASSERT_NO_THROW(ks::check_band(p, rate, segment));
                const ks::FrequencyBand whole = ks::shown_band(p, rate);
                EXPECT_EQ(whole.hi, *p.fmax);
                EXPECT_NEAR(whole.hi - whole.lo, rate, 1e-9 * rate);
                EXPECT_LE(whole.hi - whole.lo, rate);
                p.fmax = *p.fmax * (1.0 + 1e-8);
                EXPECT_THROW(ks::check_band(p, rate, segment), ks::Error);
                const double bin = rate / static_cast<double>(segment);
                p.fmax = decimal(2.0 * bin * (1.0 - baseline));
                EXPECT_NO_THROW(ks::check_band(p, rate, segment));
                EXPECT_NEAR(ks::shown_band(p, rate).hi - ks::shown_band(p, rate).lo, 2.0 * bin, 1e-9 * bin);
                p.fmax = *p.fmax * (1.0 - 1e-8);
                EXPECT_THROW(ks::check_band(p, rate, segment), ks::Error);
            }
        }
    }
}

// --- Sonogram columns that average segments ------------------------------------

// A long steady tone over a noise floor: 20,000 segments for the panel's
// few hundred columns, every segment's spectrum the same. Each column is
// then the mean of its segments, which is that spectrum, and the colour
// scale's top is its strongest bin; the mean trace likewise.
TEST(SonogramColumns, ColumnsAverageTheirSegments) {
    const ks::PictureOptions picture;
    const std::size_t bins = 256;
    const std::size_t segments = 20000;
    const double rate = 32000.0;
    std::vector<double> row(bins, 1e-4);  // the floor
    row[160] = 2.5;                       // the tone, at 4 kHz
    ks::SonogramColumns columns(picture, rate, bins, bins / 2, segments);
    ks::SegmentTrace trace;
    trace.mean_hz = 4000.0;
    trace.max_hz = 4125.0;
    for (std::size_t s = 0; s < segments; ++s) {
        columns.add(s, row);
        columns.add_trace(s, trace);
    }
    columns.finish();
    ASSERT_TRUE(columns.averaging());
    const ks::Rect g = ks::picture_layout(picture.width, picture.height).sonogram;
    int tone_rows = 0;
    for (int px = 0; px < g.w; ++px) {
        for (int py = 0; py < g.h; ++py) {
            const double v = columns.value(px, py);
            const bool tone = std::abs(v - 2.5) <= 1e-12 * 2.5;
            ASSERT_TRUE(tone || std::abs(v - 1e-4) <= 1e-12 * 1e-4) << px << ", " << py << ": " << v;
            tone_rows += tone && px == 0 ? 1 : 0;
        }
        ASSERT_NEAR(columns.trace_mean(px), 4000.0, 1e-9) << px;
        ASSERT_NEAR(columns.trace_max(px), 4125.0, 1e-9) << px;
    }
    EXPECT_GE(tone_rows, 1);
    EXPECT_NEAR(columns.top_db(), ks::power_db(2.5), 1e-9);
}

}  // namespace
