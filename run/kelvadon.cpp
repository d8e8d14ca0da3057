// kelvadon: simulates the quadrature Doppler signal of a field of point
// scatterers moving through a small sample volume.
//
//   kelvadon [angle]
//
// writes a new numbered sample file in the current directory, appends a line
// to kelvadon.rcd and kelvadon.nfo, and logs its progress on standard output.

#include <csignal>
#include <cstdio>

#include "run/driver.hpp"

int main(int argc, char** argv) {
    // A file-size limit or a reader of the log that goes away must show as a
    // failed write with a message, not as a process killed by a signal.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    return kelvadon::run(argc, argv, stdout);
}
