#pragma once

#include <sys/types.h>

#include <complex>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvadon::spectrum {

// A sample file read a block at a time: little-endian float32 pairs,
// in-phase first, then quadrature, no header; z = I + jQ per time step.
//
// The name "-" is standard input. Anything else must name a regular file:
// a named pipe, a device (such as /dev/zero) or a directory is refused at
// once, without waiting for data. Standard input may be a regular file or a
// pipe; a pipe is copied to an unnamed temporary file first when the caller
// needs to read the record more than once.
class SampleSource {
public:
    // Opens path; throws Error when it cannot be opened, is not a kind of
    // file that is read, is empty or is not a whole number of pairs.
    SampleSource(const std::string& path, bool rereadable);
    ~SampleSource();
    SampleSource(const SampleSource&) = delete;
    SampleSource& operator=(const SampleSource&) = delete;

    // The input as messages and the summary show it.
    const std::string& name() const { return name_; }
    // The number of samples, when known before reading (not for a pipe read once).
    std::optional<std::uint64_t> count() const { return count_; }
    // Device and inode of the file read (for a spooled pipe, of the pipe).
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }
    bool is_regular() const { return regular_; }

    // Reads up to out.size() samples into out and returns how many; 0 once
    // the record is over. Throws Error on a read error, a value that is not
    // finite, a pipe that ends in the middle of a pair or holds nothing, or a
    // file whose size changes while it is read.
    std::size_t read(std::span<std::complex<double>> out);

    // Starts again from the first sample; only for a source opened rereadable.
    void rewind();

private:
    std::string name_;
    int fd_ = -1;
    bool owned_ = false;
    bool regular_ = false;
    off_t start_ = 0;  // byte offset of the first pair
    std::optional<std::uint64_t> count_;
    std::uint64_t next_ = 0;  // index of the next sample to read
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::vector<unsigned char> bytes_;
};

// The whole of a sample file in memory (for records known to be small).
// Throws Error as SampleSource does.
std::vector<std::complex<double>> read_samples(const std::string& path);

}  // namespace kelvadon::spectrum
