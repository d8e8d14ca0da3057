#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sample_rate.hpp"
#include "spectrum/sonogram_png.hpp"
#include "spectrum/trace.hpp"
#include "spectrum/welch.hpp"

namespace kelvadon::spectrum {

// The sample rates the program accepts (common/sample_rate.hpp).
using kelvadon::kRateRange;
using kelvadon::rate_in_range;

// What the command line asked for.
struct Options {
    bool help = false;
    bool version = false;
    std::string input;
    std::optional<std::string> csv;
    std::optional<std::string> png;
    std::optional<std::string> wav;
    std::optional<std::string> trace;  // --trace FILE
    std::optional<std::string> indices;  // --indices FILE
    std::optional<std::string> json;     // --json FILE
    std::optional<double> period_s;      // --period S
    WelchOptions welch;
    bool rate_given = false;  // --rate was given
    bool no_sidecar = false;  // --no-sidecar
    bool velocity = false;    // --velocity
    PictureOptions picture;
    std::optional<std::string> title;  // --title TEXT
    TraceOptions trace_options;        // --max-method, --max-fraction, --max-margin
    bool overlay_traces = false;       // --overlay-traces
    bool no_trace_overlay = false;     // --no-trace-overlay
    std::optional<double> clutter_hz;  // --clutter-filter HZ (checked against the rate once it is known)
};

// How messages name the options: as the command line does ("--segment"),
// unless names gives another name for one (the Python module's arguments:
// "--segment" -> "segment").
using OptionNames = std::map<std::string, std::string, std::less<>>;
std::string option_name(std::string_view option, const OptionNames& names);

// The Python module's arguments for the options it takes ("--max-method"
// -> "method"), from the table of options.
OptionNames python_argument_names();

// Parses the arguments after the program name. Throws Error on an unknown
// option, a missing or malformed value, a value out of range, or not exactly
// one input file (unless help was asked for).
Options parse_options(const std::vector<std::string>& args, const OptionNames& names = {});

// Refuses a clutter-filter cut-off that is not below half the sample rate,
// once the rate is known (from --rate, the sidecar or the default).
void check_clutter_filter(const Options& o, const OptionNames& names = {});

// The --help text.
std::string usage();

}  // namespace kelvadon::spectrum
