#pragma once

#include <atomic>
#include <exception>
#include <utility>

namespace kelvadon {

// The way out of a parallel region for what its threads could not do. An
// exception must not leave an OpenMP region (the process would end at
// once), so each thread's work runs through guard(), which keeps the first
// exception thrown on any thread (a refused allocation among them) and has
// the others skip what is left; after the region, rethrow() throws that
// exception on the thread that started it. Nothing here allocates: a
// region that failed for want of memory reports it as std::bad_alloc.
//
// The objects a region's threads need go on their stacks or are made
// before the region, never as thread_local objects with destructors: the
// C library registers such a destructor at a thread's first use, and when
// that registration is refused memory it ends the process.
class ParallelFailure {
public:
    // Runs f() unless a failure is kept already; returns whether f ran to
    // its end.
    template <class F>
    bool guard(F&& f) noexcept {
        if (failed()) return false;
        try {
            std::forward<F>(f)();
            return true;
        } catch (...) {
            keep(std::current_exception());
            return false;
        }
    }

    // Whether some thread's work has failed (the others then stop early).
    bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }

    // Once the region is over: throws the first failure kept, if any.
    void rethrow() const {
        if (failed()) std::rethrow_exception(first_);
    }

private:
    void keep(std::exception_ptr e) noexcept {
        if (claimed_.exchange(true, std::memory_order_acq_rel)) return;
        first_ = std::move(e);
        failed_.store(true, std::memory_order_release);
    }

    std::atomic<bool> claimed_{false};
    std::atomic<bool> failed_{false};
    std::exception_ptr first_;
};

}  // namespace kelvadon
