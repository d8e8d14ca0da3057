// Frozen path: part of kelvadon's exact built-in run, whose output stays the
// same byte for byte (docs/design.md, "The frozen path").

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
    uint16_t particles[2];
    uint8_t exit[2];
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
    return {{static_cast<uint16_t>(n0), static_cast<uint16_t>(n1)},
            {static_cast<uint8_t>(kind0), static_cast<uint8_t>(kind1)}};
}

}  // namespace

StretchWalk::StretchWalk(uint64_t state, int64_t particles, int32_t stretch_pairs)
    : state_(state), pairs_(std::clamp(stretch_pairs, 1, 65534)), before_{0}, attempt_{kPositionPair} {
    // Until the particle after the last one has begun: as many stretches as
    // the expected number of pairs for the particles still to come (1 + 4/pi
    // per particle, an attempt being accepted with probability pi/4) and six
    // standard deviations more need, a rare further round when they do not
    // suffice.
    std::vector<StretchRun> runs;
    while (before_.back() <= particles) {
        const auto left = static_cast<double>(particles + 1 - before_.back());
        const double pairs = left * 2.2732395447351628 + 6 * std::sqrt(left * 0.35) + pairs_;
        const auto first = static_cast<int64_t>(before_.size()) - 1;
        const int64_t count = static_cast<int64_t>(pairs / pairs_) + 1;
        runs.resize(static_cast<size_t>(count));
        // Stretches handed out a few at a time: a thread held up elsewhere
        // does not hold up the walk.
#pragma omp parallel for schedule(dynamic, 8)
        for (int64_t k = 0; k < count; ++k) {
            const uint64_t at = 2 * static_cast<uint64_t>(pairs_) * static_cast<uint64_t>(first + k);
            runs[static_cast<size_t>(k)] = run_stretch(leap(at).from(state_), pairs_);
        }
        for (const StretchRun& r : runs) {
            const uint8_t kind = attempt_.back();
            before_.push_back(before_.back() + r.particles[kind]);
            attempt_.push_back(r.exit[kind]);
        }
    }
}

uint64_t StretchWalk::particle_start(int64_t particle) const {
    // The stretch in which the particle begins, and the pairs from its start.
    const auto k = static_cast<size_t>(std::upper_bound(before_.begin(), before_.end(), particle) - before_.begin() - 1);
    constexpr Leap l2 = leap(2);
    uint64_t state = leap(2 * static_cast<uint64_t>(pairs_) * k).from(state_);
    uint32_t kind = attempt_[k];
    const auto skip = static_cast<uint32_t>(particle - before_[k]);
    for (uint32_t seen = 0;; state = l2.from(state)) {
        const uint32_t position = kind ^ 1u;
        if ((position & static_cast<uint32_t>(seen == skip)) != 0) return state;
        seen += position;
        kind = pair_after(kind, state);
    }
}

void chunk_starts_split(uint64_t state, int32_t nchunks, int32_t nchunk, uint64_t* starts, int32_t stretch_pairs) {
    const StretchWalk walk(state, static_cast<int64_t>(nchunks) * nchunk, stretch_pairs);
#pragma omp parallel for schedule(dynamic, 16)
    for (int32_t j = 0; j <= nchunks; ++j) starts[j] = walk.particle_start(static_cast<int64_t>(j) * nchunk);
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
// the previous one left the generator: the exact way, or (fast) the quicker
// way to the same chunks.
template <bool Fast>
uint64_t build_in_turn(Particle* ptcls, Particle* part, int32_t nchunks, int32_t nchunk, double xlen,
                       double half_width, uint32_t seed, FILE* log) {
    uint64_t state = self_test(part, nchunk, seed, log);
    const double chunkw = chunk_width(xlen, nchunks);
    double xoff = 0;
    ChunkScratch scratch;
    for (int32_t j = 0; j < nchunks; ++j) {
        chunk_header(log, j, nchunks);
        if constexpr (Fast) {
            fill_chunk_fast(part, nchunk, xoff, chunkw, half_width, state, scratch);
            radix_sort_chunk(part, nchunk, scratch);
        } else {
            fill_chunk(part, nchunk, xoff, chunkw, half_width, state);
            sort_chunk(part, nchunk);
        }
        chunk_listing(log, j, nchunk, ptcls, part);
        std::copy(part, part + nchunk, ptcls + static_cast<int64_t>(j) * nchunk);
        xoff = next_xoff(xoff, chunkw);
    }
    store_listing(log, ptcls, static_cast<int64_t>(nchunks) * nchunk);
    return state;
}

}  // namespace

uint64_t build_field(Particle* ptcls, Particle* part, int32_t nchunks, int32_t nchunk, double xlen,
                     double half_width, uint32_t seed, FILE* log) {
    return build_in_turn<false>(ptcls, part, nchunks, nchunk, xlen, half_width, seed, log);
}

uint64_t build_field_parallel(Particle* ptcls, Particle* part, int32_t nchunks, int32_t nchunk, double xlen,
                              double half_width, uint32_t seed, FILE* log) {
    // On one thread the walk ahead through the draws would be work done
    // twice.
    if (omp_get_max_threads() == 1) {
        return build_in_turn<true>(ptcls, part, nchunks, nchunk, xlen, half_width, seed, log);
    }
    const uint64_t start = self_test(part, nchunk, seed, log);
    const double chunkw = chunk_width(xlen, nchunks);

    // Where each chunk starts: its lower edge, a running sum, and the
    // generator state, which each chunk's thread finds from the start of
    // its stretch of the walk.
    const StretchWalk walk(start, static_cast<int64_t>(nchunks) * nchunk);
    std::vector<double> xoffs(static_cast<size_t>(nchunks));
    double xoff = 0;
    for (auto& x : xoffs) {
        x = xoff;
        xoff = next_xoff(xoff, chunkw);
    }

    // Each chunk is drawn and sorted in its own slot of the store; the log
    // lines come out in chunk order, a block at a time.
    constexpr int32_t kBlock = 100;
    ordered_blocks_with<ChunkScratch>(
        nchunks, kBlock,
        [&](ChunkScratch& scratch, int32_t j) {
            Particle* slot = ptcls + static_cast<int64_t>(j) * nchunk;
            uint64_t state = walk.particle_start(static_cast<int64_t>(j) * nchunk);
            fill_chunk_fast(slot, nchunk, xoffs[static_cast<size_t>(j)], chunkw, half_width, state, scratch);
            radix_sort_chunk(slot, nchunk, scratch);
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
    return walk.particle_start(static_cast<int64_t>(nchunks) * nchunk);
}

}  // namespace kelvadon
