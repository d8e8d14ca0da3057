#pragma once

#include <cstdint>

#include "field/particle.hpp"

// Quicker ways to the same chunk as fill_chunk and sort_chunk, bit for bit,
// for the parallel field build.

namespace kelvadon {

// The chunk fill_chunk makes from the same state, with the amplitudes
// computed in vector double arithmetic. Where that leaves any doubt about the
// rounding to float (the value within a few units of a double of the middle
// between two floats), the amplitude is worked out the exact way instead.
void fill_chunk_fast(Particle* part, int32_t nchunk, double xoff, double chunkw, double half_width, uint64_t& state);

// The order sort_chunk gives (by xrange, equal values in their former
// order), by a least-significant-digit radix sort on the bits of xrange.
void radix_sort_chunk(Particle* part, int32_t nchunk);

}  // namespace kelvadon
