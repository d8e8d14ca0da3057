// The transit sum against its direct sum (support/transit_reference.hpp):
// every sample within the bound derived there, and the scatterers and
// contributions the engine counts equal to those of the enumeration, over
// tiny fields (a few hundred scatterers pass the band) in the strip and the
// tube, with plug, parabolic and power-law profiles, steady flow and a
// flow that reverses ten times (scatterers leave the band backwards and
// come in again), each window with and without the amplitudes; and with
// the first point off the flow axis, both points above the vessel.

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numbers>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "field/flow_field.hpp"
#include "field/waveform.hpp"
#include "support/memory_sink.hpp"
#include "support/transit_reference.hpp"
#include "synthesis/transit.hpp"
#include "synthesis/window.hpp"

namespace {

using kelvadon::FlowField;
using kelvadon::FlowFieldSetup;
using kelvadon::FlowProfile;
using kelvadon::TransitRun;
using kelvadon::VesselShape;
using kelvadon::Waveform;
using kelvadon::WindowKind;

// A 10 MHz carrier, the transducer points 2 cm away, the first on the flow
// axis (or at angle1 from it) and the second at 30 degrees, the band
// 0.1 cm long from x = -0.03; 1300 steps of 31.25 us (six pages).
struct Tiny {
    std::unique_ptr<Waveform> wave;
    TransitRun run;
    std::unique_ptr<FlowField> field;
};

struct FieldCase {
    const char* name;
    VesselShape shape;
    FlowProfile profile;
    double exponent;
    bool reversing;  // else steady at 60 cm/s
    // Two windows, the first without the amplitudes and the second with:
    // over the rows, every window with and without them in both flows.
    WindowKind plain;
    WindowKind weighted;
    double angle1_deg = 0;  // the first point's direction
};

Tiny tiny(const FieldCase& c, WindowKind window, bool amplitudes) {
    Tiny t;
    TransitRun& run = t.run;
    run.steps = 1300;
    run.dt = 3.125e-5;
    run.velocity = 60.0;
    if (c.reversing) {
        // 10 + 60 cos(2 pi t / 8 ms) cm/s: back and forth by 0.076 cm, most of
        // the band's length, drifting 0.08 cm a period; five periods.
        t.wave = std::make_unique<Waveform>(Waveform::harmonics(0.008, 10.0, {{60.0, 0.0}}));
        run.waveform = t.wave.get();
    }
    const double length = 0.1;
    run.window = kelvadon::make_window(window, -0.03, length, length / 6);
    run.k = 2 * std::numbers::pi * 1e7 / 158000.0;
    const double a1 = c.angle1_deg * std::numbers::pi / 180;
    run.c1 = c.angle1_deg == 0 ? 2.0 : 2.0 * std::cos(a1);
    run.s1 = c.angle1_deg == 0 ? 0.0 : 2.0 * std::sin(a1);
    run.c2 = 2.0 * std::cos(std::numbers::pi / 6);
    run.s2 = 2.0 * std::sin(std::numbers::pi / 6);
    run.amplitudes = amplitudes;

    FlowFieldSetup setup;
    setup.shape = c.shape;
    setup.radius = 0.05;
    setup.profile = c.profile;
    setup.exponent = c.exponent;
    setup.density = c.reversing ? 400.0 : 150.0;
    setup.seed = 77;
    setup.band_start = run.window.start;
    setup.band_end = run.window.end;
    kelvadon::transit_displacement_range(run, setup.displacement_min, setup.displacement_max);
    t.field = std::make_unique<FlowField>(setup);
    return t;
}

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

const char* window_name(WindowKind w) {
    switch (w) {
        case WindowKind::triangular:
            return "triangular";
        case WindowKind::rectangular:
            return "rectangular";
        case WindowKind::gaussian:
            return "gaussian";
        case WindowKind::hann:
            return "hann";
    }
    return "?";
}

class TransitReference : public ::testing::TestWithParam<FieldCase> {};

// Each sample within the bound, and the engine's counts exactly those of
// the enumeration: a scatterer counted once however often it comes back,
// a contribution for every step inside the band, edges included.
TEST_P(TransitReference, SamplesAndCountsAreThoseOfTheDirectSum) {
    const FieldCase& c = GetParam();
    for (const auto& [window, amplitudes] : {std::pair{c.plain, false}, std::pair{c.weighted, true}}) {
        SCOPED_TRACE(std::string(window_name(window)) + (amplitudes ? " with amplitudes" : ""));
        const Tiny t = tiny(c, window, amplitudes);
        MemorySink sink;
        const kelvadon::TransitTotals totals = kelvadon::synthesize_transit(*t.field, t.run, sink);
        const kelvadon::test::ReferenceSum ref = kelvadon::test::transit_reference(*t.field, t.run);
        ASSERT_EQ(sink.z.size(), static_cast<size_t>(t.run.steps));
        ASSERT_EQ(totals.steps, t.run.steps);
        EXPECT_EQ(totals.scatterers, ref.scatterers);
        EXPECT_EQ(totals.contributions, ref.contributions);

        const kelvadon::test::SampleCheck check = kelvadon::test::check_samples(sink.z, ref);
        std::printf("  %s %s%s: %lld scatterers (%lld come back), %lld contributions; worst %.3Lf of the bound, "
                    "largest sum %.3Lf\n",
                    c.name, window_name(window), amplitudes ? " amplitudes" : "", static_cast<long long>(ref.scatterers),
                    static_cast<long long>(ref.reentries), static_cast<long long>(ref.contributions), check.worst,
                    check.largest);
        EXPECT_EQ(check.outside, 0) << "first at step " << check.first_outside;
        EXPECT_GT(ref.scatterers, 100);
        if (c.reversing) {
            EXPECT_GT(ref.reentries, ref.scatterers / 4) << "the flow brings scatterers back";
        }
    }
}

// Every profile in both vessels and both flows.
std::vector<FieldCase> field_cases() {
    using enum VesselShape;
    using enum FlowProfile;
    using enum WindowKind;
    return {
        FieldCase{"strip_plug", strip, plug, 2.0, false, triangular, rectangular},
        FieldCase{"strip_parabolic", strip, parabolic, 2.0, false, gaussian, hann},
        FieldCase{"strip_power_law", strip, power_law, 5.0, false, rectangular, triangular},
        FieldCase{"tube_plug", tube, plug, 2.0, false, hann, gaussian},
        FieldCase{"tube_parabolic", tube, parabolic, 2.0, false, triangular, gaussian},
        FieldCase{"tube_power_law", tube, power_law, 1.5, false, rectangular, hann},
        FieldCase{"strip_plug_reversing", strip, plug, 2.0, true, rectangular, hann},
        FieldCase{"strip_parabolic_reversing", strip, parabolic, 2.0, true, triangular, gaussian},
        FieldCase{"strip_power_law_reversing", strip, power_law, 5.0, true, hann, rectangular},
        FieldCase{"tube_plug_reversing", tube, plug, 2.0, true, gaussian, triangular},
        FieldCase{"tube_parabolic_reversing", tube, parabolic, 2.0, true, rectangular, triangular},
        FieldCase{"tube_power_law_reversing", tube, power_law, 1.5, true, gaussian, hann},
        FieldCase{"tube_parabolic_point1_above", tube, parabolic, 2.0, false, hann, rectangular, 60.0},
        FieldCase{"strip_plug_reversing_point1_below", strip, plug, 2.0, true, gaussian, triangular, -25.0},
    };
}

INSTANTIATE_TEST_SUITE_P(Fields, TransitReference, ::testing::ValuesIn(field_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A sink that refuses the pair after `accept` of them, or sets cancel as it
// takes that one.
class StoppingSink : public kelvadon::SampleSink {
public:
    StoppingSink(size_t accept, std::atomic<bool>* cancel) : accept_(accept), cancel_(cancel) {}
    bool put(float sumi, float sumq) override {
        if (z.size() == accept_) {
            if (cancel_ == nullptr) return false;
            cancel_->store(true);
        }
        z.emplace_back(static_cast<double>(sumi), static_cast<double>(sumq));
        return true;
    }
    std::vector<std::complex<double>> z;

private:
    size_t accept_;
    std::atomic<bool>* cancel_;
};

TEST(TransitRun, ASinkThatFailsOrACancelEndsItWithTheRunsFirstPairs) {
    // A run of many batches; the sink refuses a pair, or the run is
    // cancelled, in its first batch, in a later one and at the last pair,
    // on one thread and on four (the sink failing at the last pair too):
    // the sum ends, saying why, and the pairs
    // handed on are the whole run's first ones, as many as the sink took
    // (a cancel is seen between items, so a few more pages may follow).
    const FieldCase c{"strip_parabolic", VesselShape::strip, FlowProfile::parabolic, 2.0, true,
                      WindowKind::triangular, WindowKind::triangular};
    Tiny t = tiny(c, WindowKind::triangular, false);
    t.run.steps = 9000;  // four batches and a part
    FlowFieldSetup setup = t.field->setup();
    kelvadon::transit_displacement_range(t.run, setup.displacement_min, setup.displacement_max);
    const FlowField field(setup);
    MemorySink whole;
    ASSERT_EQ(kelvadon::synthesize_transit(field, t.run, whole).steps, t.run.steps);
    const int threads = omp_get_max_threads();
    for (const int n : {1, 4}) {
        omp_set_num_threads(n);
        for (const size_t at : {size_t{100}, size_t{5000}, size_t{8999}}) {
            for (const bool by_cancel : {false, true}) {
                if (by_cancel && at + 1 == static_cast<size_t>(t.run.steps)) continue;  // nothing after it to stop
                SCOPED_TRACE(std::to_string(n) + " threads, at pair " + std::to_string(at) +
                             (by_cancel ? ", cancelled" : ", the sink failing"));
                std::atomic<bool> cancel{false};
                StoppingSink sink(at, by_cancel ? &cancel : nullptr);
                const kelvadon::TransitTotals totals =
                    kelvadon::synthesize_transit(field, t.run, sink, by_cancel ? &cancel : nullptr);
                if (by_cancel) {
                    EXPECT_TRUE(totals.cancelled);
                    EXPECT_GT(sink.z.size(), at);
                } else {
                    EXPECT_TRUE(totals.sink_failed);
                    EXPECT_EQ(sink.z.size(), at);
                }
                ASSERT_LE(sink.z.size(), whole.z.size());
                for (size_t j = 0; j < sink.z.size(); ++j) ASSERT_EQ(sink.z[j], whole.z[j]) << "pair " << j;
            }
        }
    }
    omp_set_num_threads(threads);
}

}  // namespace
