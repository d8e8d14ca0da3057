#include "sim/outputs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "sim/scenario.hpp"

namespace kelvadon::sim {

void write_whole_file(const std::string& name, const std::string& text, int dir) {
    const std::string temporary = name + ".partial";
    const int fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw cannot_write(name);
    bool ok = true;
    for (size_t at = 0; ok && at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) at += static_cast<size_t>(n);
    }
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::renameat(dir, temporary.c_str(), dir, name.c_str()) == 0;
    if (!ok) {
        ::unlinkat(dir, temporary.c_str(), 0);
        throw cannot_write(name);
    }
}

RunFiles RunFiles::claim(const std::string& directory) {
    if (directory.empty()) return RunFiles(SampleFile::create(kSampleBase), AT_FDCWD);
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) throw cannot_open(directory);
    try {
        return RunFiles(SampleFile::create(kSampleBase, dir), dir);
    } catch (...) {
        ::close(dir);
        throw;
    }
}

RunFiles::RunFiles(RunFiles&& other) noexcept : samples_(std::move(other.samples_)), dir_(other.dir_) {
    other.dir_ = AT_FDCWD;
}

RunFiles::~RunFiles() {
    if (dir_ != AT_FDCWD) ::close(dir_);
}

void RunFiles::finish(const Scenario& s, const std::string& program_version) {
    samples_.close();
    write_whole_file(sigmf_name(name()), sigmf_meta(s, program_version, name()), dir_);
    write_whole_file(sidecar_name(name()), resolved_toml(s, program_version, fileno(), name()), dir_);
}

std::vector<std::string> RunFiles::discard(std::vector<std::string>& could_not) {
    std::vector<std::string> removed;
    for (const std::string& f : {name(), sigmf_name(name())}) {
        if (::unlinkat(dir_, f.c_str(), 0) == 0) {
            removed.push_back(f);
        } else if (errno != ENOENT) {
            could_not.push_back(f);
        }
    }
    return removed;
}

}  // namespace kelvadon::sim
