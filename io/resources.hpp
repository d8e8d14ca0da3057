#pragma once

#include <cstddef>

// What a run secures before it opens any file, so that a run that cannot
// have its resources ends with a message and no file written: address space
// and the threads of its parallel phases.

namespace kelvadon {

// Whether headroom bytes of address space can be mapped now.
bool headroom_available(std::size_t headroom);

// The number of threads the parallel phases can have: omp_get_max_threads(),
// or fewer when the system cannot start that many threads (with the stack
// size the OpenMP runtime gives its threads) while headroom bytes are mapped
// besides; at least 1, the calling thread. Returns 0 when the headroom alone
// cannot be had. The threads are started and ended again: the OpenMP runtime
// then starts its own, which cannot fail for want of memory, whereas a
// failure there would end the process at once.
int usable_threads(std::size_t headroom);

}  // namespace kelvadon
