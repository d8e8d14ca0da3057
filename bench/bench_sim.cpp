// Speed of kelvadon-sim's transit sum: the kernel that adds each scatterer's
// contributions over the steps of a page it is inside for, on every
// instruction set this processor runs, with each sample-volume window, with
// and without amplitude weighting. The page is the engine's (256 steps of
// the built-in run's 3.125e-5 s at 60 cm/s through the 0.1 cm band), the
// scatterers a block's worth spread so that each is inside for the steps it
// would be (53 on average). items_per_second is contributions (scatterer-
// steps) per second on one core. The probes of beams and of pulsed wave
// run over the same page, their beams (w0 0.5 mm at 10 MHz) focused at the
// band's centre from 2 cm: "transit probe ISA beams|pulsed", to compare with
// "transit window ISA gaussian". "transit floor ISA" is the floor of
// bench/transit_floor_kernel.hpp over the same page, a contribution's
// arithmetic alone: each kernel's time over it is how far the kernel stands
// from what this processor needs for the arithmetic.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "bench/transit_floor.hpp"
#include "field/flow_field.hpp"
#include "geometry/probe.hpp"
#include "synthesis/isa_registry.hpp"
#include "synthesis/transit.hpp"
#include "synthesis/transit_impl.hpp"
#include "synthesis/window.hpp"

namespace {

using kelvadon::Scatterer;
using kelvadon::Window;
using kelvadon::WindowKind;
using kelvadon::detail::Span;
using kelvadon::detail::TransitConsts;
using kelvadon::detail::TransitFn;

constexpr int32_t kSteps = kelvadon::kTransitPage;
constexpr double kStep = 60.0 * 3.125e-5;  // cm the field moves per step
constexpr double kBandEnd = 0.1;

struct Page {
    std::vector<double> disp;
    std::vector<Scatterer> scatterers;
    std::vector<Span> spans;
    int64_t contributions = 0;
};

// Scatterers whose paths cross the band somewhere in the page, with the
// steps [first, last) at which they are inside it.
const Page& page() {
    static const Page p = [] {
        Page q;
        q.disp.resize(static_cast<size_t>(kSteps + kelvadon::detail::kTransitPad));
        for (size_t j = 0; j < q.disp.size(); ++j) q.disp[j] = kStep * static_cast<double>(std::min<size_t>(j, kSteps - 1));
        std::mt19937_64 rng(1);
        std::uniform_real_distribution<double> ux(0.0, kBandEnd + kStep * kSteps);
        std::uniform_real_distribution<double> uy(-0.05, 0.05);
        std::uniform_real_distribution<double> ua(0.1, 3.0);
        while (q.scatterers.size() < static_cast<size_t>(kelvadon::FlowField::kBlockScatterers)) {
            const Scatterer s{ux(rng), 1.0, uy(rng), 0.0, ua(rng)};
            // Inside while 0 <= x0 - j * step <= 0.1.
            const auto first = static_cast<int32_t>(std::max(0.0, std::ceil((s.x0 - kBandEnd) / kStep)));
            const auto last = static_cast<int32_t>(std::min<double>(kSteps, std::floor(s.x0 / kStep) + 1));
            if (first >= last) continue;
            q.spans.push_back({static_cast<int32_t>(q.scatterers.size()), first, last});
            q.scatterers.push_back(s);
            q.contributions += last - first;
        }
        return q;
    }();
    return p;
}

void run(benchmark::State& state, TransitFn fn, Window w, bool amplitudes, const kelvadon::ProbeWeight* probe) {
    const Page& p = page();
    const double theta = std::numbers::pi / 6;
    const TransitConsts c{w, 397.67, 2.0, 2.0 * std::cos(theta), 2.0 * std::sin(theta), amplitudes, probe};
    std::vector<double> si(p.disp.size());
    std::vector<double> sq(p.disp.size());
    for (auto _ : state) {
        std::fill(si.begin(), si.end(), 0.0);
        std::fill(sq.begin(), sq.end(), 0.0);
        fn(p.scatterers.data(), p.spans.data(), static_cast<int32_t>(p.spans.size()), p.disp.data(), c,
           si.data(), sq.data());
        benchmark::DoNotOptimize(si.data());
        benchmark::DoNotOptimize(sq.data());
    }
    state.SetItemsProcessed(state.iterations() * p.contributions);
    state.counters["per_contribution"] = benchmark::Counter(
        static_cast<double>(p.contributions), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A probe aimed at the band's centre: the first point on the axis 2 cm
// away, the second 2 cm away at 30 degrees, as the window runs have them.
const kelvadon::ProbeWeight& probe_of(kelvadon::ProbeModel model) {
    static const auto make = [](kelvadon::ProbeModel m) {
        kelvadon::ProbeSetup s;
        s.model = m;
        s.k = 397.67;
        s.frequency_hz = 1e7;
        s.waist_cm = 0.05;
        s.p1x = 2.05;
        s.p2x = 0.05 + 2.0 * std::cos(std::numbers::pi / 6);
        s.p2y = 2.0 * std::sin(std::numbers::pi / 6);
        s.centre_x = 0.05;
        s.pulse_cycles = 4;
        s.gate_length_cm = 4 * 0.0158 / 2;
        s.gate_depth_cm = 2.0;
        return kelvadon::make_probe_weight(s);
    };
    static const kelvadon::ProbeWeight beams = make(kelvadon::ProbeModel::beams);
    static const kelvadon::ProbeWeight pulsed = make(kelvadon::ProbeModel::pulsed);
    return model == kelvadon::ProbeModel::pulsed ? pulsed : beams;
}

const bool registered = [] {
    struct Kind {
        const char* name;
        WindowKind kind;
    };
    // Every instruction set this processor runs, side by side for each
    // window (KELVADON_ISA has no say here).
    for (const Kind k : {Kind{"triangular", WindowKind::triangular}, Kind{"rectangular", WindowKind::rectangular},
                         Kind{"gaussian", WindowKind::gaussian}, Kind{"hann", WindowKind::hann}}) {
        const Window w = kelvadon::make_window(k.kind, 0.0, kBandEnd, kBandEnd / 6);
        for (const bool ampl : {false, true}) {
            for (const kelvadon::Isa isa : kelvadon::detail::kAllIsas) {
                if (!kelvadon::detail::can_run(isa, kelvadon::detail::cpu_features())) continue;
                const std::string name = std::string("transit window ") + kelvadon::isa_name(isa) + " " + k.name +
                                         (ampl ? " amplitude-weighted" : "");
                benchmark::RegisterBenchmark(name.c_str(), run, kelvadon::detail::kernels_for(isa).transit, w, ampl, nullptr);
            }
        }
    }
    for (const kelvadon::ProbeWeight* probe : {&probe_of(kelvadon::ProbeModel::beams), &probe_of(kelvadon::ProbeModel::pulsed)}) {
        for (const kelvadon::Isa isa : kelvadon::detail::kAllIsas) {
            if (!kelvadon::detail::can_run(isa, kelvadon::detail::cpu_features())) continue;
            const std::string name = std::string("transit probe ") + kelvadon::isa_name(isa) +
                                     (probe->model == kelvadon::ProbeModel::pulsed ? " pulsed" : " beams");
            benchmark::RegisterBenchmark(name.c_str(), run, kelvadon::detail::kernels_for(isa).transit,
                                         kelvadon::make_window(WindowKind::rectangular, 0.0, kBandEnd, 1.0), false, probe);
        }
    }
    struct Floor {
        kelvadon::Isa isa;
        TransitFn fn;
    };
    for (const Floor f : {Floor{kelvadon::Isa::sse2, &kelvadon::bench::transit_floor_sse2},
                          Floor{kelvadon::Isa::avx2, &kelvadon::bench::transit_floor_avx2},
                          Floor{kelvadon::Isa::avx512, &kelvadon::bench::transit_floor_avx512}}) {
        if (!kelvadon::detail::can_run(f.isa, kelvadon::detail::cpu_features())) continue;
        benchmark::RegisterBenchmark((std::string("transit floor ") + kelvadon::isa_name(f.isa)).c_str(), run, f.fn,
                                     kelvadon::make_window(WindowKind::triangular, 0.0, kBandEnd, 1.0), false, nullptr);
    }
    return true;
}();

}  // namespace
