/*
 * Owns the files of one run from the claim of a number to the finished set or its removal. claim()
 * creates the sample file, the run fills it through samples(), add_after_run() may rewrite it in
 * place through the same descriptor, and finish() syncs it and writes the two text files. A run
 * that fails goes through removal_message() instead. Names are resolved against dir_ throughout,
 * so a given directory stays the same one even when its path is renamed during the run.
 */
#include "sim/outputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "common/shown_arg.hpp"
#include "io/run_failure.hpp"
#include "io/sample_pairs.hpp"
#include "io/whole_file.hpp"
#include "sim/engine.hpp"
#include "sim/scenario.hpp"
#include "synthesis/isa.hpp"

namespace kelvadon::sim {

RunFiles RunFiles::claim(const std::string& directory) {
    if (directory.empty()) return RunFiles(SampleFile::create(kSampleBase), AT_FDCWD);
    // A NUL would end the path early, in another directory.
    if (directory.find('\0') != std::string::npos) throw cannot_open(directory);
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) throw cannot_open(directory);
    // No RunFiles owns the descriptor until the constructor has returned, so a failed create must
    // close it here or it would leak.
    try {
        return RunFiles(SampleFile::create(kSampleBase, dir), dir);
    } catch (...) {
        ::close(dir);
        throw;
    }
}

RunFiles::RunFiles(RunFiles&& other) noexcept : samples_(std::move(other.samples_)), dir_(other.dir_) {
    // The moved-from object falls back to AT_FDCWD, or its destructor would close the descriptor
    // the new one now owns.
    other.dir_ = AT_FDCWD;
}

RunFiles::~RunFiles() {
    if (dir_ != AT_FDCWD) ::close(dir_);
}

namespace {

// The pairs of a sample file through its descriptor, as little-endian
// float32, in-phase first.
class FilePairs : public PairStore {
public:
    FilePairs(int fd, std::string name, int64_t pairs, const std::atomic<bool>* cancel)
        : fd_(fd), name_(std::move(name)), pairs_(pairs), cancel_(cancel) {}

    int64_t size() const override { return pairs_; }

    // Cancellation is tested once a block, before any byte is read. pread() may return less than
    // asked, hence the loop; an end of file inside the block counts as a failure, since the pairs
    // asked for must exist.
    void read(int64_t first, int64_t count, float* iq) override {
        if (cancel_ != nullptr && cancel_->load()) throw Cancelled();
        bytes_.resize(static_cast<size_t>(count) * kPairBytes);
        for (size_t at = 0; at < bytes_.size();) {
            // A pair takes 8 bytes: pair 1000 begins at byte 8000.
            const ssize_t n = ::pread(fd_, bytes_.data() + at, bytes_.size() - at, static_cast<off_t>(8 * first) + static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw RunFailure("cannot read file " + shown_arg(name_));
            at += static_cast<size_t>(n);
        }
        for (size_t k = 0; k < static_cast<size_t>(2 * count); ++k) iq[k] = little_endian_float(&bytes_[4 * k]);
    }

    // Does not look at the cancel flag, so a block whose writing has begun is not left half old
    // and half new by a stop.
    void write(int64_t first, int64_t count, const float* iq) override {
        bytes_.resize(static_cast<size_t>(count) * kPairBytes);
        for (size_t k = 0; k < static_cast<size_t>(2 * count); ++k) put_little_endian_float(iq[k], &bytes_[4 * k]);
        for (size_t at = 0; at < bytes_.size();) {
            const ssize_t n = ::pwrite(fd_, bytes_.data() + at, bytes_.size() - at, static_cast<off_t>(8 * first) + static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw cannot_write(name_);
            at += static_cast<size_t>(n);
        }
    }

private:
    int fd_;
    std::string name_;
    int64_t pairs_;
    const std::atomic<bool>* cancel_;
    std::vector<unsigned char> bytes_;
};

}  // namespace

FinishPowers RunFiles::add_after_run(const Scenario& s, double blood_power, const std::atomic<bool>* cancel) {
    // The flush comes before fstat(), as samples still in a buffer would be missing from the size:
    // 80000 bytes stand for 10000 pairs. The store borrows the descriptor and does not close it.
    const int fd = samples_.flushed_descriptor();
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) throw cannot_write(name());
    FilePairs store(fd, name(), static_cast<int64_t>(st.st_size) / 8, cancel);
    return add_clutter_and_noise(s, blood_power, store);
}

void RunFiles::finish(const Scenario& s, const std::string& program_version, const FinishPowers* powers) {
    // The samples reach the disk before the metadata that says they are
    // complete is written, so that not even a crash of the machine can leave
    // a sidecar beside samples that were never stored.
    const int fd = samples_.flushed_descriptor();
    if (fd < 0 || !synced(fd)) throw cannot_write(name());
    samples_.close();
    write_whole_file(sigmf_name(name()), sigmf_meta(s, program_version, name()), dir_);
    // The kernel in use made the samples: the run would have been refused
    // before it began had KELVADON_ISA named none.
    write_whole_file(sidecar_name(name()),
                     resolved_toml(s, program_version, fileno(), name(), powers, isa_name(kernel_isa())), dir_);
}

std::vector<std::string> RunFiles::discard(std::vector<std::string>& could_not) {
    std::vector<std::string> removed;
    for (const std::string& f : {name(), sigmf_name(name())}) {
        // A file that is not there goes in neither list: a run that failed before finish() wrote
        // its metadata reports the sample file alone. Names are added to could_not, which is not
        // cleared first.
        if (::unlinkat(dir_, f.c_str(), 0) == 0) {
            removed.push_back(f);
        } else if (errno != ENOENT) {
            could_not.push_back(f);
        }
    }
    return removed;
}

std::string RunFiles::removal_message(const std::string& message, bool samples_removed) {
    std::vector<std::string> could_not;
    const std::vector<std::string> removed = samples_removed ? std::vector<std::string>{name()} : discard(could_not);
    return with_removal_text(message, removed, could_not);
}

std::string with_removal_text(const std::string& message, const std::vector<std::string>& removed,
                              const std::vector<std::string>& could_not) {
    std::string out = message;
    // The labels carry no trailing space, so the first name brings one and the later ones a comma:
    // "MESSAGE; removed kelvadon.004, kelvadon.004.sigmf-meta". An empty list adds nothing.
    auto list = [&](const char* label, const std::vector<std::string>& names) {
        if (names.empty()) return;
        out += label;
        for (size_t i = 0; i < names.size(); ++i) out += (i == 0 ? " " : ", ") + names[i];
    };
    list("; removed", removed);
    list("; could not remove", could_not);
    return out;
}

}  // namespace kelvadon::sim
