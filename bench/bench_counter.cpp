// The counter-based generators Random123 offers, weighed for the general
// field: four 32-bit words per call, from a key and a counter alone.
// items_per_second is calls per second on one core; the field takes one to
// three calls a scatterer. Philox4x32 with 10 rounds is in use
// (field/counter_random.hpp); Threefry4x32 with 20 rounds is the other
// generator of the family with the same interface, and FlowField::draw_block
// is the whole draw of a block of scatterers. Measured on one core of an AMD
// EPYC: Philox 129 M calls/s, Threefry 164 M/s, a whole scatterer 50 ns
// (plug) to 71 ns (parabolic) of which the generator is 8 to 16 ns, against
// some 250 ns of contributions per scatterer in a run: either generator
// costs under 2 % of a run, so the one with the smaller key and the wider
// use stays.

#include <benchmark/benchmark.h>

#include <Random123/philox.h>
#include <Random123/threefry.h>

#include <cstdint>
#include <vector>

#include "field/flow_field.hpp"

namespace {

template <class Rng>
void counter_calls(benchmark::State& state) {
    Rng rng;
    typename Rng::ctr_type ctr = {{0, 0, 0, 0}};
    typename Rng::key_type key{};
    key[0] = 3482;
    uint32_t sink = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < 4096; ++i) {
            ctr[0] = i;
            const typename Rng::ctr_type r = rng(ctr, key);
            sink ^= r[0] ^ r[1] ^ r[2] ^ r[3];
        }
        ++ctr[1];
        benchmark::DoNotOptimize(sink);
    }
    state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK_TEMPLATE(counter_calls, r123::Philox4x32)->Name("counter/Philox4x32-10 (in use)");
BENCHMARK_TEMPLATE(counter_calls, r123::Threefry4x32)->Name("counter/Threefry4x32-20");

// One block of the field drawn: plug flow (one call a scatterer) and a
// parabolic profile (flux-weighted: two calls or more a scatterer).
void block_draw(benchmark::State& state) {
    kelvadon::FlowFieldSetup setup;
    setup.shape = kelvadon::VesselShape::tube;
    setup.profile = state.range(0) == 0 ? kelvadon::FlowProfile::plug : kelvadon::FlowProfile::parabolic;
    setup.density = 2873563.2183908047;
    setup.seed = 3482;
    setup.displacement_max = 6.96;
    const kelvadon::FlowField field(setup);
    std::vector<kelvadon::Scatterer> out;
    out.reserve(kelvadon::FlowField::kBlockScatterers);
    int64_t b = 0;
    for (auto _ : state) {
        out.clear();
        field.draw_block(0, b++, false, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kelvadon::FlowField::kBlockScatterers);
}
BENCHMARK(block_draw)->Name("counter/block of scatterers, plug 0 / parabolic 1")->Arg(0)->Arg(1);

}  // namespace
