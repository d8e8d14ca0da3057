/*
 * Claims a numbered file by exclusive creation, then writes pairs to it through a stdio buffer. A
 * first look skips the numbers in use, and O_EXCL settles a race between runs. A write error is
 * remembered in failed_, which is not reset, so one met in put or in the flush also makes close
 * throw.
 */
#include "io/sample_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "io/run_failure.hpp"
#include "io/sample_pairs.hpp"

namespace kelvadon {

int isfile(const char* base, int32_t n, std::string& name, int dir) {
    char ext[16];
    // Three digits are the least, not the most: 7 gives .007 and 1000 gives .1000.
    std::snprintf(ext, sizeof ext, ".%03d", n);
    name = std::string(base) + ext;
    struct stat st;
    return ::fstatat(dir, name.c_str(), &st, 0) == 0 ? 1 : 0;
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
        // Opened for reading too, though the stream only writes, because flushed_descriptor hands
        // this descriptor out for pread.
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
        // A link to nowhere also leads here: isfile follows it and finds nothing, but O_EXCL
        // refuses the name.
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
    unsigned char bytes[kPairBytes];
    put_little_endian_float(sumi, bytes);
    put_little_endian_float(sumq, bytes + 4);
    // After one failure nothing more is written, so no later pair can land in the place of a lost
    // one.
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
    // Cleared before anything can throw, so the destructor does not close the stream a second
    // time.
    f_ = nullptr;
    const bool closed = f != nullptr && std::fclose(f) == 0;
    if (failed_ || !closed) throw cannot_write(name_);
}

}  // namespace kelvadon
