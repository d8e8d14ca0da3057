#pragma once

#include <stdexcept>
#include <string>

namespace kelvadon {

// A failure that ends the run; what() is the message after the program's
// name, such as "cannot open file kelvadon.rcd".
class RunFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The messages name the file as shown_arg shows it.
RunFailure cannot_open(const std::string& name);
RunFailure cannot_write(const std::string& name);

}  // namespace kelvadon
