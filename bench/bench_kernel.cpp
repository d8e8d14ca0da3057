// Speed of the time-step sum: every instruction-set build and every sine /
// cosine routine and record loader weighed for it, on a store of the size a
// time step sees. items_per_second is particle contributions per second on
// one core.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "field/particle.hpp"
#include "synthesis/band_sum.hpp"
#include "synthesis/band_sum_impl.hpp"

namespace {

using kelvadon::Geometry;
using kelvadon::Particle;

constexpr int32_t kParticles = 287000;
constexpr double kShift = -0.3125001;

const std::vector<Particle>& store() {
    static const std::vector<Particle> s = [] {
        std::mt19937_64 rng(1);
        std::uniform_real_distribution<double> ux(1e-6, 0.1 - 1e-6);
        std::uniform_real_distribution<float> uy(-0.05f, 0.05f);
        std::vector<Particle> v;
        for (int32_t i = 0; i < kParticles; ++i)
            v.push_back(Particle{static_cast<float>(ux(rng) + kShift), uy(rng), 1.0f});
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

void run(benchmark::State& state, kelvadon::detail::BandSumFn fn) {
    const std::vector<Particle>& s = store();
    for (auto _ : state) {
        const kelvadon::StepSums r = fn(s.data(), kParticles, kShift, kGeometry);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * kParticles);
    state.counters["per_contribution"] = benchmark::Counter(
        kParticles, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

const bool registered = [] {
    benchmark::RegisterBenchmark((std::string("band_sum dispatched ") + kelvadon::band_sum_isa()).c_str(),
                                 run, &kelvadon::band_sum);
    for (const kelvadon::detail::BandSumVariant* v = kelvadon::detail::band_sum_sse2_variants(); v->fn; ++v)
        benchmark::RegisterBenchmark(v->name, run, v->fn);
    if (kelvadon::detail::cpu_has_avx2_fma())
        for (const kelvadon::detail::BandSumVariant* v = kelvadon::detail::band_sum_avx2_variants(); v->fn; ++v)
            benchmark::RegisterBenchmark(v->name, run, v->fn);
    return true;
}();

}  // namespace
