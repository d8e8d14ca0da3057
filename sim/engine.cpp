#include "sim/engine.hpp"

#include <cmath>
#include <memory>
#include <optional>
#include <new>
#include <numbers>
#include <string>

#include "field/field.hpp"
#include "field/flow_field.hpp"
#include "field/waveform.hpp"
#include "field/womersley.hpp"
#include "geometry/transducers.hpp"
#include "synthesis/transit.hpp"
#include "synthesis/window.hpp"
#include "sim/probe_setup.hpp"

namespace kelvadon::sim {

namespace {

Window window_of(const Scenario& s) {
    return make_window(s.window, s.start_cm, s.length_cm, s.sigma_cm);
}

// Counts what the loops hand on and adds up its power, and passes it on.
class CountingSink : public SampleSink {
public:
    explicit CountingSink(SampleSink& to) : to_(to) {}
    bool put(float sumi, float sumq) override {
        if (!std::isfinite(sumi) || !std::isfinite(sumq)) throw NotFinite(count);
        ++count;
        power += static_cast<double>(sumi) * sumi + static_cast<double>(sumq) * sumq;
        return to_.put(sumi, sumq);
    }
    int64_t count = 0;
    double power = 0;

private:
    SampleSink& to_;
};

Waveform waveform_of(const Scenario& s) {
    switch (s.waveform) {
        case WaveformShape::constant:
            break;
        case WaveformShape::table: {
            std::vector<double> t;
            std::vector<double> v;
            for (const auto& [time, speed] : s.waveform_table) {
                t.push_back(time);
                v.push_back(speed);
            }
            return Waveform::table(t, v);
        }
        case WaveformShape::harmonics: {
            std::vector<std::pair<double, double>> terms;
            for (size_t n = 1; n < s.harmonics.size(); ++n) {
                terms.emplace_back(s.harmonics[n].first, s.harmonics[n].second * (2 * std::numbers::pi) / 360);
            }
            return Waveform::harmonics(s.period_s, s.harmonics.empty() ? 0.0 : s.harmonics[0].first, terms);
        }
    }
    return Waveform::constant(s.velocity_cm_s);
}

// The womersley profile's rings: its speed is that of each ring's middle,
// within 0.1 % of the steady centre-line speed and of each harmonic's swing.
constexpr int kWomersleyRings = 512;

RunStats run_counter(const Scenario& s, SampleSink& sink, const RunControl& control) {
    const PathGeometry g = path_geometry(transducers(s));
    Waveform wave = waveform_of(s);
    // The womersley profile: each ring of the tube with its own motion, the
    // centre line that of the profile (a table's through its Fourier series).
    std::optional<WomersleyFlow> womersley;
    std::optional<WomersleyRings> rings;
    if (s.profile == Profile::womersley) {
        womersley.emplace(wave, s.radius_cm, s.viscosity_cm2_s);
        if (wave.is_table()) wave = womersley->centre_line();
        rings.emplace(*womersley, kWomersleyRings);
    }
    TransitRun run;
    run.steps = s.steps;
    run.dt = s.dt_s;
    run.velocity = s.velocity_cm_s;
    if (!wave.is_constant()) run.waveform = &wave;
    run.window = window_of(s);
    run.k = g.k;
    run.c1 = g.p1.x;
    run.s1 = g.p1.y;
    run.c2 = g.p2.x;
    run.s2 = g.p2.y;
    run.amplitudes = s.weight_by_amplitude;
    if (rings) run.rings = &*rings;
    // A probe of beams: the band is the stretch of the flow axis where its
    // weight counts. A gate that misses the vessel weighs nothing above the
    // cut anywhere in it; its band is then the gate's own stretch, whose
    // weights (all below the cut) are summed all the same.
    ProbeWeight probe;
    if (s.probe != ProbeModel::point) {
        probe = probe_weight_of(s);
        run.probe = &probe;
        WeightExtent e = weight_extent(probe, s.radius_cm);
        // Each scatterer summed only where its own weight can reach the cut.
        run.probe_reach = e.meets;
        if (!e.meets) {
            const double reach = probe.gate_half_base * std::fabs(probe.rx.ux) + probe.beam.w0;
            e.start = probe.rx.fx - reach;
            e.end = probe.rx.fx + reach;
        }
        run.window = make_window(WindowKind::rectangular, e.start, e.end - e.start, 1.0);
    }

    FlowFieldSetup setup;
    setup.shape = s.shape;
    setup.radius = s.radius_cm;
    setup.profile = s.profile == Profile::plug        ? FlowProfile::plug
                   : s.profile == Profile::parabolic || s.profile == Profile::womersley ? FlowProfile::parabolic
                                                                                       : FlowProfile::power_law;
    if (rings) setup.rings = rings->rings();
    setup.exponent = s.exponent;
    setup.density = s.density_per_cm;
    setup.turbulence = s.turbulence_intensity;
    setup.seed = static_cast<uint64_t>(s.seed);
    setup.band_start = run.window.start;
    setup.band_end = run.window.end;
    transit_displacement_range(run, setup.displacement_min, setup.displacement_max);
    const FlowField field(setup);

    const TransitTotals t = synthesize_transit(field, run, sink, control.cancel, control.progress, control.share);
    if (t.cancelled) throw Cancelled();
    if (t.sink_failed) throw SinkFailed();
    return RunStats{t.steps, t.scatterers, t.contributions};
}

// kelvadon's own field with the scenario's values: the strip from x = 0 to
// velocity * duration, in chunks of 1000 scatterers, sorted and held in
// memory, through the band loop that kelvadon runs.
RunStats run_builtin(const Scenario& s, CountingSink& counted, const RunControl& control) {
    const double xlen = builtin_field_length(s);
    constexpr int32_t kChunk = 1000;
    const auto nchunks = static_cast<int32_t>(builtin_scatterer_count(s) / kChunk);
    const auto count = static_cast<size_t>(nchunks) * kChunk;
    std::unique_ptr<Particle[]> ptcls(new (std::nothrow) Particle[count]);
    std::unique_ptr<Particle[]> part(new (std::nothrow) Particle[kChunk]);
    if (!ptcls || !part) {
        throw std::runtime_error("cannot allocate the builtin field's " + std::to_string(count * sizeof(Particle) >> 20) +
                                 " MiB");
    }
    if (control.cancel != nullptr && control.cancel->load()) throw Cancelled();
    build_field_parallel(ptcls.get(), part.get(), nchunks, kChunk, xlen, s.radius_cm, static_cast<uint32_t>(s.seed),
                         nullptr);
    if (control.progress) control.progress(0.1);
    if (control.cancel != nullptr && control.cancel->load()) throw Cancelled();

    const Geometry g = loop_geometry(s.velocity_cm_s, s.dt_s, path_geometry(transducers(s)));
    const SynthesisResult r = synthesize_band(ptcls.get(), static_cast<int32_t>(count), static_cast<int32_t>(s.steps),
                                              g, window_of(s), s.weight_by_amplitude, nullptr, counted, control.share,
                                              true);
    if (r.cancelled) throw Cancelled();
    if (r.sink_failed) throw SinkFailed();
    // Once the band has run past the end of the field there is nothing left
    // to sum: the remaining steps are silent. (A step that finds the band
    // empty while scatterers are still to come does not end the loop.)
    for (int64_t it = counted.count; it < s.steps; ++it) {
        if (!counted.put(0.0f, 0.0f)) throw SinkFailed();
    }
    if (control.progress) control.progress(1.0);
    return RunStats{s.steps, static_cast<int64_t>(count), r.contributions};
}

}  // namespace

RunStats simulate(const Scenario& s, SampleSink& sink, const RunControl& control) {
    CountingSink counted(sink);
    RunStats r = s.generator == Generator::builtin ? run_builtin(s, counted, control) : run_counter(s, counted, control);
    r.mean_power = counted.count > 0 ? counted.power / static_cast<double>(counted.count) : 0.0;
    return r;
}

}  // namespace kelvadon::sim
