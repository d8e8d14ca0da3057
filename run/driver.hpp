#pragma once

// Frozen path: part of kelvadon's exact built-in run, whose output stays the
// same byte for byte (docs/design.md, "The frozen path").

#include <cstdint>
#include <cstdio>

namespace kelvadon {

// How a run is made besides its command line.
struct RunSetup {
    int32_t nchunks = 20000;  // chunks of 1000 particles in the field (the tests build smaller ones)
    bool log_closed = false;  // standard output was closed when the program started: the log is lost
};

// One whole run as the program makes it, from the command line to the exit
// status: 0 when the run is complete, -1 when it fails (with one message on
// standard error that starts with "error: ").
int run(int argc, const char* const* argv, FILE* log, const RunSetup& setup = {});

// The program: makes the standard descriptors safe, sets the signals and
// runs with the progress log on standard output.
int program_main(int argc, char** argv, int32_t nchunks = RunSetup{}.nchunks);

}  // namespace kelvadon
