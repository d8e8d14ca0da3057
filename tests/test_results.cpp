// The results the programs write for other programs to read: kelvadon-sim's
// and kelvadon-spectrum's --json, which must hold every value of the text
// summary (the same numbers, at full precision), the trace CSV's columns in
// cm/s, and a sweep table's summary columns.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/count_text.hpp"
#include "support/csv_columns.hpp"
#include "support/process.hpp"
#include "support/tmpdir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Both program paths are compile-time macros that must expand to string literals, because they
// initialise plain char pointers. They are handed to Child::run as they stand.
const char* const kSim = KELVADON_SIM_BIN;
const char* const kSpectrum = KELVADON_SPECTRUM_BIN;
// A std::string rather than a char pointer, so that kExamples + "/carotid_pulsed.toml"
// concatenates; with two char pointers that expression would not compile.
const std::string kExamples = KELVADON_EXAMPLES_DIR;

// The attribute has the compiler check the arguments against the format string: parameter 1 is the
// format and the values start at parameter 2. It sits on a separate declaration because GCC does
// not accept it in this position on a definition.
std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Expands into a fixed buffer, so a result longer than 1023 characters is cut there and an
// expected line that long would no longer equal the program's. The return builds the std::string
// up to the terminating NUL, before the buffer goes out of scope.
std::string format(const char* f, ...) {
    char text[1024];
    va_list args;
    va_start(args, f);
    std::vsnprintf(text, sizeof text, f, args);
    va_end(args);
    return text;
}

// A trailing newline adds no empty last entry, and a last line without a newline is still
// returned. Blank lines in the middle come back as empty strings, so a caller that matches lines
// has to account for them as well.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// An empty text is recorded as a failure and then parsed as "{}", because Json::parse throws on
// empty input. Text that is not valid JSON still throws, which ends the test that called this.
Json read_json(const std::string& name) {
    const std::string text = read_file(name);
    EXPECT_FALSE(text.empty()) << name;
    return Json::parse(text.empty() ? std::string("{}") : text);
}

// Every line of the summary, but those skipped (the time a run took, the
// outputs' names), must be one that the JSON's values give in the
// summary's own format (or, with a prefix in prefixed, start so and end as
// given): no value of the text is missing from the JSON, and every value
// there prints as the text shows it.
void expect_lines_from_json(const std::string& summary, const std::vector<std::string>& expected,
                            const std::vector<std::string>& skipped) {
    // The check runs one way: a summary line that matches nothing fails, but an expected line that
    // is not in the summary goes unreported. Builders may therefore offer several alternatives for
    // one line. Callers that need the other direction search the text themselves.
    for (const std::string& line : lines_of(summary)) {
        bool skip = false;
        // rfind with position 0 can match only at the start of the line, which makes it a
        // starts-with test that does not scan further.
        for (const std::string& s : skipped) skip = skip || line.rfind(s, 0) == 0;
        if (skip) continue;
        bool found = false;
        for (const std::string& e : expected) found = found || e == line;
        EXPECT_TRUE(found) << "the summary's line\n  " << line << "\nis none the JSON gives; it gives:\n  "
                           << testing::PrintToString(expected);
    }
}

// --- kelvadon-sim -------------------------------------------------------------

// The summary lines kelvadon-sim prints, from the JSON's values.
std::vector<std::string> sim_lines(const Json& j) {
    // The order of the pushes carries no meaning, since the callers look lines up one at a time. A
    // null value means that its line is not expected, and it has to be tested first because
    // get<double>() throws on null.
    std::vector<std::string> out;
    out.push_back("file           " + j["file"].get<std::string>());
    out.push_back(format("steps          %lld", j["steps"].get<long long>()));
    out.push_back(format("scatterers     %lld", j["scatterers"].get<long long>()));
    out.push_back(format("contributions  %lld", j["contributions"].get<long long>()));
    out.push_back("kernel         " + j["kernel"].get<std::string>());
    if (!j["womersley_alpha"].is_null()) out.push_back(format("womersley      alpha %.6g", j["womersley_alpha"].get<double>()));
    // This one null test stands for the whole group: the series error, its percentage and the
    // swing are read without tests of their own, so the JSON must set them whenever it sets the
    // harmonics.
    if (!j["womersley_harmonics"].is_null()) {
        out.push_back(format("womersley      harmonics %d", j["womersley_harmonics"].get<int>()));
        out.push_back(format("womersley      series error %.6g cm/s (%.3g %% of the curve's swing of %.6g cm/s)",
                             j["womersley_series_error_cm_s"].get<double>(),
                             j["womersley_series_error_percent"].get<double>(), j["womersley_swing_cm_s"].get<double>()));
    }
    if (!j["turbulence_intensity"].is_null()) {
        out.push_back(format("turbulence     %.6g (speeds %.6g to %.6g times their laminae's)",
                             j["turbulence_intensity"].get<double>(), j["turbulence_speed_factor_min"].get<double>(),
                             j["turbulence_speed_factor_max"].get<double>()));
    }
    const std::string model = j["probe_model"].get<std::string>();
    if (model == "beams") {
        // The waist as it reads back exactly, in the fewest digits.
        char waist[64];
        // to_chars without a precision writes the shortest digits that read back as the same
        // double, so 0.1 gives "0.1" where %.17g would give 0.10000000000000001. It writes no
        // terminating NUL, hence the string built from the range up to the returned pointer.
        const auto end = std::to_chars(waist, waist + sizeof waist, j["probe_waist_cm"].get<double>()).ptr;
        out.push_back("probe          beams, waist " + std::string(waist, end) + " cm");
    }
    if (model == "pulsed") {
        std::string line = format(
            "probe          pulsed, waist %.6g cm, gate %.6g cm long at %.6g cm, Doppler angle %.6g deg, PRF %.6g Hz, ",
            j["probe_waist_cm"].get<double>(), j["probe_gate_length_cm"].get<double>(),
            j["probe_gate_depth_cm"].get<double>(), j["probe_doppler_angle_deg"].get<double>(),
            j["probe_prf_hz"].get<double>());
        if (!j["probe_nyquist_velocity_cm_s"].is_null()) {
            line += format("Nyquist velocity %.6g cm/s", j["probe_nyquist_velocity_cm_s"].get<double>());
        }
        out.push_back(line);
    }
    // blood_power speaks for all three powers: clutter_power and noise_power are read without null
    // tests once it is set.
    if (!j["blood_power"].is_null()) {
        out.push_back(format("blood_power    %.6g", j["blood_power"].get<double>()));
        out.push_back(format("clutter_power  %.6g", j["clutter_power"].get<double>()));
        out.push_back(format("noise_power    %.6g", j["noise_power"].get<double>()));
    }
    // The JSON's warnings do not say which label the text puts before them, so each is offered
    // under all three. The extra lines match nothing in the summary, which is why the tests that
    // search the text for these lines pass over those containing "warning: ".
    for (const char* label : {"waveform       ", "womersley      ", "probe          "}) {
        // The parentheses make the inner sum a std::string first; label + "warning: " alone would
        // try to add two char pointers and not compile.
        for (const auto& w : j["warnings"]) out.push_back(label + ("warning: " + w.get<std::string>()));
    }
    return out;
}

// One run of kelvadon-sim and what its JSON must show. args is the whole command line but for
// --json, which the test appends. A name listed in neither present nor absent is not checked for
// null on its own.
struct SimCase {
    const char* name;
    std::vector<std::string> args;
    const char* probe_model;
    std::vector<const char*> present;  // names that must not be null
    std::vector<const char*> absent;   // names that must be null
};

// Runs each scenario in its own directory and compares text and JSON both ways: each summary line
// must be derivable from the JSON, and each derived line except the warnings must occur in the
// text.
TEST(SimJson, HoldsEveryValueOfTheSummaryAsTheTextShowsIt) {
    const std::vector<std::string> small = {"--set", "run.steps=300", "--set", "scatterers.density_per_cm=1e5"};
    // Appends to a copy, so small keeps its two settings for the next case. The cases built on an
    // example file do not use it and set their own number of steps.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> a = small;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    const SimCase cases[] = {
        {"default", small, "point", {}, {"womersley_alpha", "turbulence_intensity", "probe_waist_cm", "blood_power"}},
        {"turbulent", with({"--set", "flow.turbulence_intensity=0.1"}), "point",
         {"turbulence_intensity", "turbulence_speed_factor_min"}, {"womersley_alpha"}},
        {"noise and clutter", with({"--set", "noise.snr_db=10", "--set", "clutter.ratio_db=20"}), "point",
         {"blood_power", "clutter_power", "noise_power"}, {}},
        {"beams", with({"--set", "probe.model=beams"}), "beams", {"probe_waist_cm"}, {"probe_prf_hz"}},
        {"pulsed", {kExamples + "/carotid_pulsed.toml", "--set", "run.steps=600"}, "pulsed",
         {"probe_prf_hz", "probe_nyquist_velocity_cm_s", "probe_doppler_angle_deg"}, {"womersley_alpha"}},
        {"pulsed, gate too deep", {kExamples + "/carotid_pulsed.toml", "--set", "run.steps=600", "--set", "run.dt_s=2e-5"},
         "pulsed", {"probe_prf_hz"}, {}},
        {"womersley table", {kExamples + "/carotid_womersley.toml", "--set", "run.steps=600"}, "point",
         {"womersley_alpha", "womersley_harmonics", "womersley_swing_cm_s"}, {}},
    };
    for (const SimCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to exist before the run: the output names are relative, and the checks for
        // kelvadon.001 and file number 1 hold only in a directory without earlier runs.
        ScratchDir dir;
        Child run;
        run.args = c.args;
        run.args.insert(run.args.end(), {"--json", "run.json"});
        run.env = {{"OMP_NUM_THREADS", "2"}};
        // A failed run ends the whole test here, with the program's stderr as the message, since
        // the reads below would find no usable output.
        ASSERT_EQ(run.run(kSim), 0) << read_file("stderr.txt");
        const std::string text = read_file("stdout.txt");
        const Json j = read_json("run.json");
        EXPECT_EQ(j["file"], "kelvadon.001");
        EXPECT_EQ(j["file_number"], 1);
        EXPECT_EQ(j["probe_model"], c.probe_model);
        for (const char* n : c.present) EXPECT_FALSE(j[n].is_null()) << n;
        for (const char* n : c.absent) EXPECT_TRUE(j[n].is_null()) << n;
        expect_lines_from_json(text, sim_lines(j), {"seconds "});
        // Every summary line the JSON gives is in the text, too.
        for (const std::string& line : sim_lines(j)) {
            if (line.find("warning: ") != std::string::npos) continue;
            // The newline added to the line makes the match reach the line's end, so "steps
            // 300" is not satisfied by a longer number that begins with 300.
            EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\nin\n" << text;
        }
        // The time step is the pulse interval, so 2e-5 s is a PRF of 50 kHz. In that time sound at
        // 154000 cm/s goes out and back over 154000 * 2e-5 / 2 = 1.54 cm, less than the gate's 3
        // cm, and so exactly one warning is due.
        if (std::string(c.name) == "pulsed, gate too deep") {
            ASSERT_EQ(j["warnings"].size(), 1u);
            EXPECT_EQ(j["warnings"][0].get<std::string>().rfind("the gate at 3 cm is deeper than", 0), 0u) << j["warnings"];
        }
        // The sidecar's powers are the JSON's, bit for bit.
        if (!j["blood_power"].is_null()) {
            const std::string sidecar = read_file("kelvadon.001.toml");
            // Seventeen significant digits tell any two doubles apart. With the summary's %.6g,
            // powers that differ from the seventh digit on would pass as equal.
            EXPECT_NE(sidecar.find(format("blood_power = %.17g", j["blood_power"].get<double>())), std::string::npos)
                << sidecar;
        }
    }
}

// Checked before the run: nothing is written.
TEST(SimJson, ANameThatCannotServeIsRefusedBeforeAnyFile) {
    // The message is compared as a prefix of stderr, so the program may add an explanation after
    // it without breaking the case.
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // The names cover a sidecar, a data file inside a directory, the NNN placeholder in place of a
    // number, a sweep's table, a sweep given one fixed name, an empty name and a missing one.
    const Case cases[] = {
        {{"--json", "kelvadon.002.toml"}, "error: --json kelvadon.002.toml is named as a run's own files are"},
        {{"--json", "out/kelvadon.007"}, "error: --json out/kelvadon.007 is named as a run's own files are"},
        {{"--json", "kelvadon.NNN.sigmf-meta", "--sweep", "run.seed=1,2"},
         "error: --json kelvadon.NNN.sigmf-meta is named as a run's own files are"},
        {{"--json", "sweep-001.csv"}, "error: --json sweep-001.csv is named as a sweep's table is"},
        {{"--json", "all.json", "--sweep", "run.seed=1,2"}, "error: --json all.json: a sweep writes one file a run"},
        {{"--json", ""}, "error: --json needs a file name"},
        {{"--json"}, "error: --json needs a file name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ScratchDir dir;
        Child run;
        run.args = {"--set", "run.steps=100"};
        // The case's arguments go last, so that a bare --json ends the command line; anything
        // placed after it could be taken for its file name.
        run.args.insert(run.args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(run.run(kSim), 255);
        EXPECT_EQ(read_file("stderr.txt").rfind(c.message, 0), 0u) << read_file("stderr.txt");
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(".")) left.push_back(e.path().filename().string());
        // directory_iterator gives the entries in no specified order, so they are sorted before
        // the comparison with a fixed list. The two names left are the captured output streams,
        // which exist even when the program refuses to run.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"stderr.txt", "stdout.txt"}));
    }
}

// A JSON that cannot be written fails the run's command; the run's own
// files, complete by then, stay.
TEST(SimJson, AJsonThatCannotBeWrittenIsAnErrorAndTheRunStaysComplete) {
    ScratchDir dir;
    Child run;
    // The directory "missing" is not created, so opening the JSON file fails although the name
    // itself is acceptable and passes the checks made before the run.
    run.args = {"--set", "run.steps=100", "--json", "missing/run.json"};
    EXPECT_EQ(run.run(kSim), 255);
    EXPECT_EQ(read_file("stderr.txt"), "error: cannot write file missing/run.json (the run's files kelvadon.001 and "
                                       "its sidecars are complete)\n");
    EXPECT_TRUE(fs::exists("kelvadon.001.toml"));
    // Eight bytes for each of the 100 steps, 800 in all: the data file has its full length despite
    // the failed command.
    EXPECT_EQ(fs::file_size("kelvadon.001"), 100u * 8);
    // The summary is not printed either, so a script reading stdout gets nothing from a command
    // that failed.
    EXPECT_EQ(read_file("stdout.txt"), "");
}

// A sweep writes one JSON a run, named by its number, and its table gives
// each run's summary values after the swept keys: the same as the run's own
// JSON, and as the summary of a plain run of the same values.
TEST(SimJson, ASweepTableGivesEachRunsSummaryValues) {
    ScratchDir dir;
    // Shared by the sweep and by the plain runs further down, so that the swept angle is the one
    // setting in which their command lines can differ.
    const std::vector<std::string> common = {kExamples + "/carotid_pulsed.toml", "--set", "run.steps=400",
                                             "--set", "noise.snr_db=20"};
    Child sweep;
    sweep.args = common;
    sweep.args.insert(sweep.args.end(), {"--sweep", "transducers.angle_deg=45,60", "--json", "res/run-NNN.json"});
    sweep.env = {{"OMP_NUM_THREADS", "2"}};
    // Must come before the sweep, which is expected to succeed in writing its JSON files there; an
    // output directory that does not exist is an error, as the test above shows.
    fs::create_directory("res");
    ASSERT_EQ(sweep.run(kSim), 0) << read_file("stderr.txt");
    const auto rows = csv_rows(read_file("sweep-001.csv"));
    // The header and one row for each of the two angles. Being an ASSERT, it also guards the
    // indexing of rows below.
    ASSERT_EQ(rows.size(), 3u);
    const std::vector<std::string>& header = rows[0];
    ASSERT_GT(header.size(), 3u);
    EXPECT_EQ(header[0], "file");
    EXPECT_EQ(header[1], "transducers.angle_deg");
    for (size_t r = 1; r < rows.size(); ++r) {
        SCOPED_TRACE(r);
        ASSERT_EQ(rows[r].size(), header.size());
        // stoi reads in base 10, so leading zeros do no harm: "001" and "1" both give 1, which the
        // format below turns back into run-001.json.
        const int n = std::stoi(rows[r][0]);
        const Json j = read_json(format("res/run-%03d.json", n));
        EXPECT_EQ(j["file_number"], n);
        // Every name of the JSON but the file and the warnings is a column.
        size_t columns = 0;
        for (const auto& [name, value] : j.items()) {
            if (name == "file" || name == "file_number" || name == "warnings") continue;
            ++columns;
            const auto at = std::find(header.begin(), header.end(), name);
            ASSERT_NE(at, header.end()) << name;
            const std::string& cell = rows[r][static_cast<size_t>(at - header.begin())];
            // Null is tested first because get() throws on it; in the table it shows as an empty
            // cell, not as 0 or "null".
            if (value.is_null()) {
                EXPECT_EQ(cell, "") << name;
            } else if (value.is_string()) {
                EXPECT_EQ(cell, value.get<std::string>()) << name;
            } else if (value.is_number_integer()) {
                // Integers are compared as integers: a detour through double would make
                // neighbouring counts above 2^53 look equal.
                EXPECT_EQ(std::stoll(cell), value.get<long long>()) << name;
            } else {
                EXPECT_EQ(std::strtod(cell.c_str(), nullptr), value.get<double>()) << name;  // reads back exactly
            }
        }
        // The 2 stands for the file column and the swept key, which the loop did not count.
        // Together with the lookups above this proves that the table has no column beyond the
        // JSON's names.
        EXPECT_EQ(columns + 2, header.size());

        // A plain run of the same values says the same in its summary.
        Child one;
        one.args = common;
        // The swept value is taken from the table's own cell, so this also checks that the cell
        // can be given back to --set and leads to the same results.
        one.args.insert(one.args.end(), {"--set", "transducers.angle_deg=" + rows[r][1]});
        one.env = sweep.env;
        ASSERT_EQ(one.run(kSim), 0) << read_file("stderr.txt");
        const std::string text = read_file("stdout.txt");
        Json same = j;
        // The sweep used numbers 1 and 2 in this directory, so the plain runs become 003 for r = 1
        // and 004 for r = 2. The file name is the one value that may differ; the rest must print
        // the same as in the sweep.
        same["file"] = format("kelvadon.%03d", 2 + static_cast<int>(r));
        for (const std::string& line : sim_lines(same)) {
            if (line.find("warning: ") != std::string::npos) continue;
            EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\nin\n" << text;
        }
    }
}

// --- kelvadon-spectrum --------------------------------------------------------

// dB to two decimals as the summary shows them.
double shown_db(double db) {
    // Rounding a small negative value gives -0.0, which %.2f prints as "-0.00": -0.004 becomes
    // round(-0.4) / 100 = -0.0. It compares equal to 0.0, so the return replaces it with a plain
    // zero.
    const double v = std::round(db * 100.0) / 100.0;
    return v == 0.0 ? 0.0 : v;
}

// Both band limits must be set, as get<double>() throws on null; callers first test a value that
// comes with the band.
std::string band_text(const Json& j) {
    return format("%.10g Hz to %.10g Hz", j["band_low_hz"].get<double>(), j["band_high_hz"].get<double>());
}

// The summary lines kelvadon-spectrum prints, from the JSON's values.
std::vector<std::string> spectrum_lines(const Json& j) {
    std::vector<std::string> out;
    // d and z throw on a null value, so each use of a value that may be null stands behind an
    // is_null() test. z reads counts as size_t to fit %zu.
    const auto d = [&](const char* n) { return j[n].get<double>(); };
    const auto z = [&](const char* n) { return j[n].get<size_t>(); };
    out.push_back("file               " + j["file"].get<std::string>());
    out.push_back(format("samples            %zu", z("samples")));
    out.push_back(j["sample_rate_source"].is_null()
                      ? format("sample rate        %.10g Hz", d("sample_rate_hz"))
                      : format("sample rate        %.10g Hz, from %s", d("sample_rate_hz"),
                               j["sample_rate_source"].get<std::string>().c_str()));
    out.push_back(format("duration           %.6f s", d("duration_s")));
    // Built in parts and pushed after the filter's block, since the filter adds its own line and
    // also changes the end of this one.
    std::string power = format("signal power       %.6g (%.2f dB)", d("signal_power"), shown_db(d("signal_power_db")));
    if (!j["clutter_filter_hz"].is_null()) {
        out.push_back(format("clutter filter     high-pass at %.10g Hz (4th-order Butterworth), before everything below",
                             d("clutter_filter_hz")));
        // A fade-in of zero samples leaves nothing out, and the text then names no starting
        // sample.
        power += z("clutter_fade_in_samples") > 0
                     ? format(", after the filter, from sample %zu on (its fade-in left out)", z("clutter_fade_in_samples"))
                     : std::string(", after the filter");
    }
    out.push_back(power);
    out.push_back(format("spectrum           %s of %zu samples, hop %zu, %s window, bin width %.6g Hz",
                         kelvadon::count_text(z("segments"), "segment").c_str(), z("segment_samples"), z("hop_samples"),
                         j["window"].get<std::string>().c_str(), d("bin_width_hz")));
    out.push_back(format("peak frequency     %.1f Hz", d("peak_frequency_hz")));
    out.push_back(format("mean frequency     %.1f Hz", d("mean_frequency_hz")));
    out.push_back(format("rms bandwidth      %.1f Hz", d("rms_bandwidth_hz")));
    out.push_back(format("forward power      %.6g (%.2f dB), f > 0", d("forward_power"), shown_db(d("forward_power_db"))));
    out.push_back(format("reverse power      %.6g (%.2f dB), f < 0", d("reverse_power"), shown_db(d("reverse_power_db"))));
    // A null ratio stands for a side without power. Forward is tested first, so "all reverse" is
    // reached only when the forward power is not positive, and "no power" when neither side has
    // any.
    out.push_back(j["forward_reverse_db"].is_null()
                      ? std::string("forward / reverse  ") + (d("forward_power") > 0   ? "all forward"
                                                              : d("reverse_power") > 0 ? "all reverse"
                                                                                       : "no power")
                      : format("forward / reverse  %.2f dB", d("forward_reverse_db")));
    if (!j["velocity_scale_cm_s_per_khz"].is_null()) {
        out.push_back(format("velocity scale     %.6g cm/s per kHz", d("velocity_scale_cm_s_per_khz")));
        // Compared without a tolerance, since full-precision JSON preserves the product exactly.
        // For example, 0.0308 cm/s per Hz corresponds to 30.8 cm/s per kHz.
        EXPECT_EQ(d("velocity_scale_cm_s_per_khz"), 1000 * d("velocity_scale_cm_s_per_hz"));
    }
    if (!j["nyquist_velocity_cm_s"].is_null()) {
        out.push_back(format("Nyquist velocity   %.6g cm/s, at PRF / 2 = %.10g Hz", d("nyquist_velocity_cm_s"),
                             d("nyquist_frequency_hz")));
    }
    // The same frequency has two names: PRF / 2 when the record has a Nyquist velocity, and half
    // the sample rate otherwise.
    const std::string edge = format("+-%.10g Hz (%s)", d("nyquist_frequency_hz"),
                                    j["nyquist_velocity_cm_s"].is_null() ? "half the sample rate" : "PRF / 2");
    const std::string share = format(" in %zu of %zu segments", z("segments_at_nyquist"), z("segments"));
    // With a band shown, both wordings are offered, because the JSON values used here do not
    // settle whether the band unwraps the shift. One of them may then be absent from the text, so
    // these lines suit the check from text to JSON but not the reverse.
    if (z("segments_at_nyquist") > 0) {
        out.push_back("aliasing           the spectrum reaches " + edge + share + ": a faster shift shows wrapped");
        if (!j["band_low_hz"].is_null()) {
            out.push_back("aliasing           the spectrum reaches " + edge + share + "; the band shown, " + band_text(j) +
                          ", unwraps it");
        }
    }
    // The null test must stay on the left: && stops there, before z would throw on the null.
    if (!j["segments_at_band_edge"].is_null() && z("segments_at_band_edge") > 0) {
        out.push_back("band edges         power reaches the edges of the band shown, " + band_text(j) +
                      format(", in %zu of %zu segments", z("segments_at_band_edge"), z("segments")));
    }
    // Null when no indices were asked for. Once beats is set, both of the "none" lines below can
    // apply to the same record, because the period and the number of whole beats are tested
    // separately.
    if (!j["beats"].is_null()) {
        if (j["period_s"].is_null()) {
            out.push_back("beats              none: no heartbeat period shows in the maximum-frequency trace");
        } else {
            out.push_back(format("beats              %zu, period %.4f s, %s", z("beats"), d("period_s"),
                                 j["period_source"].get<std::string>().c_str()));
        }
        if (z("beats") == 0) {
            out.push_back("indices            none: the record holds no whole beat from one systolic foot to the next");
        }
        const char* const speeds[][2] = {{"psv", "PSV"}, {"edv", "EDV"}, {"min", "min"}, {"tamax", "TAMAX"}};
        for (const auto& [key, label] : speeds) {
            const std::string hz = std::string("median_") + key + "_hz";
            const std::string cm = std::string("median_") + key + "_cm_s";
            // A median that is null has no line at all, unlike the ratios below, which then print
            // a reason.
            if (j[hz].is_null()) continue;
            // %-19s pads the label to the width of the fixed labels above: "median PSV" has 10
            // characters and gets 9 spaces, so the values line up.
            std::string line = format("%-19s%.1f Hz", (std::string("median ") + label).c_str(), j[hz].get<double>());
            if (!j[cm].is_null()) {
                line += format(" (%.2f cm/s)", j[cm].get<double>());
                // Exact equality holds because the test repeats the one multiplication on the same
                // doubles. A speed computed from a rounded frequency would fail here.
                EXPECT_EQ(j[cm].get<double>(), j[hz].get<double>() * d("velocity_scale_cm_s_per_hz"));
            }
            out.push_back(line);
        }
        // The third entry is printed in place of a null median. S/D has the end-diastolic speed as
        // its divisor, so its reason names EDV where PI and RI name TAMAX.
        const char* const ratios[][3] = {{"pi", "PI", "none (TAMAX <= 0 in every beat)"},
                                         {"ri", "RI", "none (TAMAX <= 0 in every beat)"},
                                         {"sd", "S/D", "none (EDV <= 0 in every beat)"},
                                         {"sbi", "SBI", "none"}};
        for (const auto& [key, label, none] : ratios) {
            const std::string name = std::string("median_") + key;
            const std::string shown = std::string("median ") + label;
            out.push_back(j[name].is_null() ? format("%-19s%s", shown.c_str(), none)
                                            : format("%-19s%.3f", shown.c_str(), j[name].get<double>()));
        }
    }
    return out;
}

// A pulsed carotid record of five beats (at the PRF of 10 kHz), a short
// steady one of the default scenario, and the carotid at a PRF of 5 kHz,
// where it aliases; each with its sidecar.
class SpectrumJson : public testing::Test {
protected:
    // Runs once before the first test of the suite, and the order of the three runs is part of the
    // fixture: they are numbered as they are written, and the tests refer to the pulsed record as
    // kelvadon.001, the steady one as 002 and the aliased one as 003.
    static void SetUpTestSuite() {
        dir_ = new ScratchDir;
        Child pulsed;
        pulsed.args = {kExamples + "/carotid_pulsed.toml"};
        pulsed.env = {{"OMP_NUM_THREADS", "2"}};
        ASSERT_EQ(pulsed.run(kSim), 0) << read_file("stderr.txt");
        Child steady;
        steady.args = {"--set", "run.steps=6000", "--set", "scatterers.density_per_cm=1e5", "--set", "noise.snr_db=20"};
        steady.env = pulsed.env;
        ASSERT_EQ(steady.run(kSim), 0) << read_file("stderr.txt");
        // At half the PRF systole's shift passes PRF / 2 and aliases.
        Child aliased;
        // A step of 2e-4 s gives PRF / 2 = 2500 Hz, or 2500 * 0.0308 = 77 cm/s with the beam at 60
        // degrees. The 9170 steps last 1.834 s, two heartbeats of 0.917 s.
        aliased.args = {kExamples + "/carotid_pulsed.toml", "--set", "run.dt_s=2e-4", "--set", "run.steps=9170"};
        aliased.env = pulsed.env;
        ASSERT_EQ(aliased.run(kSim), 0) << read_file("stderr.txt");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Static because googletest builds a new fixture object for each test, while the records are
    // made once for the suite. The pointer lets the directory be created in SetUpTestSuite and
    // removed in TearDownTestSuite, not at static initialisation and exit.
    static ScratchDir* dir_;
};
ScratchDir* SpectrumJson::dir_ = nullptr;

// Returns the exit status and leaves the output in stdout.txt and stderr.txt of the current
// directory. The next call replaces them, so a test has to read them before it runs the program
// again.
int spectrum(const std::vector<std::string>& args) {
    Child c;
    c.args = args;
    c.env = {{"OMP_NUM_THREADS", "2"}};
    return c.run(kSpectrum);
}

TEST_F(SpectrumJson, HoldsEveryValueOfTheSummaryAsTheTextShowsIt) {
    struct Case {
        std::vector<std::string> args;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    };
    // The cases share the suite's directory and reuse the names s.json and i.csv, so the files
    // must be read before the next case starts. The kelvadon.003 cases provide aliasing with no
    // band, with two different bands, and with flagged beats.
    const Case cases[] = {
        {{"kelvadon.002"}, {"velocity_scale_cm_s_per_khz"}, {"nyquist_velocity_cm_s", "beats", "band_low_hz"}},
        {{"kelvadon.002", "--no-sidecar"}, {}, {"velocity_scale_cm_s_per_khz", "sample_rate_source"}},
        {{"kelvadon.002", "--clutter-filter", "300", "--window", "hamming", "--segment", "128"},
         {"clutter_filter_hz", "clutter_fade_in_samples"}, {}},
        {{"kelvadon.002", "--baseline", "0.5", "--fmax", "600", "--overlap", "0.25"},
         {"band_low_hz", "band_high_hz", "segments_at_band_edge"}, {}},
        {{"kelvadon.002", "--indices", "i.csv"}, {"beats"}, {"period_s"}},
        {{"kelvadon.001", "--indices", "i.csv"}, {"nyquist_velocity_cm_s", "period_s", "median_psv_cm_s", "median_pi"}, {}},
        {{"kelvadon.001", "--indices", "i.csv", "--period", "0.917", "--max-method", "threshold"}, {"median_sd"}, {}},
        {{"kelvadon.001", "--rate", "2000"}, {}, {}},
        {{"kelvadon.001", "--rate", "4000", "--baseline", "0.1"}, {"band_low_hz"}, {}},
        {{"kelvadon.001", "--rate", "4000", "--baseline", "0.6"}, {"band_low_hz"}, {}},
        {{"kelvadon.003"}, {"nyquist_velocity_cm_s"}, {"band_low_hz"}},
        {{"kelvadon.003", "--baseline", "0.05"}, {"band_low_hz"}, {}},
        {{"kelvadon.003", "--baseline", "0.3", "--fmax", "2000"}, {"band_low_hz"}, {}},
        {{"kelvadon.003", "--indices", "i.csv"}, {"beats_flagged"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--json", "s.json"});
        ASSERT_EQ(spectrum(args), 0) << read_file("stderr.txt");
        const std::string text = read_file("stdout.txt");
        const Json j = read_json("s.json");
        for (const char* n : c.present) EXPECT_FALSE(j[n].is_null()) << n;
        for (const char* n : c.absent) EXPECT_TRUE(j[n].is_null()) << n;
        // The first two prefixes are lines that name output files. The flagged line does carry
        // values, and the block below checks it on its own.
        expect_lines_from_json(text, spectrum_lines(j), {"indices CSV ", "JSON summary ", "flagged "});
        EXPECT_NE(text.find("JSON summary       s.json\n"), std::string::npos) << text;
        // beats_flagged is null without --indices, and is_number() keeps get<size_t>() from
        // throwing on it.
        if (j["beats_flagged"].is_number() && j["beats_flagged"].get<size_t>() > 0) {
            // The leading newline ties the match to the start of a line, and at + 1 steps over it
            // again. With at = 100 and the next newline at 140, substr(101, 39) takes characters
            // 101 to 139, the line without either newline.
            const size_t at = text.find(format("\nflagged            %zu of %s: ", j["beats_flagged"].get<size_t>(),
                                               kelvadon::count_text(j["beats"].get<size_t>(), "beat").c_str()));
            ASSERT_NE(at, std::string::npos) << text;
            const std::string flagged = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
            for (const char* kind : {"aliased", "wall", "noise"}) {
                const size_t n = j[std::string("beats_") + kind].get<size_t>();
                // Compares two truths: a kind must be named with its count when the count is
                // positive, and must be left out when it is zero.
                EXPECT_EQ(flagged.find(format("%zu %s (", n, kind)) != std::string::npos, n > 0) << kind << ": " << flagged;
            }
        } else {
            EXPECT_EQ(text.find("\nflagged "), std::string::npos) << text;
        }
    }
}

TEST_F(SpectrumJson, IsRefusedOverTheRecordsOwnFilesAndBesideAnotherOutput) {
    // Read beforehand so that the comparison after the refusal shows the sidecar unchanged, not
    // merely still present. The other tests of the suite need it intact.
    const std::string before = read_file("kelvadon.002.toml");
    EXPECT_EQ(spectrum({"kelvadon.002", "--json", "kelvadon.002.toml"}), 255);
    EXPECT_EQ(read_file("stderr.txt"),
              "error: --json kelvadon.002.toml is the sidecar of the input file; choose another name for the output\n");
    EXPECT_EQ(read_file("kelvadon.002.toml"), before);
    EXPECT_EQ(spectrum({"kelvadon.002", "--json", "x.out", "--csv", "x.out"}), 255);
    EXPECT_EQ(read_file("stderr.txt"), "error: --csv and --json both name x.out; give each output its own file\n");
    // The clash is found before either output is opened, so not even an empty file is left behind.
    EXPECT_FALSE(fs::exists("x.out"));
}

// The trace CSV's cm/s columns are its Hz columns times the velocity scale
// of the Doppler equation, c / (2 f0 cos theta) for the pulsed probe (its
// beam at 60 degrees: 154000 / (2 * 5e6 * 0.5) = 0.0308 cm/s per Hz), each
// rounded to four decimals; without the geometry there are none.
TEST_F(SpectrumJson, TheTraceCsvGivesItsTracesInCmPerSecondWhereTheGeometryIsKnown) {
    const double scale = 154000.0 / (2 * 5e6 * std::cos(60 * std::numbers::pi / 180));
    ASSERT_EQ(spectrum({"kelvadon.001", "--trace", "t.csv", "--json", "s.json"}), 0) << read_file("stderr.txt");
    // The cosine of 60 degrees computed from pi is not exactly 0.5, and the program may order its
    // operations differently. The tolerance of 1e-15 allows for some hundred rounding steps at
    // 0.0308, and no more.
    EXPECT_NEAR(read_json("s.json")["velocity_scale_cm_s_per_hz"].get<double>(), scale, 1e-15);
    const auto rows = csv_rows(read_file("t.csv"));
    ASSERT_GT(rows.size(), 100u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time_s", "mean_hz", "max_hz", "max_forward_hz", "max_reverse_hz",
                                                 "mean_cm_s", "max_cm_s", "max_forward_cm_s", "max_reverse_cm_s"}));
    size_t reverse = 0;
    for (size_t r = 1; r < rows.size(); ++r) {
        ASSERT_EQ(rows[r].size(), 9u) << r;
        for (size_t k = 1; k <= 4; ++k) {
            // Columns 1 to 4 are the traces in Hz and k + 4 is the same trace in cm/s, so column
            // 2, max_hz, pairs with column 6, max_cm_s. A segment without a value must leave both
            // cells empty; stod would throw on an empty one.
            ASSERT_EQ(rows[r][k].empty(), rows[r][k + 4].empty()) << r << " " << k;
            if (rows[r][k].empty()) continue;
            // Both columns rounded to 1e-4 from the same frequency.
            EXPECT_NEAR(std::stod(rows[r][k + 4]), std::stod(rows[r][k]) * scale, 0.5e-4 * scale + 0.5e-4 + 1e-9)
                << r << " " << k;
        }
        reverse += rows[r][4].empty() ? 0 : 1;
    }
    // Guards against a trace of zeros, which would satisfy the comparison above. Column 6 is
    // max_cm_s, taken from the middle of the record.
    EXPECT_GT(std::stod(rows[rows.size() / 2][6]), 10.0);  // systole or diastole, some cm/s of flow

    // Without the sidecar the program does not know the beam's geometry, so the four cm/s columns
    // must be gone from the header, not present and empty. This run overwrites t.csv, whose rows
    // are already in memory.
    ASSERT_EQ(spectrum({"kelvadon.001", "--trace", "t.csv", "--no-sidecar"}), 0) << read_file("stderr.txt");
    EXPECT_EQ(csv_rows(read_file("t.csv"))[0],
              (std::vector<std::string>{"time_s", "mean_hz", "max_hz", "max_forward_hz", "max_reverse_hz"}));
}

}  // namespace
