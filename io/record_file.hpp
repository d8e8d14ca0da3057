#pragma once

#include <cstdint>
#include <string>

namespace kelvadon {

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

}  // namespace kelvadon
