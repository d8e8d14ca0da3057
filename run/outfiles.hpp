#pragma once

#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "run/params.hpp"
#include "synthesis/synthesis.hpp"

// The three files of a run in the current directory: the numbered sample
// file, and the run record and information file, which gather one line per
// run. The text files end their lines with CR LF.

namespace kelvadon {

inline constexpr const char* kRunRecordName = "kelvadon.rcd";
inline constexpr const char* kInfoName = "kelvadon.nfo";
inline constexpr const char* kSampleBase = "kelvadon";

// A failure that ends the run; what() is the message after the program's
// name, such as "cannot open file kelvadon.rcd".
class RunFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The messages name the file as shown_arg shows it.
RunFailure cannot_open(const std::string& name);
RunFailure cannot_write(const std::string& name);

// Builds in name the text base + "." + n as "%03d" and returns 1 when the
// file system has an entry of that name (of any kind), 0 otherwise. A
// relative name is looked up in the directory dir (an open descriptor, or
// AT_FDCWD for the current directory).
int isfile(const char* base, int32_t n, std::string& name, int dir = AT_FDCWD);

// A text file that gathers one record line per run (kelvadon.rcd or
// kelvadon.nfo), with its header lines once, at its top.
//
// Every write to it is made under an exclusive lock on the file (flock), as
// one write(2) on a descriptor opened with O_APPEND; a write that comes back
// short or failed is cut off again (ftruncate back to the size the file had
// before it), so a line is in the file whole or not at all. The header is
// written by the run that finds the file empty under the lock.
class RecordFile {
public:
    // Opens name for appending, creating it when it does not exist, and
    // writes the header at once when the file is empty. Anything but a
    // regular file (a directory, a FIFO, a device) is refused without
    // waiting. Throws cannot_open, or cannot_write when the header cannot be
    // written (a file this call created is then removed again).
    static RecordFile open(const char* name, std::string header);

    RecordFile() = default;
    RecordFile(RecordFile&& other) noexcept;
    RecordFile& operator=(RecordFile&& other) noexcept;
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;
    ~RecordFile();

    // Appends text (whole lines); throws cannot_write when it cannot be
    // written whole, leaving the file as it was. A file found empty gets
    // its header first, in the same write. When the file this one holds
    // was removed meanwhile (by another run's remove_if_created), the name
    // is opened anew.
    void append(const std::string& text);

    // Whether this run created the file (rather than finding it there).
    bool created() const { return created_; }

    // Removes the file if this run created it and it holds nothing but what
    // this run wrote into it, and closes it; otherwise only closes it. For a
    // run refused while it opens its files.
    void remove_if_created();

    void close();

private:
    RecordFile(int fd, std::string name, std::string header, bool created)
        : fd_(fd), name_(std::move(name)), header_(std::move(header)), created_(created) {}
    static int open_fd(const std::string& name, bool& created);
    void lock_current();
    void unlock();
    void locked_write(const std::string& text);

    int fd_ = -1;
    std::string name_;
    std::string header_;
    bool created_ = false;
    int64_t written_ = 0;  // bytes this run wrote into a file it created
};

// The header lines of the run record and of the information file.
std::string run_record_header();
std::string info_header();

// The run record's line for a run.
std::string run_record_text(const Params& p, int32_t fileno);

// The information file's line for a run.
std::string info_record_text(const Params& p, int32_t fileno);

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
