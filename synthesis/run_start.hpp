#pragma once

#include <cstddef>

#include "synthesis/isa.hpp"

// What a simulator's run secures before it makes its first file, so that a
// run refused for want of it leaves no file behind. kelvadon and
// kelvadon-sim take it whole; the Python module takes the instruction set on
// the caller's thread and the threads on the thread that runs (an OpenMP
// thread count belongs to the thread that sets it).

namespace kelvadon {

// The kernels' instruction set (kernel_isa: a KELVADON_ISA this processor
// cannot run throws IsaError), then the threads (secure_threads with headroom
// bytes kept free: std::bad_alloc when not even those can be had). Returns
// the instruction set.
Isa secure_run_start(std::size_t headroom);

}  // namespace kelvadon
