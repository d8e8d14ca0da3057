#include "run/outfiles.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/append_printf.hpp"
#include "common/shown_arg.hpp"

namespace kelvadon {

RunFailure cannot_open(const std::string& name) { return RunFailure("cannot open file " + shown_arg(name)); }
RunFailure cannot_write(const std::string& name) { return RunFailure("cannot write file " + shown_arg(name)); }

int isfile(const char* base, int32_t n, std::string& name, int dir) {
    char ext[16];
    std::snprintf(ext, sizeof ext, ".%03d", n);
    name = std::string(base) + ext;
    struct stat st;
    return ::fstatat(dir, name.c_str(), &st, 0) == 0 ? 1 : 0;
}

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

namespace {

// The text with each "\n" stored as CR LF.
std::string with_crlf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

std::string run_record_header() { return with_crlf("file\tittotal\tdt\t\tf0\tttotal\t\ttau0\tangle\n"); }

std::string info_header() {
    std::string text = "<<Atod Information>>\n";
    text += "File #   Samples   Sample Rate    ";
    text += "Date    # Chan    Key";
    text += "   gain1   gain2   gain3   gain4\n";
    return with_crlf(text);
}

std::string run_record_text(const Params& p, int32_t fileno) {
    std::string text;
    append_printf(text, "%ld\t%ld\t%lg\t%lg\t%lf\t%lf\t%lf\n", static_cast<long>(fileno),
                  static_cast<long>(p.ittotal), p.dt, p.f0, p.ttotal, p.tau0, p.angle);
    return with_crlf(text);
}

std::string info_record_text(const Params& p, int32_t fileno) {
    std::string text;
    const double rate = static_cast<double>(1 / (static_cast<long double>(p.blocklen) * p.dt));
    append_printf(text, "%03d\t%d\t%lf\tDec 27 2000  2   QZ 0 0 0 0\n", fileno, p.ittotal / p.blocklen, rate);
    return with_crlf(text);
}

namespace {

// The number is taken by its sample file, or by the metadata kelvadon-sim
// writes beside one (NAME.toml, NAME.sigmf-meta), which would otherwise
// describe the next run's samples.
bool number_taken(const char* base, int32_t n, std::string& name, int dir) {
    if (isfile(base, n, name, dir) == 1) return true;
    struct stat st;
    for (const char* meta : {".toml", ".sigmf-meta"}) {
        if (::fstatat(dir, (name + meta).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    }
    return false;
}

}  // namespace

SampleFile SampleFile::create(const char* base, int dir) {
    std::string name;
    int32_t fileno = 1;
    for (;;) {
        while (number_taken(base, fileno, name, dir)) ++fileno;
        const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            FILE* f = ::fdopen(fd, "wb");
            if (f == nullptr) {
                ::close(fd);
                ::unlinkat(dir, name.c_str(), 0);  // created just now, empty
                throw cannot_open(name);
            }
            return SampleFile(f, fileno, name);
        }
        if (errno != EEXIST) throw cannot_open(name);
        ++fileno;  // taken by another run since we looked
    }
}

SampleFile::SampleFile(SampleFile&& other) noexcept
    : f_(other.f_), fileno_(other.fileno_), name_(std::move(other.name_)), failed_(other.failed_) {
    other.f_ = nullptr;
}

SampleFile::~SampleFile() {
    if (f_ != nullptr) std::fclose(f_);
}

bool SampleFile::put(float sumi, float sumq) {
    static_assert(sizeof(float) == 4, "samples are 32-bit floats");
    unsigned char bytes[8];
    uint32_t bits[2];
    std::memcpy(&bits[0], &sumi, 4);
    std::memcpy(&bits[1], &sumq, 4);
    for (int c = 0; c < 2; ++c) {
        for (int b = 0; b < 4; ++b) bytes[c * 4 + b] = static_cast<unsigned char>(bits[c] >> (8 * b));
    }
    if (failed_ || std::fwrite(bytes, 1, sizeof bytes, f_) != sizeof bytes) failed_ = true;
    return !failed_;
}

int SampleFile::flushed_descriptor() {
    if (f_ == nullptr || failed_ || std::fflush(f_) != 0) {
        failed_ = true;
        return -1;
    }
    return ::fileno(f_);
}

void SampleFile::close() {
    FILE* f = f_;
    f_ = nullptr;
    const bool closed = f != nullptr && std::fclose(f) == 0;
    if (failed_ || !closed) throw cannot_write(name_);
}

}  // namespace kelvadon
