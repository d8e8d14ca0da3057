// kelvadon-sim's processes as an MPI job. Only the main thread of each
// process calls MPI, outside the threads' parallel work; process 0 waits for
// the others by testing, not blocking, so that a SIGTERM (what mpirun sends
// every process when one of them dies) still ends its run and removes its
// unfinished files.

#include <mpi.h>
#include <omp.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "sim/mpi_job.hpp"

namespace kelvadon::sim::job {

namespace {

bool g_mpi = false;  // MPI_Init was called
int g_rank = 0;
int g_size = 1;
const std::atomic<bool>* g_cancel = nullptr;

bool stop_asked() { return g_cancel != nullptr && g_cancel->load(); }

// Waits for the request, or until the run is to stop (false).
bool wait_for(MPI_Request& request) {
    for (int tries = 0;; ++tries) {
        int done = 0;
        MPI_Test(&request, &done, MPI_STATUS_IGNORE);
        if (done != 0) return true;
        if (stop_asked()) return false;
        if (tries > 2000) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

int as_count(int64_t n) {
    if (n < 0 || n > INT_MAX) throw std::runtime_error("a part of the work is too large to be gathered");
    return static_cast<int>(n);
}

class MpiShare : public WorkShare {
public:
    int rank() const override { return g_rank; }
    int size() const override { return g_size; }

    bool gather(const double* part, int64_t count, double* all, const std::vector<int64_t>& counts) override {
        std::vector<int> n;
        std::vector<int> at;
        if (g_rank == 0) {
            int64_t offset = 0;
            for (const int64_t c : counts) {
                n.push_back(as_count(c));
                at.push_back(as_count(offset));
                offset += c;
            }
            as_count(offset);
        }
        MPI_Request request;
        MPI_Igatherv(part, as_count(count), MPI_DOUBLE, all, n.data(), at.data(), MPI_DOUBLE, 0, MPI_COMM_WORLD,
                     &request);
        return wait_for(request);
    }
};

MpiShare g_share;

// Launched by mpirun (Open MPI) or by srun through PMI or PMIx.
bool launched_as_job() {
    for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK", "PMI_SIZE"}) {
        if (std::getenv(name) != nullptr) return true;
    }
    return false;
}

// OMP_NUM_THREADS unset: the processors this process may use, shared with
// the job's other processes on this machine when it was not bound to some
// of them.
void share_processors() {
    if (std::getenv("OMP_NUM_THREADS") != nullptr) return;
    MPI_Comm local;
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &local);
    int here = 1;
    MPI_Comm_size(local, &here);
    MPI_Comm_free(&local);
    cpu_set_t set;
    CPU_ZERO(&set);
    const int mine = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const int threads = mine >= online ? mine / here : mine;
    omp_set_num_threads(threads > 0 ? threads : 1);
}

}  // namespace

std::string start(int& argc, char**& argv, const std::atomic<bool>* cancel) {
    g_cancel = cancel;
    if (!launched_as_job()) {
        const char* tasks = std::getenv("SLURM_STEP_NUM_TASKS");
        if (tasks != nullptr && std::atoi(tasks) > 1) {
            return "started by srun as one of several tasks without MPI; use srun --mpi=pmix";
        }
        return {};
    }
    int provided = 0;
    if (MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS) return "cannot start MPI";
    g_mpi = true;
    MPI_Comm_rank(MPI_COMM_WORLD, &g_rank);
    MPI_Comm_size(MPI_COMM_WORLD, &g_size);
    if (provided < MPI_THREAD_FUNNELED) return "MPI does not allow threads in its processes";
    if (g_size > 1) share_processors();
    return {};
}

int rank() { return g_rank; }
int size() { return g_size; }

WorkShare* share() { return g_size > 1 ? &g_share : nullptr; }

int first_failure(bool failed) {
    if (!g_mpi) return failed ? 0 : -1;
    int mine = failed ? g_rank : g_size;
    int first = g_size;
    MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    return first == g_size ? -1 : first;
}

bool same_everywhere(uint64_t digest) {
    if (!g_mpi || g_size == 1) return true;
    uint64_t lo = 0;
    uint64_t hi = 0;
    MPI_Allreduce(&digest, &lo, 1, MPI_UINT64_T, MPI_MIN, MPI_COMM_WORLD);
    MPI_Allreduce(&digest, &hi, 1, MPI_UINT64_T, MPI_MAX, MPI_COMM_WORLD);
    return lo == hi;
}

namespace {

// Each element reduced by op over the processes into the first one's
// values (the others' stay as they were).
template <class T>
bool reduce_into_first(std::vector<T>& values, MPI_Datatype type, MPI_Op op) {
    if (g_size == 1) return true;
    std::vector<T> all(values.size(), 0);
    MPI_Request request;
    MPI_Ireduce(values.data(), all.data(), as_count(static_cast<int64_t>(values.size())), type, op, 0,
                MPI_COMM_WORLD, &request);
    if (!wait_for(request)) return false;
    if (g_rank == 0) values = all;
    return true;
}

}  // namespace

bool gather_files(std::vector<int32_t>& files) { return reduce_into_first(files, MPI_INT32_T, MPI_MAX); }

bool gather_words(std::vector<uint64_t>& words) { return reduce_into_first(words, MPI_UINT64_T, MPI_BOR); }

void abort(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    if (g_mpi && g_size > 1) MPI_Abort(MPI_COMM_WORLD, status);
    if (g_mpi) MPI_Finalize();
    std::exit(status);
}

void end() {
    if (g_mpi) MPI_Finalize();
    g_mpi = false;
}

}  // namespace kelvadon::sim::job
