// kelvadon-sim's sweeps: how --sweep reads its values, what it refuses
// before any file is made, and a sweep's runs and table in one process.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/scenario.hpp"
#include "sim/sweep.hpp"
#include "support/csv_columns.hpp"
#include "support/process.hpp"
#include "support/tmpdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ks = kelvadon::sim;

// Checks sweeps at two levels. The library tests call parse_sweep_axis, build a Sweep from the
// axes, and read it back through sets, sweep_scenarios and sweep_csv. The program tests start the
// simulator as a child process and look at its exit code, its output and the files it leaves. One
// table of refusals feeds both levels, so a message changed there changes what both expect. File
// names are relative, so each program test makes its ScratchDir before it writes or reads
// anything.
const char* const kSim = KELVADON_SIM_BIN;



// Values are compared as text, not as numbers. List items keep their spelling, quotes included,
// and a comma inside quotes does not split. Range values are generated: whole numbers stay
// integers, but one fractional part makes them all floats, so 0:90:22.5 starts at "0.0".
TEST(SimSweep, ValuesOfAListAndOfARange) {
    struct Case {
        const char* arg;
        std::vector<std::string> values;
    };
    // The end of a range is included only when a step lands on it: 1:7:3 reaches 7, while 1:8:3
    // also stops at 7 because 10 would pass 8. 0:0.3:0.1 must keep its 0.3 although 3 * 0.1 in
    // doubles is slightly above 0.3.
    const Case cases[] = {
        {"transducers.angle_deg=30,45,60", {"30", "45", "60"}},
        {"vessel.shape=strip,\"tube\"", {"strip", "\"tube\""}},
        {"sample_volume.window='a,b',hann", {"'a,b'", "hann"}},
        {"run.seed=1:7:3", {"1", "4", "7"}},
        {"run.seed=1:8:3", {"1", "4", "7"}},
        {"run.seed=10:0:-5", {"10", "5", "0"}},
        {"run.seed=4:4:1", {"4"}},
        {"transducers.angle_deg=0:0.3:0.1", {"0.0", "0.1", "0.2", "0.3"}},
        {"transducers.angle_deg=0:90:22.5", {"0.0", "22.5", "45.0", "67.5", "90.0"}},
        {"transducers.angle_deg=1.0:0:-0.25", {"1.0", "0.75", "0.5", "0.25", "0.0"}},
        {"transducers.angle_deg=0:1:0.3", {"0.0", "0.3", "0.6", "0.9"}},
        // A step that is no short decimal gives the doubles the sums give.
        {"transducers.angle_deg=0:1:0.3333333333333333", {"0.0", "0.3333333333333333", "0.6666666666666666", "1.0"}},
        {"transducers.angle_deg=0:0.3:0.1", {"0.0", "0.1", "0.2", "0.3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        const ks::SweepAxis a = ks::parse_sweep_axis(c.arg);
        EXPECT_EQ(a.values, c.values);
    }
}

// A range through zero whose sum misses it by rounding (-0.9 + 3 * 0.3 is
// -1.1e-16) gives 0 there, the value --set would give: a start a hair below
// 0 would also take the run from the builtin generator to the counter one.
TEST(SimSweep, ARangeThroughZeroGivesZero) {
    EXPECT_EQ(ks::parse_sweep_axis("transducers.angle_deg=-0.3:0.3:0.1").values,
              (std::vector<std::string>{"-0.3", "-0.2", "-0.1", "0.0", "0.1", "0.2", "0.3"}));
    const ks::Sweep sweep({ks::parse_sweep_axis("sample_volume.start_cm=-0.9:0.3:0.3")});
    ASSERT_EQ(sweep.runs(), 5);
    EXPECT_EQ(sweep.sets(3), (std::vector<std::string>{"sample_volume.start_cm=0.0"}));
    const std::vector<ks::Scenario> runs = ks::sweep_scenarios(std::nullopt, {"run.steps=50"}, sweep);
    EXPECT_EQ(runs[3].start_cm, 0.0);
    // Down to 0 (0.3 - 3 * 0.1 is -5.6e-17): every run is one the builtin
    // generator makes, so the sweep keeps it for all.
    const ks::Sweep down({ks::parse_sweep_axis("sample_volume.start_cm=0.3:0:-0.1")});
    const std::vector<ks::Scenario> downs = ks::sweep_scenarios(std::nullopt, {"run.steps=400"}, down);
    ASSERT_EQ(downs.size(), 4u);
    const ks::Scenario alone = ks::load_scenario(std::nullopt, {"run.steps=400", "sample_volume.start_cm=0"});
    EXPECT_EQ(alone.generator, ks::Generator::builtin);
    EXPECT_EQ(downs[3], alone);
}

// Without run.generator a sweep takes one generator for all its runs, so
// that they draw the same field: the counter one where any run needs it,
// and says why; given or swept, run.generator stays as it is.
TEST(SimSweep, ASweepTakesOneGeneratorForAllItsRuns) {
    using ks::Generator;
    struct Case {
        std::vector<std::string> sweeps;
        std::vector<std::string> sets;
        std::vector<Generator> generators;
        const char* note;
    };
    const Case cases[] = {
        {{"flow.turbulence_intensity=0,0.1"}, {}, {Generator::counter, Generator::counter},
         "counter for all 2 runs, as flow.turbulence_intensity=0.1 needs it: the builtin generator makes no "
         "disturbed flow (flow.turbulence_intensity)"},
        {{"run.seed=1,2", "transducers.angle1_deg=0,10"}, {},
         {Generator::counter, Generator::counter, Generator::counter, Generator::counter},
         "counter for all 4 runs, as run.seed=1 transducers.angle1_deg=10 needs it: the builtin generator has the "
         "first transducer point on the flow axis only (transducers.angle1_deg = 0)"},
        {{"flow.velocity_cm_s=60,-60"}, {}, {Generator::counter, Generator::counter},
         "counter for all 2 runs, as flow.velocity_cm_s=-60 needs it: the builtin generator needs "
         "flow.velocity_cm_s greater than 0"},
        {{"run.seed=1,2"}, {}, {Generator::builtin, Generator::builtin}, ""},
        {{"vessel.shape=tube"}, {}, {Generator::counter}, ""},
        {{"flow.turbulence_intensity=0,0.1"}, {"run.generator=counter"}, {Generator::counter, Generator::counter}, ""},
        {{"run.generator=builtin,counter"}, {}, {Generator::builtin, Generator::counter}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sweeps.front());
        std::vector<ks::SweepAxis> axes;
        for (const std::string& a : c.sweeps) axes.push_back(ks::parse_sweep_axis(a));
        const ks::Sweep sweep(axes);
        std::vector<std::string> sets = c.sets;
        sets.emplace_back("run.steps=200");
        std::string note;
        const std::vector<ks::Scenario> runs = ks::sweep_scenarios(std::nullopt, sets, sweep, &note);
        EXPECT_EQ(note, c.note);
        ASSERT_EQ(runs.size(), c.generators.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE(sweep.describe(static_cast<int64_t>(i)));
            EXPECT_EQ(runs[i].generator, c.generators[i]);
            // Each run is the run alone with its values and that generator.
            std::vector<std::string> alone = sets;
            for (const std::string& v : sweep.sets(static_cast<int64_t>(i))) alone.push_back(v);
            if (sweep.axes().front().key != "run.generator") {
                alone.push_back(std::string("run.generator=") + std::string(ks::name_of(c.generators[i])));
            }
            EXPECT_EQ(runs[i], ks::load_scenario(std::nullopt, alone));
        }
    }
}

// The program says which generator the sweep took before its runs, and the
// run that the builtin generator could make alone draws the counter one's
// field, as a run given run.generator = "counter" does.
TEST(SimSweep, TheProgramSaysWhichGeneratorTheSweepTook) {
    ScratchDir dir;
    Child sweep;
    sweep.args = {"--set", "run.steps=300", "--set", "scatterers.density_per_cm=1e5", "--sweep",
                  "flow.turbulence_intensity=0,0.1"};
    ASSERT_EQ(sweep.run(kSim), 0) << read_file("stderr.txt");
    const std::string out = read_file("stdout.txt");
    EXPECT_EQ(out.rfind("generator      counter for all 2 runs, as flow.turbulence_intensity=0.1 needs it: the builtin "
                        "generator makes no disturbed flow (flow.turbulence_intensity)\nkelvadon.001   1/2 ",
                        0),
              0u)
        << out;
    EXPECT_NE(read_file("kelvadon.001.toml").find("\ngenerator = \"counter\"\n"), std::string::npos);
    Child alone;
    alone.args = {"--set", "run.steps=300", "--set", "scatterers.density_per_cm=1e5", "--set", "run.generator=counter"};
    ASSERT_EQ(alone.run(kSim), 0) << read_file("stderr.txt");
    EXPECT_TRUE(read_file("kelvadon.003") == read_file("kelvadon.001"));
    // A sweep the builtin generator makes whole says nothing of it.
    Child plain;
    plain.args = {"--set", "run.steps=300", "--set", "scatterers.density_per_cm=1e5", "--sweep", "run.seed=1,2"};
    ASSERT_EQ(plain.run(kSim), 0) << read_file("stderr.txt");
    EXPECT_EQ(read_file("stdout.txt").rfind("kelvadon.004   1/2 ", 0), 0u) << read_file("stdout.txt");
}

// With two shapes, run i takes seed number i / 2 and shape number i % 2, counted from 0: run 4 has
// the third seed, 3, and the first shape, strip.
TEST(SimSweep, CombinationsGoWithTheFirstAxisSlowest) {
    const ks::Sweep sweep({ks::parse_sweep_axis("run.seed=1,2,3"), ks::parse_sweep_axis("vessel.shape=strip,tube")});
    ASSERT_EQ(sweep.runs(), 6);
    EXPECT_EQ(sweep.sets(0), (std::vector<std::string>{"run.seed=1", "vessel.shape=strip"}));
    EXPECT_EQ(sweep.sets(1), (std::vector<std::string>{"run.seed=1", "vessel.shape=tube"}));
    EXPECT_EQ(sweep.sets(4), (std::vector<std::string>{"run.seed=3", "vessel.shape=strip"}));
    // The second argument holds one file number per run, in run order, and fills the first column.
    EXPECT_EQ(ks::sweep_csv(sweep, {7, 8, 9, 10, 11, 12}),
              "file,run.seed,vessel.shape\n7,1,strip\n8,1,tube\n9,2,strip\n10,2,tube\n11,3,strip\n12,3,tube\n");
    // A string value stands without its quotes, and is quoted where CSV needs it.
    const ks::Sweep quoted({ks::parse_sweep_axis("vessel.shape=\"a,b\",'say \"x\"'")});
    // The comma in the first value forces quotes around it; in the second, each inner quote is
    // doubled as well.
    EXPECT_EQ(ks::sweep_csv(quoted, {1, 2}), "file,vessel.shape\n1,\"a,b\"\n2,\"say \"\"x\"\"\"\n");
}

// One refused command: its --sweep arguments, its --set arguments, and the exact message without
// the "error: " that the program puts before it.
struct Refusal {
    std::vector<std::string> sweeps;
    std::vector<std::string> sets;
    const char* message;
};

// Each is refused whole, before any run.
const Refusal kRefusals[] = {
    {{"transducers.angle_deg="}, {}, "--sweep transducers.angle_deg: no values after ="},
    {{"transducers.angle_deg"}, {}, "--sweep transducers.angle_deg: expected KEY=V1,V2,... or KEY=FROM:TO:STEP"},
    {{"transducers.angle_deg=30,,60"}, {}, "--sweep transducers.angle_deg: an empty value in the list 30,,60"},
    {{"run.seed=1:5:0"}, {}, "--sweep run.seed: the step of 1:5:0 is 0"},
    {{"transducers.angle_deg=0:90:0.0"}, {}, "--sweep transducers.angle_deg: the step of 0:90:0.0 is 0"},
    {{"run.seed=5:1:1"}, {}, "--sweep run.seed: the step of 5:1:1 leads away from 1"},
    {{"transducers.angle_deg=0:90:-1.5"}, {}, "--sweep transducers.angle_deg: the step of 0:90:-1.5 leads away from 90"},
    {{"run.seed=0:1000000:1"}, {}, "--sweep run.seed: 0:1000000:1 gives more than 100000 values"},
    {{"transducers.angle_deg=1e16:1.0000000000000002e16:1"},
     {},
     "--sweep transducers.angle_deg: the values of 1e16:1.0000000000000002e16:1 are not distinct doubles: 1e+16 "
     "comes twice (the step is below the spacing of doubles there)"},
    {{"transducers.angle=30,60"},
     {},
     "--sweep transducers.angle: unknown key transducers.angle; the keys of [transducers] are distance1_cm, "
     "angle1_deg, distance2_cm, angle_deg"},
    {{"run.steps=100,1.5"}, {}, "--sweep run.steps: run.steps must be an integer, not a float"},
    {{"run.steps=1:2:0.5"}, {}, "--sweep run.steps: run.steps must be an integer, not a float"},
    {{"run.steps=100,0"}, {}, "--sweep run.steps: run.steps must be at least 1, not 0"},
    {{"vessel.shape=strip,pipe"}, {}, "--sweep vessel.shape: vessel.shape must be \"strip\" or \"tube\", not \"pipe\""},
    {{"run.seed=1,2", "run.seed=3"}, {}, "--sweep run.seed: swept twice"},
    {{"run.seed=1,2"}, {"run.seed=3"}, "--sweep run.seed: also given with --set; give it in one place"},
    // A problem of the scenario's own stays its own.
    {{"run.seed=1,2"}, {"run.steps=0"}, "--set run.steps: run.steps must be at least 1, not 0"},
    {{"run.seed=0:99:1", "transducers.angle_deg=0:9999:1"},
     {},
     "--sweep run.seed: the sweep makes more than 100000 runs"},
    // Only the last combination is not a scenario: a tube for the builtin generator.
    {{"vessel.shape=strip,tube", "run.seed=1,2"},
     {"run.generator=builtin"},
     "--sweep vessel.shape: the run vessel.shape=tube run.seed=1 is refused: --set run.generator: the builtin "
     "generator makes only the strip; use run.generator = \"counter\""},
};

TEST(SimSweep, BadSweepsAreRefused) {
    for (const Refusal& r : kRefusals) {
        SCOPED_TRACE(r.message);
        // Parsing an axis, building the Sweep and making the scenarios all sit in one try because
        // a refusal can need any of them. An axis is parsed alone, so a key swept twice can't be
        // noticed until the axes are brought together.
        try {
            std::vector<ks::SweepAxis> axes;
            for (const std::string& a : r.sweeps) axes.push_back(ks::parse_sweep_axis(a));
            ks::sweep_scenarios(std::nullopt, r.sets, ks::Sweep(axes));
            ADD_FAILURE() << "not refused";
        } catch (const ks::ScenarioError& e) {
            EXPECT_EQ(std::string(e.what()), r.message);
        }
    }
}

TEST(SimSweep, TheProgramRefusesABadSweepBeforeAnyFile) {
    for (const Refusal& r : kRefusals) {
        SCOPED_TRACE(r.message);
        ScratchDir dir;
        Child c;
        for (const std::string& s : r.sets) c.args.insert(c.args.end(), {"--set", s});
        for (const std::string& s : r.sweeps) c.args.insert(c.args.end(), {"--sweep", s});
        EXPECT_EQ(c.run(kSim), 255);
        // The whole of stderr is compared, so a second message or a warning would fail too.
        EXPECT_EQ(read_file("stderr.txt"), std::string("error: ") + r.message + "\n");
        EXPECT_EQ(read_file("stdout.txt"), "");
        EXPECT_EQ(listing(), std::vector<std::string>{});
    }
}

TEST(SimSweep, EachRunIsTheRunOfItsValues) {
    ScratchDir dir;
    // Numbers already taken: the runs and the table go on to the next free ones.
    std::ofstream("kelvadon.001") << "";
    std::ofstream("sweep-001.csv") << "";
    const std::vector<std::string> common = {"--set", "run.steps=300", "--set", "scatterers.density_per_cm=1e5",
                                             "--set", "run.generator=counter"};
    Child sweep;
    sweep.args = common;
    sweep.args.insert(sweep.args.end(), {"--sweep", "transducers.angle_deg=30:60:30", "--sweep=run.seed=5,6"});
    sweep.env = {{"OMP_NUM_THREADS", "2"}};
    ASSERT_EQ(sweep.run(kSim), 0) << read_file("stderr.txt");
    EXPECT_EQ(read_file("stderr.txt"), "");
    EXPECT_EQ(leading_columns(read_file("sweep-002.csv"), 3),
              "file,transducers.angle_deg,run.seed\n2,30,5\n3,30,6\n4,60,5\n5,60,6\n");
    const std::string out = read_file("stdout.txt");
    EXPECT_NE(out.find("kelvadon.004   3/4 transducers.angle_deg=60 run.seed=5  "), std::string::npos) << out;
    EXPECT_NE(out.find("\nsweep          sweep-002.csv\nruns           4\nkernel         "), std::string::npos) << out;

    // The same samples as a plain run with those values, and a sidecar that
    // makes them again.
    const char* const values[][2] = {{"30", "5"}, {"30", "6"}, {"60", "5"}, {"60", "6"}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const std::string name = sample_name(2 + i);
        ASSERT_TRUE(fs::exists(name + ".toml"));
        EXPECT_EQ(fs::file_size(name), 300u * 8);
        Child one;
        one.args = common;
        one.args.insert(one.args.end(), {"--set", std::string("transducers.angle_deg=") + values[i][0], "--set",
                                         std::string("run.seed=") + values[i][1]});
        ASSERT_EQ(one.run(kSim), 0) << read_file("stderr.txt");
        const std::string again = sample_name(6 + i);
        EXPECT_TRUE(read_file(again) == read_file(name)) << again << " differs from " << name;
        EXPECT_EQ(ks::parse_scenario(read_file(name + ".toml"), name, {}),
                  ks::parse_scenario(read_file(again + ".toml"), again, {}));
    }
    EXPECT_NE(read_file(sample_name(3) + ".toml").find("seed = 6\n"), std::string::npos);
}

// The size limit stops the first run partway: 2000 steps of 8 bytes don't fit in 4096. The single
// error line and the empty listing show that the second seed left no file, and that neither
// partial samples nor a table remain.
TEST(SimSweep, AFailedRunEndsTheSweepWithoutItsTable) {
    ScratchDir dir;
    Child c;
    c.args = {"--set", "run.steps=2000", "--set", "scatterers.density_per_cm=1e5", "--set", "run.generator=counter",
              "--sweep", "run.seed=1,2"};
    c.file_size = 4096;  // each run's samples need 16,000 bytes
    EXPECT_EQ(c.run(kSim), 255);
    EXPECT_EQ(read_file("stderr.txt"), "error: cannot write file kelvadon.001; removed kelvadon.001\n");
    EXPECT_EQ(listing(), std::vector<std::string>{});
}

}  // namespace
