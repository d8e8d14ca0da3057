// The real program, run as its users run it, in scratch directories. Most
// tests run kelvadon_small, the same program on a field of 20 chunks (the
// same run sequence, messages, record lines and sample-file length); the
// Slow* ones run the real program on its whole field.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/shown_arg.hpp"
#include "run/records.hpp"
#include "run/params.hpp"
#include "support/process.hpp"
#include "support/tmpdir.hpp"

namespace {

// The first lines of a first run's log at 30 degrees, for a field of
// nchunks chunks.
std::string first_run_log_head(int nchunks) {
    // The chunk count appears twice at the end of the head: 20 for kelvadon_small gives "nchunks
    // is 20" and "sorting 0 of 20". Everything before that is the same for both programs, but it
    // holds only for file 1 and the default angle.
    const std::string n = std::to_string(nchunks);
    return "lambda is 0.015800\n"
           "file 1, ittotal is 3712, angle 30.000000\n"
           "test structure\n"
           "structure value is 1.445000\n"
           "test rand\n"
           "427892043 is a random number\n"
           "starting first chunk\n"
           "j is 0, nchunks is " + n + "\n" + "sorting 0 of " + n + "\n";
}

namespace fs = std::filesystem;
const char* const kBin = KELVADON_BIN;
const char* const kSmall = KELVADON_SMALL_BIN;

// Both headers are compared byte for byte, so the tabs, the column spaces and the \r\n line ends
// are part of what is tested.
const std::string kRcdHeader = "file\tittotal\tdt\t\tf0\tttotal\t\ttau0\tangle\r\n";
const std::string kNfoHeader =
    "<<Atod Information>>\r\n"
    "File #   Samples   Sample Rate    Date    # Chan    Key   gain1   gain2   gain3   gain4\r\n";

// angle is text, and it must already have the six decimals the program writes, as in "45.000000".
// The other columns are the same for every run: 3712 steps of 3.125e-05 give the 0.116000.
std::string rcd_line(int fileno, const std::string& angle = "30.000000") {
    return std::to_string(fileno) + "\t3712\t3.125e-05\t1e+07\t0.116000\t0.000031\t" + angle + "\r\n";
}

std::string nfo_line(int fileno) {
    char n[16];
    // File numbers are padded to three digits here and in the sample file names, so run 1 is "001"
    // and kelvadon.001. The run record has the number without padding.
    std::snprintf(n, sizeof n, "%03d", fileno);
    return std::string(n) + "\t29\t250.000000\tDec 27 2000  2   QZ 0 0 0 0\r\n";
}

// The message line of a failed run of program.
std::string message(const std::string& program, const std::string& what) {
    return "error: " + kelvadon::shown_arg(program) + " " + what + "\n";
}

// Looks for prefix only at the start of each line. Near the end of the text compare() takes just
// the characters that are left, so a shorter rest counts as different. A line end at the very end
// does not open one more line.
size_t count_lines_starting(const std::string& text, const std::string& prefix) {
    size_t n = 0;
    for (size_t at = 0; at < text.size();) {
        if (text.compare(at, prefix.size(), prefix) == 0) ++n;
        const size_t nl = text.find('\n', at);
        // The last line has no line end: it has been counted above, and there is nothing after it.
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return n;
}

// Reads the current directory, so a ScratchDir must be in force. The iterator gives names in no
// fixed order, hence the sort before two listings are compared.
std::vector<std::string> directory_listing() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(".")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Takes its own copy, so the caller's list keeps its order.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// kelvadon_small on two threads: enough to go through the parallel code,
// without a team of spinning threads per tiny run.
struct SmallChild : Child {
    // This sets the whole env list. The tests that need another thread count start from a plain
    // Child and give their own OMP_NUM_THREADS.
    SmallChild() { env = {{"OMP_NUM_THREADS", "2"}}; }
};

// An earlier complete run in the current directory (file 1).
void earlier_run() {
    // Both outputs go to /dev/null so that this run leaves just its own three files, and no
    // stdout.txt or stderr.txt that could be taken for those of the run under test.
    SmallChild c;
    c.out_path = "/dev/null";
    c.err_path = "/dev/null";
    ASSERT_EQ(c.run(kSmall), 0);
}

// Three runs in one directory. The second still gets number 2 after both text files are deleted,
// when kelvadon.001 is the only data file left, so the number cannot depend on the text files.
TEST(Program, RunThenASecondRunAfterTheTextFilesWereDeleted) {
    ScratchDir dir;
    SmallChild first;
    ASSERT_EQ(first.run(kSmall), 0) << read_file("stderr.txt");
    const std::string log = read_file("stdout.txt");
    EXPECT_EQ(read_file("stderr.txt"), "");
    const std::string head = first_run_log_head(20);
    EXPECT_EQ(log.substr(0, head.size()), head);
    // One line for step 0 and one for every 100 steps up to 3700: 3700 / 100 + 1 = 38.
    EXPECT_EQ(count_lines_starting(log, "time step "), 38u);
    const std::string tail = "\nreturning after 3712.000000 time steps\n";
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
    // 3712 steps, each with a pair of 4-byte floats: 3712 * 2 * 4 = 29696 bytes.
    EXPECT_EQ(fs::file_size("kelvadon.001"), 29696u);
    EXPECT_EQ(read_file("kelvadon.rcd"), kRcdHeader + rcd_line(1));
    EXPECT_EQ(read_file("kelvadon.nfo"), kNfoHeader + nfo_line(1));

    // The text files are new again: they get their headers, whatever the
    // file number.
    fs::remove("kelvadon.rcd");
    fs::remove("kelvadon.nfo");
    SmallChild second;
    second.args = {"45"};
    ASSERT_EQ(second.run(kSmall), 0) << read_file("stderr.txt");
    EXPECT_NE(read_file("stdout.txt").find("file 2, ittotal is 3712, angle 45.000000\n"), std::string::npos);
    EXPECT_EQ(read_file("kelvadon.rcd"), kRcdHeader + rcd_line(2, "45.000000"));
    EXPECT_EQ(read_file("kelvadon.nfo"), kNfoHeader + nfo_line(2));
    EXPECT_EQ(fs::file_size("kelvadon.002"), 29696u);
    // The two runs differ only in their angle, 30 and 45 degrees, so equal samples would mean that
    // the argument reached the log but not the computation.
    EXPECT_NE(read_file("kelvadon.002"), read_file("kelvadon.001"));

    // An empty file counts as new; one with lines does not.
    std::ofstream("kelvadon.rcd", std::ios::trunc).flush();
    SmallChild third;
    ASSERT_EQ(third.run(kSmall), 0) << read_file("stderr.txt");
    // Each text file is judged by itself: the emptied run record starts again with its header,
    // while the information file, which has lines, only gains one.
    EXPECT_EQ(read_file("kelvadon.rcd"), kRcdHeader + rcd_line(3));
    EXPECT_EQ(read_file("kelvadon.nfo"), kNfoHeader + nfo_line(2) + nfo_line(3));
}

// The runs compete for file numbers and for the two shared text files. Each has its own angle, 10
// to 29, which later ties a log to its number and to its line in the run record.
TEST(Program, TwentyRunsStartedTogetherShareTheFilesInOrder) {
    ScratchDir dir;
    const int runs = 20;
    std::vector<pid_t> pids;
    for (int i = 0; i < runs; ++i) {
        Child c;
        c.args = {std::to_string(10 + i)};
        // All runs share one directory, so each needs its own output files; with the default names
        // they would write over each other's logs.
        c.out_path = "stdout-" + std::to_string(i) + ".txt";
        c.err_path = "stderr-" + std::to_string(i) + ".txt";
        // One thread per run, since twenty processes already compete for the processors.
        c.env = {{"OMP_NUM_THREADS", "1"}};
        pids.push_back(c.start(kSmall));
    }
    // Waiting begins only when all runs have been started. A wait inside the loop above would run
    // them one after another and test no sharing at all.
    for (pid_t pid : pids) EXPECT_EQ(Child::wait(pid), 0);
    std::map<int, int> angle_of_file;
    for (int i = 0; i < runs; ++i) {
        std::smatch m;
        const std::string log = read_file("stdout-" + std::to_string(i) + ".txt");
        ASSERT_TRUE(std::regex_search(log, m, std::regex("file ([0-9]+), ittotal is 3712, angle ([0-9.]+)\n")));
        EXPECT_EQ(std::stod(m[2]), 10 + i);
        // Keyed by file number, so two runs that took the same number would leave one entry. If
        // two runs both had number 7, the map would hold 19 entries and the size check below would
        // fail.
        angle_of_file[std::stoi(m[1])] = 10 + i;
    }
    ASSERT_EQ(angle_of_file.size(), static_cast<size_t>(runs));
    EXPECT_EQ(angle_of_file.begin()->first, 1);
    // Twenty different whole numbers with 1 as the least and 20 as the greatest can only be 1 to
    // 20, without a gap.
    EXPECT_EQ(angle_of_file.rbegin()->first, runs);

    // Each header once, at the top, then one whole line per run.
    const std::string rcd = read_file("kelvadon.rcd");
    const std::string nfo = read_file("kelvadon.nfo");
    ASSERT_EQ(rcd.substr(0, kRcdHeader.size()), kRcdHeader);
    ASSERT_EQ(nfo.substr(0, kNfoHeader.size()), kNfoHeader);
    // Multisets leave the order of the lines open, since the runs may append in any order, but
    // keep duplicates: a line written twice or torn in two makes the comparison fail.
    std::multiset<std::string> rcd_lines;
    std::multiset<std::string> nfo_lines;
    std::multiset<std::string> expected_rcd;
    std::multiset<std::string> expected_nfo;
    for (size_t at = kRcdHeader.size(), nl; at < rcd.size(); at = nl + 1) {
        nl = rcd.find('\n', at);
        rcd_lines.insert(rcd.substr(at, nl - at + 1));
    }
    for (size_t at = kNfoHeader.size(), nl; at < nfo.size(); at = nl + 1) {
        nl = nfo.find('\n', at);
        nfo_lines.insert(nfo.substr(at, nl - at + 1));
    }
    for (const auto& [fileno, angle] : angle_of_file) {
        char a[32];
        // Gives the six decimals rcd_line expects: 10 becomes "10.000000".
        std::snprintf(a, sizeof a, "%lf", static_cast<double>(angle));
        expected_rcd.insert(rcd_line(fileno, a));
        expected_nfo.insert(nfo_line(fileno));
        char name[32];
        std::snprintf(name, sizeof name, "kelvadon.%03d", fileno);
        EXPECT_EQ(fs::file_size(name), 29696u) << name;
    }
    EXPECT_EQ(rcd_lines, expected_rcd);
    EXPECT_EQ(nfo_lines, expected_nfo);
}

// The angle is the number at the start of the argument: text after it is ignored, and text without
// a number gives 0. With two arguments neither is used and the default of 30 applies.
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
        // A new directory for each case, so that every run is file 1, as the expected lines say.
        ScratchDir dir;
        SmallChild child;
        child.args = c.args;
        EXPECT_EQ(child.run(kSmall), 0);
        const std::string log = read_file("stdout.txt");
        // Compares all of the log before "test structure", so an extra line there, such as a
        // warning, fails too. If that text is missing, the whole log is compared and the case
        // fails.
        EXPECT_EQ(log.substr(0, log.find("test structure")), std::string("lambda is 0.015800\n") + c.file_line);
    }
}

// Files made before a case: by kind, with their bytes for regular files.
void make_fifo(const char* name) { ASSERT_EQ(::mkfifo(name, 0644), 0); }
// Binary mode writes the bytes as given, and an empty string still makes an empty file.
void make_file(const char* name, const std::string& bytes) { std::ofstream(name, std::ios::binary) << bytes; }

// Runs child with its standard error in a pipe, which no file-size limit
// cuts short, and leaves what came through in stderr.txt.
int run_with_error_pipe(Child& child, const char* program) {
    // This value cannot be mistaken for an exit status, so the caller's comparison with 255 fails.
    if (::mkfifo("stderr.fifo", 0644) != 0) return -1000;
    // The reader must be open before the child starts, or the child's open for writing would wait
    // for one. O_NONBLOCK lets this open return although there is no writer yet.
    const int reader = ::open("stderr.fifo", O_RDONLY | O_NONBLOCK);
    child.err_path = "stderr.fifo";
    const int status = child.run(program);
    std::string err;
    char buf[4096];
    // The child has ended by now and its message waits in the pipe, which is large enough for one
    // short line. With no writer left, read returns 0 once the pipe is empty, and the loop ends.
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
    ::close(reader);
    ::unlink("stderr.fifo");
    // Written by the test process, to which the child's file-size limit does not apply. The FIFO
    // is already unlinked, so directory listings show only this file.
    std::ofstream("stderr.txt", std::ios::binary) << err;
    return status;
}

// Each case runs in its own directory and checks four things: the status, the exact message, the
// exact list of files left behind, and the contents or sizes of those files.
TEST(Program, FailuresGiveOneMessageAndStatus255) {
    const std::string small = kSmall;
    const std::string earlier_rcd = kRcdHeader + rcd_line(1);
    const std::string earlier_nfo = kNfoHeader + nfo_line(1);
    // Exactly 29000 bytes: the header, a filler of x, and the two bytes of the line end.
    const std::string long_rcd = kRcdHeader + std::string(29000 - kRcdHeader.size() - 2, 'x') + "\r\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::function<void()> setup;
        std::string message;
        std::vector<std::string> files_after;  // besides stdout.txt and stderr.txt
        std::map<std::string, std::string> bytes_after;
        // For files whose length is known but whose bytes are not spelled out here, namely the
        // sample files.
        std::map<std::string, uintmax_t> sizes_after;
        // The members from here on have defaults, so a case can stop after sizes_after and run
        // without limits, with its log in stdout.txt and its usual program name.
        std::optional<rlim_t> file_size = {};
        std::optional<rlim_t> open_files = {};
        std::string out_path = "stdout.txt";
        std::optional<std::string> argv0 = {};
    };
    // The limits are chosen to fail at one particular write. The run record line for file 1 has 52
    // bytes, so 30 bytes of room after 29000 are too few for it, while the information file's
    // header still fits. 29695 is one byte less than a whole sample file, so only its last byte is
    // refused. The setups that capture by reference use the strings above, which outlive the loop.
    const std::vector<Case> cases = {
        {"infinite angle", {"1e999"}, [] {}, "angle 1e999 is not a finite number", {}, {}, {}},
        {"angle not a number", {"nan"}, [] {}, "angle nan is not a finite number", {}, {}, {}},
        {"an angle with an escape sequence and a line end",
         {"nan\x1b[2J\nfake: line"},
         [] {},
         "angle nan\\x1b[2J\\x0afake: line is not a finite number",
         {},
         {},
         {}},
        {"a 100,000-character angle",
         {"nan" + std::string(99997, '7')},
         [] {},
         "angle nan" + std::string(77, '7') + "... is not a finite number",
         {},
         {},
         {}},
        {"a program name with controls in it",
         {"nan"},
         [] {},
         "",
         {},
         {},
         {},
         {},
         {},
         "stdout.txt",
         std::string("kel\x1b[31mvadon\n")},
        {"run record is a directory",
         {},
         [] { fs::create_directory("kelvadon.rcd"); },
         "cannot open file kelvadon.rcd",
         {"kelvadon.rcd"},
         {},
         {}},
        {"run record is a FIFO", {}, [] { make_fifo("kelvadon.rcd"); }, "cannot open file kelvadon.rcd",
         {"kelvadon.rcd"}, {}, {}},
        {"information file is a directory: the new run record goes again",
         {},
         [] { fs::create_directory("kelvadon.nfo"); },
         "cannot open file kelvadon.nfo",
         {"kelvadon.nfo"},
         {},
         {}},
        {"information file is a FIFO: the run record found there stays as it was",
         {},
         [&] {
             make_file("kelvadon.rcd", earlier_rcd);
             make_fifo("kelvadon.nfo");
         },
         "cannot open file kelvadon.nfo",
         {"kelvadon.nfo", "kelvadon.rcd"},
         {{"kelvadon.rcd", earlier_rcd}},
         {}},
        {"sample file cannot be opened: the new text files go again",
         {},
         [] {},
         "cannot open file kelvadon.001",
         {},
         {},
         {},
         {},
         rlim_t{5}},  // descriptors 0 to 2, and the two text files
        {"sample file cannot be opened: the text files found there stay as they were",
         {},
         [&] {
             // The run record already lists a run 1, but there is no kelvadon.001, so this run is
             // number 1 again, as the expected message shows.
             make_file("kelvadon.rcd", earlier_rcd);
             // An empty information file that was there before the run is kept after the failure,
             // now with its header; one made by the run itself is removed again.
             make_file("kelvadon.nfo", "");
         },
         "cannot open file kelvadon.001",
         {"kelvadon.nfo", "kelvadon.rcd"},
         {{"kelvadon.rcd", earlier_rcd}, {"kelvadon.nfo", kNfoHeader}},
         {},
         {},
         rlim_t{5}},
        {"the header does not fit",
         {},
         [] {},
         "cannot write file kelvadon.rcd",
         {},
         {},
         {},
         rlim_t{10}},
        {"the run record's line does not fit: none of it is written",
         {},
         [&] { make_file("kelvadon.rcd", long_rcd); },
         "cannot write file kelvadon.rcd",
         {"kelvadon.001", "kelvadon.nfo", "kelvadon.rcd"},
         {{"kelvadon.rcd", long_rcd}, {"kelvadon.nfo", kNfoHeader}, {"kelvadon.001", ""}},
         {},
         rlim_t{29000 + 30}},
        {"sample file hits the size limit",
         {},
         [] {},
         "cannot write file kelvadon.001",
         {"kelvadon.001", "kelvadon.nfo", "kelvadon.rcd"},
         {{"kelvadon.rcd", earlier_rcd}, {"kelvadon.nfo", earlier_nfo}},
         {{"kelvadon.001", 4096u}},  // what fitted, no more
         rlim_t{4096},
         {},
         "/dev/null"},  // the log would hit the limit too
        {"only the final flush of the sample file fails",
         {},
         [] {},
         "cannot write file kelvadon.001",
         {"kelvadon.001", "kelvadon.nfo", "kelvadon.rcd"},
         {{"kelvadon.rcd", earlier_rcd}, {"kelvadon.nfo", earlier_nfo}},
         {{"kelvadon.001", 29695u}},
         rlim_t{29695},  // every buffer written before the close fits
         {},
         "/dev/null"},
        {"the log cannot be written",
         {},
         [] {},
         "cannot write the progress log",
         {"kelvadon.001", "kelvadon.nfo", "kelvadon.rcd"},
         {{"kelvadon.rcd", earlier_rcd}, {"kelvadon.nfo", earlier_nfo}},
         {{"kelvadon.001", 29696u}},  // the samples are whole; the log is not
         {},
         {},
         "/dev/full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        // Must come after the ScratchDir, because the setups create their files by relative name.
        c.setup();
        SmallChild child;
        child.args = c.args;
        child.file_size = c.file_size;
        child.open_files = c.open_files;
        child.out_path = c.out_path;
        child.argv0 = c.argv0;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(run_with_error_pipe(child, kSmall), 255);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));  // nothing waits
        const std::string program = c.argv0 ? *c.argv0 : small;
        // The case with its own program name leaves its message field empty; its angle is "nan",
        // so the text is given here.
        const std::string what = c.argv0 ? "angle nan is not a finite number" : c.message;
        EXPECT_EQ(read_file("stderr.txt"), message(program, what));
        std::vector<std::string> expected = c.files_after;
        expected.push_back("stderr.txt");
        // A log sent to /dev/null or /dev/full leaves no stdout.txt in the directory.
        if (c.out_path == "stdout.txt") expected.push_back("stdout.txt");
        EXPECT_EQ(directory_listing(), sorted(expected));
        for (const auto& [name, bytes] : c.bytes_after) EXPECT_EQ(read_file(name), bytes) << name;
        for (const auto& [name, size] : c.sizes_after) EXPECT_EQ(fs::file_size(name), size) << name;
    }
    // message() builds the expected name with shown_arg itself, so a mistake there would go
    // unnoticed in the loop. This compares its result with fixed text.
    EXPECT_EQ(kelvadon::shown_arg("kel\x1b[31mvadon\n"), "kel\\x1b[31mvadon\\x0a");
}

// A newly opened file gets the lowest free descriptor. With 1 or 2 closed, a data file could get
// that number, and the log or the error message would then be written into it. The exact contents
// checked below would show this.
TEST(Program, ClosedStandardStreamsTakeNoFile) {
    struct Case {
        const char* what;
        std::vector<int> closed;
        bool earlier;  // a complete run in the directory beforehand
        std::vector<std::string> args;
        bool nfo_directory;
        int status;
        std::string message;  // on standard error, when it is open
    };
    const std::vector<Case> cases = {
        {"input and output closed", {0, 1}, true, {}, false, 255, "cannot write the progress log"},
        {"output closed, new directory", {1}, false, {}, false, 255, "cannot write the progress log"},
        {"all three closed", {0, 1, 2}, true, {}, false, 255, ""},
        {"input closed", {0}, true, {}, false, 0, ""},
        {"error output closed, a failure after the run record is opened", {2}, true, {}, true, 255, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::string rcd;
        std::string nfo;
        if (c.earlier) {
            earlier_run();
            // Kept so that the new run can be checked to have only added to the files: the
            // expected contents are these bytes plus one line.
            rcd = read_file("kelvadon.rcd");
            nfo = read_file("kelvadon.nfo");
        }
        if (c.nfo_directory) {
            fs::remove("kelvadon.nfo");
            // A directory cannot be opened for writing, so the run fails after it has opened the
            // run record. That is when a message sent to descriptor 2 could land in the record.
            fs::create_directory("kelvadon.nfo");
        }
        SmallChild child;
        child.closed = c.closed;
        EXPECT_EQ(child.run(kSmall), c.status);
        // With descriptor 2 closed the message has nowhere to go, so stderr.txt is expected to be
        // empty even when the run fails.
        const bool err_open = std::find(c.closed.begin(), c.closed.end(), 2) == c.closed.end();
        EXPECT_EQ(read_file("stderr.txt"), err_open && !c.message.empty() ? message(kSmall, c.message) : "");
        if (c.nfo_directory) {
            EXPECT_EQ(read_file("kelvadon.rcd"), rcd);  // the message did not land in it
            EXPECT_FALSE(fs::exists("kelvadon.002"));
            // This run ended before it had a sample file, so the checks of a whole run below do
            // not apply.
            continue;
        }
        const int n = c.earlier ? 2 : 1;
        char name[32];
        std::snprintf(name, sizeof name, "kelvadon.%03d", n);
        // The samples are whole even where the status is 255: a log that cannot be written makes
        // the run fail but costs no data.
        EXPECT_EQ(fs::file_size(name), 29696u);
        EXPECT_EQ(read_file("kelvadon.rcd"), (c.earlier ? rcd : kRcdHeader) + rcd_line(n));
        EXPECT_EQ(read_file("kelvadon.nfo"), (c.earlier ? nfo : kNfoHeader) + nfo_line(n));  // its line, no log
        if (std::find(c.closed.begin(), c.closed.end(), 1) == c.closed.end()) {
            EXPECT_NE(read_file("stdout.txt").find("returning after 3712"), std::string::npos);
        }
    }
}

TEST(Program, AFirstRunKilledDuringItsFieldBuildLeavesBothHeaders) {
    ScratchDir dir;
    // The log goes into a pipe nobody reads: the run stops in the field
    // build, at the listing of the first chunk, which is larger than a pipe.
    ASSERT_EQ(::mkfifo("log.fifo", 0644), 0);
    // Opened first and without blocking, so the child can open the FIFO for writing. It is never
    // read from, so the child's writes stop once the pipe is full.
    const int reader = ::open("log.fifo", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Child child;
    child.out_path = "log.fifo";
    // start, not run: the child cannot finish by itself, so waiting for it here would never end.
    const pid_t pid = child.start(kBin);
    const std::string rcd = kRcdHeader + rcd_line(1);
    // Waits up to 600 * 20 ms = 12 seconds for the run record's line. If it never comes, the loop
    // just ends and the comparison below reports it.
    for (int tries = 0; tries < 600 && read_file("kelvadon.rcd") != rcd; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The line comes before the field build, so the run gets a little more time to reach the
    // listing where it stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(pid, SIGKILL);
    // Child::wait gives a death by signal as the negative signal number, which tells it apart from
    // an exit status.
    EXPECT_EQ(Child::wait(pid), -SIGKILL);
    ::close(reader);
    EXPECT_EQ(read_file("kelvadon.rcd"), rcd);
    // The information file gets its line only after the field build, so a run killed there leaves
    // just the header.
    EXPECT_EQ(read_file("kelvadon.nfo"), kNfoHeader);

    SmallChild next;
    ASSERT_EQ(next.run(kSmall), 0) << read_file("stderr.txt");
    EXPECT_EQ(read_file("kelvadon.rcd"), rcd + rcd_line(2));
    // The killed run keeps number 1 and its line in the run record, but the information file goes
    // from its header straight to 002.
    EXPECT_EQ(read_file("kelvadon.nfo"), kNfoHeader + nfo_line(2));
}

// The whole program on its whole field: the log, the three files and the
// first samples.
TEST(Program, SlowDefaultRunOnTheWholeField) {
    ScratchDir dir;
    Child first;
    ASSERT_EQ(first.run(kBin), 0) << read_file("stderr.txt");
    const std::string log = read_file("stdout.txt");
    EXPECT_EQ(read_file("stderr.txt"), "");

    const std::string head = first_run_log_head(20000);
    EXPECT_EQ(log.substr(0, head.size()), head);
    EXPECT_NE(log.find("\npart[i].xrange 1.60354e-07\tpart[i].yrange -0.0449502\tpart[i].ampl 0.404172\n"),
              std::string::npos);
    EXPECT_NE(log.find("\nsorted and rearranged into ptcls array.\n0: 0.000000 -0.044950\n"), std::string::npos);
    EXPECT_EQ(count_lines_starting(log, "j is "), 20000u);
    // 20000 chunks of 1000 make 20,000,000 particles, which is why the last index looked for below
    // is 19999999.
    EXPECT_EQ(count_lines_starting(log, "NCHUNK 1000, ptcls "), 20000u);
    // 200 lines for 20000 chunks, one for every hundred.
    EXPECT_EQ(count_lines_starting(log, "sorting "), 200u);
    EXPECT_EQ(count_lines_starting(log, "part[i].xrange "), 1000u);
    EXPECT_EQ(count_lines_starting(log, "19999999: 6.9"), 1u);
    EXPECT_EQ(count_lines_starting(log, "time step "), 38u);
    EXPECT_NE(log.find("\nstart main loop\nittotal is 3712\ntime step 0, time 0.000000 n_in 0\ntime step 100, "),
              std::string::npos);
    // 3700 steps of 3.125e-05 are 0.115625.
    EXPECT_NE(log.find("\ntime step 3700, time 0.115625 n_in "), std::string::npos);
    const std::string tail = "\nreturning after 3712.000000 time steps\n";
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);

    EXPECT_EQ(fs::file_size("kelvadon.001"), 29696u);
    EXPECT_EQ(read_file("kelvadon.rcd"), kRcdHeader + rcd_line(1));
    EXPECT_EQ(read_file("kelvadon.nfo"), kNfoHeader + nfo_line(1));

    // Every sample is a finite float of a plausible size for ~287,000
    // phasors of weight up to 1.
    const std::string samples = read_file("kelvadon.001");
    // 29696 / 4 = 7424 floats, or 3712 pairs. The bytes are copied into floats in the machine's
    // own byte order.
    std::vector<float> values(samples.size() / 4);
    std::memcpy(values.data(), samples.data(), samples.size());
    double power = 0;
    for (float v : values) {
        ASSERT_TRUE(std::isfinite(v));
        power += static_cast<double>(v) * v;
    }
    // The mean over the pairs of the sum of their two squares. For phasors with random phases this
    // is about the sum of their squared weights, at most about 287,000 here, so the bounds leave
    // room on both sides. The first pair alone gives about 39,900.
    EXPECT_GT(power / static_cast<double>(values.size() / 2), 1e4);
    EXPECT_LT(power / static_cast<double>(values.size() / 2), 1e6);
    // The first pair as the straightforward scalar build computes it.
    EXPECT_EQ(values[0], -88.5115737915039f);
    // Both values are compared exactly, not within a tolerance, so a change in the order of the
    // additions or in rounding shows up here.
    EXPECT_EQ(values[1], 179.11715698242188f);
}

// Under a limit on its address space a run either is complete or ends with
// one message, status 255 and no file at all: the store, the threads and a
// margin for everything after them are secured before any file is opened.
TEST(Program, SlowEveryMemoryLimitGivesACompleteRunOrOneMessageAndNoFile) {
    std::vector<rlim_t> limits_mb;
    // Steps of 10 MB cover the range in which the outcome changes; the three larger limits below
    // are there to be sure of complete runs.
    for (rlim_t mb = 150; mb <= 280; mb += 10) limits_mb.push_back(mb);
    for (rlim_t mb : {300, 340, 400}) limits_mb.push_back(mb);
    std::string reference;
    int complete = 0;
    int refused = 0;
    for (const rlim_t mb : limits_mb) {
        SCOPED_TRACE(std::to_string(mb) + " MB");
        ScratchDir dir;
        Child child;
        // Megabytes to bytes: 220 << 20 is 230,686,720, less than the store alone needs, while 230
        // << 20 is 241,172,480, which leaves little more than 1 MB for all the rest.
        child.address_space = mb << 20;
        // Thread stacks count towards the address space, so a fixed team keeps the need for memory
        // from depending on the machine's number of processors.
        child.env = {{"OMP_NUM_THREADS", "4"}};
        const int status = child.run(kBin);
        const std::string err = read_file("stderr.txt");
        if (status == 0) {
            ++complete;
            EXPECT_EQ(err, "");
            EXPECT_EQ(read_file("kelvadon.rcd"), kRcdHeader + rcd_line(1));
            EXPECT_EQ(read_file("kelvadon.nfo"), kNfoHeader + nfo_line(1));
            const std::string samples = read_file("kelvadon.001");
            ASSERT_EQ(samples.size(), 29696u);
            // The first complete run sets the reference. Later ones must match it byte for byte,
            // so a tight limit may stop a run but never change its samples.
            if (reference.empty()) reference = samples;
            EXPECT_EQ(samples, reference);
            float first[2];
            std::memcpy(first, samples.data(), sizeof first);
            EXPECT_EQ(first[0], -88.5115737915039f);
            EXPECT_EQ(first[1], 179.11715698242188f);
            EXPECT_NE(read_file("stdout.txt").find("\nreturning after 3712.000000 time steps\n"), std::string::npos);
        } else {
            ++refused;
            EXPECT_EQ(status, 255);
            EXPECT_TRUE(err == message(kBin, "cannot allocate the particle store") ||
                        err == message(kBin, "cannot allocate memory"))
                << err;
            EXPECT_EQ(directory_listing(), (std::vector<std::string>{"stderr.txt", "stdout.txt"}));
            // A refused run has not even written the first line of its log, so the memory is
            // secured before any output.
            EXPECT_EQ(read_file("stdout.txt"), "");
        }
    }
    // 240,000,000 bytes of store: the lowest limits refuse, the highest run.
    EXPECT_GT(complete, 3);
    // Keeps the loop from passing with one outcome only. The eight limits from 150 to 220 are
    // below the size of the store, so more than five refusals are sure to come.
    EXPECT_GT(refused, 5);
}

}  // namespace
