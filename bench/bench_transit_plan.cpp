// Speed of what kelvadon-sim's transit sum does besides its kernel, on one
// core: drawing a block of scatterers, and finding each one's steps inside
// the band on a page (its spans). The field and the page are a counter run's
// (default density, 60 cm/s, the 0.1 cm triangular band), far enough into
// the run that the page is like every later one. items_per_second is
// scatterers per second; per_scatterer its inverse.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "field/flow_field.hpp"
#include "synthesis/transit.hpp"
#include "synthesis/transit_plan.hpp"
#include "synthesis/window.hpp"

namespace {

using kelvadon::FlowField;
using kelvadon::FlowFieldSetup;
using kelvadon::FlowProfile;
using kelvadon::VesselShape;

struct Setting {
    const char* name;
    VesselShape shape;
    FlowProfile profile;
};

// The field, the run and page 12 of its plan.
struct Fixture {
    kelvadon::TransitRun run;
    FlowField field;
    kelvadon::TransitBatch batch;
    std::unique_ptr<kelvadon::TransitPlan> plan;

    static kelvadon::TransitRun make_run() {
        kelvadon::TransitRun r;
        r.steps = 64000;
        r.dt = 3.125e-5;
        r.velocity = 60.0;
        r.window = kelvadon::make_window(kelvadon::WindowKind::triangular, 0.0, 0.1, 0.0);
        return r;
    }
    static FlowFieldSetup make_setup(const Setting& s, const kelvadon::TransitRun& r) {
        FlowFieldSetup f;
        f.shape = s.shape;
        f.profile = s.profile;
        f.density = 2873563.2183908047;
        f.seed = 3482;
        f.band_start = r.window.start;
        f.band_end = r.window.end;
        kelvadon::transit_displacement_range(r, f.displacement_min, f.displacement_max);
        return f;
    }
    explicit Fixture(const Setting& s) : run(make_run()), field(make_setup(s, run)) {
        plan = std::make_unique<kelvadon::TransitPlan>(field, run, 13);
        plan->next_batch(batch);
    }
    const kelvadon::TransitPage& page() const { return batch.pages.back(); }
};

void draw(benchmark::State& state, Setting s) {
    const Fixture f(s);
    const kelvadon::TransitPage& pg = f.page();
    std::vector<kelvadon::Scatterer> out;
    out.reserve(FlowField::kBlockScatterers);
    int64_t b = 0;
    int64_t drawn = 0;
    for (auto _ : state) {
        const kelvadon::TransitBlock blk = pg.block(b);
        b = (b + 1) % pg.block_count;
        out.clear();
        f.field.draw_block(blk.stratum, blk.block, false, out);
        drawn += static_cast<int64_t>(out.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(drawn);
    state.counters["per_scatterer"] =
        benchmark::Counter(static_cast<double>(drawn), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void spans(benchmark::State& state, Setting s) {
    const Fixture f(s);
    const kelvadon::TransitPage& pg = f.page();
    // A few of the page's blocks, drawn once.
    std::vector<std::vector<kelvadon::Scatterer>> blocks;
    for (int64_t b = 0; b < pg.block_count; b += std::max<int64_t>(pg.block_count / 16, 1)) {
        const kelvadon::TransitBlock blk = pg.block(b);
        blocks.emplace_back();
        f.field.draw_block(blk.stratum, blk.block, false, blocks.back());
    }
    std::vector<kelvadon::detail::Span> out;
    out.reserve(FlowField::kBlockScatterers * 2);
    size_t at = 0;
    int64_t done = 0;
    int64_t contributions = 0;
    for (auto _ : state) {
        const std::vector<kelvadon::Scatterer>& blk = blocks[at];
        at = (at + 1) % blocks.size();
        out.clear();
        kelvadon::TransitCounts counts;
        f.plan->spans(pg, blk.data(), static_cast<int32_t>(blk.size()), out, counts);
        done += static_cast<int64_t>(blk.size());
        contributions += counts.contributions;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(done);
    state.counters["per_scatterer"] =
        benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["steps_inside"] = static_cast<double>(contributions) / static_cast<double>(std::max<int64_t>(done, 1));
}

const bool registered = [] {
    for (const Setting s : {Setting{"plug strip", VesselShape::strip, FlowProfile::plug},
                            Setting{"plug tube", VesselShape::tube, FlowProfile::plug},
                            Setting{"parabolic tube", VesselShape::tube, FlowProfile::parabolic}}) {
        benchmark::RegisterBenchmark((std::string("transit plan/draw a block, ") + s.name).c_str(), draw, s);
        benchmark::RegisterBenchmark((std::string("transit plan/spans of a block, ") + s.name).c_str(), spans, s);
    }
    return true;
}();

}  // namespace
