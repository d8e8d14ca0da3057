#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace kelvadon {

// Does work(i) for every i in [0, n) on the threads of the process, `block`
// items at a time, and hands each finished block to emit(begin, end), in
// order and on one thread, while the other threads go on with the next
// block: so what a phase writes comes out in order as it goes, and the
// writing does not hold up the work. emit(begin, end) is over before the
// work of block end + block begins. Once emit returns false it is not called
// again and the work of the remaining blocks is skipped.
template <class Work, class Emit>
void ordered_blocks(int32_t n, int32_t block, const Work& work, const Emit& emit) {
    std::atomic<bool> stopped{false};
#pragma omp parallel
    for (int32_t begin = 0; begin < n; begin += block) {
        const int32_t end = std::min(n, begin + block);
        // Every thread meets every loop (the block count is the same for
        // all); only the work inside is skipped after a stop.
#pragma omp for schedule(dynamic, 1)
        for (int32_t i = begin; i < end; ++i) {
            if (!stopped.load(std::memory_order_relaxed)) work(i);
        }
#pragma omp masked
        if (!stopped.load(std::memory_order_relaxed) && !emit(begin, end)) {
            stopped.store(true, std::memory_order_relaxed);
        }
    }
}

}  // namespace kelvadon
