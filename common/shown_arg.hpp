#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvadon {

// Text from the command line or a file made safe to show in a message on a
// terminal: printable ASCII and well-formed UTF-8 characters (other than
// controls) stand as they are, a backslash is doubled, and every other byte
// is written as \xHH, so no escape sequence or line end is passed through.
// Text longer than max_chars shown characters is cut there and ends in "...".
std::string shown_arg(std::string_view text, std::size_t max_chars = 80);

}  // namespace kelvadon
