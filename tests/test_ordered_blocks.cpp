// The ordered hand-over of finished work: every item done once, the blocks
// handed on in order, on one thread, each only once all its items are done,
// whatever the thread count and however unevenly the items take their time.

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/ordered_blocks.hpp"

namespace kelvadon {
namespace {

struct Emitted {
    int32_t begin;
    int32_t end;
    bool all_done;  // every item of the block was done when it was handed on
    bool on_first_thread;
};

TEST(OrderedBlocks, EveryItemOnceAndTheBlocksInOrder) {
    struct Case {
        int32_t n;
        int32_t block;
    };
    const int saved = omp_get_max_threads();
    for (const int threads : {1, 3, 8}) {
        omp_set_num_threads(threads);
        for (const Case c : {Case{0, 4}, Case{1, 4}, Case{7, 7}, Case{100, 7}, Case{1000, 400}}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, n " + std::to_string(c.n) + ", block " +
                         std::to_string(c.block));
            std::vector<std::atomic<int32_t>> times(static_cast<size_t>(c.n));
            std::vector<Emitted> emitted;
            ordered_blocks(
                c.n, c.block,
                [&](int32_t i) {
                    // Some items far slower than the rest, so that later items
                    // finish first.
                    if (i % 13 == 5) std::this_thread::sleep_for(std::chrono::microseconds(300));
                    times[static_cast<size_t>(i)].fetch_add(1);
                },
                [&](int32_t begin, int32_t end) {
                    bool all = true;
                    for (int32_t i = begin; i < end; ++i) all = all && times[static_cast<size_t>(i)].load() == 1;
                    emitted.push_back({begin, end, all, omp_get_thread_num() == 0});
                    return true;
                });
            for (int32_t i = 0; i < c.n; ++i) EXPECT_EQ(times[static_cast<size_t>(i)].load(), 1) << "item " << i;
            int32_t at = 0;
            for (const Emitted& e : emitted) {
                EXPECT_EQ(e.begin, at);
                EXPECT_EQ(e.end, std::min(c.n, at + c.block));
                EXPECT_TRUE(e.all_done) << "block at " << e.begin;
                EXPECT_TRUE(e.on_first_thread);
                at = e.end;
            }
            EXPECT_EQ(at, c.n);
        }
    }
    omp_set_num_threads(saved);
}

TEST(OrderedBlocks, AFailedEmitEndsTheHandingOnAndSkipsTheWorkNotBegun) {
    const int saved = omp_get_max_threads();
    for (const int threads : {1, 4}) {
        omp_set_num_threads(threads);
        SCOPED_TRACE(std::to_string(threads) + " threads");
        constexpr int32_t kN = 2000;
        std::atomic<int32_t> worked{0};
        std::vector<int32_t> begins;
        ordered_blocks(
            kN, 10,
            [&](int32_t) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                worked.fetch_add(1);
            },
            [&](int32_t begin, int32_t) {
                begins.push_back(begin);
                return begin < 30;  // the fourth block fails
            });
        EXPECT_EQ(begins, (std::vector<int32_t>{0, 10, 20, 30}));
        EXPECT_LT(worked.load(), kN) << "the work went on after the failure";
        EXPECT_GE(worked.load(), 40);
    }
    omp_set_num_threads(saved);
}

// What a thread's work or the handing on throws (memory refused, say) comes
// out of the call once, after the threads, as the exception it was; the rest
// of the work stops; and every thread's scratch is its own.
TEST(OrderedBlocks, AnExceptionInAnyThreadIsThrownOnceAfterTheThreads) {
    const int saved = omp_get_max_threads();
    for (const int threads : {1, 4}) {
        omp_set_num_threads(threads);
        for (const bool in_emit : {false, true}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, thrown in " + (in_emit ? "emit" : "work"));
            constexpr int32_t kN = 2000;
            std::atomic<int32_t> worked{0};
            std::atomic<int32_t> shared_scratch{0};
            int32_t emits = 0;
            struct Scratch {
                std::vector<int32_t> seen;
            };
            auto call = [&] {
                ordered_blocks_with<Scratch>(
                    kN, 10,
                    [&](Scratch& scratch, int32_t i) {
                        if (!scratch.seen.empty() && scratch.seen.back() >= i) shared_scratch.fetch_add(1);
                        scratch.seen.push_back(i);
                        std::this_thread::sleep_for(std::chrono::microseconds(20));
                        worked.fetch_add(1);
                        if (!in_emit && i == 35) throw std::bad_alloc();
                    },
                    [&](int32_t begin, int32_t) {
                        ++emits;
                        if (in_emit && begin == 30) throw std::runtime_error("emit");
                        return true;
                    });
            };
            if (in_emit) {
                EXPECT_THROW(call(), std::runtime_error);
                EXPECT_EQ(emits, 4);
            } else {
                EXPECT_THROW(call(), std::bad_alloc);
                EXPECT_LE(emits, 3);
            }
            EXPECT_LT(worked.load(), kN) << "the work went on after the failure";
            EXPECT_EQ(shared_scratch.load(), 0);
        }
    }
    omp_set_num_threads(saved);
}

}  // namespace
}  // namespace kelvadon
