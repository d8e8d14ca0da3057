#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "io/record_file.hpp"
#include "io/run_failure.hpp"
#include "io/sample_file.hpp"
#include "io/whole_file.hpp"
#include "run/params.hpp"
#include "run/records.hpp"
#include "support/tmpdir.hpp"

namespace kelvadon {
namespace {

// Forks n processes that all start body(i) together, when a pipe closes,
// and checks that every one of them ended it without an exception.
template <class Body>
void race(int n, const Body& body) {
    // The pipe serves as a starting gate: nothing is ever written to it, so a child's read blocks
    // until the last copy of the write end is closed and then returns end of file.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // A child inherits its own copy of the write end and has to close it. One copy left open
        // in a waiting child would keep the gate shut for all of them.
        if (pid == 0) {
            ::close(go[1]);
            char c;
            (void)::read(go[0], &c, 1);  // all start together when the pipe closes
            // The child leaves through _exit on both paths, so it never returns into the test
            // runner it was copied from. An exception becomes status 1; a gtest expectation that
            // fails inside body would not reach the parent.
            try {
                body(i);
                ::_exit(0);
            } catch (...) {
                ::_exit(1);
            }
        }
        pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    // Waiting comes after both ends are closed in the parent. With its write end still open the
    // children would never start, and waitpid would never return.
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

namespace fs = std::filesystem;

// The temporary stream is closed at the end of the statement, so the empty file exists on return.
// A file already there is truncated.
void touch(const std::string& name) { std::ofstream(name) << ""; }

// Binary mode keeps the CR LF pairs as they are. A file that cannot be opened gives an empty
// string, the same as an empty file, so tests about existence ask fs::exists instead.
std::string slurp(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The expected record texts below are those of default parameters after derive; a test that sets
// angle does so after this call.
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
    // The third case has 001 and 003 taken and expects 2: the lowest gap is filled, rather than
    // counting on from the highest number.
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
        // The file must exist as soon as create returns, before any sample is put, because its
        // presence is what reserves the number.
        EXPECT_TRUE(fs::exists(expected_name));
    }
}

// The metadata a kelvadon-sim run leaves beside its samples keeps their
// number even when the samples are gone: a new run's samples under it would
// stand beside another run's sidecar and look complete and described.
TEST(FileNumber, MetadataOfMissingSamplesKeepsTheNumber) {
    ScratchDir dir;
    touch("kelvadon.001.toml");
    touch("kelvadon.002.sigmf-meta");
    touch("kelvadon.003.toml.partial");  // a temporary, never read as a sidecar
    // Number 1 is held by a .toml and number 2 by a .sigmf-meta, while the .partial holds nothing,
    // so 3 is the first free one.
    SampleFile f = SampleFile::create(kSampleBase);
    EXPECT_EQ(f.fileno(), 3);
    EXPECT_EQ(f.name(), "kelvadon.003");
    // The numbers passed over must not be left with empty sample files from the search.
    EXPECT_FALSE(fs::exists("kelvadon.001"));
    EXPECT_FALSE(fs::exists("kelvadon.002"));
}

TEST(FileNumber, ADirectoryOrADanglingLinkTakesTheNumber) {
    ScratchDir dir;
    fs::create_directory("kelvadon.001");
    // A link to nowhere has no status, but the name is still taken: the
    // exclusive creation refuses it and the run moves on.
    fs::create_symlink("nowhere", "kelvadon.002");
    std::string name;
    // isfile counts the directory as present but not the dangling link, so the two names are
    // refused by different means: the first by the lookup, the second only when creation is tried.
    EXPECT_EQ(isfile(kSampleBase, 1, name), 1);
    EXPECT_EQ(name, "kelvadon.001");
    EXPECT_EQ(isfile(kSampleBase, 2, name), 0);
    SampleFile f = SampleFile::create(kSampleBase);
    EXPECT_EQ(f.fileno(), 3);
    // Creation that followed the link would have made this file and taken number 2.
    EXPECT_FALSE(fs::exists("nowhere"));
}

TEST(FileNumber, NumbersPastNineHundredNinetyNineGetMoreDigits) {
    ScratchDir dir;
    for (int n = 1; n <= 999; ++n) {
        char name[32];
        // The width in %03d is a minimum, not a limit: 7 gives 007, and 1000 keeps its four
        // digits.
        std::snprintf(name, sizeof name, "kelvadon.%03d", n);
        touch(name);
    }
    SampleFile f = SampleFile::create(kSampleBase);
    EXPECT_EQ(f.fileno(), 1000);
    EXPECT_EQ(f.name(), "kelvadon.1000");
    EXPECT_TRUE(fs::exists("kelvadon.1000"));
    std::string name;
    // Names below 100 keep their padding even when longer numbers are in use.
    EXPECT_EQ(isfile(kSampleBase, 42, name), 1);
    EXPECT_EQ(name, "kelvadon.042");
}

TEST(FileNumber, RacingProcessesNeverShareANumber) {
    ScratchDir dir;
    const int racers = 24;
    race(racers, [](int) {
        SampleFile f = SampleFile::create(kSampleBase);
        // The process id marks who wrote the file. A float holds whole numbers exactly up to
        // 16777216, so ids in that range stay distinct.
        const float mark = static_cast<float>(::getpid());
        f.put(mark, mark);
        f.close();
    });
    std::set<float> marks;
    for (int n = 1; n <= racers; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "kelvadon.%03d", n);
        const std::string bytes = slurp(name);
        // One pair is two floats of 4 bytes. A size of 16 would mean two writers in one file, and
        // 0 a number taken but not written.
        ASSERT_EQ(bytes.size(), 8u) << name;  // one writer each, nothing overwritten
        float mark;
        std::memcpy(&mark, bytes.data(), 4);
        marks.insert(mark);
    }
    // As many different marks as racers shows that no process wrote two of the files.
    EXPECT_EQ(marks.size(), static_cast<size_t>(racers));
    // With 001 to 024 all filled, a 025 would mean that some racer used up more than one number.
    EXPECT_FALSE(fs::exists("kelvadon.025"));
}

TEST(TextRecords, HeadersAndRecordsWithCrLf) {
    const Params p = built_in();
    EXPECT_EQ(run_record_header(), "file\tittotal\tdt\t\tf0\tttotal\t\ttau0\tangle\r\n");
    // The columns agree with each other: 3712 steps of 3.125e-05 make the 0.116 in the fifth
    // column.
    EXPECT_EQ(run_record_text(p, 1), "1\t3712\t3.125e-05\t1e+07\t0.116000\t0.000031\t30.000000\r\n");
    // The byte counts include CR and LF, so a lost CR or a changed tab shows here as well.
    EXPECT_EQ(run_record_header().size() + run_record_text(p, 1).size(), 40u + 52u);
    EXPECT_EQ(info_header(),
              "<<Atod Information>>\r\n"
              "File #   Samples   Sample Rate    Date    # Chan    Key   gain1   gain2   gain3   gain4\r\n");
    EXPECT_EQ(info_record_text(p, 1), "001\t29\t250.000000\tDec 27 2000  2   QZ 0 0 0 0\r\n");
    EXPECT_EQ(info_header().size() + info_record_text(p, 1).size(), 22u + 89u + 47u);
}

TEST(TextRecords, TheFileNumberDoesNotBringTheHeader) {
    Params p = built_in();
    p.angle = 45;
    EXPECT_EQ(run_record_text(p, 7), "7\t3712\t3.125e-05\t1e+07\t0.116000\t0.000031\t45.000000\r\n");
    // The run record writes the number bare, as 7, and the info record pads it to 007. The changed
    // angle leaves the info record as it was.
    EXPECT_EQ(info_record_text(p, 7), "007\t29\t250.000000\tDec 27 2000  2   QZ 0 0 0 0\r\n");
    EXPECT_EQ(info_record_text(p, 1234).substr(0, 5), "1234\t");
}

TEST(TextRecords, ALongAngleIsWrittenWhole) {
    Params p = built_in();
    p.angle = 1e300;
    const std::string rcd = run_record_text(p, 5);
    // 1e300 printed with %lf takes 301 digits, a point and 6 decimals, 308 characters, so 400
    // holds it with room to spare.
    char angle[400];
    std::snprintf(angle, sizeof angle, "%lf", 1e300);
    EXPECT_EQ(rcd, std::string("5\t3712\t3.125e-05\t1e+07\t0.116000\t0.000031\t") + angle + "\r\n");
    EXPECT_GT(rcd.size(), 300u);
}

// The header is written when the file is found empty at opening, and only
// then; the record is appended after what the file holds.
TEST(RecordFiles, HeaderOnceAtTheTopThenTheRecords) {
    struct Case {
        const char* what;
        std::optional<std::string> before;  // the file's bytes beforehand, if it exists
        std::string after_open;
        std::string after_append;
        // This tells whether the name was absent before opening, not whether a header was written:
        // the empty file gets a header too, yet counts as found.
        bool created;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, "H\r\n", "H\r\nline\r\n", true},
        {"an empty file", "", "H\r\n", "H\r\nline\r\n", false},
        {"a file with lines", "H\r\nold\r\n", "H\r\nold\r\n", "H\r\nold\r\nline\r\n", false},
        {"lines but no header", "old\r\n", "old\r\n", "old\r\nline\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        if (c.before) std::ofstream("kelvadon.rcd", std::ios::binary) << *c.before;
        RecordFile f = RecordFile::open(kRunRecordName, "H\r\n");
        EXPECT_EQ(f.created(), c.created);
        EXPECT_EQ(slurp("kelvadon.rcd"), c.after_open);  // at once, before any record
        f.append("line\r\n");
        EXPECT_EQ(slurp("kelvadon.rcd"), c.after_append);
        // Emptied meanwhile: the header comes again, in the record's write.
        std::ofstream("kelvadon.rcd", std::ios::binary | std::ios::trunc).flush();
        // f was opened before the truncation, so append has to look at the file's present state
        // and cannot rely on what open saw.
        f.append("next\r\n");
        EXPECT_EQ(slurp("kelvadon.rcd"), "H\r\nnext\r\n");
    }
}

TEST(RecordFiles, WhatIsNotARegularFileIsRefusedAtOnce) {
    struct Case {
        const char* what;
        // A plain function pointer is enough, since the lambdas below capture nothing.
        void (*make)();
    };
    const std::vector<Case> cases = {
        {"directory", [] { fs::create_directory("kelvadon.rcd"); }},
        {"FIFO without a reader", [] { ASSERT_EQ(::mkfifo("kelvadon.rcd", 0644), 0); }},
        {"FIFO with a reader", [] {
             ASSERT_EQ(::mkfifo("kelvadon.rcd", 0644), 0);
             // A nonblocking read end opens without waiting for a writer. With a reader present,
             // opening the FIFO for writing can succeed, so the refusal has to come from the
             // file's type.
             ASSERT_GE(::open("kelvadon.rcd", O_RDONLY | O_NONBLOCK), 0);  // left open for the case
         }},
        {"link to a directory", [] {
             fs::create_directory("elsewhere");
             fs::create_symlink("elsewhere", "kelvadon.rcd");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        c.make();
        try {
            RecordFile::open(kRunRecordName, "H\r\n");
            ADD_FAILURE() << "opened";
        } catch (const RunFailure& e) {
            EXPECT_STREQ(e.what(), "cannot open file kelvadon.rcd");
        }
    }
    // A link to nowhere: the file is made where it points, and is not this
    // run's to remove.
    ScratchDir dir;
    fs::create_symlink("target", "kelvadon.nfo");
    RecordFile f = RecordFile::open(kInfoName, "H\r\n");
    // Opening did bring the target into being, but the name kelvadon.nfo was already there as a
    // link, so created stays false and the removal does nothing.
    EXPECT_FALSE(f.created());
    f.remove_if_created();
    EXPECT_EQ(slurp("target"), "H\r\n");
}

// Runs fn in a child process with a file-size limit; its exit status.
template <typename Fn>
int with_file_size_limit(rlim_t limit, Fn fn) {
    // The limit is set in a child because it would otherwise stay on the test process and cut
    // short its later writes.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The default action of SIGXFSZ kills the process. With it ignored, a write past the limit
        // fails or comes back short, and the code under test can handle that.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        ::_exit(fn());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal gives 100 or more, which cannot be confused with the 0, 1 and 2 returned
    // by the callers' functions.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(RecordFiles, ALineIsWrittenWholeOrNotAtAll) {
    struct Case {
        const char* what;
        std::string before;
        rlim_t limit;
        std::string line;
        bool fits;
    };
    const std::string old = "H\r\nold line\r\n";
    const std::string line = "new line\r\n";
    const rlim_t whole = old.size() + line.size();
    const std::vector<Case> cases = {
        {"room for it", old, whole + 100, line, true},
        {"exactly room for it", old, whole, line, true},
        {"one byte short", old, whole - 1, line, false},
        {"half of it fits", old, old.size() + line.size() / 2, line, false},
        {"nothing fits", old, old.size(), line, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::ofstream("kelvadon.rcd", std::ios::binary) << c.before;
        const int status = with_file_size_limit(c.limit, [&] {
            try {
                RecordFile f = RecordFile::open(kRunRecordName, "H\r\n");
                f.append(c.line);
                return 0;
            } catch (const RunFailure& e) {
                // Status 1 stands for the expected message and 2 for any other RunFailure, so a
                // failure of the wrong kind does not pass as the right one.
                return std::string(e.what()) == "cannot write file kelvadon.rcd" ? 1 : 2;
            }
        });
        EXPECT_EQ(status, c.fits ? 0 : 1);
        // Where part of the line could be written, those bytes must be gone again: the file is
        // back to its 13 old bytes.
        EXPECT_EQ(slurp("kelvadon.rcd"), c.fits ? c.before + c.line : c.before);
        // The next line goes on a whole line.
        RecordFile::open(kRunRecordName, "H\r\n").append("next\r\n");
        EXPECT_EQ(slurp("kelvadon.rcd"), (c.fits ? c.before + c.line : c.before) + "next\r\n");
    }
    // A header that does not fit leaves no file behind.
    ScratchDir dir;
    // Two bytes cannot hold the header of 111, so open fails after the file has been made and has
    // to take it away itself; the caller never gets a handle to do so.
    EXPECT_EQ(with_file_size_limit(2, [] {
                  try {
                      RecordFile::open(kInfoName, info_header());
                      return 0;
                  } catch (const RunFailure& e) {
                      return std::string(e.what()) == "cannot write file kelvadon.nfo" ? 1 : 2;
                  }
              }),
              1);
    EXPECT_FALSE(fs::exists("kelvadon.nfo"));
}

TEST(RecordFiles, ARefusedRunRemovesOnlyWhatItCreated) {
    {
        ScratchDir dir;
        RecordFile f = RecordFile::open(kRunRecordName, "H\r\n");
        ASSERT_TRUE(f.created());
        f.remove_if_created();
        EXPECT_FALSE(fs::exists("kelvadon.rcd"));
    }
    {
        ScratchDir dir;
        std::ofstream("kelvadon.rcd", std::ios::binary) << "";
        RecordFile f = RecordFile::open(kRunRecordName, "H\r\n");
        EXPECT_FALSE(f.created());
        f.remove_if_created();
        EXPECT_EQ(slurp("kelvadon.rcd"), "H\r\n");  // found there: kept
    }
    {
        // Another run appended to the file this one created: its line stays.
        ScratchDir dir;
        RecordFile mine = RecordFile::open(kRunRecordName, "H\r\n");
        RecordFile::open(kRunRecordName, "H\r\n").append("theirs\r\n");
        // mine did create the file, but created alone is not enough to remove it: the content has
        // grown beyond the header.
        mine.remove_if_created();
        EXPECT_EQ(slurp("kelvadon.rcd"), "H\r\ntheirs\r\n");
    }
    {
        // Another run removed the file this one had opened: the record goes
        // to the name anew, not into the removed file.
        ScratchDir dir;
        RecordFile theirs = RecordFile::open(kRunRecordName, "H\r\n");
        RecordFile mine = RecordFile::open(kRunRecordName, "H\r\n");
        EXPECT_FALSE(mine.created());
        theirs.remove_if_created();
        // Only the header was in the file, so its creator could remove it even though mine still
        // has it open.
        ASSERT_FALSE(fs::exists("kelvadon.rcd"));
        mine.append("mine\r\n");
        EXPECT_EQ(slurp("kelvadon.rcd"), "H\r\nmine\r\n");
    }
}

TEST(RecordFiles, RacingProcessesWriteTheHeaderOnceAndEveryLineWhole) {
    ScratchDir dir;
    const int racers = 24;
    race(racers, [](int i) {
        RecordFile f = RecordFile::open(kInfoName, info_header());
        ::usleep(static_cast<useconds_t>(1000 * (i % 5)));
        // Racer i writes 200 + i copies of its own letter, so racer 3 writes 203 times d. Letter
        // and length together show a line that was cut or mixed with another.
        f.append(std::string(static_cast<size_t>(200 + i), static_cast<char>('a' + i)) + "\r\n");
    });
    const std::string text = slurp("kelvadon.nfo");
    ASSERT_EQ(text.substr(0, info_header().size()), info_header());
    std::istringstream lines(text.substr(info_header().size()));
    std::set<char> seen;
    for (std::string line; std::getline(lines, line);) {
        ASSERT_FALSE(line.empty());
        const char c = line[0];
        // The first letter gives the length to expect. getline drops the LF and leaves the CR,
        // which is therefore part of the comparison.
        EXPECT_EQ(line, std::string(static_cast<size_t>(200 + (c - 'a')), c) + "\r");
        seen.insert(c);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(racers));
    // The search starts at 1 to pass over the header at the top; a find anywhere later would be a
    // second header.
    EXPECT_EQ(text.find("<<Atod", 1), std::string::npos);
}

// The whole-file writer: a write that fails after its temporary was made
// (the write itself, past a file-size limit; the rename, onto a name that
// is a directory holding a file) throws "cannot write file NAME" and
// leaves no NAME.partial, and whatever held the name before is as it was.
TEST(WholeFile, AWriteThatFailsLateLeavesNoTemporary) {
    const std::string text(4096, 'x');
    {
        ScratchDir dir;
        write_whole_file("sidecar.toml", text);
        EXPECT_EQ(slurp("sidecar.toml"), text);
        EXPECT_FALSE(fs::exists("sidecar.toml.partial"));
    }
    {
        ScratchDir dir;
        fs::create_directory("sidecar.toml");
        std::ofstream("sidecar.toml/inside") << "kept";
        try {
            write_whole_file("sidecar.toml", text);
            ADD_FAILURE() << "written over a directory";
        } catch (const RunFailure& e) {
            EXPECT_STREQ(e.what(), "cannot write file sidecar.toml");
        }
        EXPECT_FALSE(fs::exists("sidecar.toml.partial"));
        EXPECT_EQ(slurp("sidecar.toml/inside"), "kept");
    }
    {
        ScratchDir dir;
        std::ofstream("sidecar.toml") << "before";
        // 0: refused as it should be; 1: written; 2: another message; 3: a
        // temporary left; 4: the file there before changed.
        const int status = with_file_size_limit(100, [&] {
            try {
                write_whole_file("sidecar.toml", text);
                return 1;
            } catch (const RunFailure& e) {
                if (std::string(e.what()) != "cannot write file sidecar.toml") return 2;
            }
            if (fs::exists("sidecar.toml.partial")) return 3;
            return slurp("sidecar.toml") == "before" ? 0 : 4;
        });
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(fs::exists("sidecar.toml.partial"));
    }
}

TEST(SampleFileBytes, PairsAreLittleEndianFloatsInPhaseFirst) {
    ScratchDir dir;
    SampleFile f = SampleFile::create(kSampleBase);
    ASSERT_TRUE(f.put(1.0f, -2.5f));
    ASSERT_TRUE(f.put(0.0f, 3.0e-5f));
    f.close();
    const std::string bytes = slurp("kelvadon.001");
    // 1.0f is 0x3f800000 and is stored as 00 00 80 3f; -2.5f is 0xc0200000, stored as 00 00 20 c0.
    // Two pairs of two floats make 16 bytes, with nothing before or after them.
    const unsigned char expected[] = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0,
                                      0x00, 0x00, 0x00, 0x00, 0x82, 0xa8, 0xfb, 0x37};
    ASSERT_EQ(bytes.size(), sizeof expected);
    EXPECT_EQ(std::memcmp(bytes.data(), expected, sizeof expected), 0);
}

}  // namespace
}  // namespace kelvadon
