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

// The address space kelvadon-sim and the Python module keep free while a
// run's threads are tried: the stacks are not all the run needs.
inline constexpr std::size_t kThreadHeadroom = std::size_t{1} << 20;

// The threads of the calling thread's parallel phases made those the system
// can start (usable_threads: the samples never depend on their number), and
// started, so that the OpenMP runtime, which ends the process when it cannot
// start a thread it was asked for, has them while they are to be had. Returns
// false, with nothing changed, when the headroom alone cannot be had. Every
// program calls it before its run makes any file.
bool secure_threads(std::size_t headroom);

}  // namespace kelvadon
