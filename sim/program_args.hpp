#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// kelvadon-sim's command line, read into what it asks for. The usage text
// is the program's own (sim/main.cpp).

namespace kelvadon::sim {

// A command line refused: the message says why.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Args {
    std::optional<std::string> file;  // the scenario file
    std::vector<std::string> sets;    // --set TABLE.KEY=VALUE, in order
    std::vector<std::string> sweeps;  // --sweep KEY=VALUES, in order
    std::string output_dir;           // --output-dir; empty: the current directory
    std::optional<std::string> json;  // --json FILE (under a sweep with NNN for each run's number)
    bool help = false;
    bool version = false;
};

// Reads argv[1 .. argc); throws UsageError. After "--" every argument is the
// scenario file's name.
Args parse_args(int argc, const char* const* argv);

}  // namespace kelvadon::sim
