// kelvadon-spectrum as a user runs it: sample files written here, the
// summary it prints, the CSV, PNG and WAV files it writes (read back with
// libpng and libsndfile), and its errors.

#include <gtest/gtest.h>
#include <png.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "spectrum/sonogram_png.hpp"
#include "support/summary.hpp"

namespace fs = std::filesystem;
namespace ks = kelvadon::spectrum;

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

// Little-endian float32 bytes of v.
void put_float(std::string& bytes, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 4; ++i) {
        bytes += static_cast<char>((bits >> (8 * i)) & 0xffu);
    }
}

std::string pairs(const std::vector<std::complex<double>>& z) {
    std::string bytes;
    for (const auto& v : z) {
        put_float(bytes, static_cast<float>(v.real()));
        put_float(bytes, static_cast<float>(v.imag()));
    }
    return bytes;
}

// Sum of complex tones {hz, amplitude}, n samples at 32 kHz.
std::vector<std::complex<double>> tones(std::size_t n, std::initializer_list<std::pair<double, double>> list) {
    std::vector<std::complex<double>> z(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        for (const auto& [hz, amplitude] : list) {
            z[i] += std::polar(amplitude, 2.0 * std::numbers::pi * hz * t);
        }
    }
    return z;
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

    Result run(const std::vector<std::string>& args) const {
        std::ostringstream cmd;
        cmd << quoted(KELVADON_SPECTRUM_BIN);
        for (const auto& a : args) {
            cmd << ' ' << quoted(a);
        }
        cmd << " >" << quoted(path("stdout").string()) << " 2>" << quoted(path("stderr").string()) << " </dev/null";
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
        std::vector<std::string> args{in.string(), "--png", path("s.png").string(), "--segment", "64"};
        args.insert(args.end(), c.size.begin(), c.size.end());
        const Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;

        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        ASSERT_NE(png_image_begin_read_from_file(&image, path("s.png").c_str()), 0) << image.message;
        image.format = PNG_FORMAT_RGB;
        std::vector<png_byte> rgb(PNG_IMAGE_SIZE(image));
        ASSERT_NE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr), 0) << image.message;
        ASSERT_EQ(static_cast<int>(image.width), c.width);
        ASSERT_EQ(static_cast<int>(image.height), c.height);

        // The sonogram runs from +16 kHz at its top edge to -16 kHz at the bottom.
        const ks::Rect g = ks::picture_layout(c.width, c.height).sonogram;
        auto colour_at = [&](double hz) {
            const int x = g.x + g.w / 2;
            // The row whose centre is nearest hz.
            const int y = g.y + static_cast<int>(std::lround((kRate / 2.0 - hz) / kRate * g.h - 0.5));
            const std::size_t at = 3 * (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x));
            return ks::Rgb{rgb[at], rgb[at + 1], rgb[at + 2]};
        };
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

struct ErrorCase {
    const char* name;
    const char* file;              // input written here; nullptr for none, "/" for the temp dir itself
    std::string bytes;             // its contents
    std::vector<std::string> args; // after the input; "@csv" is a CSV output in the temp dir
    const char* message;           // part of the error message
};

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
    if (c.file != nullptr) {
        args.push_back(std::string(c.file) == "/" ? dir_.string() : write(c.file, c.bytes).string());
    }
    for (const std::string& a : c.args) {
        args.push_back(a == "@csv" ? path("out.csv").string() : a);
    }
    const Result r = run(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_FALSE(fs::exists(path("out.csv")));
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
        ErrorCase{"unwritable_output", "a.001", kGood, {"--csv", "/nonexistent/dir/out.csv"}, "cannot write"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
