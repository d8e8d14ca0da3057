#include "io/whole_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "io/run_failure.hpp"

namespace kelvadon {

bool synced(int fd) { return ::fsync(fd) == 0 || errno == EINVAL; }

void write_whole_file(const std::string& name, const std::string& text, int dir) {
    const std::string temporary = name + ".partial";
    // The temporary goes with the name, which the caller holds (a run's
    // claimed number): a leftover of an earlier run is replaced, whatever it
    // is, and never opened (a FIFO would block the open for ever); one that
    // cannot be removed (a directory) fails the write.
    ::unlinkat(dir, temporary.c_str(), 0);
    const int fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) throw cannot_write(name);
    bool ok = true;
    for (size_t at = 0; ok && at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) at += static_cast<size_t>(n);
    }
    ok = ok && synced(fd);  // on the disk before it takes the name
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::renameat(dir, temporary.c_str(), dir, name.c_str()) == 0;
    if (!ok) {
        ::unlinkat(dir, temporary.c_str(), 0);
        throw cannot_write(name);
    }
}

}  // namespace kelvadon
