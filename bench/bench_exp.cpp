// Speed of the exponentials inside the kernels, each instruction set this
// processor runs: the probes' weights' (synthesis/vector_exp.hpp, "exp
// vector_exp ISA") against SLEEF's 1-ulp routine without FMA that the
// gaussian window uses ("exp sleef-u10 ISA"), over 4096 arguments in
// [-14, 0], the exponents of the probes' weights down to their 1e-6 cut.
// items_per_second is exponentials per second on one core.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "synthesis/band_sum_impl.hpp"
#include "synthesis/isa_registry.hpp"

namespace {

constexpr int32_t kArguments = 4096;

void run(benchmark::State& state, kelvadon::detail::ExpFn fn) {
    static const std::vector<double> a = [] {
        std::mt19937_64 rng(3);
        std::uniform_real_distribution<double> u(-14.0, 0.0);
        std::vector<double> v(kArguments);
        for (double& x : v) x = u(rng);
        return v;
    }();
    std::vector<double> e(a.size());
    for (auto _ : state) {
        fn(a.data(), e.data(), kArguments);
        benchmark::DoNotOptimize(e.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kArguments);
    state.counters["per_exp"] =
        benchmark::Counter(kArguments, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

const bool registered = [] {
    for (const kelvadon::Isa isa : kelvadon::detail::kAllIsas) {
        if (!kelvadon::detail::can_run(isa, kelvadon::detail::cpu_features())) continue;
        const kelvadon::detail::KernelSet& k = kelvadon::detail::kernels_for(isa);
        const std::string name = kelvadon::isa_name(isa);
        benchmark::RegisterBenchmark(("exp vector_exp " + name).c_str(), run, k.probe_exp);
        benchmark::RegisterBenchmark(("exp sleef-u10 " + name).c_str(), run, k.exp);
    }
    return true;
}();

}  // namespace
