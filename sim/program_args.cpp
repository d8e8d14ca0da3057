#include "sim/program_args.hpp"

#include "common/shown_arg.hpp"

namespace kelvadon::sim {

Args parse_args(int argc, const char* const* argv) {
    Args a;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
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
            if (arg == "--output-dir") {
                if (i + 1 == argc) throw UsageError("--output-dir needs a directory");
                a.output_dir = argv[++i];
            } else {
                a.output_dir = arg.substr(13);
            }
            if (a.output_dir.empty()) throw UsageError("--output-dir needs a directory");
        } else if (options && (arg == "--json" || arg.rfind("--json=", 0) == 0)) {
            if (arg == "--json") {
                if (i + 1 == argc) throw UsageError("--json needs a file name");
                a.json = argv[++i];
            } else {
                a.json = arg.substr(7);
            }
            if (a.json->empty()) throw UsageError("--json needs a file name");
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
