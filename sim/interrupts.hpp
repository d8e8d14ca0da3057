#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace kelvadon::sim {

// What the first SIGINT or SIGTERM does to a run: it asks the run to stop
// and, where a sample file was named for it, removes that file at once. In
// a job of several processes mpirun follows the SIGTERM it sends when a
// process dies with a SIGKILL a second later, perhaps before the run comes
// to its next check; the file must not be left then to look like a run.
class Interrupts {
public:
    // The signal handler's part; async-signal-safe.
    void on_signal();
    // Whether a signal has asked the run to stop.
    const std::atomic<bool>& requested() const { return requested_; }
    // A signal from now on removes the file name (a name too long to keep
    // is not removed).
    void remove_at_once(const std::string& name);
    // A signal from now on removes nothing. Returns whether the run may
    // finish its files: false when a signal came before, which may have
    // removed the sample file already.
    bool stop_removing();
    // Whether a signal removed the named file (told once).
    bool took_removed() { return removed_.exchange(false); }

private:
    static constexpr std::size_t kNameSize = 4096;
    std::atomic<bool> requested_{false};
    std::atomic<bool> armed_{false};
    std::atomic<bool> removed_{false};
    char name_[kNameSize] = {};
};

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets the flags");

}  // namespace kelvadon::sim
