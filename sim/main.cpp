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

#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "common/version.hpp"
#include "io/resources.hpp"
#include "sim/interrupts.hpp"
#include "sim/mpi_job.hpp"
#include "sim/program_args.hpp"
#include "sim/program_job.hpp"
#include "sim/program_results.hpp"
#include "sim/scenario.hpp"
#include "sim/scenario_schema.hpp"
#include "sim/sweep.hpp"
#include "synthesis/run_start.hpp"

namespace {

using namespace kelvadon;
using namespace kelvadon::sim;

// The signals' part in the run; the handler must reach it as a global.
Interrupts g_interrupts;

extern "C" void on_signal(int) { g_interrupts.on_signal(); }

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
    "                         file number of each, its swept values and its\n"
    "                         summary's values. FROM:TO:STEP includes TO when\n"
    "                         it lands on it; three integers give integers\n"
    "  --output-dir DIR       writes the files into DIR (made when missing),\n"
    "                         numbered there, instead of the current directory\n"
    "  --json FILE            writes the summary's values as JSON into FILE (a\n"
    "                         name relative to the current directory), units in\n"
    "                         the names; under --sweep FILE holds NNN, replaced\n"
    "                         by each run's file number: --json run-NNN.json\n"
    "  --help                 shows this text\n"
    "  --version              shows the program's version\n";

// Set when every process of a job was refused the same arguments: they all
// end without aborting the job.
bool g_refused_together = false;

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
            std::fputs(version_line("kelvadon-sim").c_str(), stdout);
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
        // The kernels' instruction set (a KELVADON_ISA that names none this
        // processor runs is refused with the arguments) and the threads the
        // run can have, before any file.
        secure_run_start(kThreadHeadroom);
        // Every process of a job makes the directory if need be: each claims
        // files there.
        if (args.json) refusal = json_file_problem(*args.json, !sweep.empty());
        if (refusal.empty() && !args.output_dir.empty()) refusal = make_output_dir(args.output_dir);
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
    const ProgramJob program{g_interrupts, g_interrupts.requested(), args.output_dir, args.json.value_or("")};
    if (!sweep.empty()) return run_sweep(program, sweep, runs, generator);
    if (job::rank() != 0) return run_share(program, s);
    return run_one(program, s, job::share(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    // A file-size limit or a reader of the summary that goes away must show
    // as a failed write with a message, not as a process killed by a signal.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    const std::string why = job::start(argc, argv, &g_interrupts.requested());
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
