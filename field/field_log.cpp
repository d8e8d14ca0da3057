// Frozen path: part of kelvadon's exact built-in run, whose output stays the
// same byte for byte (docs/design.md, "The frozen path").

#include "field/field_log.hpp"

#include <algorithm>

#include "field/field.hpp"
#include "field/random.hpp"

namespace kelvadon {

uint64_t self_test(Particle* part, int32_t nchunk, uint32_t seed, FILE* log) {
    uint64_t state = seeded_state(seed);
    Particle spare{};
    // A buffer of fewer than two records has no part[1], so the value then goes into a local
    // record and the buffer is left untouched.
    Particle& probe = nchunk >= 2 ? part[1] : spare;
    probe.xrange = 1.445f;
    if (log == nullptr) {
        // The drawn value is dropped; the call matters because it advances state by the same
        // single step as the printing path below, so both paths return the same state.
        rand_from(state);
        return state;
    }
    std::fputs("test structure\n", log);
    std::fprintf(log, "structure value is %f\n", static_cast<double>(probe.xrange));
    std::fputs("test rand\n", log);
    std::fprintf(log, "%d is a random number\n", rand_from(state));
    std::fputs("starting first chunk\n", log);
    return state;
}

void chunk_header(FILE* log, int32_t j, int32_t nchunks) {
    if (log == nullptr) return;
    std::fprintf(log, "j is %d, nchunks is %d\n", j, nchunks);
    // Chunk 0 counts as a hundredth too, so the flushes come at j = 0, 100, 200 and so on.
    if (j % 100 == 0) {
        std::fprintf(log, "sorting %ld of %ld\n", static_cast<long>(j), static_cast<long>(nchunks));
        std::fflush(log);
    }
}

void chunk_listing(FILE* log, int32_t j, int32_t nchunk, const Particle* ptcls, const Particle* sorted) {
    if (log == nullptr) return;
    // This prints the pointer's value, not the data behind it, so the line can differ between runs
    // whose stores are equal.
    std::fprintf(log, "NCHUNK %ld, ptcls %ld, j=%ld\n", static_cast<long>(nchunk),
                 static_cast<long>(reinterpret_cast<intptr_t>(ptcls)), static_cast<long>(j));
    if (j != 0) return;
    for (int32_t i = 0; i < nchunk; ++i) {
        std::fprintf(log, "part[i].xrange %g\tpart[i].yrange %g\tpart[i].ampl %g\n",
                     static_cast<double>(sorted[i].xrange), static_cast<double>(sorted[i].yrange),
                     static_cast<double>(sorted[i].ampl));
    }
}

void store_listing(FILE* log, const Particle* ptcls, int64_t total) {
    if (log == nullptr) return;
    std::fputs("sorted and rearranged into ptcls array.\n", log);
    const int64_t head = std::min<int64_t>(100, total);
    auto line = [&](int64_t i) {
        std::fprintf(log, "%ld: %lf %lf\n", static_cast<long>(i), static_cast<double>(ptcls[i].xrange),
                     static_cast<double>(ptcls[i].yrange));
    };
    for (int64_t i = 0; i < head; ++i) line(i);
    // Starting no earlier than head keeps a short store from listing a record twice: a total of
    // 150 gives 0 to 99, then 100 to 149; 250 skips 100 to 149; 60 leaves this loop empty.
    for (int64_t i = std::max<int64_t>(head, total - 100); i < total; ++i) line(i);
    std::fflush(log);
}

}  // namespace kelvadon
