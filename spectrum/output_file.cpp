/*
 * Settles where an output goes before anything is written, and swaps the finished data into place
 * at the end. The constructor examines the path and records the target, the permissions and the
 * identity of what stands there; create() then makes the temporary file, the caller fills
 * write_path(), and commit() renames it. An object destroyed before its commit takes the temporary
 * file with it. record_file_replaced uses the recorded identity and resolved path to tell whether
 * an output would land on one of the input's own files.
 */
#include "spectrum/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "common/shown_arg.hpp"
#include "spectrum/error.hpp"

namespace kelvadon::spectrum {

namespace fs = std::filesystem;

OutputFile::OutputFile(std::string option, const std::string& path)
    : option_(std::move(option)), path_(path), name_(shown_arg(path, kShownPathChars)), target_(path) {
    struct stat st{};
    std::error_code ec;
    if (::stat(path.c_str(), &st) == 0) {
        existing_ = std::make_pair(st.st_dev, st.st_ino);
        if (S_ISREG(st.st_mode)) {
            // The new file takes over the permission bits of the one it replaces: a 0600 file
            // stays 0600.
            mode_ = st.st_mode & 07777;
            struct stat link{};
            if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
                // Renaming onto the link itself would replace the link and leave its target
                // untouched, so the rename has to aim at the resolved path.
                const fs::path real = fs::canonical(path, ec);
                if (!ec) target_ = real.string();
            }
        } else {
            in_place_ = true;
        }
    } else {
        // The umask can only be read by setting it, hence the second call that puts it back. With
        // a mask of 022 a new file gets 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode_ = 0666 & ~mask;
    }
    // weakly_canonical accepts a path whose last parts do not exist yet, as a new output's does
    // not.
    const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
    resolved_ = ec ? path : resolved.string();
}

OutputFile::~OutputFile() {
    if (!committed_ && !temporary_.empty()) {
        ::unlink(temporary_.c_str());
    }
}

void OutputFile::create() {
    if (in_place_) {
        return;
    }
    const fs::path dir = fs::path(target_).parent_path();
    // A rename cannot cross file systems, so the temporary file has to be in the target's own
    // directory.
    std::string pattern = (dir.empty() ? std::string(".") : dir.string()) + "/.kelvadon-spectrum-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        throw Error("cannot write " + name_ + ": " + std::strerror(errno));
    }
    temporary_ = pattern;
    // mkstemp creates the file as 0600, and fchmod sets the mode without applying the umask again.
    const bool ok = ::fchmod(fd, mode_) == 0;
    const int saved = errno;
    ::close(fd);
    if (!ok) {
        throw Error("cannot write " + name_ + ": " + std::strerror(saved));
    }
}

void OutputFile::commit() {
    if (in_place_ || committed_) {
        return;
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        throw Error("cannot write " + name_ + ": " + std::strerror(errno));
    }
    committed_ = true;
}

std::optional<std::string> record_file_replaced(const OutputFile& output, const std::string& record,
                                                std::pair<dev_t, ino_t> record_id) {
    if (output.existing() && *output.existing() == record_id) {
        return "the input file";
    }
    if (record == "-") {
        return std::nullopt;
    }
    std::vector<std::string> names{record};
    std::error_code ec;
    const fs::path real = fs::canonical(record, ec);
    if (!ec && real.string() != record) {
        names.push_back(real.string());
    }
    for (const std::string& name : names) {
        for (const auto& [suffix, what] : {std::pair<const char*, const char*>{".toml", "the sidecar of the input file"},
                                           {".sigmf-meta", "the SigMF metadata of the input file"}}) {
            const std::string companion = name + suffix;
            struct stat st{};
            bool same = false;
            if (::stat(companion.c_str(), &st) == 0) {
                same = output.existing() && *output.existing() == std::make_pair(st.st_dev, st.st_ino);
            } else {
                // A missing companion has no inode to compare, so its path is resolved just as the
                // constructor resolves the output's, and the two strings are comparable.
                std::error_code rc;
                const fs::path resolved = fs::weakly_canonical(fs::absolute(companion, rc), rc);
                same = !rc && resolved.string() == output.resolved();
            }
            if (same) {
                return what;
            }
        }
    }
    return std::nullopt;
}

}  // namespace kelvadon::spectrum
