#pragma once

#include <optional>
#include <string>
#include <vector>

#include "spectrum/sonogram_png.hpp"
#include "spectrum/welch.hpp"

namespace kelvadon::spectrum {

// What the command line asked for.
struct Options {
    bool help = false;
    std::string input;
    std::optional<std::string> csv;
    std::optional<std::string> png;
    std::optional<std::string> wav;
    WelchOptions welch;
    PictureOptions picture;
};

// Parses the arguments after the program name. Throws Error on an unknown
// option, a missing or malformed value, a value out of range, or not exactly
// one input file (unless help was asked for).
Options parse_options(const std::vector<std::string>& args);

// The --help text.
std::string usage();

}  // namespace kelvadon::spectrum
