#include "run/outfiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/append_printf.hpp"

namespace kelvadon {

RunFailure cannot_open(const std::string& name) { return RunFailure("cannot open file " + name); }
RunFailure cannot_write(const std::string& name) { return RunFailure("cannot write file " + name); }

int isfile(const char* base, int32_t n, std::string& name) {
    char ext[16];
    std::snprintf(ext, sizeof ext, ".%03d", n);
    name = std::string(base) + ext;
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 ? 1 : 0;
}

TextFile open_append(const char* name) {
    TextFile f(std::fopen(name, "ab"));
    if (!f) throw cannot_open(name);
    return f;
}

void write_and_close(TextFile file, const std::string& text, const char* name) {
    FILE* f = file.release();
    // The whole text goes out in one write, when the file is closed, so that
    // lines of runs appending to the same file at the same time never
    // interleave: the buffer holds all of it.
    std::vector<char> buffer(text.size() + 1);
    std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) throw cannot_write(name);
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

std::string run_record_text(const Params& p, int32_t fileno) {
    std::string text;
    if (fileno == 1) text = "file\tittotal\tdt\t\tf0\tttotal\t\ttau0\tangle\n";
    append_printf(text, "%ld\t%ld\t%lg\t%lg\t%lf\t%lf\t%lf\n", static_cast<long>(fileno),
                  static_cast<long>(p.ittotal), p.dt, p.f0, p.ttotal, p.tau0, p.angle);
    return with_crlf(text);
}

std::string info_record_text(const Params& p, int32_t fileno) {
    std::string text;
    if (fileno == 1) {
        text = "<<Atod Information>>\n";
        text += "File #   Samples   Sample Rate    ";
        text += "Date    # Chan    Key";
        text += "   gain1   gain2   gain3   gain4\n";
    }
    const double rate = static_cast<double>(1 / (static_cast<long double>(p.blocklen) * p.dt));
    append_printf(text, "%03d\t%d\t%lf\tDec 27 2000  2   QZ 0 0 0 0\n", fileno, p.ittotal / p.blocklen, rate);
    return with_crlf(text);
}

SampleFile SampleFile::create(const char* base) {
    std::string name;
    int32_t fileno = 1;
    for (;;) {
        while (isfile(base, fileno, name) == 1) ++fileno;
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            FILE* f = ::fdopen(fd, "wb");
            if (f == nullptr) {
                ::close(fd);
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

void SampleFile::close() {
    FILE* f = f_;
    f_ = nullptr;
    const bool closed = f != nullptr && std::fclose(f) == 0;
    if (failed_ || !closed) throw cannot_write(name_);
}

}  // namespace kelvadon
