#pragma once

// Frozen path: part of kelvadon's exact built-in run, whose output stays the
// same byte for byte (docs/design.md, "The frozen path").

#include <cstdint>
#include <cstdio>

#include "field/particle.hpp"

// The progress log of the field generation phase. A null log gets no lines.

namespace kelvadon {

// Seeds the generator state with seed and prints the self-test lines, which
// store a value into part[1] (of a chunk buffer of nchunk records) and use
// one draw; with a null log the value is stored and the draw taken all the
// same, so that the field does not depend on the log. Returns the state
// after that draw, from which the field is drawn.
uint64_t self_test(Particle* part, int32_t nchunk, uint32_t seed, FILE* log);

// The lines before chunk j is sorted ("j is", and at every hundredth chunk
// "sorting", after which the log is flushed).
void chunk_header(FILE* log, int32_t j, int32_t nchunks);

// The lines after chunk j is sorted: the store's address line and, for the
// first chunk, every particle of it.
void chunk_listing(FILE* log, int32_t j, int32_t nchunk, const Particle* ptcls, const Particle* sorted);

// The closing lines: the first and the last hundred positions of the store.
void store_listing(FILE* log, const Particle* ptcls, int64_t total);

}  // namespace kelvadon
