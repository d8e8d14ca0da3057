// kelvadon-sim: the quadrature Doppler signal of any scenario.
//
//   kelvadon-sim [SCENARIO.toml] [--set TABLE.KEY=VALUE]...
//
// writes the next free kelvadon.NNN in the current directory, then its SigMF
// metadata and, last, the resolved scenario kelvadon.NNN.toml, and prints a
// short summary on standard output.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/shown_arg.hpp"
#include "sim/engine.hpp"
#include "sim/finish.hpp"
#include "sim/outputs.hpp"
#include "sim/scenario.hpp"

namespace {

using namespace kelvadon;
using namespace kelvadon::sim;

const char* const kVersion = KELVADON_VERSION;

std::atomic<bool> g_cancel{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets the flag");

extern "C" void on_signal(int) { g_cancel.store(true); }

// The first SIGINT or SIGTERM asks the run to stop, and it ends with its
// files removed; a second one ends the program at once.
void catch_interrupts() {
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

const char* const kUsage =
    "usage: kelvadon-sim [SCENARIO.toml] [--set TABLE.KEY=VALUE]...\n"
    "\n"
    "Simulates the quadrature Doppler signal of a scenario and writes in the\n"
    "current directory the next free kelvadon.NNN (float32 I/Q pairs, as kelvadon\n"
    "writes them), its SigMF metadata kelvadon.NNN.sigmf-meta and, last, the\n"
    "resolved scenario kelvadon.NNN.toml. A sample file without its .toml is a\n"
    "run that did not finish.\n"
    "\n"
    "Every key is optional; the defaults are kelvadon's built-in run at 30 degrees:\n"
    "  [run]           steps = 3712, dt_s = 3.125e-05, seed = 3482,\n"
    "                  generator = \"builtin\" | \"counter\" (default: builtin when it can)\n"
    "  [wave]          frequency_hz = 1e7, speed_cm_s = 158000.0\n"
    "  [transducers]   distance1_cm = 2.0, distance2_cm = 2.0, angle_deg = 30.0\n"
    "  [vessel]        shape = \"strip\" | \"tube\", radius_cm = 0.05\n"
    "  [sample_volume] start_cm = 0.0, length_cm = 0.1,\n"
    "                  window = \"triangular\" | \"rectangular\" | \"gaussian\" | \"hann\",\n"
    "                  sigma_cm = length_cm / 6 (gaussian only)\n"
    "  [scatterers]    density_per_cm = 2873563.2183908047, weight_by_amplitude = false\n"
    "  [flow]          profile = \"plug\" | \"parabolic\" | \"power_law\",\n"
    "                  exponent = 2.0 (power_law only), velocity_cm_s = 60.0\n"
    "\n"
    "  --set TABLE.KEY=VALUE  overrides one key, after the file; VALUE in TOML\n"
    "                         syntax (60, 1e7, \"tube\", true), a bare word taken\n"
    "                         as a string: --set vessel.shape=tube\n"
    "  --help                 shows this text\n"
    "  --version              shows the program's version\n";

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Args {
    std::optional<std::string> file;
    std::vector<std::string> sets;
    bool help = false;
    bool version = false;
};

Args parse_args(int argc, char** argv) {
    Args a;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options && arg == "--set") {
            if (i + 1 == argc) throw UsageError("--set needs TABLE.KEY=VALUE");
            a.sets.emplace_back(argv[++i]);
        } else if (options && arg.rfind("--set=", 0) == 0) {
            a.sets.push_back(arg.substr(6));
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

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The progress line on a terminal: shown once the run has taken 1.5 s,
// redrawn at most four times a second, cleared at the end.
class Progress {
public:
    Progress(std::string name, Clock::time_point start)
        : on_(::isatty(STDERR_FILENO) == 1), name_(std::move(name)), start_(start) {}

    void update(double fraction) {
        if (!on_) return;
        const Clock::time_point now = Clock::now();
        if (now - start_ < std::chrono::milliseconds(1500) || (width_ > 0 && now - last_ < std::chrono::milliseconds(250))) {
            return;
        }
        last_ = now;
        const int percent = fraction >= 1 ? 100 : fraction > 0 ? static_cast<int>(fraction * 100) : 0;
        const int n = std::fprintf(stderr, "\r[%3d%%] %s  %.1f s", percent, name_.c_str(), seconds_since(start_));
        if (n > width_) width_ = n;
        std::fflush(stderr);
    }

    void clear() {
        if (width_ == 0) return;
        std::fprintf(stderr, "\r%*s\r", width_, "");
        std::fflush(stderr);
        width_ = 0;
    }

private:
    bool on_;
    std::string name_;
    Clock::time_point start_;
    Clock::time_point last_;
    int width_ = 0;
};

int fail(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "error: %s\n", message.c_str());
    return -1;
}

// The message of a run that ended after its sample file was claimed, with
// what became of its files.
std::string with_removal(const std::string& message, RunFiles& files) {
    std::vector<std::string> could_not;
    const std::vector<std::string> removed = files.discard(could_not);
    std::string out = message;
    if (!removed.empty()) {
        out += "; removed";
        for (size_t i = 0; i < removed.size(); ++i) out += (i == 0 ? " " : ", ") + removed[i];
    }
    if (!could_not.empty()) {
        out += "; could not remove";
        for (size_t i = 0; i < could_not.size(); ++i) out += (i == 0 ? " " : ", ") + could_not[i];
    }
    return out;
}

int run(int argc, char** argv) {
    Args args;
    Scenario s;
    try {
        args = parse_args(argc, argv);
        if (args.help) {
            std::fputs(kUsage, stdout);
            return std::fflush(stdout) == 0 ? 0 : fail("cannot write the help text");
        }
        if (args.version) {
            std::printf("kelvadon-sim %s\n", kVersion);
            return std::fflush(stdout) == 0 ? 0 : fail("cannot write the version");
        }
        s = load_scenario(args.file, args.sets);
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    catch_interrupts();
    // The threads start before any file is made: if the system cannot give
    // them, the run ends with nothing written.
    std::atomic<int> started{0};
#pragma omp parallel
    started.fetch_add(1, std::memory_order_relaxed);
    if (g_cancel.load()) return fail("interrupted");

    const Clock::time_point start = Clock::now();
    std::optional<RunFiles> files;
    try {
        files.emplace(RunFiles::claim());
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    Progress progress(files->name(), start);
    RunControl control;
    control.cancel = &g_cancel;
    control.progress = [&progress](double fraction) { progress.update(fraction); };
    RunStats stats;
    std::optional<FinishPowers> powers;
    std::string failure;
    try {
        stats = simulate(s, files->samples(), control);
        if (g_cancel.load()) throw Cancelled();
        // Clutter and noise, set by the blood signal's power, go into the
        // samples before the run's metadata is written.
        if (adds_after_run(s)) powers = files->add_after_run(s, stats.mean_power, &g_cancel);
        if (g_cancel.load()) throw Cancelled();
        files->finish(s, kVersion, powers ? &*powers : nullptr);
    } catch (const Cancelled&) {
        failure = "interrupted";
    } catch (const SinkFailed&) {
        failure = cannot_write(files->name()).what();
    } catch (const std::bad_alloc&) {
        failure = "cannot allocate memory";
    } catch (const std::exception& e) {
        failure = e.what();
    }
    progress.clear();
    if (!failure.empty()) return fail(with_removal(failure, *files));

    std::printf("file           %s\n", files->name().c_str());
    std::printf("steps          %lld\n", static_cast<long long>(stats.steps));
    std::printf("scatterers     %lld\n", static_cast<long long>(stats.scatterers));
    std::printf("contributions  %lld\n", static_cast<long long>(stats.contributions));
    if (powers) {
        std::printf("blood_power    %.6g\n", powers->blood);
        std::printf("clutter_power  %.6g\n", powers->clutter);
        std::printf("noise_power    %.6g\n", powers->noise);
    }
    std::printf("seconds        %.2f\n", seconds_since(start));
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return fail("cannot write the summary");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A file-size limit or a reader of the summary that goes away must show
    // as a failed write with a message, not as a process killed by a signal.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    return run(argc, argv);
}
