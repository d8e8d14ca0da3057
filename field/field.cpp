#include "field/field.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "field/random.hpp"

namespace kelvadon {

int compar(const Particle& a, const Particle& b) {
    if (a.xrange < b.xrange) return -1;
    if (a.xrange > b.xrange) return 1;
    return 0;
}

void fill_chunk(Particle* part, int32_t nchunk, double xoff, double chunkw, uint64_t& state) {
    for (int32_t i = 0; i < nchunk; ++i) {
        const double rx = rand_from(state);
        part[i].xrange = static_cast<float>(static_cast<long double>(chunkw) * rx / 2147483648.0L + xoff);
        const double ry = rand_from(state);
        part[i].yrange = static_cast<float>(static_cast<long double>(ry) * 0.1 / 2147483648.0L -
                                            static_cast<long double>(0.05));
        part[i].ampl = static_cast<float>(rayleigh_from(state));
    }
}

void skip_chunk(int32_t nchunk, uint64_t& state) {
    for (int32_t i = 0; i < nchunk; ++i) {
        rand_from(state);
        rand_from(state);
        skip_rayleigh(state);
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

// Seeds the generator and prints the self-test lines, which use one draw.
void self_test(Particle* part, FILE* log) {
    srand(kFieldSeed);
    std::fputs("test structure\n", log);
    part[1].xrange = 1.445f;
    std::fprintf(log, "structure value is %f\n", static_cast<double>(part[1].xrange));
    std::fputs("test rand\n", log);
    std::fprintf(log, "%d is a random number\n", rand());
    std::fputs("starting first chunk\n", log);
}

void chunk_header(FILE* log, int32_t j, int32_t nchunks) {
    std::fprintf(log, "j is %d, nchunks is %d\n", j, nchunks);
    if (j % 100 == 0) {
        std::fprintf(log, "sorting %ld of %ld\n", static_cast<long>(j), static_cast<long>(nchunks));
        std::fflush(log);
    }
}

// The lines printed once a chunk is sorted: the store's address line and,
// for the first chunk, every particle of it.
void chunk_listing(FILE* log, int32_t j, int32_t nchunk, const Particle* ptcls, const Particle* sorted) {
    std::fprintf(log, "NCHUNK %ld, ptcls %ld, j=%ld\n", static_cast<long>(nchunk),
                 static_cast<long>(reinterpret_cast<intptr_t>(ptcls)), static_cast<long>(j));
    if (j != 0) return;
    for (int32_t i = 0; i < nchunk; ++i) {
        std::fprintf(log, "part[i].xrange %g\tpart[i].yrange %g\tpart[i].ampl %g\n",
                     static_cast<double>(sorted[i].xrange), static_cast<double>(sorted[i].yrange),
                     static_cast<double>(sorted[i].ampl));
    }
}

// The closing lines: the first and the last hundred positions of the store.
void store_listing(FILE* log, const Particle* ptcls, int64_t total) {
    std::fputs("sorted and rearranged into ptcls array.\n", log);
    const int64_t head = std::min<int64_t>(100, total);
    auto line = [&](int64_t i) {
        std::fprintf(log, "%ld: %lf %lf\n", static_cast<long>(i), static_cast<double>(ptcls[i].xrange),
                     static_cast<double>(ptcls[i].yrange));
    };
    for (int64_t i = 0; i < head; ++i) line(i);
    for (int64_t i = std::max<int64_t>(head, total - 100); i < total; ++i) line(i);
    std::fflush(log);
}

}  // namespace

void build_field(Particle* ptcls, Particle* part, int32_t nchunks, int32_t nchunk, double xlen, FILE* log) {
    self_test(part, log);
    const double chunkw = chunk_width(xlen, nchunks);
    double xoff = 0;
    for (int32_t j = 0; j < nchunks; ++j) {
        chunk_header(log, j, nchunks);
        fill_chunk(part, nchunk, xoff, chunkw, next);
        sort_chunk(part, nchunk);
        chunk_listing(log, j, nchunk, ptcls, part);
        std::copy(part, part + nchunk, ptcls + static_cast<int64_t>(j) * nchunk);
        xoff = next_xoff(xoff, chunkw);
    }
    store_listing(log, ptcls, static_cast<int64_t>(nchunks) * nchunk);
}

void build_field_parallel(Particle* ptcls, Particle* part, int32_t nchunks, int32_t nchunk, double xlen,
                          FILE* log) {
    self_test(part, log);
    const double chunkw = chunk_width(xlen, nchunks);

    // Where each chunk starts: its lower edge and the generator state. The
    // walk through the draws needs no floating point, so it is quick.
    std::vector<uint64_t> states(static_cast<size_t>(nchunks));
    std::vector<double> xoffs(static_cast<size_t>(nchunks));
    double xoff = 0;
    for (int32_t j = 0; j < nchunks; ++j) {
        states[static_cast<size_t>(j)] = next;
        xoffs[static_cast<size_t>(j)] = xoff;
        skip_chunk(nchunk, next);
        xoff = next_xoff(xoff, chunkw);
    }

    // Each chunk is drawn and sorted in its own slot of the store, a block of
    // chunks at a time; the block's log lines follow in chunk order.
    constexpr int32_t kBlock = 100;
    for (int32_t begin = 0; begin < nchunks; begin += kBlock) {
        const int32_t end = std::min(nchunks, begin + kBlock);
#pragma omp parallel for schedule(dynamic, 1)
        for (int32_t j = begin; j < end; ++j) {
            Particle* slot = ptcls + static_cast<int64_t>(j) * nchunk;
            uint64_t state = states[static_cast<size_t>(j)];
            fill_chunk(slot, nchunk, xoffs[static_cast<size_t>(j)], chunkw, state);
            sort_chunk(slot, nchunk);
        }
        for (int32_t j = begin; j < end; ++j) {
            chunk_header(log, j, nchunks);
            chunk_listing(log, j, nchunk, ptcls, ptcls + static_cast<int64_t>(j) * nchunk);
        }
    }
    if (nchunks > 0) {
        std::copy(ptcls + static_cast<int64_t>(nchunks - 1) * nchunk, ptcls + static_cast<int64_t>(nchunks) * nchunk,
                  part);
    }
    store_listing(log, ptcls, static_cast<int64_t>(nchunks) * nchunk);
}

}  // namespace kelvadon
