#include "io/standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kelvadon {

ClosedStandardStreams occupy_closed_standard_streams() {
    ClosedStandardStreams closed;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        closed.bits |= 1u << fd;
        // The lower ones are open by now, so /dev/null lands on fd.
        const int got = ::open("/dev/null", O_RDWR);
        if (got >= 0 && got != fd) {
            ::dup2(got, fd);
            ::close(got);
        }
    }
    return closed;
}

}  // namespace kelvadon
