// kelvadon-sim built without MPI: one process. Started by mpirun or srun as
// one of several, it would make every run once per process, so it refuses.

#include <cstdlib>
#include <string>

#include "sim/mpi_job.hpp"

namespace kelvadon::sim::job {

std::string start(int&, char**&, const std::atomic<bool>*) {
    for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "SLURM_STEP_NUM_TASKS"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && std::atoi(v) > 1) {
            return "started as one of several MPI processes, but this kelvadon-sim was built without MPI "
                   "(cmake -DKELVADON_MPI=ON)";
        }
    }
    return {};
}

int rank() { return 0; }
int size() { return 1; }
WorkShare* share() { return nullptr; }
int first_failure(bool failed) { return failed ? 0 : -1; }
bool same_everywhere(uint64_t) { return true; }
bool gather_files(std::vector<int32_t>&) { return true; }
bool gather_words(std::vector<uint64_t>&) { return true; }
void abort(int status) { std::exit(status); }
void end() {}

}  // namespace kelvadon::sim::job
