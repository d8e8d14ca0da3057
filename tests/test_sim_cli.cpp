// kelvadon-sim run as its users run it, in scratch directories: refusals
// that leave the directory as it was, the files of a run and the summary,
// a run made again from its resolved scenario, the built-in run's bytes, and
// runs that fail or are interrupted after the sample file was claimed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/engine.hpp"
#include "sim/outputs.hpp"
#include "sim/scenario.hpp"
#include "sim/scenario_schema.hpp"
#include "support/csv_columns.hpp"
#include "support/process.hpp"
#include "support/sample_file.hpp"
#include "support/tmpdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ks = kelvadon::sim;

const char* const kSim = KELVADON_SIM_BIN;
const char* const kBin = KELVADON_BIN;


void write_text(const std::string& name, const std::string& text) { std::ofstream(name, std::ios::binary) << text; }

struct Refusal {
    std::vector<std::string> args;
    const char* scenario;  // written to bad.toml when not null
    const char* message;
};

TEST(SimCli, RefusalsSayWhatIsWrongAndWriteNothing) {
    const Refusal cases[] = {
        {{"missing.toml"}, nullptr, "missing.toml: cannot read the scenario: No such file or directory"},
        {{"bad.toml"}, "[run]\nsteps = 0\n", "bad.toml:2: run.steps must be at least 1, not 0"},
        {{"bad.toml"}, "[run]\ngenerator = \"builtin\"\n[vessel]\nshape = \"tube\"\n",
         "bad.toml:2: the builtin generator makes only the strip; use run.generator = \"counter\""},
        {{"bad.toml", "--set", "run.steps=10"}, "[sample_volume]\nsigma_cm = 0.02\n",
         "bad.toml:2: sample_volume.sigma_cm applies only to the gaussian window; the window is \"triangular\""},
        {{"--set", "vessel.shape=pipe"}, nullptr,
         "--set vessel.shape: vessel.shape must be \"strip\" or \"tube\", not \"pipe\""},
        {{"--set=flow.velocity_cm_s=nan"}, nullptr,
         "--set flow.velocity_cm_s: flow.velocity_cm_s must be finite, not nan"},
        {{"--set"}, nullptr, "--set needs TABLE.KEY=VALUE"},
        {{"--frobnicate"}, nullptr, "unknown option --frobnicate; see kelvadon-sim --help"},
        {{"--output-dir"}, nullptr, "--output-dir needs a directory"},
        {{"--output-dir="}, nullptr, "--output-dir needs a directory"},
        {{"bad.toml", "other.toml"}, "", "more than one scenario file: bad.toml and other.toml"},
        {{"bad\x1b[2J.toml"}, nullptr, "bad\\x1b[2J.toml: cannot read the scenario: No such file or directory"},
        {{"."}, nullptr, ".: cannot read the scenario: Is a directory"},
        {{"bad.toml"}, "[flow]\nwaveform = \"table\"\nwaveform_file = \"none.csv\"\n",
         "bad.toml:3: flow.waveform_file: cannot read none.csv: No such file or directory"},
        {{"--set", "run.dt_s=0.01"}, nullptr,
         "--set run.dt_s: flow.velocity_cm_s 60 moves a scatterer 0.6 cm in one step of 0.01 s (run.dt_s), farther "
         "than the sample volume's length of 0.1 cm (sample_volume.length_cm): scatterers would hop over the volume "
         "between steps; at this run.dt_s the speed may be at most 10 cm/s either way"},
    };
    for (const Refusal& r : cases) {
        SCOPED_TRACE(r.args[0]);
        ScratchDir dir;
        if (r.scenario != nullptr) write_text("bad.toml", r.scenario);
        const std::vector<std::string> before = listing();
        Child c;
        c.args = r.args;
        EXPECT_EQ(c.run(kSim), 255);
        EXPECT_EQ(read_file("stderr.txt"), std::string("error: ") + r.message + "\n");
        EXPECT_EQ(read_file("stdout.txt"), "");
        EXPECT_EQ(listing(), before);
    }
}

TEST(SimCli, HelpAndVersion) {
    ScratchDir dir;
    Child help;
    help.args = {"--help"};
    EXPECT_EQ(help.run(kSim), 0);
    const std::string text = read_file("stdout.txt");
    EXPECT_EQ(text.rfind("usage: kelvadon-sim [SCENARIO.toml] [--set TABLE.KEY=VALUE]... [--output-dir DIR]\n", 0), 0u) << text;
    // Every key of the schema in its table's paragraph of the help, with its
    // default or the form of its value.
    for (const ks::KeySpec& row : ks::scenario_schema()) {
        if (row.part != ks::Part::scenario) continue;
        const size_t table = text.find("\n  [" + std::string(row.table()) + "]");
        ASSERT_NE(table, std::string::npos) << row.name;
        const size_t next = text.find("\n  [", table + 1);
        const size_t key = text.find(" " + std::string(row.key()) + " ", table);
        EXPECT_TRUE(key < next) << row.name << " is not in the help's [" << row.table() << "]";
    }
    Child version;
    version.args = {"--version"};
    EXPECT_EQ(version.run(kSim), 0);
    EXPECT_EQ(read_file("stdout.txt"), std::string("kelvadon-sim ") + KELVADON_VERSION + "\n");
    EXPECT_EQ(listing(), std::vector<std::string>{});
}

// The value after the label on its line of the summary.
std::string summary_field(const std::string& out, const std::string& label) {
    const std::string key = "\n" + label + " ";
    const std::string text = "\n" + out;
    const size_t at = text.find(key);
    if (at == std::string::npos) return "<no " + label + ">";
    size_t from = text.find_first_not_of(' ', at + key.size());
    return text.substr(from, text.find('\n', from) - from);
}

const std::vector<std::string> kSmall = {"--set", "run.steps=200", "--set", "scatterers.density_per_cm=1e5",
                                         "--set", "run.generator=counter"};

TEST(SimCli, ARunWritesItsFilesAndItsScenarioMakesTheSameSamplesAgain) {
    ScratchDir dir;
    Child first;
    first.args = kSmall;
    ASSERT_EQ(first.run(kSim), 0) << read_file("stderr.txt");
    EXPECT_EQ(read_file("stderr.txt"), "");
    const std::string out = read_file("stdout.txt");
    EXPECT_EQ(summary_field(out, "file"), "kelvadon.001") << out;
    EXPECT_EQ(summary_field(out, "steps"), "200") << out;
    EXPECT_GT(std::stoll(summary_field(out, "scatterers")), 0) << out;
    EXPECT_GT(std::stoll(summary_field(out, "contributions")), 0) << out;
    EXPECT_GE(std::stod(summary_field(out, "seconds")), 0.0) << out;
    EXPECT_EQ(listing(), (std::vector<std::string>{"kelvadon.001", "kelvadon.001.sigmf-meta", "kelvadon.001.toml"}));
    EXPECT_EQ(fs::file_size("kelvadon.001"), 200u * 8);

    // The sidecar is the scenario that was run, and names its file.
    const std::string sidecar = read_file("kelvadon.001.toml");
    EXPECT_EQ(ks::parse_scenario(sidecar, "kelvadon.001.toml", {}),
              ks::parse_scenario("", "", {"run.steps=200", "scatterers.density_per_cm=1e5", "run.generator=counter"}));
    EXPECT_NE(sidecar.find("[provenance]\nprogram = \"kelvadon-sim " KELVADON_VERSION
                           "\"\nfile = \"kelvadon.001\"\nfile_number = 1\n"),
              std::string::npos)
        << sidecar;
    const std::string meta = read_file("kelvadon.001.sigmf-meta");
    EXPECT_NE(meta.find("\"core:dataset\": \"kelvadon.001\""), std::string::npos) << meta;
    EXPECT_NE(meta.find("\"core:sample_rate\": 32000,"), std::string::npos) << meta;

    Child again;
    again.args = {"kelvadon.001.toml"};
    ASSERT_EQ(again.run(kSim), 0) << read_file("stderr.txt");
    EXPECT_EQ(summary_field(read_file("stdout.txt"), "file"), "kelvadon.002");
    EXPECT_EQ(read_file("kelvadon.002"), read_file("kelvadon.001"));
    EXPECT_EQ(ks::parse_scenario(read_file("kelvadon.002.toml"), "kelvadon.002.toml", {}),
              ks::parse_scenario(sidecar, "kelvadon.001.toml", {}));
}

// --output-dir: the files of a run and of a sweep go into the directory,
// made when missing and numbered on their own there; the names they give
// one another and the summary's stay names within it.
TEST(SimCli, OutputDirTakesTheFilesOfARunAndASweep) {
    ScratchDir dir;
    write_text("kelvadon.001", "");
    std::vector<std::string> args = kSmall;
    args.insert(args.end(), {"--output-dir", "runs/a"});
    Child run;
    run.args = args;
    ASSERT_EQ(run.run(kSim), 0) << read_file("stderr.txt");
    EXPECT_EQ(summary_field(read_file("stdout.txt"), "file"), "kelvadon.001");
    args = kSmall;
    args.insert(args.end(), {"--sweep", "run.seed=1,2", "--output-dir=runs/a"});
    Child sweep;
    sweep.args = args;
    ASSERT_EQ(sweep.run(kSim), 0) << read_file("stderr.txt");
    EXPECT_EQ(summary_field(read_file("stdout.txt"), "sweep"), "sweep-001.csv");

    EXPECT_EQ(listing(), (std::vector<std::string>{"kelvadon.001", "runs"}));
    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator("runs/a")) made.push_back(e.path().filename().string());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"kelvadon.001", "kelvadon.001.sigmf-meta", "kelvadon.001.toml",
                                              "kelvadon.002", "kelvadon.002.sigmf-meta", "kelvadon.002.toml",
                                              "kelvadon.003", "kelvadon.003.sigmf-meta", "kelvadon.003.toml",
                                              "sweep-001.csv"}));
    EXPECT_EQ(leading_columns(read_file("runs/a/sweep-001.csv"), 2), "file,run.seed\n2,1\n3,2\n");
    EXPECT_NE(read_file("runs/a/kelvadon.002.toml").find("file = \"kelvadon.002\"\nfile_number = 2\n"),
              std::string::npos);
    EXPECT_EQ(fs::file_size("runs/a/kelvadon.001"), 200u * 8u);

    // A directory that cannot be made: refused, and nothing written.
    write_text("plain", "");
    Child refused;
    refused.args = {"--set", "run.steps=10", "--output-dir", "plain/x"};
    EXPECT_EQ(refused.run(kSim), 255);
    EXPECT_EQ(read_file("stderr.txt"), "error: cannot make directory plain/x: Not a directory\n");
    EXPECT_EQ(listing(), (std::vector<std::string>{"kelvadon.001", "plain", "runs"}));
}

// Whether a summary line is a label of at most 14 characters, spaces to
// column 16 and the value there.
bool in_the_column(const std::string& line) {
    const size_t end = line.find(' ');
    return end >= 1 && end <= 14 && line.size() > 15 && line.find_first_not_of(' ', end) == 15;
}

// Every line of the summary, with each kind of line a run may print (the
// womersley profile's with its warning, disturbed flow, a pulsed probe, the
// powers of noise and clutter), and of a sweep's keeps the labels' column.
TEST(SimCli, EveryLabelOfTheSummaryFitsItsColumn) {
    ScratchDir dir;
    std::string square = "[";
    for (int i = 0; i < 100; ++i) {
        square += (i == 0 ? "[" : ", [") + std::to_string(i * 0.01) + ", " + (i >= 10 && i < 20 ? "100.0" : "10.0") +
                  "]";
    }
    square += "]";
    const std::vector<std::string> womersley = {
        "--set", "run.steps=200", "--set", "run.dt_s=1e-4", "--set", "scatterers.density_per_cm=1e5", "--set",
        "vessel.shape=tube", "--set", "flow.profile=womersley", "--set", "flow.waveform=table", "--set",
        "flow.waveform_table=" + square, "--set", "probe.model=pulsed", "--set", "flow.turbulence_intensity=0.1",
        "--set", "noise.snr_db=10", "--set", "clutter.ratio_db=20"};
    // A sweep that takes the counter generator for all its runs says so first.
    const std::vector<std::string> sweep = {"--set", "run.steps=200", "--set", "scatterers.density_per_cm=1e5",
                                            "--sweep", "flow.turbulence_intensity=0,0.1"};
    for (const std::vector<std::string>& args : {womersley, sweep}) {
        Child run;
        run.args = args;
        ASSERT_EQ(run.run(kSim), 0) << read_file("stderr.txt");
        const std::string out = read_file("stdout.txt");
        std::istringstream lines(out);
        int count = 0;
        for (std::string line; std::getline(lines, line); ++count) EXPECT_TRUE(in_the_column(line)) << line;
        EXPECT_GE(count, 4) << out;
        if (args == sweep) {
            EXPECT_EQ(out.rfind("generator      counter for all 2 runs", 0), 0u) << out;
        }
        if (args == womersley) {
            for (const char* label : {"\nwomersley      alpha ", "\nwomersley      harmonics 64\n",
                                      "\nwomersley      series error ", "\nwomersley      warning: ", "\nturbulence ",
                                      "\nprobe ", "\nnoise_power "}) {
                EXPECT_NE(("\n" + out).find(label), std::string::npos) << label << " not in\n" << out;
            }
        }
    }
}

// An --output-dir that cannot be had, whatever the path's trouble, is
// refused with its reason, for a run and for a sweep, and nothing is made.
TEST(SimCli, AnOutputDirThatCannotBeHadIsRefused) {
    ScratchDir dir;
    fs::create_symlink("loop", "loop");
    fs::create_symlink("nowhere", "dangling");
    write_text("plain", "");
    fs::create_symlink("plain/x", "through_a_file");
    const std::string long_name(300, 'a');
    struct Case {
        std::string dir;
        std::string message;
    };
    const Case cases[] = {
        {"loop", "cannot make directory loop: it is a symbolic link to loop, which cannot be followed: Too many "
                 "levels of symbolic links"},
        {"loop/runs", "cannot make directory loop/runs: Too many levels of symbolic links"},
        {"dangling", "cannot make directory dangling: it is a symbolic link to nowhere, which does not exist"},
        {"through_a_file", "cannot make directory through_a_file: it is a symbolic link to plain/x, which cannot be "
                           "followed: Not a directory"},
        {long_name, "cannot make directory " + std::string(80, 'a') + "...: File name too long"},
    };
    for (const Case& c : cases) {
        for (const bool sweep : {false, true}) {
            SCOPED_TRACE(c.dir + (sweep ? " (sweep)" : ""));
            Child refused;
            refused.args = {"--set", "run.steps=10", "--output-dir", c.dir};
            if (sweep) refused.args.insert(refused.args.end(), {"--sweep", "run.seed=1,2"});
            EXPECT_EQ(refused.run(kSim), 255);
            EXPECT_EQ(read_file("stderr.txt"), "error: " + c.message + "\n");
            EXPECT_EQ(read_file("stdout.txt"), "");
            EXPECT_EQ(listing(), (std::vector<std::string>{"dangling", "loop", "plain", "through_a_file"}));
        }
    }
}

// Disturbed flow swept over intensities: the summary gives it (the sweep's
// runs' sidecars, and a run alone), the sidecar's [flow] holds it only when
// it is not 0, and the sidecar makes the same samples again.
TEST(SimCli, TurbulenceIsInTheSummaryAndTheSidecar) {
    ScratchDir dir;
    std::vector<std::string> args = kSmall;
    args.insert(args.end(), {"--sweep", "flow.turbulence_intensity=0,0.1"});
    Child sweep;
    sweep.args = args;
    ASSERT_EQ(sweep.run(kSim), 0) << read_file("stderr.txt");
    EXPECT_EQ(leading_columns(read_file("sweep-001.csv"), 2), "file,flow.turbulence_intensity\n1,0\n2,0.1\n");
    EXPECT_EQ(read_file("kelvadon.001.toml").find("turbulence"), std::string::npos);
    EXPECT_NE(read_file("kelvadon.002.toml").find("[flow]\nprofile = \"plug\"\nturbulence_intensity = 0.1\n"),
              std::string::npos)
        << read_file("kelvadon.002.toml");
    EXPECT_NE(read_file("kelvadon.001"), read_file("kelvadon.002"));
    Child again;
    again.args = {"kelvadon.002.toml"};
    ASSERT_EQ(again.run(kSim), 0) << read_file("stderr.txt");
    EXPECT_EQ(summary_field(read_file("stdout.txt"), "turbulence"), "0.1 (speeds 0.6 to 1.4 times their laminae's)");
    EXPECT_EQ(read_file("kelvadon.003"), read_file("kelvadon.002"));
}

// A table whose spline dips into reverse flow though every row is forward:
// the run goes ahead, warned on standard error before it starts and in the
// summary; rows the spline follows (the carotid example's) give neither.
TEST(SimCli, AWaveformCurveBeyondItsRowsIsWarnedOnStandardErrorAndInTheSummary) {
    ScratchDir dir;
    std::vector<std::string> args = kSmall;
    args.insert(args.end(), {"--set", "flow.waveform=table", "--set", "flow.period_s=0.7", "--set",
                             "flow.waveform_table=[[0.2,30.1],[0.35,90.5],[0.5,41.3]]"});
    Child dips;
    dips.args = args;
    ASSERT_EQ(dips.run(kSim), 0) << read_file("stderr.txt");
    const std::string warning = ks::waveform_warning(ks::parse_scenario(
        "", "t.toml", {"run.generator=counter", "flow.waveform=table", "flow.period_s=0.7",
                       "flow.waveform_table=[[0.2,30.1],[0.35,90.5],[0.5,41.3]]"}));
    ASSERT_NE(warning, "");
    EXPECT_NE(warning.find("-10.9155 cm/s at 0.719983 s"), std::string::npos) << warning;
    EXPECT_EQ(read_file("stderr.txt"), "warning: " + warning + "\n");
    EXPECT_EQ(summary_field(read_file("stdout.txt"), "waveform"), "warning: " + warning);

    Child follows;
    follows.args = {std::string(KELVADON_EXAMPLES_DIR) + "/carotid_pulsatile.toml", "--set", "run.steps=200"};
    ASSERT_EQ(follows.run(kSim), 0) << read_file("stderr.txt");
    EXPECT_EQ(read_file("stderr.txt"), "");
    EXPECT_EQ(summary_field(read_file("stdout.txt"), "waveform"), "<no waveform>");
}

// The whole built-in run twice, by each program, in one directory: the
// numbering is shared, and the bytes are the same.
TEST(SimCli, SlowTheEmptyScenarioIsKelvadonsRun) {
    ScratchDir dir;
    struct Pair {
        std::vector<std::string> sim_args;
        std::vector<std::string> kelvadon_args;
    };
    const Pair pairs[] = {{{}, {}}, {{"--set", "transducers.angle_deg=60"}, {"60"}}};
    int32_t n = 0;
    for (const Pair& p : pairs) {
        Child k;
        k.args = p.kelvadon_args;
        ASSERT_EQ(k.run(kBin), 0) << read_file("stderr.txt");
        Child s;
        s.args = p.sim_args;
        ASSERT_EQ(s.run(kSim), 0) << read_file("stderr.txt");
        const std::string out = read_file("stdout.txt");
        char ours[32];
        char theirs[32];
        std::snprintf(theirs, sizeof theirs, "kelvadon.%03d", static_cast<int>(++n));
        std::snprintf(ours, sizeof ours, "kelvadon.%03d", static_cast<int>(++n));
        EXPECT_EQ(summary_field(out, "file"), ours);
        EXPECT_EQ(summary_field(out, "steps"), "3712");
        EXPECT_EQ(summary_field(out, "scatterers"), "20000000");
        EXPECT_EQ(fs::file_size(ours), 29696u);
        EXPECT_TRUE(read_file(ours) == read_file(theirs)) << ours << " differs from " << theirs;
        EXPECT_NE(read_file(std::string(ours) + ".toml").find("generator = \"builtin\"\n"), std::string::npos);
    }
}

// Every scenario the program accepts gives finite samples, as many as it
// asks for, and a run that ends with status 0 is complete; every other one
// is refused with one line and no file. The rows are the edges of the
// ranges: values that once crashed the run, or gave silence, a shorter run
// or samples that are not numbers, each beside one just inside its range.
TEST(SimCli, EveryAcceptedScenarioGivesFiniteSamplesOfTheAskedLengthOrARefusal) {
    struct Row {
        std::vector<std::string> sets;
        const char* refusal;  // the start of the message after "error: ", or null: accepted
        const char* scenario = nullptr;  // written to s.toml and given first, when not null
    };
    const std::string deep_key = "[run]\n" + [] {
        std::string k = "a";
        for (int i = 0; i < 50000; ++i) k += ".a";
        return k;
    }() + " = 1\n";
    auto many_harmonics = [](int n) {
        std::string h = "[[10, 0]";
        for (int i = 1; i < n; ++i) h += ", [0.001, " + std::to_string(i) + "]";
        return h + "]";
    };
    const std::string deep_array = "[run]\nsteps = " + std::string(50000, '[') + std::string(50000, ']') + "\n";
    const Row rows[] = {
        {{"flow.profile=power_law", "flow.exponent=1e13"}, "--set flow.exponent: flow.exponent must be at most 1e12"},
        {{"flow.profile=power_law", "flow.exponent=1e307"}, "--set flow.exponent: flow.exponent must be at most 1e12"},
        {{"flow.profile=power_law", "flow.exponent=1e12", "vessel.shape=tube"}, nullptr},
        {{"flow.profile=power_law", "flow.exponent=1e-300"}, nullptr},
        {{"flow.waveform=table", "flow.waveform_table=[[0,10],[1,10.5]]", "flow.period_s=1e200"},
         "--set flow.waveform: the waveform's curve cannot be worked out"},
        {{"flow.waveform=table", "flow.waveform_table=[[0,10],[1e300,30],[2e300,10]]"},
         "--set flow.waveform: the waveform's curve cannot be worked out"},
        {{"flow.waveform=table", "flow.waveform_table=[[0,10],[0.5,30],[1,10]]"}, nullptr},
        {{"run.generator=counter", "scatterers.density_per_cm=1e24"},
         "--set scatterers.density_per_cm: scatterers.density_per_cm 1e+24 over the "},
        {{"run.generator=counter", "scatterers.density_per_cm=1e-310"},
         "--set scatterers.density_per_cm: scatterers.density_per_cm 1e-310 is too small"},
        {{"run.generator=counter", "scatterers.density_per_cm=1e-3"}, nullptr},
        {{"clutter.ratio_db=1000"}, "--set clutter.ratio_db: clutter.ratio_db must be from -300 to 300 dB"},
        {{"clutter.ratio_db=300", "noise.snr_db=-300"}, nullptr},
        {{"noise.snr_db=-1000"}, "--set noise.snr_db: noise.snr_db must be from -300 to 300 dB"},
        {{"clutter.ratio_db=0", "clutter.wall_velocity_cm_s=1e308", "clutter.wall_frequency_hz=1e-10"},
         "--set clutter.wall_velocity_cm_s: the wall's swing"},
        {{"clutter.ratio_db=0", "clutter.wall_velocity_cm_s=1e3", "clutter.wall_frequency_hz=1e-10"}, nullptr},
        {{"wave.speed_cm_s=1e-300"}, "--set wave.speed_cm_s: the phase over the geometry's"},
        {{"wave.speed_cm_s=1e-320"}, "--set wave.speed_cm_s: the wave number"},
        {{"vessel.radius_cm=1e50", "run.generator=builtin"},
         "--set run.generator: the builtin field holds positions as floats"},
        {{"vessel.radius_cm=1e50"}, nullptr},
        {{"vessel.radius_cm=1e200"}, "--set vessel.radius_cm: vessel.radius_cm 1e+200 puts"},
        {{"sample_volume.window=gaussian", "sample_volume.sigma_cm=1e-155"},
         "--set sample_volume.sigma_cm: sample_volume.sigma_cm 1e-155 is too small"},
        {{"sample_volume.window=gaussian", "sample_volume.sigma_cm=1e-100"}, nullptr},
        {{"run.generator=counter", "sample_volume.start_cm=1e300"}, "--set sample_volume.start_cm: sample_volume.start_cm 1e+300 puts"},
        {{"run.generator=counter", "sample_volume.start_cm=-1e100"}, nullptr},
        {{"run.generator=counter", "run.steps=9223372036854775807"}, "--set run.steps: run.steps must be at most 1152921504606846975"},
        {{"run.generator=counter", "run.steps=9223372036854775553"}, "--set run.steps: run.steps must be at most"},
        {{"run.dt_s=1e-300"}, "--set run.dt_s: run.dt_s must be from 1e-12 to 1000 s"},
        {{"run.dt_s=1e-12"}, nullptr},
        {{"flow.waveform=table", "flow.waveform_file=\"c\\u0000d.csv\""},
         "--set flow.waveform_file: flow.waveform_file c\\x00d.csv holds a NUL character"},
        {{"flow.waveform=harmonics", "flow.period_s=1", "flow.harmonics=" + many_harmonics(1001)},
         "--set flow.harmonics: flow.harmonics has 1001 pairs; at most 1000 are taken"},
        {{"flow.waveform=harmonics", "flow.period_s=1", "flow.harmonics=" + many_harmonics(1000)}, nullptr},
        {{}, "s.toml: the scenario is not read: line 2: a key has more than 32 dotted parts", deep_key.c_str()},
        {{}, "s.toml: the scenario is not read: line 2: arrays and tables nest more than 32 deep", deep_array.c_str()},
    };
    for (const Row& r : rows) {
        std::string shown;
        for (const std::string& a : r.sets) shown += " " + a;
        SCOPED_TRACE(r.scenario != nullptr ? std::string(r.scenario).substr(0, 40) : shown);
        ScratchDir dir;
        Child c;
        if (r.scenario != nullptr) {
            write_text("s.toml", r.scenario);
            c.args.push_back("s.toml");
        }
        c.args.insert(c.args.end(), {"--set", "run.steps=400"});
        for (const std::string& a : r.sets) c.args.insert(c.args.end(), {"--set", a});
        const int status = c.run(kSim);
        const std::string err = read_file("stderr.txt");
        if (r.scenario != nullptr) fs::remove("s.toml");
        if (r.refusal != nullptr) {
            EXPECT_EQ(status, 255);
            EXPECT_EQ(err.rfind(std::string("error: ") + r.refusal, 0), 0u) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_EQ(listing(), std::vector<std::string>{});
            continue;
        }
        ASSERT_EQ(status, 0) << err;
        const std::string samples = read_file("kelvadon.001");
        int64_t steps = 400;
        for (const std::string& a : r.sets) {
            if (a.rfind("run.steps=", 0) == 0) steps = std::stoll(a.substr(10));
        }
        ASSERT_EQ(samples.size(), static_cast<size_t>(8 * steps));
        size_t not_finite = 0;
        for (size_t at = 0; at < samples.size(); at += 4) {
            float v;
            std::memcpy(&v, samples.data() + at, 4);
            not_finite += std::isfinite(v) ? 0 : 1;
        }
        EXPECT_EQ(not_finite, 0u);
        EXPECT_EQ(listing(), (std::vector<std::string>{"kelvadon.001", "kelvadon.001.sigmf-meta", "kelvadon.001.toml"}));
    }
}

TEST(SimCli, AWriteFailureRemovesTheUnfinishedFiles) {
    ScratchDir dir;
    Child c;
    c.args = kSmall;
    c.args.insert(c.args.end(), {"--set", "run.steps=2000"});
    c.file_size = 4096;  // the samples need 16,000 bytes
    EXPECT_EQ(c.run(kSim), 255);
    EXPECT_EQ(read_file("stderr.txt"), "error: cannot write file kelvadon.001; removed kelvadon.001\n");
    EXPECT_EQ(read_file("stdout.txt"), "");
    EXPECT_EQ(listing(), std::vector<std::string>{});
}

// Under a limit on its address space a run is complete, or ends with one
// message, status 255 and no file: for each generator on one and two
// threads, at every limit from the least at which the program's libraries
// load to where the run completes and some megabytes above (past a second
// thread's stack), memory refused anywhere, in the threads as well, gives
// the message, and threads the system cannot start are done without. Near
// the least limits the OpenMP runtime may fail to allocate its first team,
// which ends the process with the runtime's own line, before any file is
// made.
TEST(SimCli, EveryMemoryLimitGivesACompleteRunOrOneMessageAndNoFile) {
    struct Case {
        const char* generator;
        std::vector<std::string> sets;
    };
    const Case cases[] = {
        {"builtin", {"--set", "run.generator=builtin", "--set", "run.steps=300"}},
        {"counter", {"--set", "vessel.shape=tube", "--set", "run.steps=300"}},
    };
    for (const Case& k : cases) {
        for (const char* threads : {"1", "2"}) {
            SCOPED_TRACE(std::string(k.generator) + ", " + threads + " threads");
            auto run_under = [&](rlim_t kib) {
                Child c;
                c.args = kSmall;
                c.args.insert(c.args.end(), k.sets.begin(), k.sets.end());
                c.env = {{"OMP_NUM_THREADS", threads}};
                c.address_space = kib << 10;
                return c.run(kSim);
            };
            constexpr int kCannotLoad = 127;  // the loader could not map a library
            rlim_t lo = 1 << 10;
            rlim_t hi = 1 << 20;
            {
                ScratchDir dir;
                ASSERT_EQ(run_under(hi), 0) << read_file("stderr.txt");
            }
            // Just above the limits at which a library cannot be mapped, the
            // loader itself may die of a signal setting up thread-local
            // storage it could not allocate, before the program starts:
            // that counts as not loading too.
            while (hi - lo > 64) {
                const rlim_t mid = (lo + hi) / 2;
                ScratchDir dir;
                const int status = run_under(mid);
                (status == kCannotLoad || status < 0 ? lo : hi) = mid;
            }
            std::string reference;
            int refused = 0;
            std::optional<rlim_t> first_complete;
            for (rlim_t kib = hi; !first_complete || kib <= *first_complete + (9 << 10); kib += 256) {
                SCOPED_TRACE(std::to_string(kib) + " KiB");
                ASSERT_LT(kib, hi + (256 << 10)) << "no run completed";
                ScratchDir dir;
                const int status = run_under(kib);
                const std::string err = read_file("stderr.txt");
                if (status == 0) {
                    if (!first_complete) first_complete = kib;
                    EXPECT_EQ(err, "");
                    EXPECT_EQ(listing(), (std::vector<std::string>{"kelvadon.001", "kelvadon.001.sigmf-meta",
                                                                   "kelvadon.001.toml"}));
                    const std::string samples = read_file("kelvadon.001");
                    if (reference.empty()) reference = samples;
                    EXPECT_EQ(samples, reference);
                } else if (err.find("libgomp: Out of memory") != std::string::npos) {
                    EXPECT_EQ(listing(), std::vector<std::string>{});
                } else if (status != kCannotLoad) {
                    ++refused;
                    EXPECT_EQ(status, 255);
                    const bool one_line = err.rfind("error: ", 0) == 0 && err.find('\n') == err.size() - 1;
                    EXPECT_TRUE(one_line && (err.find("cannot allocate") != std::string::npos)) << err;
                    EXPECT_EQ(listing(), std::vector<std::string>{});
                }
            }
            EXPECT_GT(refused, 0);
        }
    }
}

TEST(SimCli, AScenarioThatCannotBeWrittenRemovesTheSamplesAndTheSigmfFile) {
    ScratchDir dir;
    fs::create_directory("kelvadon.001.toml.partial");  // in the way of the sidecar's temporary
    Child c;
    c.args = kSmall;
    EXPECT_EQ(c.run(kSim), 255);
    EXPECT_EQ(read_file("stderr.txt"),
              "error: cannot write file kelvadon.001.toml; removed kelvadon.001, kelvadon.001.sigmf-meta\n");
    EXPECT_EQ(read_file("stdout.txt"), "");
    EXPECT_EQ(listing(), std::vector<std::string>{"kelvadon.001.toml.partial"});
}

TEST(SimCli, AnInterruptedRunRemovesItsFiles) {
    // Far more work than any machine does before the signal comes: a long
    // run, and a short one through a field so dense that each item of its
    // work holds many blocks (the stop is seen between blocks, so the run
    // ends soon after the signal, not minutes later).
    const std::vector<std::vector<std::string>> runs = {
        {"--set", "run.steps=100000000", "--set", "run.generator=counter", "--set", "scatterers.density_per_cm=1e8"},
        {"--set", "run.steps=10", "--set", "run.generator=counter", "--set", "scatterers.density_per_cm=1e12"},
    };
    for (const int sig : {SIGINT, SIGTERM}) {
      for (const std::vector<std::string>& args : runs) {
        SCOPED_TRACE(std::to_string(sig) + args[1]);
        ScratchDir dir;
        Child c;
        c.args = args;
        c.env = {{"OMP_NUM_THREADS", "4"}};
        const pid_t pid = c.start(kSim);
        // The handlers are in place before the sample file is claimed.
        while (!fs::exists("kelvadon.001")) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << read_file("stderr.txt");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::kill(pid, sig);
        EXPECT_EQ(Child::wait(pid), 255);
        EXPECT_EQ(read_file("stderr.txt"), "error: interrupted; removed kelvadon.001\n");
        EXPECT_EQ(listing(), std::vector<std::string>{});
      }
    }
}

// What the program reads is bounded, and what it writes never waits: an
// endless scenario or table is refused after its first megabyte, and a FIFO
// left where a metadata file's temporary goes is replaced, not opened.
TEST(SimCli, EndlessInputsAreRefusedAndLeftoversDoNotBlock) {
    {
        ScratchDir dir;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"/dev/zero"},
              {"--set", "flow.waveform=table", "--set", "flow.waveform_file=\"/dev/zero\""}}) {
            Child c;
            c.args = args;
            EXPECT_EQ(c.run(kSim), 255);
            const std::string err = read_file("stderr.txt");
            EXPECT_TRUE(err == "error: /dev/zero: the scenario is not read: it is larger than 1 MiB\n" ||
                        err == "error: --set flow.waveform_file: /dev/zero is larger than 1 MiB\n")
                << err;
        }
        EXPECT_EQ(listing(), (std::vector<std::string>{}));
    }
    for (const char* leftover : {"kelvadon.001.sigmf-meta.partial", "kelvadon.001.toml.partial"}) {
        SCOPED_TRACE(leftover);
        ScratchDir dir;
        ASSERT_EQ(::mkfifo(leftover, 0644), 0);
        Child c;
        c.args = kSmall;
        ASSERT_EQ(c.run(kSim), 0) << read_file("stderr.txt");
        EXPECT_EQ(listing(), (std::vector<std::string>{"kelvadon.001", "kelvadon.001.sigmf-meta", "kelvadon.001.toml"}));
    }
}

// Clutter and noise go into the samples before the metadata; the summary and
// the sidecar give the powers used, and the sidecar makes the same bytes.
TEST(SimCli, ANoisyClutteredRunIsMadeAgainFromItsScenario) {
    ScratchDir dir;
    Child first;
    first.args = kSmall;
    first.args.insert(first.args.end(), {"--set", "noise.snr_db=10", "--set", "noise.seed=5", "--set",
                                         "clutter.ratio_db=20", "--set", "clutter.wall_frequency_hz=30"});
    ASSERT_EQ(first.run(kSim), 0) << read_file("stderr.txt");
    const std::string out = read_file("stdout.txt");
    const double blood = std::stod(summary_field(out, "blood_power"));
    EXPECT_GT(blood, 0) << out;
    EXPECT_NEAR(std::stod(summary_field(out, "clutter_power")), 100 * blood, 1e-4 * blood) << out;
    EXPECT_GT(std::stod(summary_field(out, "noise_power")), 0) << out;
    const std::string sidecar = read_file("kelvadon.001.toml");
    EXPECT_NE(sidecar.find("\n[noise]\nsnr_db = 10.0\nseed = 5\n"), std::string::npos) << sidecar;
    EXPECT_NE(sidecar.find("\n[clutter]\nratio_db = 20.0\nwall_velocity_cm_s = 1.0\nwall_frequency_hz = 30.0\n"),
              std::string::npos)
        << sidecar;
    const size_t result = sidecar.find("\n[result]\n");
    ASSERT_NE(result, std::string::npos) << sidecar;
    EXPECT_NE(sidecar.find("\nblood_power = ", result), std::string::npos) << sidecar;

    Child again;
    again.args = {"kelvadon.001.toml"};
    ASSERT_EQ(again.run(kSim), 0) << read_file("stderr.txt");
    EXPECT_EQ(read_file("kelvadon.002"), read_file("kelvadon.001"));
    const std::string sidecar2 = read_file("kelvadon.002.toml");
    EXPECT_EQ(sidecar2.substr(sidecar2.find("\n[run]\n")), sidecar.substr(sidecar.find("\n[run]\n")));
    // A run without the summary's lines of powers when nothing is added.
    Child plain;
    plain.args = kSmall;
    ASSERT_EQ(plain.run(kSim), 0) << read_file("stderr.txt");
    EXPECT_EQ(read_file("stdout.txt").find("power"), std::string::npos);
    EXPECT_EQ(read_file("kelvadon.003.toml").find("[result]"), std::string::npos);
}

// The same seed with and without clutter and noise: the blood signal is the
// same, so the difference of the two is what was added, of the power the
// summary gives within its sampling error.
TEST(SimCli, ClutterAndNoiseAreAddedToTheSameBloodSignal) {
    struct Case {
        std::vector<std::string> sets;
        bool noise;
    };
    const Case cases[] = {
        {{"noise.snr_db=3"}, true},
        {{"clutter.ratio_db=30"}, false},
        {{"clutter.ratio_db=30", "clutter.wall_velocity_cm_s=5", "noise.snr_db=10", "noise.seed=9"}, true},
    };
    const std::vector<std::string> base = {"--set", "run.steps=20000", "--set", "scatterers.density_per_cm=2e4"};
    ScratchDir dir;
    Child clean;
    clean.args = base;
    ASSERT_EQ(clean.run(kSim), 0) << read_file("stderr.txt");
    const std::vector<std::complex<float>> blood = pairs_of(read_file("kelvadon.001"));
    ASSERT_EQ(blood.size(), 20000u);
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sets.back());
        Child noisy;
        noisy.args = base;
        for (const std::string& set : c.sets) noisy.args.insert(noisy.args.end(), {"--set", set});
        ASSERT_EQ(noisy.run(kSim), 0) << read_file("stderr.txt");
        const std::string out = read_file("stdout.txt");
        char name[32];
        std::snprintf(name, sizeof name, "kelvadon.%03d", ++n);
        const std::vector<std::complex<float>> z = pairs_of(read_file(name));
        ASSERT_EQ(z.size(), blood.size());
        double added = 0;
        double power = 0;
        for (size_t j = 0; j < z.size(); ++j) {
            added += std::norm(std::complex<double>(z[j]) - std::complex<double>(blood[j]));
            power += std::norm(std::complex<double>(blood[j]));
        }
        added /= static_cast<double>(z.size());
        power /= static_cast<double>(z.size());
        const double clutter = std::stod(summary_field(out, "clutter_power"));
        const double noise = std::stod(summary_field(out, "noise_power"));
        EXPECT_NEAR(std::stod(summary_field(out, "blood_power")), power, 1e-5 * power) << out;
        EXPECT_EQ(noise > 0, c.noise) << out;
        // |c + n|^2 averages clutter + noise, with a variance of noise^2 +
        // 2 clutter noise per sample; five standard errors, and the rounding
        // of floats.
        const double sigma = std::sqrt((noise * noise + 2 * clutter * noise) / static_cast<double>(z.size()));
        EXPECT_NEAR(added, clutter + noise, 5 * sigma + 1e-5 * (clutter + noise)) << out;
    }
}

// Every example reads and runs (a few steps of it).
TEST(SimCli, TheExamplesRun) {
    ScratchDir dir;
    int n = 0;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(KELVADON_EXAMPLES_DIR)) {
        if (e.path().extension() == ".toml") names.push_back(e.path().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_GE(names.size(), 6u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        Child c;
        c.args = {name, "--set", "run.steps=300"};
        ASSERT_EQ(c.run(kSim), 0) << read_file("stderr.txt");
        char file[32];
        std::snprintf(file, sizeof file, "kelvadon.%03d", ++n);
        EXPECT_EQ(summary_field(read_file("stdout.txt"), "file"), file);
        EXPECT_EQ(fs::file_size(file), 300u * 8);
        EXPECT_EQ(ks::parse_scenario(read_file(std::string(file) + ".toml"), "x.toml", {}),
                  ks::load_scenario(name, {"run.steps=300"}));
    }
}

// An interrupt between the blocks of the pass that adds clutter and noise
// ends it, and the unfinished files go.
TEST(SimCli, TheAfterRunPassStopsWhenInterrupted) {
    ScratchDir dir;
    ks::Scenario s = ks::parse_scenario("", "", {"noise.snr_db=10", "clutter.ratio_db=10", "run.steps=100000"});
    std::optional<ks::RunFiles> files;
    files.emplace(ks::RunFiles::claim());
    for (int j = 0; j < 100000; ++j) ASSERT_TRUE(files->samples().put(1.0f, -1.0f));
    std::atomic<bool> cancel{true};
    EXPECT_THROW(files->add_after_run(s, 2.0, &cancel), ks::Cancelled);
    std::vector<std::string> could_not;
    EXPECT_EQ(files->discard(could_not), std::vector<std::string>{"kelvadon.001"});
    EXPECT_EQ(listing(), std::vector<std::string>{});

    // Without the interrupt the same pass changes every pair in place.
    files.emplace(ks::RunFiles::claim());
    for (int j = 0; j < 100000; ++j) ASSERT_TRUE(files->samples().put(1.0f, -1.0f));
    cancel = false;
    const ks::FinishPowers p = files->add_after_run(s, 2.0, &cancel);
    EXPECT_DOUBLE_EQ(p.clutter, 20.0);
    files->finish(s, "1.0", &p);
    const std::vector<std::complex<float>> z = pairs_of(read_file("kelvadon.001"));
    ASSERT_EQ(z.size(), 100000u);
    EXPECT_EQ(std::count(z.begin(), z.end(), std::complex<float>(1.0f, -1.0f)), 0);
    EXPECT_EQ(listing(), (std::vector<std::string>{"kelvadon.001", "kelvadon.001.sigmf-meta", "kelvadon.001.toml"}));
}

// The program itself: SIGINT once the samples are all written (the pass has
// begun: the sample file is full only once it flushes them for the pass).
TEST(SimCli, SlowAnInterruptDuringTheAfterRunPassRemovesTheFiles) {
    ScratchDir dir;
    constexpr uintmax_t kSteps = 4000000;  // the pass takes seconds, the run before it a fraction of that
    Child c;
    c.args = {"--set", "run.steps=" + std::to_string(kSteps), "--set", "scatterers.density_per_cm=0.5", "--set",
              "noise.snr_db=10", "--set", "clutter.ratio_db=10"};
    const pid_t pid = c.start(kSim);
    std::error_code ec;
    while (fs::file_size("kelvadon.001", ec) != kSteps * 8) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << read_file("stderr.txt");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pid, SIGINT);
    EXPECT_EQ(Child::wait(pid), 255);
    EXPECT_EQ(read_file("stderr.txt"), "error: interrupted; removed kelvadon.001\n");
    EXPECT_EQ(listing(), std::vector<std::string>{});
}

}  // namespace
