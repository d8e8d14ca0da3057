// kelvadon-sim as an MPI job, started by mpirun as its users start it: one
// run shared among processes gives the same bytes as one process, a sweep's
// runs are shared among them with the table written once, a bad sweep is
// refused before any file, and a process that dies or fails ends the job
// without leaving a sample file that looks complete.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/scenario.hpp"
#include "support/csv_columns.hpp"
#include "support/process.hpp"
#include "support/tmpdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ks = kelvadon::sim;

const char* const kSim = KELVADON_SIM_BIN;
const char* const kMpirun = KELVADON_MPIEXEC;



// The value after the label on its line of the summary.
std::string summary_field(const std::string& out, const std::string& label) {
    const std::string key = "\n" + label + " ";
    const std::string text = "\n" + out;
    const size_t at = text.find(key);
    if (at == std::string::npos) return "<no " + label + ">";
    const size_t from = text.find_first_not_of(' ', at + key.size());
    return text.substr(from, text.find('\n', from) - from);
}

// The first byte at which a and b differ (npos when they are the same).
size_t first_difference(const std::string& a, const std::string& b) {
    const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return ia == a.end() && ib == b.end() ? std::string::npos : static_cast<size_t>(ia - a.begin());
}

// kelvadon-sim with args under mpirun -np n, threads threads a process.
Child job(int n, int threads, const std::vector<std::string>& args) {
    Child c;
    c.args = {"--oversubscribe", "--bind-to", "none", "-np", std::to_string(n)};
    c.env = {{"OMP_NUM_THREADS", std::to_string(threads)}};
    if (::geteuid() == 0) {
        c.args.insert(c.args.begin(), "--allow-run-as-root");
        c.env.emplace_back("OMPI_ALLOW_RUN_AS_ROOT", "1");
        c.env.emplace_back("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1");
    }
    c.args.push_back(kSim);
    c.args.insert(c.args.end(), args.begin(), args.end());
    return c;
}

// Small scenarios of each generator, long enough for several rounds of the
// shared work: plug flow through the builtin field, laminar flow in a tube
// and a pulsatile flow that turns back, from the counter generator,
// disturbed flow in a tube (and near its limit, its slowest factors laid
// out apart), a pulsed probe's gate (with the tissue's loss)
// across a tube, and the womersley profile's rings.
const std::vector<std::vector<std::string>> kScenarios = {
    {"--set", "scatterers.density_per_cm=3e5", "--set", "run.steps=3000", "--set", "transducers.angle_deg=45"},
    {"--set", "run.generator=counter", "--set", "vessel.shape=tube", "--set", "flow.profile=parabolic", "--set",
     "scatterers.density_per_cm=2e5", "--set", "run.steps=9000"},
    {"--set", "run.generator=counter", "--set", "scatterers.density_per_cm=2e5", "--set", "run.steps=6000", "--set",
     "flow.waveform=harmonics", "--set", "flow.harmonics=[[10.0, 0.0], [40.0, 0.0]]", "--set", "flow.period_s=0.05"},
    {"--set", "flow.turbulence_intensity=0.2", "--set", "vessel.shape=tube", "--set", "flow.profile=parabolic", "--set",
     "scatterers.density_per_cm=2e5", "--set", "run.steps=6000"},
    {"--set", "flow.turbulence_intensity=0.2499", "--set", "vessel.shape=tube", "--set", "flow.profile=parabolic",
     "--set", "scatterers.density_per_cm=2e5", "--set", "run.steps=3000"},
    {"--set", "probe.model=pulsed", "--set", "probe.attenuation_db_cm_mhz=0.5", "--set", "vessel.shape=tube", "--set",
     "flow.profile=parabolic", "--set", "scatterers.density_per_cm=2e5", "--set", "run.steps=6000"},
    {"--set", "flow.profile=womersley", "--set", "vessel.shape=tube", "--set", "flow.waveform=harmonics", "--set",
     "flow.harmonics=[[20.0, 0.0], [30.0, 0.0], [10.0, 45.0]]", "--set", "flow.period_s=0.05", "--set",
     "scatterers.density_per_cm=2e5", "--set", "run.steps=6000"},
};

TEST(SimMpi, SlowOneRunSharedAmongProcessesIsTheSameBytes) {
    for (const auto& scenario : kScenarios) {
        SCOPED_TRACE(scenario[1]);
        ScratchDir dir;
        Child alone;
        alone.args = scenario;
        alone.env = {{"OMP_NUM_THREADS", "2"}};
        ASSERT_EQ(alone.run(kSim), 0) << read_file("stderr.txt");
        const std::string reference = read_file("stdout.txt");
        const std::string bytes = read_file("kelvadon.001");
        ASSERT_FALSE(bytes.empty());
        int file = 1;
        for (const auto& [n, threads] : std::vector<std::pair<int, int>>{{1, 2}, {2, 1}, {2, 2}, {3, 1}, {8, 1}}) {
            SCOPED_TRACE(std::to_string(n) + " processes of " + std::to_string(threads) + " threads");
            Child c = job(n, threads, scenario);
            ASSERT_EQ(c.run(kMpirun), 0) << read_file("stderr.txt");
            const std::string name = sample_name(++file);
            const std::string out = read_file("stdout.txt");
            EXPECT_EQ(summary_field(out, "file"), name) << out;
            for (const char* label : {"steps", "scatterers", "contributions"}) {
                EXPECT_EQ(summary_field(out, label), summary_field(reference, label)) << label;
            }
            EXPECT_EQ(first_difference(read_file(name), bytes), std::string::npos)
                << name << " differs from kelvadon.001 there (of " << bytes.size() << " bytes); mpirun's errors:\n"
                << read_file("stderr.txt");
            EXPECT_EQ(ks::parse_scenario(read_file(name + ".toml"), name, {}),
                      ks::parse_scenario(read_file("kelvadon.001.toml"), "kelvadon.001", {}));
        }
        // One file for each run: the other processes write none.
        const std::vector<std::string> files = listing();
        EXPECT_EQ(files.size(), 3u * static_cast<size_t>(file)) << testing::PrintToString(files);
    }
}

TEST(SimMpi, ASweepIsSharedAmongProcesses) {
    ScratchDir dir;
    const std::vector<std::string> sweep = {"--set",   "run.generator=counter",          "--set",
                                            "run.steps=400", "--set", "scatterers.density_per_cm=1e5",
                                            "--sweep", "transducers.angle_deg=30,60",    "--sweep",
                                            "run.seed=1:3:1"};
    Child alone;
    alone.args = sweep;
    ASSERT_EQ(alone.run(kSim), 0) << read_file("stderr.txt");
    ASSERT_EQ(leading_columns(read_file("sweep-001.csv"), 3),
              "file,transducers.angle_deg,run.seed\n1,30,1\n2,30,2\n3,30,3\n4,60,1\n5,60,2\n6,60,3\n");

    Child c = job(4, 1, sweep);
    ASSERT_EQ(c.run(kMpirun), 0) << read_file("stderr.txt");
    const std::string out = read_file("stdout.txt");
    EXPECT_NE(out.find("sweep          sweep-002.csv\nruns           6\n"), std::string::npos) << out;
    // Each run in its combination's place, whatever number it took.
    std::istringstream table(leading_columns(read_file("sweep-002.csv"), 3));
    std::string line;
    std::getline(table, line);
    EXPECT_EQ(line, "file,transducers.angle_deg,run.seed");
    // Each run's summary values, whichever process made it, as one process
    // alone gives them.
    const auto shared_rows = csv_rows(read_file("sweep-002.csv"));
    const auto alone_rows = csv_rows(read_file("sweep-001.csv"));
    ASSERT_EQ(shared_rows.size(), 7u);
    ASSERT_EQ(alone_rows.size(), 7u);
    EXPECT_EQ(shared_rows[0], alone_rows[0]);
    for (size_t r = 1; r < 7; ++r) {
        ASSERT_EQ(shared_rows[r].size(), alone_rows[r].size());
        EXPECT_EQ(std::vector<std::string>(shared_rows[r].begin() + 1, shared_rows[r].end()),
                  std::vector<std::string>(alone_rows[r].begin() + 1, alone_rows[r].end()))
            << r;
    }
    std::vector<int> numbers;
    for (int i = 0; std::getline(table, line); ++i) {
        SCOPED_TRACE(line);
        const std::string values = line.substr(line.find(','));
        const char* const expected[] = {",30,1", ",30,2", ",30,3", ",60,1", ",60,2", ",60,3"};
        ASSERT_LT(i, 6);
        EXPECT_EQ(values, expected[i]);
        const int n = std::stoi(line.substr(0, line.find(',')));
        numbers.push_back(n);
        EXPECT_TRUE(fs::exists(sample_name(n) + ".toml"));
        EXPECT_TRUE(read_file(sample_name(n)) == read_file(sample_name(1 + i))) << sample_name(n);
    }
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<int>{7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(listing().size(), 12u * 3 + 2);
}

TEST(SimMpi, ABadSweepIsRefusedOnceBeforeAnyFile) {
    ScratchDir dir;
    Child c = job(3, 1, {"--sweep", "run.seed=1,2", "--sweep", "run.steps=10,0.5"});
    EXPECT_NE(c.run(kMpirun), 0);
    const std::string err = read_file("stderr.txt");
    const std::string message = "error: --sweep run.steps: run.steps must be an integer, not a float\n";
    EXPECT_NE(err.find(message), std::string::npos) << err;
    EXPECT_EQ(err.find(message), err.rfind(message)) << err;
    EXPECT_EQ(read_file("stdout.txt"), "");
    EXPECT_EQ(listing(), std::vector<std::string>{});
}

// An --output-dir that loops is refused once, for a run and a sweep alike,
// before any file, instead of ending the processes with an exception.
TEST(SimMpi, AnOutputDirThatLoopsIsRefusedOnce) {
    ScratchDir dir;
    fs::create_symlink("loop", "loop");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--set", "run.steps=10", "--output-dir", "loop/runs"},
          std::vector<std::string>{"--set", "run.steps=10", "--output-dir", "loop", "--sweep", "run.seed=1,2"}}) {
        SCOPED_TRACE(args[3]);
        Child c = job(3, 1, args);
        EXPECT_EQ(c.run(kMpirun), 255);
        const std::string err = read_file("stderr.txt");
        const std::string message = "error: cannot make directory " + args[3] + ": ";
        EXPECT_NE(err.find(message), std::string::npos) << err;
        EXPECT_EQ(err.find(message), err.rfind(message)) << err;
        EXPECT_EQ(err.find("filesystem_error"), std::string::npos) << err;
        EXPECT_EQ(read_file("stdout.txt"), "");
        EXPECT_EQ(listing(), std::vector<std::string>{"loop"});
    }
}

// Processes started with different runs (an MPMD command line) are refused
// together before any file, instead of sharing work that does not fit.
TEST(SimMpi, ProcessesGivenDifferentScenariosAreRefusedBeforeAnyFile) {
    ScratchDir dir;
    Child c = job(1, 1, {"--set", "run.steps=400", "--set", "run.generator=counter"});
    c.args.insert(c.args.end(), {":", "-np", "2", kSim, "--set", "run.steps=3000", "--set", "run.generator=counter"});
    EXPECT_EQ(c.run(kMpirun), 255);
    const std::string err = read_file("stderr.txt");
    const std::string message =
        "error: the processes of the job were given different scenarios; start every one with the same scenario "
        "file, --set and --sweep\n";
    EXPECT_NE(err.find(message), std::string::npos) << err;
    EXPECT_EQ(err.find(message), err.rfind(message)) << err;
    EXPECT_EQ(listing(), std::vector<std::string>{});
}

// The process of the job under pid mpirun with the given rank.
pid_t rank_pid(pid_t mpirun, int rank) {
    const std::string marker = "OMPI_COMM_WORLD_RANK=" + std::to_string(rank);
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::istringstream stat(read_file(e.path().string() + "/stat"));
        std::string pid, comm, state;
        pid_t parent = 0;
        stat >> pid >> comm >> state >> parent;
        if (parent != mpirun) continue;
        std::string env = read_file(e.path().string() + "/environ");
        std::replace(env.begin(), env.end(), '\0', '\n');
        if (("\n" + env).find("\n" + marker + "\n") != std::string::npos) return std::stoi(name);
    }
    return -1;
}

TEST(SimMpi, SlowAKilledProcessEndsTheJobAndTheUnfinishedFileGoes) {
    // Far more work than any machine does before the signal comes, of each
    // generator.
    const std::vector<std::vector<std::string>> runs = {
        {"--set", "run.steps=100000000", "--set", "run.generator=counter", "--set", "scatterers.density_per_cm=1e7"},
        {"--set", "run.steps=100000", "--set", "flow.velocity_cm_s=6", "--set", "scatterers.density_per_cm=2.5e5"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args[1]);
        ScratchDir dir;
        Child c = job(3, 1, args);
        const pid_t mpirun = c.start(kMpirun);
        while (!fs::exists("kelvadon.001")) {
            int status = 0;
            ASSERT_EQ(::waitpid(mpirun, &status, WNOHANG), 0) << read_file("stderr.txt");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const pid_t victim = rank_pid(mpirun, 2);
        ASSERT_GT(victim, 0);
        ::kill(victim, SIGKILL);
        EXPECT_NE(Child::wait(mpirun), 0);
        const std::string err = read_file("stderr.txt");
        EXPECT_NE(err.find("error: interrupted; removed kelvadon.001\n"), std::string::npos) << err;
        EXPECT_EQ(listing(), std::vector<std::string>{});
    }
}

TEST(SimMpi, AFailureOfTheWritingProcessEndsTheJob) {
    ScratchDir dir;
    fs::create_directory("kelvadon.001.toml.partial");  // in the way of the sidecar's temporary
    Child c = job(2, 1, {"--set", "run.generator=counter", "--set", "run.steps=400", "--set",
                         "scatterers.density_per_cm=1e5"});
    EXPECT_EQ(c.run(kMpirun), 255);
    // mpirun's own report of the abort may come before or after the line the
    // process wrote, so the line is looked for among the others.
    std::string err(1, '\n');
    err += read_file("stderr.txt");
    EXPECT_NE(err.find("\nerror: cannot write file kelvadon.001.toml; removed kelvadon.001, kelvadon.001.sigmf-meta\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(listing(), std::vector<std::string>{"kelvadon.001.toml.partial"});
}

}  // namespace
