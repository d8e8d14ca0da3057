#pragma once

#include <fcntl.h>

#include <string>

namespace kelvadon {

// Writes text to the file name through a temporary file beside it
// (NAME.partial) that reaches the disk and is then renamed into place, so the
// name never shows a half-written file. Throws RunFailure (cannot write file
// NAME) on failure, leaving no temporary. A relative name is taken in the
// directory dir (an open descriptor, or AT_FDCWD for the current directory).
void write_whole_file(const std::string& name, const std::string& text, int dir = AT_FDCWD);

// fsync, where the file system offers it (EINVAL: it has nothing to sync).
bool synced(int fd);

}  // namespace kelvadon
