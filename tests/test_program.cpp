// The real program, run as its users run it, in scratch directories.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/tmpdir.hpp"

namespace {

namespace fs = std::filesystem;
const char* const kBin = KELVADON_BIN;

size_t count_lines_starting(const std::string& text, const std::string& prefix) {
    size_t n = 0;
    for (size_t at = 0; at < text.size();) {
        if (text.compare(at, prefix.size(), prefix) == 0) ++n;
        const size_t nl = text.find('\n', at);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return n;
}

std::vector<std::string> directory_listing() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(".")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Program, DefaultRunThenASecondRunAfterTheTextFilesWereDeleted) {
    ScratchDir dir;
    Child first;
    ASSERT_EQ(first.run(kBin), 0) << read_file("stderr.txt");
    const std::string log = read_file("stdout.txt");
    EXPECT_EQ(read_file("stderr.txt"), "");

    const std::string head =
        "lambda is 0.015800\n"
        "file 1, ittotal is 3712, angle 30.000000\n"
        "test structure\n"
        "structure value is 1.445000\n"
        "test rand\n"
        "427892043 is a random number\n"
        "starting first chunk\n"
        "j is 0, nchunks is 20000\n"
        "sorting 0 of 20000\n";
    EXPECT_EQ(log.substr(0, head.size()), head);
    EXPECT_NE(log.find("\npart[i].xrange 1.60354e-07\tpart[i].yrange -0.0449502\tpart[i].ampl 0.404172\n"),
              std::string::npos);
    EXPECT_NE(log.find("\nsorted and rearranged into ptcls array.\n0: 0.000000 -0.044950\n"), std::string::npos);
    EXPECT_EQ(count_lines_starting(log, "j is "), 20000u);
    EXPECT_EQ(count_lines_starting(log, "NCHUNK 1000, ptcls "), 20000u);
    EXPECT_EQ(count_lines_starting(log, "sorting "), 200u);
    EXPECT_EQ(count_lines_starting(log, "part[i].xrange "), 1000u);
    EXPECT_EQ(count_lines_starting(log, "19999999: 6.9"), 1u);
    EXPECT_EQ(count_lines_starting(log, "time step "), 38u);
    EXPECT_NE(log.find("\nstart main loop\nittotal is 3712\ntime step 0, time 0.000000 n_in 0\ntime step 100, "),
              std::string::npos);
    EXPECT_NE(log.find("\ntime step 3700, time 0.115625 n_in "), std::string::npos);
    const std::string tail = "\nreturning after 3712.000000 time steps\n";
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);

    EXPECT_EQ(fs::file_size("kelvadon.001"), 29696u);
    EXPECT_EQ(read_file("kelvadon.rcd"),
              "file\tittotal\tdt\t\tf0\tttotal\t\ttau0\tangle\r\n"
              "1\t3712\t3.125e-05\t1e+07\t0.116000\t0.000031\t30.000000\r\n");
    EXPECT_EQ(read_file("kelvadon.nfo"),
              "<<Atod Information>>\r\n"
              "File #   Samples   Sample Rate    Date    # Chan    Key   gain1   gain2   gain3   gain4\r\n"
              "001\t29\t250.000000\tDec 27 2000  2   QZ 0 0 0 0\r\n");

    // Every sample is a finite float of a plausible size for ~287,000
    // phasors of weight up to 1.
    const std::string samples = read_file("kelvadon.001");
    std::vector<float> values(samples.size() / 4);
    std::memcpy(values.data(), samples.data(), samples.size());
    double power = 0;
    for (float v : values) {
        ASSERT_TRUE(std::isfinite(v));
        power += static_cast<double>(v) * v;
    }
    EXPECT_GT(power / static_cast<double>(values.size() / 2), 1e4);
    EXPECT_LT(power / static_cast<double>(values.size() / 2), 1e6);
    // The first pair as the straightforward scalar build computes it.
    EXPECT_EQ(values[0], -88.5115737915039f);
    EXPECT_EQ(values[1], 179.11715698242188f);

    fs::remove("kelvadon.rcd");
    fs::remove("kelvadon.nfo");
    Child second;
    second.args = {"45"};
    ASSERT_EQ(second.run(kBin), 0) << read_file("stderr.txt");
    EXPECT_NE(read_file("stdout.txt").find("file 2, ittotal is 3712, angle 45.000000\n"), std::string::npos);
    EXPECT_EQ(read_file("kelvadon.rcd"), "2\t3712\t3.125e-05\t1e+07\t0.116000\t0.000031\t45.000000\r\n");
    EXPECT_EQ(read_file("kelvadon.nfo"), "002\t29\t250.000000\tDec 27 2000  2   QZ 0 0 0 0\r\n");
    EXPECT_EQ(fs::file_size("kelvadon.002"), 29696u);
    EXPECT_NE(read_file("kelvadon.002"), samples);
}

TEST(Program, RunsStartedTogetherTakeDifferentNumbers) {
    ScratchDir dir;
    const std::vector<std::string> angles = {"30", "45", "60"};
    std::vector<pid_t> pids;
    for (const std::string& angle : angles) {
        Child c;
        c.args = {angle};
        c.out_path = "stdout-" + angle + ".txt";
        c.err_path = "stderr-" + angle + ".txt";
        pids.push_back(c.start(kBin));
    }
    for (pid_t pid : pids) EXPECT_EQ(Child::wait(pid), 0);
    std::map<int, std::string> angle_of_file;
    for (const std::string& angle : angles) {
        std::smatch m;
        const std::string log = read_file("stdout-" + angle + ".txt");
        ASSERT_TRUE(std::regex_search(log, m, std::regex("file ([0-9]+), ittotal is 3712, angle ([0-9.]+)\n")));
        EXPECT_EQ(std::stod(m[2]), std::stod(angle));
        angle_of_file[std::stoi(m[1])] = angle;
    }
    ASSERT_EQ(angle_of_file.size(), 3u);
    for (const auto& [fileno, angle] : angle_of_file) {
        char name[32];
        std::snprintf(name, sizeof name, "kelvadon.%03d", fileno);
        EXPECT_GE(fileno, 1);
        EXPECT_LE(fileno, 3);
        EXPECT_EQ(fs::file_size(name), 29696u) << name;
        const std::string record = std::to_string(fileno) + "\t3712\t3.125e-05\t1e+07\t0.116000\t0.000031\t" + angle;
        EXPECT_NE(read_file("kelvadon.rcd").find(record), std::string::npos) << record;
    }
}

TEST(Program, ArgumentRules) {
    struct Case {
        std::vector<std::string> args;
        const char* file_line;
    };
    const std::vector<Case> cases = {
        {{}, "file 1, ittotal is 3712, angle 30.000000\n"},
        {{"45"}, "file 1, ittotal is 3712, angle 45.000000\n"},
        {{"abc"}, "file 1, ittotal is 3712, angle 0.000000\n"},
        {{"12.5deg"}, "file 1, ittotal is 3712, angle 12.500000\n"},
        {{"45", "60"}, "file 1, ittotal is 3712, angle 30.000000\n"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        Child child;
        child.args = c.args;
        const pid_t pid = child.start(kBin);
        // The line comes before the field is built; no need to wait for the
        // whole run.
        std::string log;
        for (int tries = 0; tries < 600 && log.find("test structure") == std::string::npos; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            log = read_file("stdout.txt");
        }
        ::kill(pid, SIGKILL);
        Child::wait(pid);
        EXPECT_EQ(log.substr(0, log.find("test structure")), std::string("lambda is 0.015800\n") + c.file_line);
    }
}

TEST(Program, FailuresGiveAMessageAndStatus255) {
    const std::string bin = kBin;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> directories;  // made beforehand
        std::optional<rlim_t> address_space;
        std::optional<rlim_t> file_size;
        std::string message;
        std::vector<std::string> files_after;  // besides stdout.txt, stderr.txt and the directories
        std::string out_path = "stdout.txt";
    };
    const std::vector<Case> cases = {
        {"infinite angle", {"1e999"}, {}, {}, {}, "angle 1e999 is not a finite number", {}},
        {"angle not a number", {"nan"}, {}, {}, {}, "angle nan is not a finite number", {}},
        {"run record cannot be opened", {}, {"kelvadon.rcd"}, {}, {}, "cannot open file kelvadon.rcd", {}},
        {"information file cannot be opened",
         {},
         {"kelvadon.nfo"},
         {},
         {},
         "cannot open file kelvadon.nfo",
         {"kelvadon.rcd"}},
        {"no memory for the store", {}, {}, rlim_t{160} << 20, {}, "cannot allocate the particle store", {}},
        {"sample file hits the size limit",
         {},
         {},
         {},
         rlim_t{4096},
         "cannot write file kelvadon.001",
         {"kelvadon.001", "kelvadon.nfo", "kelvadon.rcd"},
         "/dev/null"},  // the log would hit the limit too
        {"the log cannot be written",
         {},
         {},
         {},
         {},
         "cannot write the progress log",
         {"kelvadon.001", "kelvadon.nfo", "kelvadon.rcd"},
         "/dev/full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        for (const std::string& d : c.directories) fs::create_directory(d);
        Child child;
        child.args = c.args;
        child.address_space = c.address_space;
        child.file_size = c.file_size;
        child.out_path = c.out_path;
        EXPECT_EQ(child.run(kBin), 255);
        EXPECT_EQ(read_file("stderr.txt"), "error: " + bin + " " + c.message + "\n");
        std::vector<std::string> expected = c.files_after;
        expected.insert(expected.end(), c.directories.begin(), c.directories.end());
        expected.push_back("stderr.txt");
        if (c.out_path == "stdout.txt") expected.push_back("stdout.txt");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(directory_listing(), expected);
        if (c.file_size) {
            EXPECT_EQ(fs::file_size("kelvadon.001"), 4096u);  // what fitted, no more
            EXPECT_EQ(read_file("kelvadon.rcd").size(), 92u);
        } else if (fs::exists("kelvadon.001")) {
            EXPECT_EQ(fs::file_size("kelvadon.001"), 29696u);  // the samples are whole; the log is not
        } else if (fs::is_regular_file("kelvadon.rcd")) {
            EXPECT_EQ(fs::file_size("kelvadon.rcd"), 0u);  // opened, nothing written
        }
    }
}

}  // namespace
