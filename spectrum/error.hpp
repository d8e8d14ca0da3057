#pragma once

#include <stdexcept>

namespace kelvadon::spectrum {

// A fault the user can do something about: an unreadable or malformed sample
// file, a bad option, an output that cannot be written. The command line
// prints it after "error: " and ends with status -1.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace kelvadon::spectrum
