// Speed of the phases of a run, each on its own and on one thread: the field
// generation (the exact chunk routines against the quick ones, and the whole
// build), the time-step loop over the real store, and the writing of the
// progress log. items_per_second is particles (or log lines) per second.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "field/fast_chunk.hpp"
#include "field/field.hpp"
#include "field/field_log.hpp"
#include "field/random.hpp"
#include "run/params.hpp"
#include "synthesis/synthesis.hpp"

namespace {

using kelvadon::Params;
using kelvadon::Particle;

const Params& params() {
    // derive runs once, before the set becomes const, so the rows read the same finished
    // parameters.
    static const Params p = [] {
        Params q;
        kelvadon::derive(q);
        return q;
    }();
    return p;
}

FILE* null_log() {
    // Opened once and left open for the whole process. The rows still pay for formatting and
    // writing their lines, but not for a disk.
    static FILE* f = std::fopen("/dev/null", "w");
    return f;
}

template <auto Fill>
void chunk_fill(benchmark::State& state) {
    std::vector<Particle> part(Params::NCHUNK);
    // Set once outside the loop and passed by reference, so the draws carry on from one iteration
    // to the next instead of repeating the first chunk.
    uint64_t rng = kelvadon::kFieldSeed;
    for (auto _ : state) {
        Fill(part.data(), Params::NCHUNK, 1.0, params().chunkw, kelvadon::kFieldHalfWidth, rng);
        benchmark::DoNotOptimize(part.data());
    }
    state.SetItemsProcessed(state.iterations() * Params::NCHUNK);
}
BENCHMARK(chunk_fill<kelvadon::fill_chunk>)->Name("field/chunk draw, exact arithmetic");
using FillFn = void (*)(Particle*, int32_t, double, double, double, uint64_t&);
using SortFn = void (*)(Particle*, int32_t);
// The cast fixes the signature, as an auto template parameter cannot choose between overloads.
BENCHMARK(chunk_fill<static_cast<FillFn>(kelvadon::fill_chunk_fast)>)->Name("field/chunk draw, vector amplitudes");

template <auto Sort>
void chunk_sort(benchmark::State& state) {
    std::vector<Particle> drawn(Params::NCHUNK);
    uint64_t rng = kelvadon::kFieldSeed;
    // Both sort rows start from the same seed and so sort the same unsorted chunk.
    kelvadon::fill_chunk(drawn.data(), Params::NCHUNK, 3.0, params().chunkw, kelvadon::kFieldHalfWidth, rng);
    std::vector<Particle> part;
    for (auto _ : state) {
        // Sorting works in place, so each iteration needs the unsorted records back; otherwise
        // later ones would time the sorting of sorted data. The copy is kept off the clock.
        state.PauseTiming();
        part = drawn;
        state.ResumeTiming();
        Sort(part.data(), Params::NCHUNK);
        benchmark::DoNotOptimize(part.data());
    }
    state.SetItemsProcessed(state.iterations() * Params::NCHUNK);
}
BENCHMARK(chunk_sort<kelvadon::sort_chunk>)->Name("field/chunk sort, stable_sort");
BENCHMARK(chunk_sort<static_cast<SortFn>(kelvadon::radix_sort_chunk)>)->Name("field/chunk sort, radix");

// The whole field on one thread, with its log going to /dev/null.
template <auto Build>
void field_build(benchmark::State& state) {
    // The setting outlives this function and also holds for later rows that do not set their own.
    omp_set_num_threads(1);
    // Widened before the multiplication, so the product is formed in 64 bits.
    const int64_t total = static_cast<int64_t>(params().nchunks) * Params::NCHUNK;
    std::unique_ptr<Particle[]> store(new Particle[static_cast<size_t>(total)]);
    std::vector<Particle> part(Params::NCHUNK);
    for (auto _ : state) {
        // The same seed and the same store each time, so every iteration does the same build over
        // the last one's records.
        Build(store.get(), part.data(), params().nchunks, Params::NCHUNK, params().xlen, kelvadon::kFieldHalfWidth,
              kelvadon::kFieldSeed, null_log());
        benchmark::DoNotOptimize(store.get());
    }
    state.SetItemsProcessed(state.iterations() * total);
}
// A fixed count stops the library from repeating this long build while it searches for a suitable
// number of iterations.
BENCHMARK(field_build<kelvadon::build_field>)->Name("field/whole build, plain")->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(field_build<kelvadon::build_field_parallel>)
    ->Name("field/whole build, quick routines, one thread")
    ->Unit(benchmark::kSecond)
    ->Iterations(2);

// The whole field on all threads (quick routines, split walk).
void field_build_all_threads(benchmark::State& state) {
    omp_set_num_threads(omp_get_num_procs());
    const int64_t total = static_cast<int64_t>(params().nchunks) * Params::NCHUNK;
    std::unique_ptr<Particle[]> store(new Particle[static_cast<size_t>(total)]);
    std::vector<Particle> part(Params::NCHUNK);
    for (auto _ : state) {
        kelvadon::build_field_parallel(store.get(), part.data(), params().nchunks, Params::NCHUNK, params().xlen,
                                       kelvadon::kFieldHalfWidth, kelvadon::kFieldSeed, null_log());
        benchmark::DoNotOptimize(store.get());
    }
    state.SetItemsProcessed(state.iterations() * total);
    // Back to one thread, so that later rows which set no count of their own are not run on all of
    // them.
    omp_set_num_threads(1);
}
// Real time is needed here: by default the library rates by the main thread's processor time,
// which leaves out the work of the other threads.
BENCHMARK(field_build_all_threads)
    ->Name("field/whole build, quick routines, all threads")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// The walk through the draws to every chunk's starting state: the draws one
// after another, and split into stretches on the given number of threads.
void walk_in_turn(benchmark::State& state) {
    std::vector<uint64_t> starts(static_cast<size_t>(params().nchunks) + 1);
    for (auto _ : state) {
        kelvadon::chunk_starts(kelvadon::kFieldSeed, params().nchunks, Params::NCHUNK, starts.data());
        benchmark::DoNotOptimize(starts.data());
    }
    // The product runs left to right from a 64-bit iteration count, so it does not overflow int.
    // One item is one particle's draws, as in the split walk.
    state.SetItemsProcessed(state.iterations() * params().nchunks * Params::NCHUNK);
}
BENCHMARK(walk_in_turn)->Name("field/chunk starts, walk in turn")->Unit(benchmark::kMillisecond)->Iterations(3);

void walk_split(benchmark::State& state) {
    // An argument of 0 means every processor; the threads counter below reports the number this
    // turned into.
    const int threads = state.range(0) == 0 ? omp_get_num_procs() : static_cast<int>(state.range(0));
    omp_set_num_threads(threads);
    std::vector<uint64_t> starts(static_cast<size_t>(params().nchunks) + 1);
    for (auto _ : state) {
        kelvadon::chunk_starts_split(kelvadon::kFieldSeed, params().nchunks, Params::NCHUNK, starts.data());
        benchmark::DoNotOptimize(starts.data());
    }
    state.SetItemsProcessed(state.iterations() * params().nchunks * Params::NCHUNK);
    state.counters["threads"] = threads;
    omp_set_num_threads(1);
}
// The row with 1 thread shows what splitting costs against the walk in turn, the row with 0 what
// the threads win back.
BENCHMARK(walk_split)
    ->Name("field/chunk starts, split walk (threads, 0: all)")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// The log lines of the field phase alone: 20,000 chunk headers and address
// lines, the first chunk's 1000 particles and the closing listing.
void field_log(benchmark::State& state) {
    std::vector<Particle> store(static_cast<size_t>(Params::NCHUNK) * 2);
    // Plain made-up records are enough, since only the writing of the lines is timed.
    for (size_t i = 0; i < store.size(); ++i) store[i] = {static_cast<float>(i) * 1e-4f, 0.01f, 1.2f};
    int64_t lines = 0;
    for (auto _ : state) {
        for (int32_t j = 0; j < params().nchunks; ++j) {
            kelvadon::chunk_header(null_log(), j, params().nchunks);
            kelvadon::chunk_listing(null_log(), j, Params::NCHUNK, store.data(), store.data());
        }
        kelvadon::store_listing(null_log(), store.data(), static_cast<int64_t>(store.size()));
        // With the 20,000 header and address lines and the 1000 particles named above, one
        // iteration counts 20,000 + 200 + 1000 + 200 + 1 = 21,401 lines. If the listings change
        // length, this sum must follow.
        lines += 2 * params().nchunks + 200 + Params::NCHUNK + 200 + 1;
    }
    state.SetItemsProcessed(lines);
}
BENCHMARK(field_log)->Name("log/field phase lines")->Unit(benchmark::kMillisecond);

class NullSink : public kelvadon::SampleSink {
public:
    // Drops each pair, so the time measured is that of the loop and its log, without any output of
    // samples.
    bool put(float, float) override { return true; }
};

// The time-step loop over the real store, on a slice of the run's steps.
template <auto Synth>
void time_steps(benchmark::State& state) {
    // Each instantiation of the template has its own static store, so the plain and the fast row
    // each build one, untimed, and keep it until the program ends.
    static const std::unique_ptr<Particle[]> store = [] {
        const int64_t total = static_cast<int64_t>(params().nchunks) * Params::NCHUNK;
        std::unique_ptr<Particle[]> s(new Particle[static_cast<size_t>(total)]);
        std::vector<Particle> part(Params::NCHUNK);
        kelvadon::build_field_parallel(s.get(), part.data(), params().nchunks, Params::NCHUNK, params().xlen,
                                       kelvadon::kFieldHalfWidth, kelvadon::kFieldSeed, nullptr);
        return s;
    }();
    // Comes after the store is built, so the build uses whatever thread count was in force and
    // only the loop is held to one thread.
    omp_set_num_threads(1);
    const auto steps = static_cast<int32_t>(state.range(0));
    NullSink sink;
    for (auto _ : state) {
        const kelvadon::SynthesisResult r = Synth(store.get(), params().nchunks * Params::NCHUNK, steps,
                                                  kelvadon::geometry(params()), null_log(), sink);
        benchmark::DoNotOptimize(r);
    }
    // Items are contributions, taken as 287000 a step, not records of the store: 20 steps count as
    // 5,740,000 an iteration.
    state.SetItemsProcessed(state.iterations() * steps * 287000LL);
    state.counters["steps_per_second"] =
        benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsIterationInvariantRate);
}
// The plain loop gets 20 steps and the fast one 200; both rates are per step or per contribution,
// so the rows still compare.
BENCHMARK(time_steps<kelvadon::synthesize>)->Name("synthesis/steps, plain loop")->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(time_steps<kelvadon::synthesize_fast>)
    ->Name("synthesis/steps, fast loop, one thread")
    ->Arg(200)
    ->Unit(benchmark::kMillisecond);

}  // namespace
