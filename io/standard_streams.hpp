#pragma once

namespace kelvadon {

// Bit d set for each of the standard descriptors d = 0, 1, 2 that was closed.
struct ClosedStandardStreams {
    unsigned bits = 0;
    bool out() const { return (bits & 2u) != 0; }
};

// Opens /dev/null (read and write) on each of descriptors 0, 1 and 2 that is
// closed, so that no file the run opens later can take one of them (and the
// progress log or a message land in it). Call it first, before anything
// opens a file.
ClosedStandardStreams occupy_closed_standard_streams();

}  // namespace kelvadon
