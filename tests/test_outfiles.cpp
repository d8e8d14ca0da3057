#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run/outfiles.hpp"
#include "run/params.hpp"
#include "support/tmpdir.hpp"

namespace kelvadon {
namespace {

namespace fs = std::filesystem;

void touch(const std::string& name) { std::ofstream(name) << ""; }

std::string slurp(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Params built_in() {
    Params p;
    derive(p);
    return p;
}

TEST(FileNumber, FirstFreeNameIsTaken) {
    struct Case {
        std::vector<std::string> existing;
        int32_t expected;
    };
    const std::vector<Case> cases = {
        {{}, 1},
        {{"kelvadon.001", "kelvadon.002"}, 3},
        {{"kelvadon.001", "kelvadon.003"}, 2},
        {{"kelvadon.1", "kelvadon.01", "kelvadon.rcd"}, 1},  // only the three-digit name counts
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        for (const std::string& name : c.existing) touch(name);
        SampleFile f = SampleFile::create(kSampleBase);
        char expected_name[32];
        std::snprintf(expected_name, sizeof expected_name, "kelvadon.%03d", c.expected);
        EXPECT_EQ(f.fileno(), c.expected);
        EXPECT_EQ(f.name(), expected_name);
        EXPECT_TRUE(fs::exists(expected_name));
    }
}

TEST(FileNumber, ADirectoryOrADanglingLinkTakesTheNumber) {
    ScratchDir dir;
    fs::create_directory("kelvadon.001");
    // A link to nowhere has no status, but the name is still taken: the
    // exclusive creation refuses it and the run moves on.
    fs::create_symlink("nowhere", "kelvadon.002");
    std::string name;
    EXPECT_EQ(isfile(kSampleBase, 1, name), 1);
    EXPECT_EQ(name, "kelvadon.001");
    EXPECT_EQ(isfile(kSampleBase, 2, name), 0);
    SampleFile f = SampleFile::create(kSampleBase);
    EXPECT_EQ(f.fileno(), 3);
    EXPECT_FALSE(fs::exists("nowhere"));
}

TEST(FileNumber, NumbersPastNineHundredNinetyNineGetMoreDigits) {
    ScratchDir dir;
    for (int n = 1; n <= 999; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "kelvadon.%03d", n);
        touch(name);
    }
    SampleFile f = SampleFile::create(kSampleBase);
    EXPECT_EQ(f.fileno(), 1000);
    EXPECT_EQ(f.name(), "kelvadon.1000");
    EXPECT_TRUE(fs::exists("kelvadon.1000"));
    std::string name;
    EXPECT_EQ(isfile(kSampleBase, 42, name), 1);
    EXPECT_EQ(name, "kelvadon.042");
}

TEST(FileNumber, RacingProcessesNeverShareANumber) {
    ScratchDir dir;
    const int racers = 24;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < racers; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            char c;
            (void)::read(go[0], &c, 1);  // all start together when the pipe closes
            try {
                SampleFile f = SampleFile::create(kSampleBase);
                const float mark = static_cast<float>(::getpid());
                f.put(mark, mark);
                f.close();
                ::_exit(0);
            } catch (...) {
                ::_exit(1);
            }
        }
        pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<float> marks;
    for (int n = 1; n <= racers; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "kelvadon.%03d", n);
        const std::string bytes = slurp(name);
        ASSERT_EQ(bytes.size(), 8u) << name;  // one writer each, nothing overwritten
        float mark;
        std::memcpy(&mark, bytes.data(), 4);
        marks.insert(mark);
    }
    EXPECT_EQ(marks.size(), static_cast<size_t>(racers));
    EXPECT_FALSE(fs::exists("kelvadon.025"));
}

TEST(TextRecords, FirstRunHasHeadersWithCrLf) {
    const Params p = built_in();
    const std::string rcd = run_record_text(p, 1);
    EXPECT_EQ(rcd,
              "file\tittotal\tdt\t\tf0\tttotal\t\ttau0\tangle\r\n"
              "1\t3712\t3.125e-05\t1e+07\t0.116000\t0.000031\t30.000000\r\n");
    EXPECT_EQ(rcd.size(), 40u + 52u);

    const std::string nfo = info_record_text(p, 1);
    EXPECT_EQ(nfo,
              "<<Atod Information>>\r\n"
              "File #   Samples   Sample Rate    Date    # Chan    Key   gain1   gain2   gain3   gain4\r\n"
              "001\t29\t250.000000\tDec 27 2000  2   QZ 0 0 0 0\r\n");
    EXPECT_EQ(nfo.size(), 22u + 89u + 47u);
}

TEST(TextRecords, LaterRunsHaveOnlyTheirRecord) {
    Params p = built_in();
    p.angle = 45;
    EXPECT_EQ(run_record_text(p, 7), "7\t3712\t3.125e-05\t1e+07\t0.116000\t0.000031\t45.000000\r\n");
    EXPECT_EQ(info_record_text(p, 7), "007\t29\t250.000000\tDec 27 2000  2   QZ 0 0 0 0\r\n");
    EXPECT_EQ(info_record_text(p, 1234).substr(0, 5), "1234\t");
}

TEST(TextRecords, ALongAngleIsWrittenWhole) {
    Params p = built_in();
    p.angle = 1e300;
    const std::string rcd = run_record_text(p, 5);
    char angle[400];
    std::snprintf(angle, sizeof angle, "%lf", 1e300);
    EXPECT_EQ(rcd, std::string("5\t3712\t3.125e-05\t1e+07\t0.116000\t0.000031\t") + angle + "\r\n");
    EXPECT_GT(rcd.size(), 300u);
}

TEST(TextRecords, AppendedAfterWhatTheFileHolds) {
    ScratchDir dir;
    std::ofstream("kelvadon.rcd", std::ios::binary) << "old line\r\n";
    write_and_close(open_append(kRunRecordName), "new line\r\n", kRunRecordName);
    EXPECT_EQ(slurp("kelvadon.rcd"), "old line\r\nnew line\r\n");
}

TEST(OutputFailures, OpenAndWriteFailuresNameTheFile) {
    ScratchDir dir;
    fs::create_directory("kelvadon.rcd");
    try {
        open_append(kRunRecordName);
        ADD_FAILURE() << "opened a directory for appending";
    } catch (const RunFailure& e) {
        EXPECT_STREQ(e.what(), "cannot open file kelvadon.rcd");
    }
    TextFile full(std::fopen("/dev/full", "ab"));
    ASSERT_NE(full, nullptr);
    try {
        write_and_close(std::move(full), "a line\r\n", kInfoName);
        ADD_FAILURE() << "a write to a full device went unnoticed";
    } catch (const RunFailure& e) {
        EXPECT_STREQ(e.what(), "cannot write file kelvadon.nfo");
    }
}

TEST(SampleFileBytes, PairsAreLittleEndianFloatsInPhaseFirst) {
    ScratchDir dir;
    SampleFile f = SampleFile::create(kSampleBase);
    ASSERT_TRUE(f.put(1.0f, -2.5f));
    ASSERT_TRUE(f.put(0.0f, 3.0e-5f));
    f.close();
    const std::string bytes = slurp("kelvadon.001");
    const unsigned char expected[] = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0,
                                      0x00, 0x00, 0x00, 0x00, 0x82, 0xa8, 0xfb, 0x37};
    ASSERT_EQ(bytes.size(), sizeof expected);
    EXPECT_EQ(std::memcmp(bytes.data(), expected, sizeof expected), 0);
}

}  // namespace
}  // namespace kelvadon
