#pragma once

#include <cstdio>

namespace kelvadon {

// One whole run as the program makes it, from the command line to the exit
// status: 0 when the run is complete, -1 when it fails (with a message on
// standard error that starts with "error: ").
int run(int argc, const char* const* argv, FILE* log);

}  // namespace kelvadon
