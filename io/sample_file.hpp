#pragma once

#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "io/sample_sink.hpp"

// The numbered sample files of kelvadon and kelvadon-sim: kelvadon.001,
// kelvadon.002, ... in a directory, each the next number free when the run
// starts.

namespace kelvadon {

inline constexpr const char* kSampleBase = "kelvadon";

// Builds in name the text base + "." + n as "%03d" and returns 1 when the
// file system has an entry of that name (of any kind), 0 otherwise. A
// relative name is looked up in the directory dir (an open descriptor, or
// AT_FDCWD for the current directory).
int isfile(const char* base, int32_t n, std::string& name, int dir = AT_FDCWD);

// The sample file of a run: one pair of little-endian 32-bit floats, in-phase
// then quadrature, per time step.
class SampleFile : public SampleSink {
public:
    // Takes the first number whose name does not exist yet (nor NAME.toml or
    // NAME.sigmf-meta, a kelvadon-sim run's metadata) and creates that file;
    // the creation fails if the name exists, so when another run takes the
    // same number first this one goes on to the next free number. The
    // file is made in the directory dir (as for isfile); name() stays the
    // name within it.
    static SampleFile create(const char* base, int dir = AT_FDCWD);

    SampleFile(SampleFile&& other) noexcept;
    SampleFile& operator=(SampleFile&&) = delete;
    ~SampleFile() override;

    int32_t fileno() const { return fileno_; }
    const std::string& name() const { return name_; }

    // Appends one pair; false when the write fails.
    bool put(float sumi, float sumq) override;

    // Writes out the pairs put() holds in its buffer and returns the file's
    // descriptor, open for reading and writing, for changes made in place
    // (pread, pwrite) before close(); -1 when that or an earlier write failed.
    int flushed_descriptor();

    // Flushes and closes the file; throws cannot_write when that fails or an
    // earlier write failed.
    void close();

private:
    SampleFile(FILE* f, int32_t fileno, std::string name) : f_(f), fileno_(fileno), name_(std::move(name)) {}

    FILE* f_;
    int32_t fileno_;
    std::string name_;
    bool failed_ = false;
};

}  // namespace kelvadon
