#pragma once

// A tiny field for the transit sum against its direct sum
// (support/transit_reference.hpp): a vessel of 0.05 cm through a band of
// 0.1 cm for 1300 steps of 31.25 us, 10 + 50 cos(2 pi t / 8 ms) +
// 20 cos(4 pi t / 8 ms - 1) cm/s on the axis, so that the flow turns back;
// with rings, the womersley profile at alpha 8 on 64 rings, whose layer near
// the wall runs against the axis for part of the cycle.

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>

#include "field/flow_field.hpp"
#include "field/waveform.hpp"
#include "field/womersley.hpp"
#include "synthesis/transit.hpp"
#include "synthesis/window.hpp"

namespace kelvadon::test {

struct TinyFlowCase {
    VesselShape shape = VesselShape::tube;
    FlowProfile profile = FlowProfile::parabolic;
    bool rings = false;  // the womersley profile's (a tube's parabolic laminae otherwise)
    WindowKind window = WindowKind::triangular;
    bool amplitudes = false;
    double turbulence = 0;
    uint64_t seed = 0;
    double density = 400.0;  // scatterers per cm of vessel
};

struct TinyFlow {
    std::unique_ptr<Waveform> wave;
    std::unique_ptr<WomersleyFlow> flow;
    std::unique_ptr<WomersleyRings> rings;
    TransitRun run;
    std::unique_ptr<FlowField> field;
};

inline TinyFlow tiny_flow(const TinyFlowCase& c) {
    constexpr double kPi = std::numbers::pi;
    TinyFlow t;
    t.wave = std::make_unique<Waveform>(Waveform::harmonics(0.008, 10.0, {{50.0, 0.0}, {20.0, 1.0}}));
    const double radius = 0.05;
    TransitRun& run = t.run;
    run.steps = 1300;
    run.dt = 3.125e-5;
    run.waveform = t.wave.get();
    run.window = make_window(c.window, -0.03, 0.1, 0.1 / 6);
    run.k = 2 * kPi * 1e7 / 158000.0;
    run.c1 = 2.0;
    run.c2 = 2.0 * std::cos(kPi / 6);
    run.s2 = 2.0 * std::sin(kPi / 6);
    run.amplitudes = c.amplitudes;
    FlowFieldSetup setup;
    if (c.rings) {
        const double nu = radius * radius * 2 * kPi / (0.008 * 64.0);  // alpha 8
        t.flow = std::make_unique<WomersleyFlow>(*t.wave, radius, nu);
        t.rings = std::make_unique<WomersleyRings>(*t.flow, 64);
        run.rings = t.rings.get();
        setup.rings = t.rings->rings();
    }
    setup.shape = c.shape;
    setup.radius = radius;
    setup.profile = c.profile;
    setup.density = c.density;
    setup.seed = c.seed;
    setup.band_start = run.window.start;
    setup.band_end = run.window.end;
    setup.turbulence = c.turbulence;
    transit_displacement_range(run, setup.displacement_min, setup.displacement_max);
    t.field = std::make_unique<FlowField>(setup);
    return t;
}

}  // namespace kelvadon::test
