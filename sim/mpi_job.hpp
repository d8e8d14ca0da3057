#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "synthesis/work_share.hpp"

// The processes kelvadon-sim runs in: the processes of an MPI job when it
// was started by mpirun or srun (and built with KELVADON_MPI), or this
// process alone. Nothing here needs MPI's headers.

namespace kelvadon::sim::job {

// Joins the job this process was started in, before anything else is done.
// Under MPI with more than one process and OMP_NUM_THREADS not set, the
// process takes its share of the processors it may run on: all of them
// divided among the job's processes on this machine, or the ones it was
// bound to. Returns the empty string, or why it cannot run (a build without
// MPI started as one of several processes). The cancel flag, when set,
// ends any wait for the other processes.
std::string start(int& argc, char**& argv, const std::atomic<bool>* cancel);

int rank();
int size();

// The sharing of one run's work among all the processes, or null when
// there is one.
WorkShare* share();

// The lowest rank among the processes that pass failed = true, or -1 when
// none does; every process must call it.
int first_failure(bool failed);

// Whether every process passes the same digest; every process must call it.
bool same_everywhere(uint64_t digest);

// Collects on process 0 the file numbers of a sweep's runs, files[i] being
// non-zero on the process that made run i; returns false when it was
// interrupted.
bool gather_files(std::vector<int32_t>& files);

// Collects on process 0 words each of which one process alone sets (the
// others leave it 0), bit for bit; returns false when it was interrupted.
bool gather_words(std::vector<uint64_t>& words);

// Ends the whole job at once with the status (MPI_Abort), or this process
// alone when there is no job.
[[noreturn]] void abort(int status);

// Leaves the job at the end of a run that did not abort.
void end();

}  // namespace kelvadon::sim::job
