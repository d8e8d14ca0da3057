#pragma once

// Frozen path: part of kelvadon's exact built-in run, whose output stays the
// same byte for byte (docs/design.md, "The frozen path").

#include <cstdint>
#include <vector>

#include "field/field.hpp"
#include "field/particle.hpp"

// Quicker ways to the same chunk as fill_chunk and sort_chunk, bit for bit,
// for the parallel field build.

namespace kelvadon {

// The buffers the two keep from one chunk to the next: one for each thread
// that draws chunks (on its stack, never thread_local).
struct ChunkScratch {
    std::vector<ParticleDraws> draws;
    std::vector<double> s;
    std::vector<Particle> spare;
    std::vector<uint32_t> keys;
    std::vector<uint32_t> spare_keys;
};

// The chunk fill_chunk makes from the same state, with the amplitudes
// computed in vector double arithmetic. Where that leaves any doubt about the
// rounding to float (the value within a few units of a double of the middle
// between two floats), the amplitude is worked out the exact way instead.
void fill_chunk_fast(Particle* part, int32_t nchunk, double xoff, double chunkw, double half_width, uint64_t& state,
                     ChunkScratch& scratch);
void fill_chunk_fast(Particle* part, int32_t nchunk, double xoff, double chunkw, double half_width, uint64_t& state);

// The order sort_chunk gives (by xrange, equal values in their former
// order), by a least-significant-digit radix sort on the bits of xrange.
void radix_sort_chunk(Particle* part, int32_t nchunk, ChunkScratch& scratch);
void radix_sort_chunk(Particle* part, int32_t nchunk);

}  // namespace kelvadon
