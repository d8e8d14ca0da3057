#include "field/field.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "field/fast_chunk.hpp"
#include "field/field_log.hpp"
#include "field/random.hpp"
#include "common/ordered_blocks.hpp"

namespace kelvadon {

int compar(const Particle& a, const Particle& b) {
    if (a.xrange < b.xrange) return -1;
    if (a.xrange > b.xrange) return 1;
    return 0;
}

void fill_chunk(Particle* part, int32_t nchunk, double xoff, double chunkw, double half_width, uint64_t& state) {
    for (int32_t i = 0; i < nchunk; ++i) {
        part[i].xrange = draw_xrange(rand_from(state), chunkw, xoff);
        part[i].yrange = draw_yrange(rand_from(state), half_width);
        part[i].ampl = static_cast<float>(rayleigh_from(state));
    }
}

void skip_chunk(int32_t nchunk, uint64_t& state) {
    for (int32_t i = 0; i < nchunk; ++i) particle_draws(state);
}

void chunk_starts(uint64_t state, int32_t nchunks, int32_t nchunk, uint64_t* starts) {
    for (int32_t j = 0; j < nchunks; ++j) {
        starts[j] = state;
        skip_chunk(nchunk, state);
    }
    starts[nchunks] = state;
}

namespace {

// The two kinds of pair in the stream: a particle's position (xrange and
// yrange) and an attempt at its amplitude. A position is followed by an
// attempt; an attempt by another attempt when it is rejected, else by the
// next particle's position.
constexpr uint32_t kPositionPair = 0;
constexpr uint32_t kAttemptPair = 1;

// The kind of the pair after one of the given kind whose draws are those
// taken from state (the state before the pair). Without branches: the
// rejections cannot be foretold.
inline uint32_t pair_after(uint32_t kind, uint64_t state) {
    constexpr Leap l1 = leap(1);
    constexpr Leap l2 = leap(2);
    const uint32_t rejected = rayleigh_rejects(draw_of(l1.from(state)), draw_of(l2.from(state))) ? 1u : 0u;
    return (kind ^ 1u) | rejected;
}

// What a stretch does for each kind of its first pair: the particles whose
// position lies in it and the kind of the pair after it.
struct StretchRun {
    uint32_t particles[2];
    uint32_t exit[2];
};

// Follows the pairs from state both ways at once: the two ways meet after a
// few pairs and go on together.
StretchRun run_stretch(uint64_t state, int32_t pairs) {
    constexpr Leap l2 = leap(2);
    uint32_t kind0 = kPositionPair;
    uint32_t kind1 = kAttemptPair;
    uint32_t n0 = 0;
    uint32_t n1 = 0;
    for (int32_t m = 0; m < pairs; ++m) {
        n0 += kind0 ^ 1u;
        n1 += kind1 ^ 1u;
        kind0 = pair_after(kind0, state);
        kind1 = pair_after(kind1, state);
        state = l2.from(state);
    }
    return {{n0, n1}, {kind0, kind1}};
}

// The state before the position pair of the particle that is the skip-th
// (from 0) to start at or after state, whose pair is of the given kind.
uint64_t particle_start(uint64_t state, uint32_t kind, uint32_t skip) {
    constexpr Leap l2 = leap(2);
    for (uint32_t seen = 0;; state = l2.from(state)) {
        const uint32_t position = kind ^ 1u;
        if ((position & static_cast<uint32_t>(seen == skip)) != 0) return state;
        seen += position;
        kind = pair_after(kind, state);
    }
}

}  // namespace

void chunk_starts_split(uint64_t state, int32_t nchunks, int32_t nchunk, uint64_t* starts, int32_t stretch_pairs) {
    const int64_t total = static_cast<int64_t>(nchunks) * nchunk;
    const Leap stretch_leap = leap(2 * static_cast<uint64_t>(stretch_pairs));
    // For each stretch walked: the particles that start before it and the
    // kind of its first pair, found by joining the stretches in order.
    std::vector<int64_t> before{0};
    std::vector<uint32_t> kinds{kPositionPair};
    std::vector<StretchRun> runs;
    std::vector<uint64_t> stretch_state{state};
    // Until the particle after the last one has started: as many stretches
    // as the expected number of pairs for the particles still to come
    // (1 + 4/pi per particle, an attempt being accepted with probability
    // pi/4) and some standard deviations more need, a rare further round
    // when they do not suffice.
    while (before.back() <= total) {
        const auto left = static_cast<double>(total + 1 - before.back());
        const double pairs = left * 2.2732395447351628 + 6 * std::sqrt(left * 0.35) + stretch_pairs;
        const auto first = static_cast<int64_t>(runs.size());
        const int64_t count = static_cast<int64_t>(pairs / stretch_pairs) + 1;
        runs.resize(static_cast<size_t>(first + count));
        stretch_state.resize(static_cast<size_t>(first + count + 1));
        const uint64_t from = stretch_state[static_cast<size_t>(first)];
#pragma omp parallel for schedule(static)
        for (int64_t k = 0; k < count; ++k) {
            const uint64_t s = leap(2 * static_cast<uint64_t>(stretch_pairs) * static_cast<uint64_t>(k)).from(from);
            stretch_state[static_cast<size_t>(first + k)] = s;
            runs[static_cast<size_t>(first + k)] = run_stretch(s, stretch_pairs);
        }
        stretch_state.back() = stretch_leap.from(stretch_state[static_cast<size_t>(first + count - 1)]);
        for (int64_t k = first; k < first + count; ++k) {
            const StretchRun& r = runs[static_cast<size_t>(k)];
            const uint32_t kind = kinds.back();
            before.push_back(before.back() + r.particles[kind]);
            kinds.push_back(r.exit[kind]);
        }
    }

#pragma omp parallel for schedule(static)
    for (int32_t j = 0; j <= nchunks; ++j) {
        const int64_t target = static_cast<int64_t>(j) * nchunk;
        // The stretch in which particle target starts.
        const auto k = static_cast<size_t>(std::upper_bound(before.begin(), before.end(), target) - before.begin() - 1);
        starts[j] = particle_start(stretch_state[k], kinds[k], static_cast<uint32_t>(target - before[k]));
    }
}

void sort_chunk(Particle* part, int32_t nchunk) {
    std::stable_sort(part, part + nchunk,
                     [](const Particle& a, const Particle& b) { return compar(a, b) < 0; });
}

double next_xoff(double xoff, double chunkw) {
    return static_cast<double>(static_cast<long double>(xoff) + chunkw);
}

namespace {

double chunk_width(double xlen, int32_t nchunks) {
    return static_cast<double>(static_cast<long double>(xlen) / nchunks);
}

}  // namespace

namespace {

// The chunks one after another in the chunk buffer, each drawn from where
// the previous one left the generator.
template <auto Fill, auto Sort>
void build_in_turn(Particle* ptcls, Particle* part, int32_t nchunks, int32_t nchunk, double xlen, double half_width,
                   uint32_t seed, FILE* log) {
    self_test(part, nchunk, seed, log);
    const double chunkw = chunk_width(xlen, nchunks);
    double xoff = 0;
    for (int32_t j = 0; j < nchunks; ++j) {
        chunk_header(log, j, nchunks);
        Fill(part, nchunk, xoff, chunkw, half_width, next);
        Sort(part, nchunk);
        chunk_listing(log, j, nchunk, ptcls, part);
        std::copy(part, part + nchunk, ptcls + static_cast<int64_t>(j) * nchunk);
        xoff = next_xoff(xoff, chunkw);
    }
    store_listing(log, ptcls, static_cast<int64_t>(nchunks) * nchunk);
}

}  // namespace

void build_field(Particle* ptcls, Particle* part, int32_t nchunks, int32_t nchunk, double xlen, double half_width,
                 uint32_t seed, FILE* log) {
    build_in_turn<fill_chunk, sort_chunk>(ptcls, part, nchunks, nchunk, xlen, half_width, seed, log);
}

void build_field_parallel(Particle* ptcls, Particle* part, int32_t nchunks, int32_t nchunk, double xlen,
                          double half_width, uint32_t seed, FILE* log) {
    // On one thread the walk ahead through the draws would be work done
    // twice.
    if (omp_get_max_threads() == 1) {
        build_in_turn<fill_chunk_fast, radix_sort_chunk>(ptcls, part, nchunks, nchunk, xlen, half_width, seed, log);
        return;
    }
    self_test(part, nchunk, seed, log);
    const double chunkw = chunk_width(xlen, nchunks);

    // Where each chunk starts: the generator state, from the walk through
    // the draws on all threads, and its lower edge, a running sum.
    std::vector<uint64_t> states(static_cast<size_t>(nchunks) + 1);
    chunk_starts_split(next, nchunks, nchunk, states.data());
    next = states.back();
    std::vector<double> xoffs(static_cast<size_t>(nchunks));
    double xoff = 0;
    for (auto& x : xoffs) {
        x = xoff;
        xoff = next_xoff(xoff, chunkw);
    }

    // Each chunk is drawn and sorted in its own slot of the store; the log
    // lines come out in chunk order, a block at a time.
    constexpr int32_t kBlock = 100;
    ordered_blocks(
        nchunks, kBlock,
        [&](int32_t j) {
            Particle* slot = ptcls + static_cast<int64_t>(j) * nchunk;
            uint64_t state = states[static_cast<size_t>(j)];
            fill_chunk_fast(slot, nchunk, xoffs[static_cast<size_t>(j)], chunkw, half_width, state);
            radix_sort_chunk(slot, nchunk);
        },
        [&](int32_t begin, int32_t end) {
            for (int32_t j = begin; j < end; ++j) {
                chunk_header(log, j, nchunks);
                chunk_listing(log, j, nchunk, ptcls, ptcls + static_cast<int64_t>(j) * nchunk);
            }
            return true;
        });
    if (nchunks > 0) {
        std::copy(ptcls + static_cast<int64_t>(nchunks - 1) * nchunk, ptcls + static_cast<int64_t>(nchunks) * nchunk,
                  part);
    }
    store_listing(log, ptcls, static_cast<int64_t>(nchunks) * nchunk);
}

}  // namespace kelvadon
