/*
 * Reads complex samples, stored as pairs of little-endian floats, from a regular file or from
 * standard input. The constructor opens and checks the input and, for a regular file, works out
 * the number of pairs in advance; a pipe's length stays unknown until it ends, unless it is first
 * copied to a temporary file. read() then hands out blocks in order and returns 0 at the end, with
 * next_ counting the pairs delivered so far. rewind() starts a second pass and needs a known
 * count. read_samples wraps one complete pass.
 */
#include "spectrum/samples.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/count_text.hpp"
#include "common/shown_arg.hpp"
#include "io/sample_pairs.hpp"
#include "spectrum/error.hpp"

namespace kelvadon::spectrum {

namespace {

// The text completes a message of the form "it is ...", so each result has to read as a noun
// phrase.
std::string kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a named pipe (to read a pipe, give - and connect it to standard input)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Reads up to n bytes, waiting for a pipe that is not ready; returns fewer
// only at the end of the input.
std::size_t read_fully(int fd, unsigned char* p, std::size_t n, const std::string& name) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, p + got, n - got);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r == 0) {
            break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Standard input may have been set non-blocking by whoever shares it. Waiting in poll
            // without a time limit avoids a busy loop, and the next read reports whatever poll
            // found.
            pollfd pfd{fd, POLLIN, 0};
            ::poll(&pfd, 1, -1);
        } else if (errno != EINTR) {
            throw Error("cannot read " + name + ": " + std::strerror(errno));
        }
    }
    return got;
}

// Copies the pipe in to an unnamed temporary file and returns its descriptor.
int spool(int in, const std::string& name) {
    std::FILE* tmp = std::tmpfile();
    if (tmp == nullptr) {
        throw Error("cannot keep a copy of " + name + " in a temporary file: " + std::strerror(errno));
    }
    // Closing the stream also closes its descriptor, and the file goes when its last descriptor
    // does. The duplicate keeps it open without the stream.
    const int fd = ::dup(::fileno(tmp));
    std::fclose(tmp);
    if (fd < 0) {
        throw Error("cannot keep a copy of " + name + " in a temporary file: " + std::strerror(errno));
    }
    std::vector<unsigned char> chunk(1 << 16);
    for (;;) {
        const std::size_t got = read_fully(in, chunk.data(), chunk.size(), name);
        // write may accept only part of the chunk, so the loop goes on from where it stopped.
        for (std::size_t done = 0; done < got;) {
            const ssize_t w = ::write(fd, chunk.data() + done, got - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                const int saved = errno;
                ::close(fd);
                throw Error("cannot keep a copy of " + name + " in a temporary file: " + std::strerror(saved));
            }
            done += static_cast<std::size_t>(w);
        }
        // read_fully falls short only at the end of the input. A pipe of exactly 65536 bytes takes
        // a second pass, which gets 0 bytes and stops here.
        if (got < chunk.size()) break;
    }
    // The copy's offset stands at its end after the writing; without this the first read would
    // find nothing.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        const int saved = errno;
        ::close(fd);
        throw Error("cannot read the copy of " + name + ": " + std::strerror(saved));
    }
    return fd;
}

}  // namespace

SampleSource::SampleSource(const std::string& path, bool rereadable) : name_(path == "-" ? "standard input" : path) {
    const std::string shown = path == "-" ? name_ : shown_arg(path, kShownPathChars);
    struct stat st{};
    if (path == "-") {
        // Descriptor 0 belongs to the process, so owned_ stays false and the destructor leaves it
        // open.
        fd_ = 0;
        if (::fstat(fd_, &st) != 0) {
            throw Error("cannot read standard input: " + std::string(std::strerror(errno)));
        }
        if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) {
            throw Error("cannot read standard input: it is " + kind_of(st.st_mode) +
                        ", not a pipe or a sample file");
        }
    } else {
        // O_NONBLOCK: opening a named pipe must not wait for a writer.
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            throw Error("cannot open " + shown + ": " + std::strerror(errno));
        }
        owned_ = true;
        if (::fstat(fd_, &st) != 0) {
            const int saved = errno;
            ::close(fd_);
            throw Error("cannot read " + shown + ": " + std::strerror(saved));
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(fd_);
            throw Error("cannot read " + shown + ": it is " + kind_of(st.st_mode) + ", not a sample file");
        }
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    }
    // Taken before any copy is made, so that they identify the input itself and not the temporary
    // file.
    device_ = st.st_dev;
    inode_ = st.st_ino;
    regular_ = S_ISREG(st.st_mode);
    // Only standard input can get here without being regular, as a named path was refused above.
    // After the copy, st describes the temporary file, so the size check below applies to it.
    if (!regular_ && rereadable) {
        fd_ = spool(fd_, shown);
        owned_ = true;
        if (::fstat(fd_, &st) != 0) {
            throw Error("cannot read the copy of " + shown + ": " + std::strerror(errno));
        }
    }
    if (S_ISREG(st.st_mode)) {
        // Standard input may be a file that another program has partly read. Counting starts at
        // the current offset: a file of 100 bytes with 20 already consumed holds 80 more, which is
        // 10 pairs.
        start_ = ::lseek(fd_, 0, SEEK_CUR);
        if (start_ < 0) start_ = 0;
        const auto bytes = static_cast<std::uint64_t>(st.st_size > start_ ? st.st_size - start_ : 0);
        if (bytes == 0) {
            throw Error(shown + " is empty: it holds no samples");
        }
        if (bytes % kPairBytes != 0) {
            throw Error(shown + " holds " + kelvadon::count_text(bytes, "byte") +
                        ", not a whole number of 8-byte I/Q pairs");
        }
        count_ = bytes / kPairBytes;
    }
    name_ = shown;
}

SampleSource::~SampleSource() {
    if (owned_ && fd_ >= 0) ::close(fd_);
}

std::size_t SampleSource::read(std::span<std::complex<double>> out) {
    std::size_t wanted = out.size();
    if (count_) {
        // A request stops at the count taken on opening, so bytes appended to the file later are
        // not read.
        wanted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, *count_ - next_));
    }
    // Zero means the end of the samples, but an empty span gives it as well, so callers need a
    // block with room in it.
    if (wanted == 0) return 0;
    bytes_.resize(wanted * kPairBytes);
    const std::size_t got = read_fully(fd_, bytes_.data(), bytes_.size(), name_);
    if (count_ && got < bytes_.size()) {
        throw Error(name_ + " changed while it was read: it ended at byte " +
                    std::to_string(next_ * kPairBytes + got) + " instead of " +
                    std::to_string(*count_ * kPairBytes));
    }
    if (!count_ && got < bytes_.size()) {
        // The end of a pipe.
        const std::uint64_t total = next_ * kPairBytes + got;
        if (total == 0) {
            throw Error(name_ + " is empty: it holds no samples");
        }
        // Earlier reads delivered whole pairs, so the remainder of this last piece is that of the
        // whole input: 20 bytes leave 4 over and are refused.
        if (got % kPairBytes != 0) {
            throw Error(name_ + " holds " + kelvadon::count_text(total, "byte") +
                        ", not a whole number of 8-byte I/Q pairs");
        }
    }
    const std::size_t pairs = got / kPairBytes;
    for (std::size_t k = 0; k < pairs; ++k) {
        const float i = little_endian_float(&bytes_[k * kPairBytes]);
        const float q = little_endian_float(&bytes_[k * kPairBytes + 4]);
        // The check runs before next_ advances, so n is the sample's place in the whole input. A
        // failure leaves the earlier pairs of this block in out, but not counted.
        if (!std::isfinite(i) || !std::isfinite(q)) {
            const std::uint64_t n = next_ + k;
            throw Error(name_ + ": sample " + std::to_string(n) + " (pair at byte " + std::to_string(n * kPairBytes) +
                        ") is not a finite number");
        }
        out[k] = {static_cast<double>(i), static_cast<double>(q)};
    }
    next_ += pairs;
    return pairs;
}

void SampleSource::rewind() {
    // A pipe that was not copied has no count and is refused before any seek. The seek goes to
    // start_, not 0, so that the second pass covers the same bytes as the first.
    if (!count_ || ::lseek(fd_, start_, SEEK_SET) != start_) {
        throw Error("cannot read " + name_ + " a second time");
    }
    next_ = 0;
}

std::vector<std::complex<double>> read_samples(const std::string& path) {
    // One pass is enough here, so a pipe is read directly and no temporary copy is made.
    SampleSource source(path, false);
    std::vector<std::complex<double>> z;
    std::vector<std::complex<double>> block(1 << 13);
    // Blocks of 8192 pairs are appended until read returns 0. The last block may be shorter, so
    // only its first got entries are taken.
    for (std::size_t got; (got = source.read(block)) > 0;) {
        z.insert(z.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
    }
    return z;
}

}  // namespace kelvadon::spectrum
