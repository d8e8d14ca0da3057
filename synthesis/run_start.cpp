/*
 * Gets the instruction set, then the threads, reporting either failure by exception.
 */
#include "synthesis/run_start.hpp"

#include <new>

#include "io/resources.hpp"

namespace kelvadon {

Isa secure_run_start(std::size_t headroom) {
    // Comes first, so a refused KELVADON_ISA throws before secure_threads runs.
    const Isa isa = kernel_isa();
    if (!secure_threads(headroom)) throw std::bad_alloc();
    return isa;
}

}  // namespace kelvadon
