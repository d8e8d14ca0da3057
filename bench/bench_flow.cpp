// Speed of kelvadon-sim's transit sum by flow profile: whole runs of the
// engine (drawing, spans, the womersley rings' tables, the kernel, the
// pages' sums) over the carotid example's first 16000 steps (0.5 s, the
// systolic peak inside), on one thread, for the scaled parabola
// (examples/carotid_pulsatile.toml), the womersley profile
// (examples/carotid_womersley.toml) and each with disturbed flow at
// turbulence intensity 0.1. per_contribution is the time of one
// contribution (scatterer-step), everything the run does included; the
// womersley and the parabolic rows do the same contributions' worth of work
// within a few per cent, so their ratio is the cost of a womersley
// contribution over a parabolic one.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/engine.hpp"
#include "sim/scenario.hpp"

namespace {

namespace ks = kelvadon::sim;

class NullSink : public kelvadon::SampleSink {
public:
    bool put(float, float) override { return true; }
};

void run(benchmark::State& state, std::string file, std::vector<std::string> sets) {
    sets.emplace_back("run.steps=16000");
    const ks::Scenario s = ks::load_scenario(std::string(KELVADON_EXAMPLES_DIR) + "/" + file, sets);
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    int64_t contributions = 0;
    for (auto _ : state) {
        NullSink sink;
        contributions += ks::simulate(s, sink).contributions;
    }
    omp_set_num_threads(threads);
    state.SetItemsProcessed(contributions);
    state.counters["per_contribution"] =
        benchmark::Counter(static_cast<double>(contributions), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

const bool registered = [] {
    struct Row {
        const char* name;
        const char* file;
        std::vector<std::string> sets;
    };
    const Row rows[] = {
        {"parabolic", "carotid_pulsatile.toml", {}},
        {"womersley", "carotid_womersley.toml", {}},
        {"parabolic, turbulence 0.1", "carotid_pulsatile.toml", {"flow.turbulence_intensity=0.1"}},
        {"womersley, turbulence 0.1", "carotid_womersley.toml", {"flow.turbulence_intensity=0.1"}},
    };
    for (const Row& r : rows) {
        benchmark::RegisterBenchmark((std::string("sim run/carotid tube, ") + r.name).c_str(), run, r.file, r.sets)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return true;
}();

}  // namespace
