#include "sim/engine.hpp"

#include <cmath>

#include "field/flow_field.hpp"
#include "synthesis/transit.hpp"
#include "synthesis/window.hpp"

namespace kelvadon::sim {

namespace {

constexpr double kTwoPi = 6.283185307179586;

WindowKind window_kind(WindowShape w) {
    switch (w) {
        case WindowShape::triangular:
            return WindowKind::triangular;
        case WindowShape::rectangular:
            return WindowKind::rectangular;
        case WindowShape::gaussian:
            return WindowKind::gaussian;
        case WindowShape::hann:
            return WindowKind::hann;
    }
    return WindowKind::triangular;
}

// The measurement as both time-step sums see it, computed the way kelvadon
// computes its own: the wave number from the angular carrier frequency, the
// angle through 2 pi / 360, the second point's coordinates as products kept
// to a 64-bit significand.
struct Measurement {
    double k;
    double costheta;
    double sintheta;
    double c2;
    double s2;
};

Measurement measurement(const Scenario& s) {
    Measurement m{};
    const double w0 = static_cast<double>(static_cast<long double>(s.frequency_hz) * kTwoPi);
    m.k = static_cast<double>(static_cast<long double>(w0) / s.speed_cm_s);
    const double theta = static_cast<double>(static_cast<long double>(s.angle_deg) * kTwoPi / 360);
    m.costheta = std::cos(theta);
    m.sintheta = std::sin(theta);
    m.c2 = static_cast<double>(static_cast<long double>(s.distance2_cm) * m.costheta);
    m.s2 = static_cast<double>(static_cast<long double>(s.distance2_cm) * m.sintheta);
    return m;
}

Window window_of(const Scenario& s) {
    return make_window(window_kind(s.window), s.start_cm, s.length_cm, s.sigma_cm);
}

RunStats run_counter(const Scenario& s, SampleSink& sink, const RunControl& control) {
    const Measurement m = measurement(s);
    TransitRun run;
    run.steps = s.steps;
    run.dt = s.dt_s;
    run.velocity = s.velocity_cm_s;
    run.window = window_of(s);
    run.k = m.k;
    run.dist1 = s.distance1_cm;
    run.c2 = m.c2;
    run.s2 = m.s2;
    run.amplitudes = s.weight_by_amplitude;

    FlowFieldSpec spec;
    spec.shape = s.shape == VesselShape::tube ? kelvadon::VesselShape::tube : kelvadon::VesselShape::strip;
    spec.radius = s.radius_cm;
    spec.profile = s.profile == Profile::plug        ? FlowProfile::plug
                   : s.profile == Profile::parabolic ? FlowProfile::parabolic
                                                     : FlowProfile::power_law;
    spec.exponent = s.exponent;
    spec.density = s.density_per_cm;
    spec.seed = static_cast<uint64_t>(s.seed);
    spec.band_start = run.window.start;
    spec.band_end = run.window.end;
    transit_displacement_range(run, spec.displacement_min, spec.displacement_max);
    const FlowField field(spec);

    const TransitTotals t = synthesize_transit(field, run, sink, control.cancel, control.progress);
    if (t.cancelled) throw Cancelled();
    if (t.sink_failed) throw SinkFailed();
    return RunStats{t.steps, t.scatterers, t.contributions};
}

}  // namespace

RunStats simulate(const Scenario& s, SampleSink& sink, const RunControl& control) {
    return run_counter(s, sink, control);
}

}  // namespace kelvadon::sim
