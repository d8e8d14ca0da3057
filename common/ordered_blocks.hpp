#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "common/parallel_failure.hpp"

namespace kelvadon {

// Does work(i) for every i in [0, n) on the threads of the process, and
// hands the items to emit(begin, end) in blocks of `block`, in order and on
// one thread (the first), each block as soon as all its items are done: so
// what a phase writes comes out in order as it goes, and the writing does
// not hold up the work. The threads take items one after another in index
// order and never wait for each other until the last item is taken (a
// thread held up by the system holds up only its own item, not every block
// after it). work(i) must not touch what another item's work or emit uses.
// Once emit returns false it is not called again and the work of the items
// not yet begun is skipped. An exception thrown by work or emit (memory
// refused, say) stops it the same way, and is thrown again from
// ordered_blocks once every thread is done.
//
// Each thread has a Scratch of its own, made on its stack as the threads
// start (default-constructed), for what work(scratch, i) needs from one
// item to the next: buffers that keep their memory, say.
template <class Scratch, class Work, class Emit>
void ordered_blocks_with(int32_t n, int32_t block, const Work& work, const Emit& emit) {
    if (n <= 0) return;
    const int32_t blocks = (n - 1) / block + 1;
    const std::unique_ptr<std::atomic<int32_t>[]> done(new std::atomic<int32_t>[static_cast<size_t>(blocks)]);
    for (int32_t b = 0; b < blocks; ++b) done[static_cast<size_t>(b)].store(0, std::memory_order_relaxed);
    std::atomic<int64_t> claimed{0};  // items taken; wide enough for every thread's one take past n
    std::atomic<bool> stopped{false};
    auto size_of = [&](int32_t b) { return std::min(n, (b + 1) * block) - b * block; };
    ParallelFailure failure;
#pragma omp parallel
    {
        Scratch scratch;
        const bool emitter = omp_get_thread_num() == 0;
        int32_t emitted = 0;  // blocks handed to emit (the emitting thread's count)
        // The emitting thread hands on every finished block in order.
        auto emit_ready = [&] {
            while (emitted < blocks &&
                   done[static_cast<size_t>(emitted)].load(std::memory_order_acquire) == size_of(emitted)) {
                if (!stopped.load(std::memory_order_relaxed)) {
                    bool go_on = false;
                    failure.guard([&] { go_on = emit(emitted * block, emitted * block + size_of(emitted)); });
                    if (!go_on) stopped.store(true, std::memory_order_relaxed);
                }
                ++emitted;
            }
        };
        for (;;) {
            const int64_t taken = claimed.fetch_add(1, std::memory_order_relaxed);
            if (taken >= n) break;
            const auto i = static_cast<int32_t>(taken);
            if (!stopped.load(std::memory_order_relaxed) && !failure.guard([&] { work(scratch, i); })) {
                stopped.store(true, std::memory_order_relaxed);
            }
            done[static_cast<size_t>(i / block)].fetch_add(1, std::memory_order_release);
            if (emitter) emit_ready();
        }
        if (emitter) {
            // The last items are still being done by the others.
            while (emitted < blocks) {
                emit_ready();
                if (emitted < blocks) std::this_thread::yield();
            }
        }
    }
    failure.rethrow();
}

// The same without scratch: work(i).
template <class Work, class Emit>
void ordered_blocks(int32_t n, int32_t block, const Work& work, const Emit& emit) {
    struct None {};
    ordered_blocks_with<None>(n, block, [&](None&, int32_t i) { work(i); }, emit);
}

}  // namespace kelvadon
