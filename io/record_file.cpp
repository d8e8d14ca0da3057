#include "io/record_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "io/run_failure.hpp"

namespace kelvadon {

int RecordFile::open_fd(const std::string& name, bool& created) {
    // O_NONBLOCK: opening a FIFO must not wait for a reader; it is cleared
    // again once the file is known to be a regular one.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC;
    created = false;
    int fd = ::open(name.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
        created = true;
    } else if (errno == EEXIST) {
        fd = ::open(name.c_str(), kFlags);
        // Gone since (or a link to nowhere): created now, but perhaps at the
        // end of a link, so not counted as this run's own.
        if (fd < 0 && errno == ENOENT) fd = ::open(name.c_str(), kFlags | O_CREAT, 0666);
    }
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

RecordFile RecordFile::open(const char* name, std::string header) {
    bool created = false;
    const int fd = open_fd(name, created);
    if (fd < 0) throw cannot_open(name);
    RecordFile f(fd, name, std::move(header), created);
    try {
        f.lock_current();
        f.locked_write(std::string());
    } catch (const RunFailure&) {
        f.remove_if_created();
        throw;
    }
    f.unlock();
    return f;
}

RecordFile::RecordFile(RecordFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      header_(std::move(other.header_)),
      created_(other.created_),
      written_(other.written_) {}

RecordFile& RecordFile::operator=(RecordFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        name_ = std::move(other.name_);
        header_ = std::move(other.header_);
        created_ = other.created_;
        written_ = other.written_;
    }
    return *this;
}

RecordFile::~RecordFile() { close(); }

void RecordFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void RecordFile::lock_current() {
    for (;;) {
        if (fd_ < 0) throw cannot_write(name_);
        int locked;
        while ((locked = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
        }
        struct stat st;
        if (locked != 0 || ::fstat(fd_, &st) != 0) throw cannot_write(name_);
        if (st.st_nlink > 0) return;
        // Removed by another run that had created it: open the name anew.
        close();
        bool created = false;
        fd_ = open_fd(name_, created);
        if (fd_ < 0) throw cannot_open(name_);
        created_ = created;
        written_ = 0;
    }
}

void RecordFile::unlock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

// Under the lock: the header first when the file is empty, then text, in
// one write; cut back to where it began when it does not go through whole.
void RecordFile::locked_write(const std::string& text) {
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        unlock();
        throw cannot_write(name_);
    }
    const std::string bytes = st.st_size == 0 ? header_ + text : text;
    if (bytes.empty()) return;
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n != static_cast<ssize_t>(bytes.size())) {
        if (n > 0) (void)::ftruncate(fd_, st.st_size);
        unlock();
        throw cannot_write(name_);
    }
    if (created_) written_ += n;
}

void RecordFile::append(const std::string& text) {
    lock_current();
    locked_write(text);
    unlock();
}

void RecordFile::remove_if_created() {
    if (fd_ >= 0 && created_) {
        struct stat st;
        int locked;
        while ((locked = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
        }
        // Only while it holds nothing but this run's own bytes: a line that
        // another run appended meanwhile keeps the file.
        if (locked == 0 && ::fstat(fd_, &st) == 0 && st.st_nlink > 0 && st.st_size == written_) {
            ::unlink(name_.c_str());
        }
    }
    close();
}

}  // namespace kelvadon
