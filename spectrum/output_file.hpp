#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kelvadon::spectrum {

// An output file that never looks complete before it is: it is written under
// a temporary name in the directory where it goes, and renamed to its own
// name only once everything has been written. Until then, and whenever it is
// given up, the temporary file is removed. An output that already exists and
// is not a regular file (such as /dev/null) is written in place. A symbolic
// link is followed: the file it names is replaced.
class OutputFile {
public:
    // option is the command-line option that asked for it ("--csv").
    OutputFile(std::string option, const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& option() const { return option_; }
    const std::string& path() const { return path_; }
    // The name as messages show it.
    const std::string& name() const { return name_; }

    // The file that stands there now, if any: device and inode.
    std::optional<std::pair<dev_t, ino_t>> existing() const { return existing_; }
    // The final path with every directory and link resolved, to compare outputs.
    const std::string& resolved() const { return resolved_; }

    // Creates the temporary file; throws Error if that cannot be done.
    void create();
    // Where to write now.
    const std::string& write_path() const { return in_place_ ? path_ : temporary_; }
    // Gives the output its name; throws Error if it cannot.
    void commit();

private:
    std::string option_;
    std::string path_;      // as given
    std::string name_;
    std::string target_;    // the path renamed to (a link's target)
    std::string resolved_;
    std::string temporary_;
    std::optional<std::pair<dev_t, ino_t>> existing_;
    mode_t mode_ = 0;
    bool in_place_ = false;
    bool committed_ = false;
};

// What of a record's own files (the record, its sidecar NAME.toml and its
// SigMF metadata NAME.sigmf-meta, beside it under the name given and, when
// that is a link, under the name it resolves to) the output would replace:
// "the input file", "the sidecar of the input file" or "the SigMF metadata
// of the input file"; nothing when none. A file that stands there is
// compared by device and inode (so through any link), one that does not by
// its resolved path. record is the input as given ("-" for standard input,
// which has no files beside it); record_id is its device and inode.
std::optional<std::string> record_file_replaced(const OutputFile& output, const std::string& record,
                                                std::pair<dev_t, ino_t> record_id);

}  // namespace kelvadon::spectrum
