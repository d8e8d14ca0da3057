#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <memory>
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

RunFailure cannot_open(const std::string& name);
RunFailure cannot_write(const std::string& name);

// Builds in name the text base + "." + n as "%03d" and returns 1 when the
// file system has an entry of that name (of any kind), 0 otherwise.
int isfile(const char* base, int32_t n, std::string& name);

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
// An open text file, closed when dropped.
using TextFile = std::unique_ptr<FILE, FileCloser>;

// A text file opened for appending; throws cannot_open on failure.
TextFile open_append(const char* name);

// Writes text to a file opened by open_append and closes it; throws
// cannot_write when a write or the close fails.
void write_and_close(TextFile f, const std::string& text, const char* name);

// The run record's lines for a run: the header when fileno is 1, then the
// record.
std::string run_record_text(const Params& p, int32_t fileno);

// The information file's lines for a run: the two header lines when fileno
// is 1, then the record.
std::string info_record_text(const Params& p, int32_t fileno);

// The sample file of a run: one pair of little-endian 32-bit floats, in-phase
// then quadrature, per time step.
class SampleFile : public SampleSink {
public:
    // Takes the first number whose name does not exist yet and creates that
    // file; the creation fails if the name exists, so when another run takes
    // the same number first this one goes on to the next free number.
    static SampleFile create(const char* base);

    SampleFile(SampleFile&& other) noexcept;
    SampleFile& operator=(SampleFile&&) = delete;
    ~SampleFile() override;

    int32_t fileno() const { return fileno_; }
    const std::string& name() const { return name_; }

    // Appends one pair; false when the write fails.
    bool put(float sumi, float sumq) override;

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
