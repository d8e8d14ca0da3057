#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/interrupts.hpp"
#include "sim/program_results.hpp"
#include "sim/scenario.hpp"
#include "sim/sweep.hpp"
#include "synthesis/work_share.hpp"

// kelvadon-sim's runs in the process: one run into its files, a share of a
// run another process writes, or a process's runs of a sweep; and the
// program's failures as it reports them. Each returns the process's status:
// 0, or -1 after its message.

namespace kelvadon::sim {

// What the runs of the process share.
struct ProgramJob {
    Interrupts& interrupts;           // the signals' part (its handler is the program's)
    const std::atomic<bool>& cancel;  // turns true at the first SIGINT or SIGTERM
    std::string output_dir;           // where the files go; empty: the current directory
    std::string json;                 // --json FILE (NNN: the run's file number); empty: none
};

// Says "error: MESSAGE" (with the process's rank in a job of several, after
// the first) on standard error once standard output is flushed; returns -1.
int fail(const std::string& message);

// Makes the directory the files go into, with its parents, when it is
// missing; returns why it cannot be had, or empty.
std::string make_output_dir(const std::string& dir);

// A digest of the resolved runs (FNV-1a over their resolved scenarios): s
// alone when runs is empty.
uint64_t runs_digest(const Scenario& s, const std::vector<Scenario>& runs);

// The sample file a run of a sweep wrote, and what the run gave.
struct Claimed {
    int32_t fileno = 0;
    std::string name;
    RunFacts facts;
};

// One run of s into the next free sample file: alone, or as the process
// that writes a run whose work is shared (share). In a sweep (claimed) the
// summary is the sweep's, and claimed gets the file.
int run_one(const ProgramJob& job, const Scenario& s, WorkShare* share, Claimed* claimed);

// A process of a job that shares one run, other than the first: its share
// of the work, and no files.
int run_share(const ProgramJob& job, const Scenario& s);

// The runs of a sweep, run i on process i % size in turn, then the table of
// their files; generator: the one the sweep chose for all its runs, or empty.
int run_sweep(const ProgramJob& job, const Sweep& sweep, const std::vector<Scenario>& runs,
              const std::string& generator);

}  // namespace kelvadon::sim
