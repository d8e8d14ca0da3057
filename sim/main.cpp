// kelvadon-sim: the quadrature Doppler signal of any scenario.
//
//   kelvadon-sim [SCENARIO.toml] [--set TABLE.KEY=VALUE]... [--sweep KEY=VALUES]... [--output-dir DIR]
//
// writes the next free kelvadon.NNN in the current directory (or DIR), then its SigMF
// metadata and, last, the resolved scenario kelvadon.NNN.toml, and prints a
// short summary on standard output. With --sweep it makes one such run for
// every combination of the swept values, and a table sweep-NNN.csv of them.
// Started by mpirun or srun, the processes share the sweep's runs, or the
// work of the one run.

#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/shown_arg.hpp"
#include "io/resources.hpp"
#include "sim/engine.hpp"
#include "sim/finish.hpp"
#include "sim/interrupts.hpp"
#include "sim/mpi_job.hpp"
#include "sim/outputs.hpp"
#include "sim/run_sequence.hpp"
#include "sim/probe_setup.hpp"
#include "sim/scenario.hpp"
#include "sim/scenario_schema.hpp"
#include "sim/sweep.hpp"
#include "synthesis/isa.hpp"

namespace {

using namespace kelvadon;
using namespace kelvadon::sim;

const char* const kVersion = KELVADON_VERSION;

// Address space kept free while the threads are tried: the stacks are not
// all the run needs.
constexpr std::size_t kThreadHeadroom = std::size_t{1} << 20;

// The signals' part in the run; the handler must reach it as a global.
Interrupts g_interrupts;
const std::atomic<bool>& g_cancel = g_interrupts.requested();

extern "C" void on_signal(int) { g_interrupts.on_signal(); }

// The directory the files go into (--output-dir); empty: the current one.
std::string g_output_dir;

// In a job of several processes, the sample file of the run in progress is
// removed at the first signal; one process alone removes it as it stops.
void unfinished(const std::string& name) {
    if (job::size() > 1) g_interrupts.remove_at_once(g_output_dir.empty() ? name : g_output_dir + "/" + name);
}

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

// Before the block of keys.
const char* const kUsage =
    "usage: kelvadon-sim [SCENARIO.toml] [--set TABLE.KEY=VALUE]... [--output-dir DIR]\n"
    "       kelvadon-sim [SCENARIO.toml] [--set TABLE.KEY=VALUE]... --sweep KEY=VALUES... [--output-dir DIR]\n"
    "\n"
    "Simulates the quadrature Doppler signal of a scenario and writes in the\n"
    "current directory the next free kelvadon.NNN (float32 I/Q pairs, as kelvadon\n"
    "writes them), its SigMF metadata kelvadon.NNN.sigmf-meta and, last, the\n"
    "resolved scenario kelvadon.NNN.toml. A sample file without its .toml is a\n"
    "run that did not finish.\n"
    "\n"
    "Every key is optional; the defaults are kelvadon's built-in run at 30 degrees:\n";

// After the block of keys, which the schema gives (keys_help()).
const char* const kUsageOptions =
    "\n"
    "  --set TABLE.KEY=VALUE  overrides one key, after the file; VALUE in TOML\n"
    "                         syntax (60, 1e7, \"tube\", true), a bare word taken\n"
    "                         as a string: --set vessel.shape=tube\n"
    "  --sweep KEY=V1,V2,...  one run for each value (each its own files), after\n"
    "  --sweep KEY=FROM:TO:STEP  the --set; several --sweep: every combination,\n"
    "                         the first changing slowest; sweep-NNN.csv lists the\n"
    "                         file number of each. FROM:TO:STEP includes TO when\n"
    "                         it lands on it; three integers give integers\n"
    "  --output-dir DIR       writes the files into DIR (made when missing),\n"
    "                         numbered there, instead of the current directory\n"
    "  --help                 shows this text\n"
    "  --version              shows the program's version\n";

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Args {
    std::optional<std::string> file;
    std::vector<std::string> sets;
    std::vector<std::string> sweeps;
    std::string output_dir;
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

// Set when every process of a job was refused the same arguments: they all
// end without aborting the job.
bool g_refused_together = false;

int fail(const std::string& message) {
    std::fflush(stdout);
    if (job::rank() == 0) {
        std::fprintf(stderr, "error: %s\n", message.c_str());
    } else {
        std::fprintf(stderr, "error: process %d: %s\n", job::rank(), message.c_str());
    }
    return -1;
}

// Takes the pairs of a process that shares a run but does not write it.
class NullSink : public SampleSink {
public:
    bool put(float, float) override { return true; }
};

// The sample file a run of a sweep wrote.
struct Claimed {
    int32_t fileno = 0;
    std::string name;
};

// The message of a run that ended after its sample file was claimed, with
// what became of its files.
std::string with_removal(const std::string& message, RunFiles& files) {
    std::vector<std::string> could_not;
    g_interrupts.stop_removing();
    std::vector<std::string> removed;
    if (g_interrupts.took_removed()) {
        // The handler removed the samples already; by now another run may
        // have claimed the freed name, so nothing more is removed by name.
        removed.push_back(files.name());
    } else {
        removed = files.discard(could_not);
    }
    return with_removal_text(message, removed, could_not);
}

// A digest of the resolved runs (FNV-1a over their resolved scenarios).
uint64_t runs_digest(const Scenario& s, const std::vector<Scenario>& runs) {
    uint64_t h = 14695981039346656037ull;
    auto add = [&](const Scenario& one) {
        for (const char c : resolved_toml(one, kVersion, 0, "")) {
            h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        }
        h = (h ^ 0xffu) * 1099511628211ull;
    };
    if (runs.empty()) add(s);
    for (const Scenario& one : runs) add(one);
    return h;
}

// Makes the directory the files go into, with its parents, when it is
// missing; returns why it cannot be had, or empty. Nothing here throws: a
// symbolic link that loops, a name too long or a dangling link is a message.
std::string make_output_dir(const std::string& dir) {
    namespace fs = std::filesystem;
    std::error_code made;
    fs::create_directories(dir, made);
    std::error_code error;
    if (fs::is_directory(dir, error)) return {};
    const std::string cannot = "cannot make directory " + shown_arg(dir) + ": ";
    std::error_code link_error;
    if (error && fs::is_symlink(fs::symlink_status(dir, link_error))) {
        const fs::path target = fs::read_symlink(dir, link_error);
        const std::string to = link_error ? std::string("a name that cannot be read") : shown_arg(target.native());
        if (error == std::errc::no_such_file_or_directory) {
            return cannot + "it is a symbolic link to " + to + ", which does not exist";
        }
        return cannot + "it is a symbolic link to " + to + ", which cannot be followed: " + error.message();
    }
    return cannot + (made ? made : error ? error : std::make_error_code(std::errc::not_a_directory)).message();
}

int run_one(const Scenario& s, WorkShare* share, Claimed* claimed);
int run_share(const Scenario& s);
int run_sweep(const Sweep& sweep, const std::vector<Scenario>& runs, const std::string& generator);

int run(int argc, char** argv) {
    Args args;
    Scenario s;
    Sweep sweep;
    std::vector<Scenario> runs;
    std::string generator;  // how a sweep chose one generator for its runs
    std::string refusal;
    try {
        args = parse_args(argc, argv);
        // In a job of several processes the first answers.
        if ((args.help || args.version) && job::rank() != 0) return 0;
        if (args.help) {
            std::fputs(kUsage, stdout);
            std::fputs(keys_help().c_str(), stdout);
            std::fputs(kUsageOptions, stdout);
            return std::fflush(stdout) == 0 ? 0 : fail("cannot write the help text");
        }
        if (args.version) {
            std::printf("kelvadon-sim %s\n", kVersion);
            return std::fflush(stdout) == 0 ? 0 : fail("cannot write the version");
        }
        std::vector<SweepAxis> axes;
        for (const std::string& a : args.sweeps) axes.push_back(parse_sweep_axis(a));
        sweep = Sweep(std::move(axes));
        // Every combination is checked before the first run starts.
        if (sweep.empty()) {
            s = load_scenario(args.file, args.sets);
        } else {
            runs = sweep_scenarios(args.file, args.sets, sweep, &generator);
        }
        // The kernels' instruction set: a KELVADON_ISA that names none this
        // processor runs is refused with the arguments, before any file.
        kernel_isa();
        // Every process of a job makes the directory if need be: each claims
        // files there.
        if (!args.output_dir.empty()) refusal = make_output_dir(args.output_dir);
    } catch (const std::bad_alloc&) {
        refusal = "cannot allocate memory";
    } catch (const std::exception& e) {
        refusal = e.what();
    }
    // The processes of a job read the same arguments; when any is refused,
    // the first of them says why and none starts.
    const int refused = job::first_failure(!refusal.empty());
    if (refused >= 0) {
        g_refused_together = true;
        return refused == job::rank() ? fail(refusal) : -1;
    }
    // They must also have read the same runs (the same files, the same
    // --set and --sweep), or their shares of the work would not fit.
    if (!job::same_everywhere(runs_digest(s, runs))) {
        g_refused_together = true;
        return job::rank() == 0 ? fail("the processes of the job were given different scenarios; start every one "
                                       "with the same scenario file, --set and --sweep")
                                : -1;
    }

    catch_interrupts();
    // A thread the system cannot start would end the process in the OpenMP
    // runtime, with a line of its own: the run takes the threads it can have
    // (its samples do not depend on their number).
    const int wanted = omp_get_max_threads();
    const int threads = usable_threads(kThreadHeadroom);
    if (threads == 0) return fail("cannot allocate memory");
    if (threads < wanted) omp_set_num_threads(threads);
    g_output_dir = args.output_dir;
    if (!sweep.empty()) return run_sweep(sweep, runs, generator);
    if (job::rank() != 0) return run_share(s);
    return run_one(s, job::share(), nullptr);
}

// One run of s into the next free sample file: alone, or as the process
// that writes a run whose work is shared (share). In a sweep (claimed) the
// summary is the sweep's, and claimed gets the file.
int run_one(const Scenario& s, WorkShare* share, Claimed* claimed) {
    // The threads start before any file is made: if the system cannot give
    // them, the run ends with nothing written.
    std::atomic<int> started{0};
#pragma omp parallel
    started.fetch_add(1, std::memory_order_relaxed);
    if (g_cancel.load()) return fail("interrupted");
    const std::string curve_warning = waveform_warning(s);
    if (!curve_warning.empty()) std::fprintf(stderr, "warning: %s\n", curve_warning.c_str());

    const Clock::time_point start = Clock::now();
    std::optional<RunFiles> files;
    try {
        files.emplace(RunFiles::claim(g_output_dir));
        unfinished(files->name());
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    Progress progress(files->name(), start);
    RunControl control;
    control.cancel = &g_cancel;
    control.progress = [&progress](double fraction) { progress.update(fraction); };
    control.share = share;
    // From the last check on the run ends complete, or its files are removed.
    FilesTarget target(*files, kVersion, &g_cancel, [] { return g_interrupts.stop_removing(); });
    const RunOutcome run = run_scenario(s, target, control);
    progress.clear();
    if (!run.failure.empty()) return fail(with_removal(run.failure, *files));
    const RunStats& stats = run.stats;
    const std::optional<FinishPowers>& powers = run.powers;

    if (claimed != nullptr) {
        *claimed = Claimed{files->fileno(), files->name()};
        return 0;
    }
    std::printf("file           %s\n", files->name().c_str());
    std::printf("steps          %lld\n", static_cast<long long>(stats.steps));
    std::printf("scatterers     %lld\n", static_cast<long long>(stats.scatterers));
    std::printf("contributions  %lld\n", static_cast<long long>(stats.contributions));
    std::printf("kernel         %s\n", isa_name(kernel_isa()));
    if (!curve_warning.empty()) std::printf("waveform       warning: %s\n", curve_warning.c_str());
    for (const std::string& line : womersley_summary(s)) std::printf("%s\n", line.c_str());
    if (s.turbulence_intensity > 0) {
        const double spread = 4 * s.turbulence_intensity;
        std::printf("turbulence     %.6g (speeds %.6g to %.6g times their laminae's)\n", s.turbulence_intensity,
                    1 - spread, 1 + spread);
    }
    for (const std::string& line : probe_summary(s)) std::printf("%s\n", line.c_str());
    if (powers) {
        std::printf("blood_power    %.6g\n", powers->blood);
        std::printf("clutter_power  %.6g\n", powers->clutter);
        std::printf("noise_power    %.6g\n", powers->noise);
    }
    std::printf("seconds        %.2f\n", seconds_since(start));
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return fail("cannot write the summary");
    return 0;
}

// A process of a job that shares one run, other than the first: its share
// of the work, and no files. Interrupted (the job is being ended), it says
// nothing: the first process tells what became of the run.
int run_share(const Scenario& s) {
    std::atomic<int> started{0};
#pragma omp parallel
    started.fetch_add(1, std::memory_order_relaxed);
    NullSink nowhere;
    RunControl control;
    control.cancel = &g_cancel;
    control.share = job::share();
    try {
        simulate(s, nowhere, control);
        if (g_cancel.load()) return -1;
    } catch (const Cancelled&) {
        return -1;
    } catch (const std::bad_alloc&) {
        return fail("cannot allocate memory");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return 0;
}

// The runs of a sweep, run i on process i % size in turn, then the table of
// their files, written by the first process once all are done. The first
// says first which generator the sweep chose, when it chose one for them.
int run_sweep(const Sweep& sweep, const std::vector<Scenario>& runs, const std::string& generator) {
    const Clock::time_point start = Clock::now();
    const auto n = static_cast<int64_t>(runs.size());
    if (job::rank() == 0 && !generator.empty()) {
        std::printf("generator      %s\n", generator.c_str());
        std::fflush(stdout);
    }
    std::vector<int32_t> files(runs.size(), 0);
    for (int64_t i = job::rank(); i < n; i += job::size()) {
        if (g_cancel.load()) return fail("interrupted");
        const Clock::time_point t = Clock::now();
        Claimed claimed;
        if (run_one(runs[static_cast<size_t>(i)], nullptr, &claimed) != 0) return -1;
        files[static_cast<size_t>(i)] = claimed.fileno;
        std::printf("%-14s %lld/%lld %s  %.2f s\n", claimed.name.c_str(), static_cast<long long>(i + 1),
                    static_cast<long long>(n), sweep.describe(i).c_str(), seconds_since(t));
        std::fflush(stdout);
    }
    if (!job::gather_files(files)) return fail("interrupted");
    if (job::rank() != 0) return 0;
    std::string table;
    int dir = AT_FDCWD;
    try {
        if (!g_output_dir.empty()) {
            dir = ::open(g_output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir < 0) throw cannot_open(g_output_dir);
        }
        table = write_sweep_csv(sweep_csv(sweep, files), dir);
    } catch (const std::exception& e) {
        if (dir != AT_FDCWD) ::close(dir);
        return fail(e.what());
    }
    if (dir != AT_FDCWD) ::close(dir);
    std::printf("sweep          %s\n", table.c_str());
    std::printf("runs           %lld\n", static_cast<long long>(n));
    std::printf("kernel         %s\n", isa_name(kernel_isa()));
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
    const std::string why = job::start(argc, argv, &g_cancel);
    if (!why.empty()) {
        fail(why);
        job::abort(255);
    }
    const int status = run(argc, argv);
    // A failure of one process ends the whole job.
    if (status != 0 && !g_refused_together) job::abort(255);
    job::end();
    return status;
}
