#pragma once

#include <string>
#include <string_view>

// The version of the programs and of the Python module: one for all, the
// project's, set by the build.

namespace kelvadon {

// The version, as "MAJOR.MINOR.PATCH".
const char* program_version();

// What a program's --version prints: "PROGRAM VERSION" and a line end.
std::string version_line(std::string_view program);

}  // namespace kelvadon
