#pragma once

#include <cstddef>
#include <stdexcept>

namespace kelvadon::spectrum {

// A fault the user can do something about: an unreadable or malformed sample
// file, a bad option, an output that cannot be written. The command line
// prints it after "error: " and ends with status -1.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Characters of a file name shown in a message before it is cut short (an
// option's value is cut at shown_arg's 80).
inline constexpr std::size_t kShownPathChars = 160;

}  // namespace kelvadon::spectrum
