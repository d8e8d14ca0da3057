// The programs that run a kernel and KELVADON_ISA (synthesis/isa.hpp): they
// refuse a value the registry refuses before they create any file, and name
// the kernel of a run where their output is meant to (kelvadon-sim's
// summary and sidecar; not kelvadon's log or files, which are its own).

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/shown_arg.hpp"
#include "spectrum/sidecar.hpp"
#include "support/isa_param.hpp"
#include "support/process.hpp"
#include "support/tmpdir.hpp"
#include "synthesis/isa.hpp"
#include "synthesis/isa_registry.hpp"

namespace kelvadon {
namespace {

using detail::choose_isa;

// The message choose_isa refuses requested with on this processor, or "".
std::string refusal(const char* requested) {
    try {
        choose_isa(requested, detail::cpu_features());
    } catch (const IsaError& e) {
        return e.what();
    }
    return "";
}

// The programs that run a kernel, started as their users start them.
struct Program {
    const char* name;
    const char* path;
    std::vector<std::string> args;
    std::string prefix;  // of its error line, after "error: "
};

const Program kPrograms[] = {
    {"kelvadon", KELVADON_BIN, {}, shown_arg(KELVADON_BIN) + " "},
    {"kelvadon_small", KELVADON_SMALL_BIN, {"45"}, shown_arg(KELVADON_SMALL_BIN) + " "},
    {"kelvadon-sim", KELVADON_SIM_BIN, {"--set", "run.steps=50"}, ""},
    {"kelvadon-sim counter", KELVADON_SIM_BIN, {"--set", "run.generator=counter", "--set", "run.steps=50"}, ""},
    {"kelvadon-sim sweep", KELVADON_SIM_BIN, {"--set", "run.steps=50", "--sweep", "transducers.angle_deg=30,45"}, ""},
};

// Each program refuses value with the message the registry gives, status
// 255, nothing on standard output, and the directory as it was (an earlier
// run's record files among it).
void expect_refused_everywhere(const std::string& value, const std::string& message) {
    for (const Program& p : kPrograms) {
        SCOPED_TRACE(p.name);
        ScratchDir dir;
        std::ofstream("kelvadon.rcd") << "file\tittotal\tdt\t\tf0\tttotal\t\ttau0\tangle\r\n";
        const std::vector<std::string> before = listing();
        Child c;
        c.args = p.args;
        c.env = {{"KELVADON_ISA", value}, {"OMP_NUM_THREADS", "2"}};
        EXPECT_EQ(c.run(p.path), 255);
        EXPECT_EQ(read_file("stderr.txt"), "error: " + p.prefix + message + "\n");
        EXPECT_EQ(read_file("stdout.txt"), "");
        EXPECT_EQ(listing(), before);
    }
}

TEST(IsaPrograms, AnUnknownNameIsRefusedBeforeAnyFile) {
    for (const char* value : {"avx9", "", "AVX2"}) {
        SCOPED_TRACE(value);
        expect_refused_everywhere(value, refusal(value));
    }
}

// Where this processor lacks a kernel, the programs refuse it by name. (Where
// it runs them all, there is nothing to refuse: the registry's tests above
// cover the refusal for every missing feature.)
TEST(IsaPrograms, AKernelThisProcessorCannotRunIsRefusedBeforeAnyFile) {
    bool any = false;
    for (const Isa isa : detail::kAllIsas) {
        if (detail::can_run(isa, detail::cpu_features())) continue;
        any = true;
        SCOPED_TRACE(isa_name(isa));
        const std::string message = refusal(isa_name(isa));
        ASSERT_NE(message, "");
        expect_refused_everywhere(isa_name(isa), message);
    }
    if (!any) GTEST_SKIP() << "this processor runs every kernel";
}

std::string summary_line(const std::string& out, const std::string& label) {
    const std::string key = "\n" + label;
    const size_t at = ("\n" + out).find(key);
    if (at == std::string::npos) return "(no " + label + " line)";
    const size_t end = out.find('\n', at);
    return out.substr(at, end - at);
}

class IsaRun : public testing::TestWithParam<Isa> {};
INSTANTIATE_TEST_SUITE_P(, IsaRun, testing::ValuesIn(detail::kAllIsas), test::isa_test_name);

// A forced kernel is named in kelvadon-sim's summary and sidecar, which
// kelvadon-spectrum's reader reads back, and gives the samples of the
// kernel chosen without the variable; the builtin and counter generators
// (the band and the transit kernel) alike.
TEST_P(IsaRun, KelvadonSimNamesTheKernelAndGivesTheSameSamples) {
    KELVADON_SKIP_UNLESS_RUNS(GetParam());
    const std::string name = isa_name(GetParam());
    const std::string chosen = isa_name(choose_isa(nullptr, detail::cpu_features()));
    for (const char* generator : {"builtin", "counter"}) {
        SCOPED_TRACE(generator);
        ScratchDir dir;
        Child plain;
        plain.args = {"--set", std::string("run.generator=") + generator, "--set", "run.steps=300"};
        plain.env = {{"OMP_NUM_THREADS", "2"}};
        plain.unset = {"KELVADON_ISA"};
        ASSERT_EQ(plain.run(KELVADON_SIM_BIN), 0) << read_file("stderr.txt");
        EXPECT_EQ(summary_line(read_file("stdout.txt"), "kernel"), "kernel         " + chosen);
        Child forced = plain;
        forced.env.emplace_back("KELVADON_ISA", name);
        ASSERT_EQ(forced.run(KELVADON_SIM_BIN), 0) << read_file("stderr.txt");
        const std::string out = read_file("stdout.txt");
        EXPECT_EQ(summary_line(out, "contributions").substr(0, 15), "contributions  ");
        EXPECT_EQ(summary_line(out, "kernel"), "kernel         " + name);
        EXPECT_TRUE(read_file("kelvadon.002") == read_file("kelvadon.001"));
        const std::string sidecar = read_file("kelvadon.002.toml");
        EXPECT_NE(sidecar.find("\nfile_number = 2\nkernel = \"" + name + "\"\n"), std::string::npos) << sidecar;
        const std::optional<spectrum::Sidecar> read = spectrum::read_sidecar("kelvadon.002");
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->kernel, name);
        EXPECT_EQ(spectrum::read_sidecar("kelvadon.001")->kernel, chosen);
        // The sidecar, kernel and all, makes the same samples again.
        Child again;
        again.args = {"kelvadon.002.toml"};
        again.env = {{"OMP_NUM_THREADS", "2"}};
        again.unset = {"KELVADON_ISA"};
        ASSERT_EQ(again.run(KELVADON_SIM_BIN), 0) << read_file("stderr.txt");
        EXPECT_TRUE(read_file("kelvadon.003") == read_file("kelvadon.001"));
    }
}

// kelvadon's log and files are its own, byte for byte: a forced kernel
// changes none of them (the log's addresses of the particle store aside).
TEST_P(IsaRun, KelvadonsLogAndFilesDoNotChange) {
    KELVADON_SKIP_UNLESS_RUNS(GetParam());
    auto without_addresses = [](const std::string& log) {
        std::string out;
        size_t at = 0;
        for (size_t nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) {
            const std::string line = log.substr(at, nl + 1 - at);
            if (line.rfind("NCHUNK 1000, ptcls ", 0) != 0) out += line;
        }
        return out + log.substr(at);
    };
    std::string files[2];
    std::string logs[2];
    for (int forced = 0; forced < 2; ++forced) {
        ScratchDir dir;
        Child c;
        c.env = {{"OMP_NUM_THREADS", "2"}};
        c.unset = {"KELVADON_ISA"};
        if (forced == 1) c.env.emplace_back("KELVADON_ISA", isa_name(GetParam()));
        ASSERT_EQ(c.run(KELVADON_SMALL_BIN), 0) << read_file("stderr.txt");
        EXPECT_EQ(read_file("stderr.txt"), "");
        EXPECT_EQ(listing(), (std::vector<std::string>{"kelvadon.001", "kelvadon.nfo", "kelvadon.rcd"}));
        logs[forced] = without_addresses(read_file("stdout.txt"));
        files[forced] = read_file("kelvadon.001") + read_file("kelvadon.rcd") + read_file("kelvadon.nfo");
    }
    EXPECT_EQ(logs[1], logs[0]);
    EXPECT_TRUE(files[1] == files[0]);
}

}  // namespace
}  // namespace kelvadon
