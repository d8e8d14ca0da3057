#include "field/field.hpp"

#include <omp.h>

#include <algorithm>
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

    // Where each chunk starts: its lower edge and the generator state. The
    // walk through the draws needs no floating point, but it is one long
    // chain; it keeps two blocks ahead of the chunks being drawn, on the
    // thread that writes the log, while the other threads draw.
    constexpr int32_t kBlock = 100;
    std::vector<uint64_t> states(static_cast<size_t>(nchunks));
    std::vector<double> xoffs(static_cast<size_t>(nchunks));
    double xoff = 0;
    int32_t walked = 0;
    auto walk_to = [&](int32_t upto) {
        for (upto = std::min(upto, nchunks); walked < upto; ++walked) {
            states[static_cast<size_t>(walked)] = next;
            xoffs[static_cast<size_t>(walked)] = xoff;
            skip_chunk(nchunk, next);
            xoff = next_xoff(xoff, chunkw);
        }
    };
    walk_to(2 * kBlock);

    // Each chunk is drawn and sorted in its own slot of the store; the log
    // lines come out in chunk order, a block at a time.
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
            walk_to(end + 2 * kBlock);  // the block after the one being drawn now
            return true;
        });
    if (nchunks > 0) {
        std::copy(ptcls + static_cast<int64_t>(nchunks - 1) * nchunk, ptcls + static_cast<int64_t>(nchunks) * nchunk,
                  part);
    }
    store_listing(log, ptcls, static_cast<int64_t>(nchunks) * nchunk);
}

}  // namespace kelvadon
