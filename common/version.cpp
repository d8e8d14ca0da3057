/*
 * Hands out KELVADON_VERSION, either bare or after a program's name.
 */
#include "common/version.hpp"

namespace kelvadon {

const char* program_version() { return KELVADON_VERSION; }

std::string version_line(std::string_view program) {
    return std::string(program) + " " + KELVADON_VERSION + "\n";
}

}  // namespace kelvadon
