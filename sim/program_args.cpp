/*
 * Walks the command line once from left to right and sorts each argument into an Args, throwing
 * UsageError at the first one it cannot take. Options and the scenario file may come in any order
 * until a bare "--". The texts of --set and --sweep are stored unparsed, and a command line
 * without a scenario file is not an error here: file just stays empty.
 */
#include "sim/program_args.hpp"

#include "common/shown_arg.hpp"

namespace kelvadon::sim {

Args parse_args(int argc, const char* const* argv) {
    Args a;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The value of an option given as "NAME VALUE" or "NAME=VALUE", not
        // empty; what names the value in the message that asks for it.
        const auto value_of = [&](const std::string& name, const char* what) {
            std::string v;
            if (arg == name) {
                if (i + 1 == argc) throw UsageError(name + " needs " + what);
                // Advancing the loop's own index keeps the value from being read again as an
                // argument. The next argument is taken whatever it looks like, even with a leading
                // dash.
                v = argv[++i];
            } else {
                // Callers have matched either the bare name or the name with "=", so one character
                // more is skipped: "--json=a.json" gives "a.json".
                v = arg.substr(name.size() + 1);
            }
            if (v.empty()) throw UsageError(name + " needs " + what);
            return v;
        };
        if (options && arg == "--set") {
            if (i + 1 == argc) throw UsageError("--set needs TABLE.KEY=VALUE");
            a.sets.emplace_back(argv[++i]);
        } else if (options && arg.rfind("--set=", 0) == 0) {
            a.sets.push_back(arg.substr(6));
        } else if (options && arg == "--sweep") {
            if (i + 1 == argc) throw UsageError("--sweep needs KEY=V1,V2,... or KEY=FROM:TO:STEP");
            a.sweeps.emplace_back(argv[++i]);
        } else if (options && arg.rfind("--sweep=", 0) == 0) {
            a.sweeps.push_back(arg.substr(8));
        } else if (options && (arg == "--output-dir" || arg.rfind("--output-dir=", 0) == 0)) {
            a.output_dir = value_of("--output-dir", "a directory");
        } else if (options && (arg == "--json" || arg.rfind("--json=", 0) == 0)) {
            a.json = value_of("--json", "a file name");
        } else if (options && (arg == "--help" || arg == "-h")) {
            a.help = true;
        } else if (options && arg == "--version") {
            a.version = true;
        } else if (options && arg == "--") {
            options = false;
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            throw UsageError("unknown option " + shown_arg(arg) + "; see kelvadon-sim --help");
        } else if (a.file) {
            throw UsageError("more than one scenario file: " + shown_arg(*a.file) + " and " + shown_arg(arg));
        } else {
            a.file = arg;
        }
    }
    return a;
}

}  // namespace kelvadon::sim
