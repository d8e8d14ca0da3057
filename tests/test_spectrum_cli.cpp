// kelvadon-spectrum as a user runs it: sample files written here, the
// summary it prints, the CSV, PNG and WAV files it writes (read back with
// libpng and libsndfile), and its errors.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <numbers>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "spectrum/clutter_filter.hpp"
#include "spectrum/direction_wav.hpp"
#include "spectrum/sonogram_png.hpp"
#include "support/process.hpp"
#include "support/png_picture.hpp"
#include "support/sample_file.hpp"
#include "support/summary.hpp"

namespace fs = std::filesystem;
namespace ks = kelvadon::spectrum;
using kelvadon::Picture;
using kelvadon::read_png;

namespace {

constexpr double kRate = 32000.0;

struct Result {
    int status;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string quoted(const std::string& s) {
    std::ostringstream q;
    q << '\'';
    for (char c : s) {
        if (c == '\'') {
            q << "'\\''";
        } else {
            q << c;
        }
    }
    q << '\'';
    return q.str();
}

// Amplitude of the cos/sin component of x at hz.
double amplitude_at(const std::vector<double>& x, double hz, double rate) {
    double c = 0.0;
    double s = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double a = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
        c += x[i] * std::cos(a);
        s += x[i] * std::sin(a);
    }
    return 2.0 * std::hypot(c, s) / static_cast<double>(x.size());
}

// Whether the directory holds a temporary output left behind.
bool holds_temporary(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind(".kelvadon-spectrum-", 0) == 0) return true;
    }
    return false;
}

// The row of the sonogram panel whose centre is nearest hz (+rate/2 at the
// top edge, -rate/2 at the bottom).
int sonogram_row(const ks::Rect& g, double hz, double rate = kRate) {
    return g.y + static_cast<int>(std::lround((rate / 2.0 - hz) / rate * g.h - 0.5));
}

class SpectrumProgram : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Parameterised tests have '/' in their names; keep to one directory level.
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name) {
            c = c == '/' ? '_' : c;
        }
        dir_ = fs::temp_directory_path() / ("kelvadon_spectrum_" + std::to_string(::getpid()) + "_" + name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path path(const std::string& name) const { return dir_ / name; }

    fs::path write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path(name), std::ios::binary) << bytes;
        return path(name);
    }

    // stdout_to replaces the redirection of standard output ("" for the file "stdout").
    // stdin_from is the file standard input reads.
    Result run(const std::vector<std::string>& args, const std::string& stdout_to = "",
               const std::string& stdin_from = "/dev/null") const {
        std::ostringstream cmd;
        cmd << quoted(KELVADON_SPECTRUM_BIN);
        for (const auto& a : args) {
            cmd << ' ' << quoted(a);
        }
        cmd << (stdout_to.empty() ? " >" + quoted(path("stdout").string()) : " " + stdout_to) << " 2>" << quoted(path("stderr").string()) << " <" << quoted(stdin_from);
        const int raw = std::system(cmd.str().c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(path("stdout")), slurp(path("stderr"))};
    }

    fs::path dir_;
};

TEST_F(SpectrumProgram, SummaryGivesTheFrequenciesAndPowersOfATonePair) {
    // 1.0 forward at +7 kHz and 0.5 reverse at -2 kHz: powers 1 and 0.25.
    const auto in = write("tones.001", pairs(tones(3712, {{7000.0, 1.0}, {-2000.0, 0.5}})));
    const Result r = run({in.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(summary_value(r.out, "samples"), 3712.0);
    EXPECT_NEAR(summary_value(r.out, "duration"), 3712.0 / kRate, 1e-6);
    EXPECT_NEAR(summary_value(r.out, "signal power"), 1.25, 1e-4);
    EXPECT_EQ(summary_value(r.out, "peak frequency"), 7000.0);
    EXPECT_NEAR(summary_value(r.out, "mean frequency"), (7000.0 - 2000.0 * 0.25) / 1.25, 1.0);
    EXPECT_NEAR(summary_value(r.out, "forward power"), 1.0, 1e-4);
    EXPECT_NEAR(summary_value(r.out, "reverse power"), 0.25, 1e-4);
    EXPECT_NEAR(summary_value(r.out, "forward / reverse"), 10.0 * std::log10(4.0), 0.01);
    EXPECT_NE(r.out.find("mean frequency     5200.0 Hz"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("rms bandwidth"), std::string::npos);
}

// A count of one is printed in the singular, in the summary and in errors.
TEST_F(SpectrumProgram, ACountOfOneIsSingular) {
    struct Case {
        const char* name;
        std::string bytes;        // the input
        const char* sidecar;      // written beside it when not null
        bool from_stdin;          // read from standard input, not named
        int status;
        const char* text;         // in the summary, or in the error
    };
    const Case cases[] = {
        {"one_segment", pairs(tones(256, {{1000.0, 1.0}})), nullptr, false, 0,
         "\nspectrum           1 segment of 256 samples, hop 128, "},
        {"one_sample", pairs(tones(1, {{1000.0, 1.0}})), nullptr, false, 255,
         "the file holds 1 sample, fewer than one segment of 256; choose a shorter --segment\n"},
        {"one_byte", std::string(1, '\0'), nullptr, false, 255,
         " holds 1 byte, not a whole number of 8-byte I/Q pairs\n"},
        {"one_byte_piped", std::string(1, '\0'), nullptr, true, 255,
         " holds 1 byte, not a whole number of 8-byte I/Q pairs\n"},
        {"one_sample_beside_another_sidecar", pairs(tones(1, {{1000.0, 1.0}})), "[run]\nsteps = 2\ndt_s = 1e-4\n",
         false, 255, " holds 1 sample: the sidecar is not this recording's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = write(std::string(c.name) + ".001", c.bytes);
        if (c.sidecar != nullptr) write(std::string(c.name) + ".001.toml", c.sidecar);
        const Result r = c.from_stdin ? run({"-"}, "", in.string()) : run({in.string()});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE((c.status == 0 ? "\n" + r.out : r.err).find(c.text), std::string::npos) << r.out << r.err;
    }
}

TEST_F(SpectrumProgram, CsvHasOneRowPerBinFromMinusHalfRateUpAndPeaksAtTheTone) {
    struct Case {
        std::vector<std::string> options;
        double rate;
        std::size_t bins;
    };
    const Case cases[] = {{{}, kRate, 256}, {{"--segment", "128", "--rate", "8000"}, 8000.0, 128}};
    // A 1 kHz tone at 32 kHz is 250 Hz at 8 kHz: the same cycles per sample.
    const auto in = write("tone.001", pairs(tones(2048, {{1000.0, 1.0}})));
    for (const Case& c : cases) {
        std::vector<std::string> args{in.string(), "--csv", path("s.csv").string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream csv(slurp(path("s.csv")));
        std::string line;
        ASSERT_TRUE(std::getline(csv, line));
        EXPECT_EQ(line, "frequency_hz,power_db");
        std::vector<double> freq;
        std::vector<double> db;
        while (std::getline(csv, line)) {
            const auto comma = line.find(',');
            ASSERT_NE(comma, std::string::npos) << line;
            freq.push_back(std::stod(line.substr(0, comma)));
            db.push_back(std::stod(line.substr(comma + 1)));
        }
        ASSERT_EQ(freq.size(), c.bins);
        EXPECT_DOUBLE_EQ(freq.front(), -c.rate / 2.0);
        EXPECT_DOUBLE_EQ(freq.back(), c.rate / 2.0 - c.rate / static_cast<double>(c.bins));
        std::size_t peak = 0;
        for (std::size_t i = 1; i < freq.size(); ++i) {
            EXPECT_NEAR(freq[i] - freq[i - 1], c.rate / static_cast<double>(c.bins), 1e-6);
            peak = db[i] > db[peak] ? i : peak;
        }
        EXPECT_DOUBLE_EQ(freq[peak], 1000.0 * c.rate / kRate);
        // Hann window, tone on a bin: 2/3 of the power in the peak bin.
        EXPECT_NEAR(db[peak], 10.0 * std::log10(2.0 / 3.0), 0.01);
    }
}

TEST_F(SpectrumProgram, WavPutsForwardFlowLeftAndReverseFlowRight) {
    // 3200 samples hold whole cycles of both tones.
    const std::size_t n = 3200;
    const auto in = write("dir.001", pairs(tones(n, {{1500.0, 0.6}, {-4000.0, 0.2}})));
    const Result r = run({in.string(), "--wav", path("dir.wav").string()});
    ASSERT_EQ(r.status, 0) << r.err;

    SF_INFO info{};
    SNDFILE* f = sf_open(path("dir.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 32000);
    EXPECT_EQ(info.frames, static_cast<sf_count_t>(n));
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    std::vector<double> frames(2 * n);
    EXPECT_EQ(sf_readf_double(f, frames.data(), static_cast<sf_count_t>(n)), static_cast<sf_count_t>(n));
    sf_close(f);

    std::vector<double> left(n);
    std::vector<double> right(n);
    double peak = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        left[i] = frames[2 * i];
        right[i] = frames[2 * i + 1];
        peak = std::max({peak, std::abs(left[i]), std::abs(right[i])});
    }
    // One gain for both channels, the loudest sample at 0.9 of full scale.
    EXPECT_NEAR(peak, 0.9, 1e-3);
    const double gain = 0.9 / 0.6;
    EXPECT_NEAR(amplitude_at(left, 1500.0, kRate), 0.6 * gain, 1e-3);
    EXPECT_NEAR(amplitude_at(right, 4000.0, kRate), 0.2 * gain, 1e-3);
    EXPECT_LT(amplitude_at(left, 4000.0, kRate), 1e-3);
    EXPECT_LT(amplitude_at(right, 1500.0, kRate), 1e-3);
}

TEST_F(SpectrumProgram, PngDecodesAtTheAskedSizeAndShowsTheToneAtItsFrequency) {
    const auto in = write("tone.001", pairs(tones(3712, {{8000.0, 1.0}})));
    struct Case {
        std::vector<std::string> size;
        int width;
        int height;
    };
    const Case cases[] = {{{}, ks::kDefaultPictureWidth, ks::kDefaultPictureHeight}, {{"--size", "640x480"}, 640, 480}};
    for (const Case& c : cases) {
        // 64-sample segments: each 500 Hz bin is a few pixel rows high.
        // The whole band, -rate/2 to rate/2.
        std::vector<std::string> args{in.string(), "--png", path("s.png").string(), "--segment", "64", "--baseline",
                                      "0.5"};
        args.insert(args.end(), c.size.begin(), c.size.end());
        const Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;

        const Picture image = read_png(path("s.png"));
        ASSERT_EQ(image.width, c.width);
        ASSERT_EQ(image.height, c.height);

        const ks::Rect g = ks::picture_layout(c.width, c.height).sonogram;
        auto colour_at = [&](double hz) { return image.at(g.x + g.w / 2, sonogram_row(g, hz)); };
        EXPECT_EQ(colour_at(8000.0), ks::colour_scale(1.0));
        EXPECT_EQ(colour_at(-8000.0), ks::colour_scale(0.0));
    }
}

TEST_F(SpectrumProgram, SameInputGivesTheSameOutputBytes) {
    const auto in = write("tones.001", pairs(tones(3000, {{3000.0, 1.0}, {-9000.0, 0.1}})));
    std::vector<std::string> first;
    for (int pass = 0; pass < 2; ++pass) {
        const Result r = run({in.string(), "--csv", path("s.csv").string(), "--png", path("s.png").string(), "--wav",
                              path("s.wav").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> now{r.out, slurp(path("s.csv")), slurp(path("s.png")), slurp(path("s.wav"))};
        for (const auto& bytes : now) {
            EXPECT_FALSE(bytes.empty());
        }
        if (pass == 0) {
            first = now;
            fs::remove(path("s.csv"));
            fs::remove(path("s.png"));
            fs::remove(path("s.wav"));
        } else {
            EXPECT_TRUE(now == first);
        }
    }
}

TEST_F(SpectrumProgram, HelpStatesUsageOptionsAndTheSignConvention) {
    const Result r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char* word : {"usage: kelvadon-spectrum FILE", "--csv", "--png", "--wav", "--rate", "--segment",
                             "--overlap", "--window", "--range", "--size", "Positive frequencies are forward flow",
                             "left = forward flow, right = reverse flow"}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
}

TEST_F(SpectrumProgram, VersionIsTheProgramsNameAndVersionAsTheSimulatorPrintsIt) {
    // With or without a file, which is then neither read nor needed.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"},
                                                 {path("missing.001").string(), "--version", "--png",
                                                  path("x.png").string()}}) {
        const Result r = run(args);
        EXPECT_EQ(r.status, 0) << args.size();
        EXPECT_EQ(r.err, "") << args.size();
        EXPECT_EQ(r.out, std::string("kelvadon-spectrum ") + KELVADON_VERSION + "\n") << args.size();
        EXPECT_FALSE(fs::exists(path("x.png")));
    }
    const Result help = run({"--help"});
    EXPECT_NE(help.out.find("--version"), std::string::npos);
}

TEST_F(SpectrumProgram, AFailedSummaryIsReportedAndLeavesNoOutput) {
    const auto in = write("tone.001", pairs(tones(1000, {{1000.0, 1.0}})));
    for (const char* stdout_to : {">/dev/full", ">&-"}) {
        const Result r = run({in.string(), "--csv", path("out.csv").string()}, stdout_to);
        EXPECT_EQ(r.status, 255) << stdout_to;
        EXPECT_EQ(r.err.rfind("error: cannot write the summary to standard output", 0), 0u) << stdout_to << ": " << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_FALSE(fs::exists(path("out.csv"))) << stdout_to;
        EXPECT_FALSE(holds_temporary(dir_)) << stdout_to;
    }
}

TEST_F(SpectrumProgram, AVeryWeakToneKeepsItsRealLevels) {
    // Amplitude 1e-20: power 1e-40, -400 dB; on a bin, the Hann window puts
    // 2/3 of it in the tone's bin.
    const auto in = write("weak.001", pairs(tones(3712, {{7000.0, 1e-20}})));
    const Result r = run({in.string(), "--csv", path("s.csv").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NEAR(summary_value(r.out, "forward power") / 1e-40, 1.0, 1e-4) << r.out;
    EXPECT_NE(r.out.find("(-400.00 dB), f > 0"), std::string::npos) << r.out;
    // The other side holds only the float rounding of the samples, far below.
    EXPECT_GT(summary_value(r.out, "forward / reverse"), 100.0) << r.out;
    std::istringstream csv(slurp(path("s.csv")));
    std::string line;
    std::getline(csv, line);
    double peak_db = -1e9;
    int at_floor = 0;
    while (std::getline(csv, line)) {
        const double db = std::stod(line.substr(line.find(',') + 1));
        peak_db = std::max(peak_db, db);
        at_floor += db == -300.0 ? 1 : 0;
    }
    EXPECT_NEAR(peak_db, -400.0 + 10.0 * std::log10(2.0 / 3.0), 0.01);
    EXPECT_EQ(at_floor, 0);
}

TEST_F(SpectrumProgram, TheRangeDecidesHowFarBelowTheTopThePictureShows) {
    // A weak tone 40 dB under the strong one: black with 20 dB shown,
    // half-way up the colour scale with 80.
    const auto in = write("two.001", pairs(tones(3712, {{8000.0, 1.0}, {-8000.0, 0.01}})));
    struct Case {
        const char* range;
        double weak_level;  // where the weak tone sits on the colour scale
    };
    for (const Case c : {Case{"20", 0.0}, Case{"80", 0.5}}) {
        const Result r = run({in.string(), "--png", path("s.png").string(), "--segment", "64", "--range", c.range,
                              "--baseline", "0.5"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Picture image = read_png(path("s.png"));
        const ks::Rect g = ks::picture_layout(image.width, image.height).sonogram;
        const ks::Rgb weak = image.at(g.x + g.w / 2, sonogram_row(g, -8000.0));
        EXPECT_EQ(image.at(g.x + g.w / 2, sonogram_row(g, 8000.0)), ks::colour_scale(1.0)) << c.range;
        if (c.weak_level == 0.0) {
            EXPECT_EQ(weak, ks::colour_scale(0.0)) << c.range;
        } else {
            // Both tones put the same share of their power in their bins.
            EXPECT_EQ(weak, ks::colour_scale(c.weak_level)) << c.range;
        }
    }
}

TEST_F(SpectrumProgram, TheBaselineAndFmaxSetTheBandThePictureDraws) {
    // Two tones of one strength, at 3 kHz and -8 kHz (bins of 500 Hz).
    const auto in = write("two.001", pairs(tones(3712, {{3000.0, 1.0}, {-8000.0, 1.0}})));
    struct Case {
        std::vector<std::string> options;
        double lo, hi;      // the band drawn, bottom to top
        double row3, row8;  // where each tone shows (the -8 kHz one's alias when shifted)
    };
    const Case cases[] = {
        // The whole rate: -16 to +16 kHz.
        {{"--baseline", "0.5"}, -16000, 16000, 3000, -8000},
        // Neither: the band fitted to the tones, -8 to 3 kHz and a tenth of
        // that beyond, rounded out to kHz.
        {{}, -10000, 5000, 3000, -8000},
        // An eighth below zero and the top at 4 kHz: -8 kHz is outside.
        {{"--baseline", "0.125", "--fmax", "4000"}, -4000.0 / 7, 4000, 3000, std::nan("")},
        // A sixteenth below zero over the whole rate: -8 kHz shows as 24 kHz,
        // where an instrument shows an aliased shift.
        {{"--baseline", "0.0625"}, -2000, 30000, 3000, 24000},
        // All but the top quarter of the band below zero.
        {{"--baseline=0.75", "--fmax=2000"}, -6000, 2000, std::nan(""), std::nan("")},
        // Nine tenths below zero and the band exactly the rate wide, though
        // 3200 / (1 - 0.9) comes out an ulp above 32000.
        {{"--baseline", "0.9", "--fmax", "3200"}, -28800, 3200, 3000, -8000},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {in.string(), "--png", path("s.png").string(), "--segment", "64"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const Picture image = read_png(path("s.png"));
        const ks::Rect g = ks::picture_layout(image.width, image.height).sonogram;
        const auto row = [&](double hz) { return g.y + static_cast<int>(std::lround((c.hi - hz) / (c.hi - c.lo) * g.h - 0.5)); };
        const ks::Rgb top = ks::colour_scale(1.0);
        int lit = 0;
        for (int py = 0; py < g.h; ++py) lit += image.at(g.x + g.w / 2, g.y + py) == top ? 1 : 0;
        int expected_lit = 0;
        for (double hz : {c.row3, c.row8}) {
            if (std::isnan(hz)) continue;
            EXPECT_EQ(image.at(g.x + g.w / 2, row(hz)), top) << c.options.size() << " at " << hz;
            // The tone's bin is 500 Hz high: rows within it show it too.
            expected_lit += 1;
        }
        EXPECT_EQ(lit > 0, expected_lit > 0) << c.options.size();
        const int rows_a_bin = static_cast<int>(std::ceil(500.0 / (c.hi - c.lo) * g.h)) + 1;
        EXPECT_LE(lit, expected_lit * rows_a_bin) << c.options.size();
    }
}

// The band's edges: the top at fmax (by default the band is the sample rate
// wide), and the baseline's fraction F of the band below 0 Hz, for
// baselines and tops over their ranges.
TEST(ShownBand, HasTheBaselinesShareBelowZeroAndItsTopAtFmax) {
    const double rate = 32000.0;
    for (const double baseline : {0.0, 0.0625, 0.125, 0.25, 0.5, 0.75, 0.9}) {
        for (const double share : {0.0, 0.02, 0.125, 0.5, 1.0}) {  // fmax over the most the baseline allows; 0: none
            ks::PictureOptions o;
            o.baseline = baseline;
            const double most = (1 - baseline) * rate;
            if (share > 0) o.fmax = share * most;
            const ks::FrequencyBand b = ks::shown_band(o, rate);
            const double top = share > 0 ? share * most : most;
            SCOPED_TRACE("baseline " + std::to_string(baseline) + ", top " + std::to_string(top));
            EXPECT_NEAR(b.hi, top, 1e-12 * rate);
            EXPECT_NEAR(-b.lo, baseline * (b.hi - b.lo), 1e-12 * rate);
            if (share == 0 || share == 1.0) {
                EXPECT_NEAR(b.hi - b.lo, rate, 1e-12 * rate);
            }
        }
    }
}

// A tone low in the band, 125 Hz above its bottom edge in bins of 125 Hz:
// with the baseline at a quarter and the top at 3 kHz the band is -1 to
// +3 kHz, and -875 Hz shows in the rows of its bin and nowhere else.
TEST_F(SpectrumProgram, AToneLowInTheBandShowsWhereTheBaselinePutsIt) {
    const auto in = write("low.001", pairs(tones(4096, {{-875.0, 1.0}})));
    const Result r =
        run({in.string(), "--png", path("s.png").string(), "--segment", "256", "--baseline", "0.25", "--fmax", "3000"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Picture image = read_png(path("s.png"));
    const ks::Rect g = ks::picture_layout(image.width, image.height).sonogram;
    const double lo = -1000.0;
    const double hi = 3000.0;
    // The frequency at the middle of row py.
    const auto hz_of = [&](int py) { return hi - (py + 0.5) / g.h * (hi - lo); };
    const ks::Rgb top = ks::colour_scale(1.0);
    int lit = 0;
    for (int py = 0; py < g.h; ++py) {
        const bool in_bin = std::fabs(hz_of(py) + 875.0) < 62.5;
        const bool shown = image.at(g.x + g.w / 2, g.y + py) == top;
        lit += shown ? 1 : 0;
        if (in_bin) {
            EXPECT_TRUE(shown) << "row " << py << " (" << hz_of(py) << " Hz)";
        } else if (std::fabs(hz_of(py) + 875.0) > 62.5 + (hi - lo) / g.h) {
            EXPECT_FALSE(shown) << "row " << py << " (" << hz_of(py) << " Hz)";
        }
    }
    EXPECT_GE(lit, static_cast<int>(125.0 / (hi - lo) * g.h) - 1);
}

TEST_F(SpectrumProgram, ALongRecordsSonogramMissesNoBurst) {
    // 4000 segments for 720 columns: a burst of one segment's length still
    // shows, in the column that holds it, and nowhere else.
    const std::size_t n = 128000;
    std::vector<std::complex<double>> z(n);
    const auto burst = tones(64, {{8000.0, 1.0}});
    const std::size_t at = 70001;
    std::copy(burst.begin(), burst.end(), z.begin() + at);
    const auto in = write("burst.001", pairs(z));
    const Result r = run({in.string(), "--png", path("s.png").string(), "--segment", "64", "--baseline", "0.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Picture image = read_png(path("s.png"));
    const ks::Rect g = ks::picture_layout(image.width, image.height).sonogram;
    const int row = sonogram_row(g, 8000.0);
    const double duration = static_cast<double>(n) / kRate;
    const int column = static_cast<int>((static_cast<double>(at) + 32.0) / kRate / duration * g.w);
    const ks::Rgb floor = ks::colour_scale(0.0);
    int lit = 0;
    for (int px = 0; px < g.w; ++px) {
        const bool near = std::abs(px - column) <= 1;
        if (image.at(g.x + px, row) != floor) {
            ++lit;
            EXPECT_TRUE(near) << "column " << px << ", burst at " << column;
        }
    }
    EXPECT_GE(lit, 1);
    EXPECT_NE(image.at(g.x + column, row), floor);
}

// A 3 kHz tone under a clutter line 20 dB stronger at 50 Hz, 3 s long (749
// segments for 720 columns: the picture averages them). --trace writes one
// row per segment at its centre; --clutter-filter 500 takes the 50 Hz line
// out (80 dB down) before everything, so the summary's mean and every trace
// row past the filter's first milliseconds sit at the tone; the traces are
// drawn with --trace or --overlay-traces, and not with --no-trace-overlay.
TEST_F(SpectrumProgram, TracesFollowTheRecordAfterTheClutterFilter) {
    const std::size_t n = 96000;
    const auto in = write("clutter.001", pairs(tones(n, {{50.0, 10.0}, {3000.0, 1.0}})));
    const ks::PictureLayout l = ks::picture_layout(ks::kDefaultPictureWidth, ks::kDefaultPictureHeight);
    auto max_pixels = [&](const fs::path& png) {
        const Picture image = read_png(png);
        int count = 0;
        for (int y = l.sonogram.y; y < l.sonogram.y + l.sonogram.h; ++y) {
            for (int x = l.sonogram.x; x < l.sonogram.x + l.sonogram.w; ++x) {
                count += image.at(x, y) == ks::kMaxTraceColour ? 1 : 0;
            }
        }
        return count;
    };
    for (const bool filtered : {false, true}) {
        std::vector<std::string> args{in.string(), "--trace", path("t.csv").string(), "--png", path("t.png").string()};
        if (filtered) {
            args.insert(args.end(), {"--clutter-filter", "500"});
        }
        const Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("trace CSV"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("clutter filter     high-pass at 500 Hz") != std::string::npos, filtered) << r.out;
        std::istringstream csv(slurp(path("t.csv")));
        std::string line;
        std::getline(csv, line);
        EXPECT_EQ(line, "time_s,mean_hz,max_hz,max_forward_hz,max_reverse_hz");
        std::size_t rows = 0;
        double worst = 0.0;
        for (; std::getline(csv, line); ++rows) {
            double t = 0, mean = 0, max = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf", &t, &mean, &max), 3) << line;
            EXPECT_NEAR(t, (128.0 * static_cast<double>(rows) + 128.0) / kRate, 1e-9);
            if (rows >= 5) {
                worst = std::max(worst, std::abs(mean - 3000.0));
            }
        }
        EXPECT_EQ(rows, (n - 256) / 128 + 1);
        if (filtered) {
            EXPECT_LT(worst, 1.0) << "every row past the first five at the tone";
        } else {
            EXPECT_GT(worst, 2500.0) << "the clutter line holds the mean near 80 Hz";
        }
        const double mean = std::stod(r.out.substr(r.out.find("mean frequency") + 19));
        EXPECT_NEAR(mean, filtered ? 3000.0 : (50.0 * 100.0 + 3000.0) / 101.0, filtered ? 5.0 : 1.0) << r.out;
        EXPECT_GT(max_pixels(path("t.png")), l.sonogram.w);
    }
    ASSERT_EQ(run({in.string(), "--trace", path("t.csv").string(), "--png", path("t.png").string(),
                   "--no-trace-overlay"})
                  .status,
              0);
    EXPECT_EQ(max_pixels(path("t.png")), 0);
    ASSERT_EQ(run({in.string(), "--png", path("o.png").string(), "--overlay-traces"}).status, 0);
    EXPECT_GT(max_pixels(path("o.png")), l.sonogram.w);
}

// The summary's powers after the clutter filter: a wall under steady tones
// it passes (|H| within 0.02 dB of 1 from twice the cut-off up). The signal
// power is the tones' own, sum A^2, from the end of the fade-in (the first
// ceil(4 rate / fc) samples, faded on purpose), and the spectrum's forward
// and reverse powers, averaged over segments the faded ones among them, are
// not above it. A record too short to fade (under 16 / fc) is taken whole.
TEST_F(SpectrumProgram, SignalPowerAfterTheClutterFilterIsThePassedTones) {
    struct Case {
        const char* cutoff;
        std::string record;  // 3712 samples of tones (Hz, amplitude)
        double power;        // sum of A^2 of the tones passed
        std::string said;    // after "signal power ... dB)"
    };
    const Case cases[] = {
        {"300", pairs(tones(3712, {{50.0, 10.0}, {7000.0, 1.0}})), 1.0, ", after the filter, from sample 427 on (its fade-in left out)"},
        {"1000", pairs(tones(3712, {{-20.0, 30.0}, {4000.0, 1.0}, {-6000.0, 0.5}})), 1.25,
         ", after the filter, from sample 128 on (its fade-in left out)"},
        {"10", pairs(tones(3712, {{7000.0, 1.0}})), 1.0, ", after the filter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cutoff);
        const auto in = write("wall.001", c.record);
        const Result r = run({in.string(), "--clutter-filter", std::string(c.cutoff)});
        ASSERT_EQ(r.status, 0) << r.err;
        const double power = summary_value(r.out, "signal power");
        EXPECT_NEAR(power, c.power, 1e-3 * c.power) << r.out;
        const std::size_t line = r.out.find("signal power");
        const std::size_t end = r.out.find('\n', line);
        const std::string text = r.out.substr(line, end - line);
        EXPECT_EQ(text.substr(text.find("dB)") + 3), c.said) << text;
        // Not above it, but for the samples' float rounding of a steady record.
        EXPECT_LE(summary_value(r.out, "forward power") + summary_value(r.out, "reverse power"), power * (1.0 + 1e-5))
            << r.out;
    }
}

TEST_F(SpectrumProgram, StandardInputGivesWhatTheFileGives) {
    const auto in = write("tones.001", pairs(tones(5000, {{3000.0, 1.0}, {-9000.0, 0.1}})));
    const Result file = run({in.string(), "--csv", path("a.csv").string(), "--wav", path("a.wav").string()});
    ASSERT_EQ(file.status, 0) << file.err;
    // Through a pipe (copied aside for the audio's second reading) and redirected from the file.
    const std::string cat = "cat " + quoted(in.string()) + " |";
    std::ostringstream cmd;
    cmd << cat << ' ' << quoted(KELVADON_SPECTRUM_BIN) << " - --csv " << quoted(path("b.csv").string()) << " --wav "
        << quoted(path("b.wav").string()) << " >" << quoted(path("piped").string()) << " 2>&1";
    ASSERT_EQ(std::system(cmd.str().c_str()), 0) << slurp(path("piped"));
    const Result redirected = run({"-", "--csv", path("c.csv").string()}, "", in.string());
    ASSERT_EQ(redirected.status, 0) << redirected.err;
    const std::string piped = slurp(path("piped"));
    EXPECT_EQ(slurp(path("b.csv")), slurp(path("a.csv")));
    EXPECT_EQ(slurp(path("c.csv")), slurp(path("a.csv")));
    EXPECT_EQ(slurp(path("b.wav")), slurp(path("a.wav")));
    for (const char* label : {"samples", "signal power", "mean frequency", "forward / reverse"}) {
        EXPECT_EQ(summary_value(piped, label), summary_value(file.out, label)) << label;
        EXPECT_EQ(summary_value(redirected.out, label), summary_value(file.out, label)) << label;
    }
    EXPECT_NE(piped.find("file               standard input\n"), std::string::npos) << piped;
}

// Standard input redirected from a file whose descriptor has been read past
// its first 1000 pairs: the record is what is left from there, for the
// summary and the spectrum as for the audio's second reading, as a file of
// those pairs alone gives them.
TEST_F(SpectrumProgram, StandardInputAtAnOffsetStartsThere) {
    const auto z = tones(6000, {{3000.0, 1.0}, {-9000.0, 0.1}});
    std::vector<std::complex<double>> record = z;
    for (std::size_t i = 0; i < 1000; ++i) record[i] = {5.0, -5.0};  // what the skipped part holds
    const auto in = write("offset.001", pairs(record));
    const auto tail = write("tail.001", pairs(std::vector<std::complex<double>>(record.begin() + 1000, record.end())));
    const Result file = run({tail.string(), "--csv", path("a.csv").string(), "--wav", path("a.wav").string()});
    ASSERT_EQ(file.status, 0) << file.err;
    std::ostringstream cmd;
    cmd << "{ dd bs=8000 count=1 of=/dev/null 2>/dev/null; " << quoted(KELVADON_SPECTRUM_BIN) << " - --csv "
        << quoted(path("b.csv").string()) << " --wav " << quoted(path("b.wav").string()) << "; } <"
        << quoted(in.string()) << " >" << quoted(path("offset").string()) << " 2>&1";
    ASSERT_EQ(std::system(cmd.str().c_str()), 0) << slurp(path("offset"));
    const std::string offset = slurp(path("offset"));
    EXPECT_EQ(summary_value(offset, "samples"), 5000);
    for (const char* label : {"signal power", "mean frequency", "forward / reverse"}) {
        EXPECT_EQ(summary_value(offset, label), summary_value(file.out, label)) << label;
    }
    EXPECT_EQ(slurp(path("b.csv")), slurp(path("a.csv")));
    EXPECT_TRUE(slurp(path("b.wav")) == slurp(path("a.wav")));
}

TEST_F(SpectrumProgram, MemoryDoesNotGrowWithTheRecord) {
    // 96 MB of zero samples (a sparse file) read under a 64 MB address-space
    // limit, with every output: the whole record never is in memory.
    const std::string in = path("zeros.001").string();
    {
        std::ofstream(in, std::ios::binary).put('\0');
        fs::resize_file(in, 96u << 20);
    }
    Child child;
    child.args = {in, "--csv", path("z.csv").string(), "--png", path("z.png").string(), "--wav", path("z.wav").string()};
    child.out_path = path("stdout").string();
    child.err_path = path("stderr").string();
    child.address_space = 64u << 20;
    ASSERT_EQ(child.run(KELVADON_SPECTRUM_BIN), 0) << slurp(path("stderr"));
    const std::string out = slurp(path("stdout"));
    EXPECT_EQ(summary_value(out, "samples"), static_cast<double>((96u << 20) / 8));
    EXPECT_NE(out.find("forward / reverse  no power"), std::string::npos) << out;
    SF_INFO info{};
    SNDFILE* f = sf_open(path("z.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.frames, static_cast<sf_count_t>((96u << 20) / 8));
    sf_close(f);
    EXPECT_EQ(read_png(path("z.png")).width, ks::kDefaultPictureWidth);
}

TEST_F(SpectrumProgram, ALongRecordsAudioIsSeparatedBlockByBlock) {
    // Longer than a whole-record separation takes: the block filter keeps
    // each tone on its own channel, at the same gain.
    const std::size_t n = 600000;
    const auto in = write("long.001", pairs(tones(n, {{1500.0, 0.6}, {-4000.0, 0.2}})));
    const Result r = run({in.string(), "--wav", path("long.wav").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    SF_INFO info{};
    SNDFILE* f = sf_open(path("long.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    ASSERT_EQ(info.frames, static_cast<sf_count_t>(n));
    std::vector<double> frames(2 * n);
    EXPECT_EQ(sf_readf_double(f, frames.data(), static_cast<sf_count_t>(n)), static_cast<sf_count_t>(n));
    sf_close(f);
    // Away from the ends, which the filter sees as silence beyond.
    std::vector<double> left;
    std::vector<double> right;
    for (std::size_t i = 8000; i < n - 8000; ++i) {
        left.push_back(frames[2 * i]);
        right.push_back(frames[2 * i + 1]);
    }
    // One gain for both channels. The record's abrupt ends ring a little
    // above the tones' sum, and the loudest sample there sets the gain.
    const double gain = amplitude_at(left, 1500.0, kRate) / 0.6;
    EXPECT_LE(gain, 0.9 / 0.6 + 1e-3);
    EXPECT_GT(gain, 0.9 * 0.9 / 0.6);
    EXPECT_NEAR(amplitude_at(right, 4000.0, kRate), 0.2 * gain, 1e-3);
    EXPECT_LT(amplitude_at(left, 4000.0, kRate), 1e-3);
    EXPECT_LT(amplitude_at(right, 1500.0, kRate), 1e-3);
}

// With --clutter-filter the audio is read a second time, filtered again from
// rest: its WAV is, byte for byte, that of the record filtered once from its
// first sample, whatever state the first reading left the filter in. The
// record ends on the strong low line, so a filter carried over from the end
// into the start would ring there.
TEST_F(SpectrumProgram, TheAudioIsTheRecordFilteredOnceFromItsStart) {
    const std::size_t n = 20000;
    const auto z = tones(n, {{40.0, 5.0}, {1500.0, 0.5}, {-4000.0, 0.2}});
    const std::string bytes = pairs(z);
    const auto in = write("clutter.001", bytes);
    const Result r = run({in.string(), "--clutter-filter", "300", "--wav", path("program.wav").string()});
    ASSERT_EQ(r.status, 0) << r.err;

    std::vector<std::complex<double>> once;
    for (const auto& v : pairs_of(bytes)) once.emplace_back(v.real(), v.imag());
    ks::ClutterFilter(300.0, kRate).apply(once);
    double in_phase = 0.0;
    for (const auto& v : once) in_phase += v.real();
    const auto replay = [&](const std::function<void(std::span<const std::complex<double>>)>& each) { each(once); };
    const double gain = ks::write_direction_wav(path("once.wav").string(), "once.wav", replay, n,
                                                in_phase / static_cast<double>(n), kRate);
    EXPECT_TRUE(slurp(path("program.wav")) == slurp(path("once.wav")));
    char text[64];
    std::snprintf(text, sizeof text, "gain %.6g)", gain);
    EXPECT_NE(r.out.find(text), std::string::npos) << r.out << "expected " << text;
}

// A sidecar as the simulator writes it: 8 kHz, and kelvadon's geometry at 90 degrees.
const char* const kSidecar = R"([run]
steps = 3712
dt_s = 1.25e-4

[wave]
frequency_hz = 1.0e7
speed_cm_s = 158000.0

[transducers]
distance1_cm = 2.0
distance2_cm = 2.0
angle_deg = 90.0

[sample_volume]
start_cm = 0.0
length_cm = 0.1

[flow]
velocity_cm_s = 60.0

[particles]
count = 1000
)";

TEST_F(SpectrumProgram, TheSidecarGivesTheRateAndTheVelocityScale) {
    const auto in = write("sim.001", pairs(tones(3712, {{1000.0, 1.0}}, 8000.0)));
    write("sim.001.toml", kSidecar);
    // K = 1.95 / 1.95 + (0 - 0.05) / hypot(0.05, 2); lambda = 0.0158 cm.
    const double k = 1.0 - 0.05 / std::hypot(0.05, 2.0);
    const double cm_s_per_hz = 0.0158 / k;
    struct Case {
        std::vector<std::string> options;
        double rate;
        const char* source;  // after "sample rate  ... Hz"
        bool velocity;
    };
    const Case cases[] = {
        {{}, 8000.0, ", from " , true},
        {{"--rate", "16000"}, 16000.0, ", from --rate\n", true},
        {{"--no-sidecar"}, 32000.0, "\n", false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{in.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(summary_value(r.out, "sample rate"), c.rate) << r.out;
        char line[80];
        std::snprintf(line, sizeof line, "sample rate        %.10g Hz%s", c.rate, c.source);
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        if (c.velocity) {
            EXPECT_NEAR(summary_value(r.out, "velocity scale"), 1000.0 * cm_s_per_hz, 1e-3) << r.out;
        } else {
            EXPECT_EQ(r.out.find("velocity scale"), std::string::npos) << r.out;
        }
    }
    EXPECT_NE(run({in.string()}).out.find("sim.001.toml"), std::string::npos);

    // --velocity adds the column; the CSV is otherwise what it was.
    ASSERT_EQ(run({in.string(), "--csv", path("plain.csv").string()}).status, 0);
    ASSERT_EQ(run({in.string(), "--csv", path("v.csv").string(), "--velocity"}).status, 0);
    std::istringstream plain(slurp(path("plain.csv")));
    std::istringstream with(slurp(path("v.csv")));
    std::string a;
    std::string b;
    std::getline(plain, a);
    std::getline(with, b);
    EXPECT_EQ(a, "frequency_hz,power_db");
    EXPECT_EQ(b, "frequency_hz,power_db,velocity_cm_s");
    int rows = 0;
    while (std::getline(plain, a) && std::getline(with, b)) {
        ++rows;
        ASSERT_EQ(b.rfind(a + ",", 0), 0u) << a << " / " << b;
        const double hz = std::stod(a.substr(0, a.find(',')));
        EXPECT_NEAR(std::stod(b.substr(b.rfind(',') + 1)), hz * cm_s_per_hz, 1e-4) << b;
    }
    EXPECT_EQ(rows, 256);

    // The picture gets a velocity axis under the spectrum.
    ASSERT_EQ(run({in.string(), "--png", path("v.png").string()}).status, 0);
    const Picture image = read_png(path("v.png"));
    const ks::PictureLayout l = ks::picture_layout(image.width, image.height, true);
    for (int x = l.spectrum.x; x < l.spectrum.x + l.spectrum.w; x += 50) {
        EXPECT_EQ(image.at(x, l.velocity_axis_y), (ks::Rgb{0, 0, 0})) << x;
    }
}

// A pulsed probe's sidecar, as the simulator writes it (no first point):
// one beam from 3 cm at 60 degrees, the sample volume's centre at the origin,
// PRF 10 kHz. The summary gives its Nyquist velocity, (PRF / 2) lambda /
// (2 cos 60), at the rate the samples are read with; the point model's has
// none, the velocity scale alone.
TEST_F(SpectrumProgram, APulsedSidecarGivesTheNyquistVelocity) {
    const auto in = write("pw.001", pairs(tones(4096, {{1200.0, 1.0}}, 10000.0)));
    const std::string geometry = "[wave]\nfrequency_hz = 5e6\nspeed_cm_s = 154000.0\n[transducers]\n";
    const std::string volume = "[sample_volume]\nstart_cm = -0.05\nlength_cm = 0.1\n";
    write("pw.001.toml", "[run]\nsteps = 4096\ndt_s = 1e-4\n" + geometry + "distance2_cm = 3.0\nangle_deg = 60.0\n" +
                             volume + "[probe]\nmodel = \"pulsed\"\n");
    const double cm_s_per_hz = 154000.0 / 5e6 / (2 * std::cos(std::numbers::pi / 3));
    for (const double rate : {10000.0, 4000.0}) {
        std::vector<std::string> args{in.string()};
        if (rate != 10000.0) args.insert(args.end(), {"--rate", "4000"});
        const Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NEAR(summary_value(r.out, "velocity scale"), 1000 * cm_s_per_hz, 1e-3) << r.out;
        EXPECT_NEAR(summary_value(r.out, "Nyquist velocity"), rate / 2 * cm_s_per_hz, 1e-3) << r.out;
        char tail[80];
        std::snprintf(tail, sizeof tail, " cm/s, at PRF / 2 = %.10g Hz\n", rate / 2);
        EXPECT_NE(r.out.find(tail), std::string::npos) << r.out;
    }
    write("pw.001.toml", "[run]\nsteps = 4096\ndt_s = 1e-4\n" + geometry +
                             "distance1_cm = 2.0\ndistance2_cm = 3.0\nangle_deg = 60.0\n" + volume);
    const Result point = run({in.string()});
    ASSERT_EQ(point.status, 0) << point.err;
    EXPECT_NE(point.out.find("velocity scale"), std::string::npos) << point.out;
    EXPECT_EQ(point.out.find("\nNyquist velocity"), std::string::npos) << point.out;
}

struct ErrorCase {
    const char* name;
    const char* file;              // input written here; nullptr for none, "/" for the temp dir itself
    std::string bytes;             // its contents
    std::vector<std::string> args; // after the input; "@csv" is a CSV output in the temp dir
    const char* message;           // part of the error message
    std::string sidecar = "";      // written beside the input as FILE.toml when not empty
};
// In ErrorCase::file, "/" is the temp dir itself, "=PATH" names PATH as it
// is, "|fifo" a named pipe made for the case. In args, "@csv", "@png" and
// "@wav" are outputs in the temp dir, "@in" the input, "@link" a symbolic
// link to it and "@hard" a hard link.

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

std::string bad_pair_file(float bad, std::size_t at, bool quadrature) {
    std::vector<std::complex<double>> z(300, {0.5, -0.5});
    std::string bytes = pairs(z);
    std::string value;
    put_float(value, bad);
    bytes.replace(8 * at + (quadrature ? 4 : 0), 4, value);
    return bytes;
}

class SpectrumErrors : public SpectrumProgram, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(SpectrumErrors, ReportOnStandardErrorAndEndWithStatusMinusOne) {
    const ErrorCase& c = GetParam();
    std::vector<std::string> args;
    std::string input;
    if (c.file != nullptr) {
        const std::string file = c.file;
        if (file == "/") {
            input = dir_.string();
        } else if (file[0] == '=') {
            input = file.substr(1);
        } else if (file == "|fifo") {
            input = path("fifo").string();
            ASSERT_EQ(::mkfifo(input.c_str(), 0644), 0);
        } else {
            input = write(file, c.bytes).string();
        }
        if (!c.sidecar.empty()) {
            write(file + ".toml", c.sidecar);
        }
        args.push_back(input);
    }
    for (const std::string& a : c.args) {
        if (a == "@csv" || a == "@png" || a == "@wav" || a == "@trace") {
            args.push_back(path("out." + a.substr(1)).string());
        } else if (a == "@in") {
            args.push_back(input);
        } else if (a == "@link") {
            fs::create_symlink(input, path("link"));
            args.push_back(path("link").string());
        } else if (a == "@hard") {
            fs::create_hard_link(input, path("hard.png"));
            args.push_back(path("hard.png").string());
        } else {
            args.push_back(a);
        }
    }
    const Result r = run(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_LT(r.err.size(), 400u) << "a short line: " << r.err.substr(0, 400);
    for (const char* out : {"out.csv", "out.png", "out.wav", "out.trace"}) {
        EXPECT_FALSE(fs::exists(path(out))) << out;
    }
    EXPECT_FALSE(holds_temporary(dir_));
    if (c.file != nullptr && c.bytes.size() > 0) {
        EXPECT_EQ(slurp(input), c.bytes) << "the input is left as it was";
    }
}

const std::string kGood = pairs(tones(600, {{1000.0, 1.0}}));

INSTANTIATE_TEST_SUITE_P(
    Cases, SpectrumErrors,
    ::testing::Values(
        ErrorCase{"missing_file", nullptr, "", {"/nonexistent/kelvadon.001", "--csv", "@csv"}, "cannot open"},
        ErrorCase{"directory", "/", "", {"--csv", "@csv"}, "cannot read"},
        ErrorCase{"empty_file", "e.001", "", {"--csv", "@csv"}, "is empty"},
        ErrorCase{"size_not_whole_pairs", "odd.001", kGood.substr(0, 8 * 300 + 4), {"--csv", "@csv"},
                  "not a whole number of 8-byte I/Q pairs"},
        ErrorCase{"nan_in_phase", "nan.001", bad_pair_file(std::numeric_limits<float>::quiet_NaN(), 7, false),
                  {"--csv", "@csv"}, "sample 7 "},
        ErrorCase{"infinity_quadrature", "inf.001", bad_pair_file(std::numeric_limits<float>::infinity(), 299, true),
                  {"--csv", "@csv"}, "sample 299 "},
        ErrorCase{"minus_infinity", "minf.001", bad_pair_file(-std::numeric_limits<float>::infinity(), 0, true),
                  {"--csv", "@csv"}, "not a finite number"},
        ErrorCase{"fewer_samples_than_a_segment", "short.001", kGood.substr(0, 8 * 100), {"--csv", "@csv"},
                  "fewer than one segment"},
        ErrorCase{"no_file", nullptr, "", {"--csv", "@csv"}, "no sample file given"},
        ErrorCase{"two_files", "a.001", kGood, {"b.001", "--csv", "@csv"}, "one sample file at a time"},
        ErrorCase{"unknown_option", "a.001", kGood, {"--colour", "red", "--csv", "@csv"}, "unknown option --colour"},
        ErrorCase{"option_without_value", "a.001", kGood, {"--csv"}, "--csv needs a value"},
        ErrorCase{"rate_not_a_number", "a.001", kGood, {"--rate", "fast", "--csv", "@csv"}, "--rate wants a number"},
        ErrorCase{"rate_not_positive", "a.001", kGood, {"--rate", "-32000", "--csv", "@csv"}, "--rate must be above"},
        ErrorCase{"odd_segment", "a.001", kGood, {"--segment", "255", "--csv", "@csv"}, "--segment must be an even"},
        ErrorCase{"whole_overlap", "a.001", kGood, {"--overlap", "1", "--csv", "@csv"}, "--overlap must be"},
        ErrorCase{"unknown_window", "a.001", kGood, {"--window", "kaiser", "--csv", "@csv"}, "unknown window"},
        ErrorCase{"picture_too_small", "a.001", kGood, {"--size", "100x80", "--csv", "@csv"}, "out of range"},
        ErrorCase{"unwritable_output", "a.001", kGood, {"--csv", "/nonexistent/dir/out.csv"}, "cannot write"},
        // Option values and names are shown with their control bytes escaped, and cut short.
        ErrorCase{"escape_sequence_in_a_value", "a.001", kGood, {"--rate", "x\x1b[2J\nfake", "--csv", "@csv"},
                  "not 'x\\x1b[2J\\x0afake'"},
        ErrorCase{"very_long_value", "a.001", kGood, {"--window", std::string(100000, 'w'), "--csv", "@csv"},
                  "unknown window 'www"},
        ErrorCase{"control_bytes_in_a_file_name", nullptr, "", {"/nonexistent/a\rb\x1b]0;x", "--csv", "@csv"},
                  "/nonexistent/a\\x0db\\x1b]0;x"},
        // Values that could not be drawn.
        ErrorCase{"range_far_too_small", "a.001", kGood, {"--range", "1e-16", "--png", "@png", "--csv", "@csv"},
                  "--range 1e-16 is out of range"},
        ErrorCase{"range_far_too_large", "a.001", kGood, {"--range", "1e300", "--csv", "@csv"}, "out of range"},
        ErrorCase{"baseline_of_one", "a.001", kGood, {"--baseline", "1", "--png", "@png"},
                  "--baseline must be a fraction from 0 up to below 1, not 1"},
        ErrorCase{"negative_baseline", "a.001", kGood, {"--baseline", "-0.1", "--png", "@png"}, "--baseline must be"},
        ErrorCase{"fmax_not_positive", "a.001", kGood, {"--fmax", "0", "--png", "@png"}, "--fmax must be above 0 Hz"},
        ErrorCase{"fmax_above_what_the_rate_shows", "a.001", kGood, {"--fmax", "20000", "--png", "@png"},
                  "--fmax 20000 Hz is above what the sample rate (32000 Hz) shows with the baseline at 0.5: at most "
                  "16000 Hz"},
        ErrorCase{"fmax_far_too_small", "a.001", kGood, {"--fmax", "1e-300", "--png", "@png"},
                  "--fmax 1e-300 Hz makes the picture's band 2e-300 Hz wide with the baseline at 0.5, narrower than "
                  "two bins of the spectrum (bin width 125 Hz): at least 125 Hz"},
        ErrorCase{"fmax_under_two_bins", "a.001", kGood, {"--fmax", "40", "--baseline", "0.2", "--segment", "64",
                                                          "--png", "@png"},
                  "narrower than two bins of the spectrum (bin width 500 Hz): at least 800 Hz"},
        ErrorCase{"rate_far_too_small", "a.001", kGood, {"--rate", "1e-305", "--png", "@png", "--csv", "@csv"},
                  "--rate 1e-305 is out of range"},
        ErrorCase{"wav_rate_below_one_hertz", "a.001", kGood, {"--rate", "0.2", "--wav", "@wav", "--csv", "@csv"},
                  "cannot carry a sample rate"},
        // Inputs that are not files to read, refused without waiting.
        ErrorCase{"character_device", "=/dev/zero", "", {"--csv", "@csv"}, "character device"},
        ErrorCase{"named_pipe", "|fifo", "", {"--csv", "@csv"}, "named pipe"},
        // Outputs that are the input, or each other.
        ErrorCase{"csv_is_the_input", "a.001", kGood, {"--csv", "@in"}, "is the input file"},
        ErrorCase{"wav_through_a_link_to_the_input", "a.001", kGood, {"--wav", "@link"}, "is the input file"},
        ErrorCase{"png_is_a_hard_link_to_the_input", "a.001", kGood, {"--png", "@hard"}, "is the input file"},
        ErrorCase{"two_outputs_one_file", "a.001", kGood, {"--csv", "@csv", "--wav", "@csv"}, "both name"},
        // Sidecars that cannot be used: the message names the file and the line.
        ErrorCase{"sidecar_not_toml", "a.001", kGood, {"--csv", "@csv"}, "a.001.toml:3:",
                  "[run]\ndt_s = 1e-4\n[wave\n"},
        ErrorCase{"sidecar_rate_of_the_wrong_type", "a.001", kGood, {"--csv", "@csv"},
                  "a.001.toml:2: [run] dt_s must be a number", "[run]\ndt_s = \"fast\"\n"},
        ErrorCase{"sidecar_carrier_of_the_wrong_type", "a.001", kGood, {"--csv", "@csv"},
                  "a.001.toml:4: [wave] frequency_hz must be a number", "[run]\ndt_s = 1e-4\n[wave]\nfrequency_hz = [1]\n"},
        ErrorCase{"sidecar_without_a_time_step", "a.001", kGood, {"--csv", "@csv"}, "gives no [run] dt_s",
                  "[run]\nsteps = 600\n"},
        ErrorCase{"sidecar_time_step_out_of_range", "a.001", kGood, {"--csv", "@csv"},
                  "a.001.toml: [run] dt_s 1e-300 s is out of range", "[run]\ndt_s = 1e-300\n"},
        ErrorCase{"velocity_without_geometry", "a.001", kGood, {"--velocity", "--csv", "@csv"},
                  "--velocity needs the sidecar"},
        ErrorCase{"velocity_from_a_sidecar_without_geometry", "a.001", kGood, {"--velocity", "--csv", "@csv"},
                  "a.001.toml does not give the carrier and geometry of a Doppler shift ([wave] frequency_hz, "
                  "speed_cm_s; [transducers] distance1_cm, distance2_cm, angle_deg; [sample_volume] start_cm, "
                  "length_cm)",
                  "[run]\ndt_s = 1e-4\n"},
        // A pulsed probe has no first point to ask for.
        ErrorCase{"velocity_from_a_pulsed_sidecar_without_geometry", "a.001", kGood, {"--velocity", "--csv", "@csv"},
                  "a.001.toml does not give the carrier and geometry of a Doppler shift ([wave] frequency_hz, "
                  "speed_cm_s; [transducers] distance2_cm, angle_deg; [sample_volume] start_cm, length_cm)",
                  "[run]\ndt_s = 1e-4\n[probe]\nmodel = \"pulsed\"\n"},
        // The traces' and the clutter filter's values.
        ErrorCase{"unknown_max_method", "a.001", kGood, {"--max-method", "peak", "--trace", "@trace"},
                  "unknown --max-method 'peak'"},
        ErrorCase{"max_fraction_of_one", "a.001", kGood, {"--max-fraction", "1", "--trace", "@trace"},
                  "--max-fraction must be"},
        ErrorCase{"max_margin_of_zero", "a.001", kGood, {"--max-margin", "0", "--trace", "@trace"},
                  "--max-margin must be above 0 dB"},
        ErrorCase{"clutter_filter_negative", "a.001", kGood, {"--clutter-filter", "-50", "--trace", "@trace"},
                  "--clutter-filter must be above 0 Hz"},
        ErrorCase{"clutter_filter_at_half_the_rate", "a.001", kGood,
                  {"--clutter-filter", "16000", "--trace", "@trace", "--png", "@png"},
                  "--clutter-filter 16000 Hz is not below half the sample rate (16000 Hz)"},
        ErrorCase{"clutter_filter_above_half_the_sidecars_rate", "a.001", kGood,
                  {"--clutter-filter", "6000", "--csv", "@csv"}, "not below half the sample rate (5000 Hz)",
                  "[run]\ndt_s = 1e-4\n"},
        ErrorCase{"trace_is_the_input", "a.001", kGood, {"--trace", "@in"}, "is the input file"},
        ErrorCase{"velocity_where_the_doppler_factor_is_0", "a.001", kGood, {"--velocity", "--csv", "@csv"},
                  "gives the Doppler factor 0",
                  "[run]\ndt_s = 1e-4\n[wave]\nfrequency_hz = 1e7\nspeed_cm_s = 158000.0\n[transducers]\n"
                  "distance1_cm = 2.0\ndistance2_cm = 2.0\nangle_deg = 180.0\n[sample_volume]\nstart_cm = 0.0\n"
                  "length_cm = 0.1\n"},
        ErrorCase{"velocity_where_the_pulsed_beam_is_square_to_the_flow", "a.001", kGood,
                  {"--velocity", "--csv", "@csv"}, "gives the Doppler factor 1.22465e-16",
                  "[run]\ndt_s = 1e-4\n[wave]\nfrequency_hz = 5e6\nspeed_cm_s = 154000.0\n[transducers]\n"
                  "distance2_cm = 3.0\nangle_deg = 90.0\n[sample_volume]\nstart_cm = -0.05\nlength_cm = 0.1\n"
                  "[probe]\nmodel = \"pulsed\"\n"},
        ErrorCase{"sidecar_too_deep_for_the_parser", "a.001", kGood, {"--csv", "@csv"},
                  "a.001.toml: line 2: a key has more than 32 dotted parts",
                  "[run]\n" + [] {
                      std::string k = "a";
                      for (int i = 0; i < 50000; ++i) k += ".a";
                      return k;
                  }() + " = 1\n"},
        ErrorCase{"sidecar_of_another_length", "a.001", kGood, {"--csv", "@csv"},
                  "a.001 holds 600 samples: the sidecar is not this recording's",
                  "[run]\nsteps = 3712\ndt_s = 1e-4\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

namespace {

// An output that names one of the record's own files: its sidecar or SigMF
// file, by name, through a link, as the name a linked input has beside it,
// or before the file is there.
struct RecordFileCase {
    const char* name;
    const char* option;
    const char* input;   // "rec.001", or "view", a symbolic link to it
    const char* output;  // the output's name in the temp dir
    const char* message;
    bool sigmf = true;   // rec.001.sigmf-meta stands beside the record
    bool no_sidecar = false;
};

class SpectrumRecordFiles : public SpectrumProgram, public ::testing::WithParamInterface<RecordFileCase> {};

TEST_P(SpectrumRecordFiles, AreNeverAnOutput) {
    const RecordFileCase& c = GetParam();
    const std::string sidecar = "[run]\ndt_s = 3.125e-05\nsteps = 600\n";
    const std::string meta = "{\"global\": {}}\n";
    const fs::path record = write("rec.001", kGood);
    write("rec.001.toml", sidecar);
    if (c.sigmf) write("rec.001.sigmf-meta", meta);
    fs::create_symlink(record, path("view"));
    fs::create_symlink(path("rec.001.toml"), path("toml-link"));
    if (c.sigmf) fs::create_hard_link(path("rec.001.sigmf-meta"), path("meta-hard"));
    // A picture's name ends in .png: the link is the way a picture could
    // land on the record's files.
    if (c.sigmf) fs::create_symlink(path("rec.001.sigmf-meta"), path("meta.png"));
    std::vector<std::string> args{path(c.input).string(), c.option, path(c.output).string()};
    if (std::string(c.option) == "--indices") args.insert(args.end(), {"--period", "0.005"});
    if (c.no_sidecar) args.push_back("--no-sidecar");
    const Result r = run(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "error: " + std::string(c.option) + " " + path(c.output).string() + " is " + c.message +
                         "; choose another name for the output\n");
    EXPECT_EQ(r.out, "") << "refused before anything is written";
    EXPECT_EQ(slurp(record), kGood);
    EXPECT_EQ(slurp(path("rec.001.toml")), sidecar);
    if (c.sigmf) {
        EXPECT_EQ(slurp(path("rec.001.sigmf-meta")), meta);
    } else {
        EXPECT_FALSE(fs::exists(path("rec.001.sigmf-meta")));
    }
    EXPECT_FALSE(fs::exists(path("view.toml")));
    EXPECT_FALSE(holds_temporary(dir_));
}

constexpr const char* kIsTheSidecar = "the sidecar of the input file";
constexpr const char* kIsTheSigmf = "the SigMF metadata of the input file";

INSTANTIATE_TEST_SUITE_P(
    Cases, SpectrumRecordFiles,
    ::testing::Values(
        RecordFileCase{"indices_is_the_sidecar", "--indices", "rec.001", "rec.001.toml", kIsTheSidecar},
        RecordFileCase{"csv_is_the_sidecar", "--csv", "rec.001", "rec.001.toml", kIsTheSidecar},
        RecordFileCase{"png_through_a_link_to_the_sigmf_file", "--png", "rec.001", "meta.png", kIsTheSigmf},
        RecordFileCase{"wav_through_a_link_to_the_sidecar", "--wav", "rec.001", "toml-link", kIsTheSidecar},
        RecordFileCase{"trace_is_a_hard_link_to_the_sigmf_file", "--trace", "rec.001", "meta-hard", kIsTheSigmf},
        RecordFileCase{"sigmf_file_not_there_yet", "--csv", "rec.001", "rec.001.sigmf-meta", kIsTheSigmf, false},
        RecordFileCase{"the_sidecar_a_linked_input_reads", "--trace", "view", "view.toml", kIsTheSidecar},
        RecordFileCase{"the_sidecar_beside_what_a_link_names", "--wav", "view", "rec.001.toml", kIsTheSidecar},
        RecordFileCase{"the_sidecar_also_when_it_is_not_read", "--indices", "rec.001", "rec.001.toml", kIsTheSidecar, true,
                       true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
