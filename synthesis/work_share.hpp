#pragma once

#include <cstdint>
#include <vector>

// One run's fixed work shared among several processes. The loops cut their
// work into pieces fixed by the run alone (the transit sum's items, the
// band loop's steps), give each process its own pieces, and gather the
// pieces' results on the first process, which adds them up in the same
// order as one process alone would and hands the samples on: the samples
// are the same bytes with any number of processes.
//
// The loops know nothing of how the processes talk; a WorkShare does that.

namespace kelvadon {

class WorkShare {
public:
    virtual ~WorkShare() = default;

    // This process, 0 .. size() - 1, and the number of processes.
    virtual int rank() const = 0;
    virtual int size() const = 0;

    // Gathers on process 0 the values every process gives, in process order:
    // part[0 .. count) is this process's; on process 0, all receives
    // counts[r] values from each process r, one after another (counts has
    // size() entries, all room for their sum). Elsewhere all and counts are
    // not used. Every process makes the same calls in the same order.
    // Returns false when the run is to stop instead (it was interrupted
    // while waiting); throws std::runtime_error when the values cannot be
    // gathered.
    virtual bool gather(const double* part, int64_t count, double* all, const std::vector<int64_t>& counts) = 0;
};

}  // namespace kelvadon
