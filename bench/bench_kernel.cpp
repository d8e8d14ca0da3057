// Speed of the time-step sum: every instruction-set build and every sine /
// cosine routine and record loader weighed for it, on a store of the size a
// time step sees, and the dispatched build with each sample-volume window,
// with and without amplitude weighting. items_per_second is particle
// contributions per second on one core.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "bench/band_sum_variants.hpp"
#include "field/particle.hpp"
#include "synthesis/band_sum.hpp"
#include "synthesis/band_sum_impl.hpp"
#include "synthesis/doamp.hpp"
#include "synthesis/isa_registry.hpp"
#include "synthesis/window.hpp"

namespace {

using kelvadon::Geometry;
using kelvadon::Particle;
using kelvadon::StepSums;
using kelvadon::Window;
using kelvadon::WindowKind;

// bench_run.cpp counts the same 287000 contributions a time step, so the two rates can be
// compared.
constexpr int32_t kParticles = 287000;
constexpr double kShift = -0.3125001;

// x = xrange - kShift inside 0 .. 0.1, the band of every window below.
const std::vector<Particle>& store() {
    // Built on the first call and shared by the rows here, so they sum the same particles.
    static const std::vector<Particle> s = [] {
        std::mt19937_64 rng(1);
        // The margin of 1e-6 keeps x inside the band after the sum is rounded to float: near
        // -0.3125 floats lie about 3e-8 apart, so rounding cannot carry a particle over either
        // end.
        std::uniform_real_distribution<double> ux(1e-6, 0.1 - 1e-6);
        std::uniform_real_distribution<float> uy(-0.05f, 0.05f);
        std::uniform_real_distribution<float> ua(0.1f, 3.0f);
        std::vector<Particle> v;
        for (int32_t i = 0; i < kParticles; ++i)
            v.push_back(Particle{static_cast<float>(ux(rng) + kShift), uy(rng), ua(rng)});
        return v;
    }();
    return s;
}

const Geometry kGeometry{-10.0,
                         1e-4,
                         397.67,
                         1.95,
                         1.96,
                         std::cos(std::numbers::pi / 6),
                         std::sin(std::numbers::pi / 6)};

using Sum = std::function<StepSums(const Particle*, int32_t, long double, const Geometry&)>;

void run(benchmark::State& state, const Sum& fn) {
    // Fetched before the loop, so that building the store on first use is not timed.
    const std::vector<Particle>& s = store();
    for (auto _ : state) {
        const StepSums r = fn(s.data(), kParticles, kShift, kGeometry);
        // Keeps the result alive, or the compiler could drop a sum that nobody reads.
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * kParticles);
    // The library multiplies by the iterations, divides by the time and inverts, which leaves
    // seconds per contribution: 0.287 ms an iteration would show as 1 ns.
    state.counters["per_contribution"] = benchmark::Counter(
        kParticles, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The initialiser runs before main, so the rows exist by the time the benchmark library looks for
// them. The value itself is not used.
const bool registered = [] {
    const std::string isa = kelvadon::isa_name(kelvadon::kernel_isa());
    benchmark::RegisterBenchmark(("band_sum dispatched " + isa).c_str(), run,
                                 Sum([](const Particle* p, int32_t n, long double shift, const Geometry& g) {
                                     return kelvadon::band_sum(p, n, shift, g, kelvadon::kDoampWindow, false);
                                 }));
    struct Kind {
        const char* name;
        WindowKind kind;
    };
    // Every instruction set this processor runs, side by side for each
    // window (KELVADON_ISA has no say here).
    for (const Kind k : {Kind{"triangular", WindowKind::triangular}, Kind{"rectangular", WindowKind::rectangular},
                         Kind{"gaussian", WindowKind::gaussian}, Kind{"hann", WindowKind::hann}}) {
        // The band 0 to 0.1 is the range store() fills; a change to one needs the same change to
        // the other.
        const Window w = kelvadon::make_window(k.kind, 0.0, 0.1, 0.1 / 6);
        for (const bool ampl : {false, true}) {
            for (const kelvadon::Isa isa_of : kelvadon::detail::kAllIsas) {
                // Must come before the row is registered: running a kernel the processor lacks
                // instructions for would end the whole program.
                if (!kelvadon::detail::can_run(isa_of, kelvadon::detail::cpu_features())) continue;
                const std::string name = std::string("band_sum window ") + kelvadon::isa_name(isa_of) + " " + k.name +
                                         (ampl ? " amplitude-weighted" : "");
                // The lambda holds fn, w and ampl by value, because it is called long after this
                // loop and its variables are gone.
                benchmark::RegisterBenchmark(
                    name.c_str(), run,
                    Sum([fn = kelvadon::detail::kernels_for(isa_of).band, w, ampl](
                            const Particle* p, int32_t n, long double shift, const Geometry& g) {
                        return fn(p, n, shift, g, w, ampl);
                    }));
            }
        }
    }
    // No processor check here, as SSE2 belongs to the x86-64 baseline.
    for (const kelvadon::bench::BandSumVariant* v = kelvadon::bench::band_sum_sse2_variants(); v->fn; ++v)
        benchmark::RegisterBenchmark(v->name, run, Sum(v->fn));
    // The check also guards the call that fetches the list, since its file is compiled with -mavx2
    // and may hold such instructions anywhere.
    if (kelvadon::detail::can_run(kelvadon::Isa::avx2, kelvadon::detail::cpu_features()))
        for (const kelvadon::bench::BandSumVariant* v = kelvadon::bench::band_sum_avx2_variants(); v->fn; ++v)
            benchmark::RegisterBenchmark(v->name, run, Sum(v->fn));
    return true;
}();

}  // namespace
