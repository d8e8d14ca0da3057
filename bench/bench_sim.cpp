// Speed of kelvadon-sim's transit sum: the kernel that adds each scatterer's
// contributions over the steps of a page it is inside for, on every
// instruction set this processor runs, with each sample-volume window, with
// and without amplitude weighting. The page is the engine's (256 steps of
// the built-in run's 3.125e-5 s at 60 cm/s through the 0.1 cm band), the
// scatterers a block's worth spread so that each is inside for the steps it
// would be (53 on average). items_per_second is contributions (scatterer-
// steps) per second on one core.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "field/flow_field.hpp"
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

void run(benchmark::State& state, TransitFn fn, Window w, bool amplitudes) {
    const Page& p = page();
    const double theta = std::numbers::pi / 6;
    const TransitConsts c{w, 397.67, 2.0, 2.0 * std::cos(theta), 2.0 * std::sin(theta), amplitudes};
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
                benchmark::RegisterBenchmark(name.c_str(), run, kelvadon::detail::kernels_for(isa).transit, w, ampl);
            }
        }
    }
    return true;
}();

}  // namespace
