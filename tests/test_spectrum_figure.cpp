// What kelvadon-spectrum's picture shows, read back as a reader sees it: the
// pixels of the PNG at the places the layout gives (the band, the traces,
// the Nyquist limit, the velocity axis), and the words of the PDF where
// poppler's pdftotext finds them. Never the files' bytes, which are cairo's.

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "spectrum/error.hpp"
#include "spectrum/figure.hpp"
#include "spectrum/sonogram_png.hpp"
#include "support/png_picture.hpp"
#include "support/sample_file.hpp"

namespace fs = std::filesystem;
namespace ks = kelvadon::spectrum;
using kelvadon::Picture;
using kelvadon::read_png;

namespace {

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A word of a PDF page and its box, as pdftotext -bbox gives it.
struct Word {
    std::string text;
    double x0, y0, x1, y1;
};

class Figures : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("kelvadon_figure_" + std::to_string(::getpid()) + "_" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path path(const std::string& name) const { return dir_ / name; }
    fs::path write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path(name), std::ios::binary) << bytes;
        return path(name);
    }
    struct Result {
        int status;
        std::string out, err;
    };
    Result run(const std::vector<std::string>& args) const {
        std::string cmd = quoted(KELVADON_SPECTRUM_BIN);
        for (const auto& a : args) cmd += " " + quoted(a);
        cmd += " >" + quoted(path("stdout").string()) + " 2>" + quoted(path("stderr").string()) + " </dev/null";
        const int raw = std::system(cmd.c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(path("stdout")), slurp(path("stderr"))};
    }
    // The words of the first page of a PDF, in points from its top left.
    std::vector<Word> pdf_words(const fs::path& pdf) const {
        const fs::path html = path("words.html");
        const std::string cmd = "pdftotext -bbox " + quoted(pdf.string()) + " " + quoted(html.string()) + " 2>" +
                                quoted(path("pdftotext.err").string());
        EXPECT_EQ(std::system(cmd.c_str()), 0) << "pdftotext (Debian's poppler-utils) failed: "
                                              << slurp(path("pdftotext.err"));
        std::vector<Word> words;
        const std::string text = slurp(html);
        static const std::regex word(
            R"re(<word xMin="([-0-9.]+)" yMin="([-0-9.]+)" xMax="([-0-9.]+)" yMax="([-0-9.]+)">([^<]*)</word>)re");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator(); ++it) {
            const std::smatch& m = *it;
            std::string t = m[5].str();
            for (const auto& [entity, c] : std::map<std::string, std::string>{
                     {"&apos;", "'"}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
                for (auto at = t.find(entity); at != std::string::npos; at = t.find(entity, at + 1)) {
                    t.replace(at, entity.size(), c);
                }
            }
            words.push_back({t, std::stod(m[1].str()), std::stod(m[2].str()), std::stod(m[3].str()),
                             std::stod(m[4].str())});
        }
        return words;
    }

    fs::path dir_;
};

// Every word that reads `text`.
std::vector<Word> find(const std::vector<Word>& words, const std::string& text) {
    std::vector<Word> found;
    for (const Word& w : words) {
        if (w.text == text) found.push_back(w);
    }
    return found;
}

std::string all_text(const std::vector<Word>& words) {
    std::string s;
    for (const Word& w : words) s += w.text + " ";
    return s;
}

constexpr double kPrf = 10000.0;

// A pulsed probe's sidecar, as the simulator writes it: 5 MHz, one beam
// from 3 cm at 60 degrees, PRF 10 kHz, a steady 40 cm/s parabolic flow.
// Its velocity scale is lambda / (2 cos 60) = 0.0308 cm/s per Hz, and its
// Nyquist velocity 5000 Hz times that, 154 cm/s.
std::string pulsed_sidecar(std::size_t steps) {
    return "[run]\nsteps = " + std::to_string(steps) +
           "\ndt_s = 1e-4\n[wave]\nfrequency_hz = 5e6\nspeed_cm_s = 154000.0\n[transducers]\ndistance2_cm = "
           "3.0\nangle_deg = 60.0\n[sample_volume]\nstart_cm = -0.05\nlength_cm = 0.1\n[probe]\nmodel = "
           "\"pulsed\"\n[flow]\nprofile = \"parabolic\"\nvelocity_cm_s = 40.0\n";
}
constexpr double kCmSPerHz = 154000.0 / 5e6 / (2 * 0.5);

// The row of the sonogram whose centre is nearest hz, for the band [lo, hi].
int row_of(const ks::Rect& g, double hz, double lo, double hi) {
    return g.y + static_cast<int>(std::lround((hi - hz) / (hi - lo) * g.h - 0.5));
}

TEST_F(Figures, APulsedRecordShowsItsNyquistLimitAndVelocityAxisBesideTheSonogram) {
    // A tone at 1.2 kHz. With the baseline at a fifth the band is -2 kHz
    // to 8 kHz: +5 kHz (the Nyquist limit) lies inside it, -5 kHz below.
    const auto in = write("pw.001", pairs(tones(8192, {{1200.0, 1.0}}, kPrf)));
    write("pw.001.toml", pulsed_sidecar(8192));
    const Result r = run({in.string(), "--png", path("p.png").string(), "--baseline", "0.2"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Picture image = read_png(path("p.png"));
    const ks::PictureLayout l = ks::picture_layout(image.width, image.height, true);
    const ks::Rect& g = l.sonogram;
    const double lo = -0.2 * kPrf;
    const double hi = 0.8 * kPrf;
    // The Nyquist line across the sonogram at +5 kHz, dashed.
    const int nyquist = row_of(g, 5000.0, lo, hi);
    int marked = 0;
    for (int x = g.x; x < g.x + g.w; ++x) {
        bool here = false;
        for (int y = nyquist - 1; y <= nyquist + 1; ++y) here = here || image.at(x, y) == ks::kNyquistColour;
        marked += here ? 1 : 0;
    }
    EXPECT_GT(marked, g.w / 3) << "row " << nyquist;
    EXPECT_LT(marked, g.w) << "a dashed line has gaps";
    // Nowhere else in the panel.
    for (int y = g.y; y < g.y + g.h; ++y) {
        if (std::abs(y - nyquist) <= 2) continue;
        for (int x = g.x; x < g.x + g.w; x += 7) ASSERT_NE(image.at(x, y), ks::kNyquistColour) << x << ", " << y;
    }
    // The tone where the band puts it.
    EXPECT_EQ(image.at(g.x + g.w / 2, row_of(g, 1200.0, lo, hi)), ks::colour_scale(1.0));
    // The velocity axis's ticks on the sonogram's right, every 50 cm/s
    // from -50 to 200 (the band is -62 to 246 cm/s), at their frequencies.
    for (double v = -50.0; v <= 200.0; v += 50.0) {
        const int y = row_of(g, v / kCmSPerHz, lo, hi);
        bool tick = false;
        for (int dy = -1; dy <= 1; ++dy) tick = tick || image.at(g.x + g.w + 3, y + dy) == ks::Rgb{0, 0, 0};
        EXPECT_TRUE(tick) << v << " cm/s at row " << y;
    }
    // Off a tick, nothing.
    EXPECT_NE(image.at(g.x + g.w + 3, row_of(g, 25.0 / kCmSPerHz, lo, hi)), (ks::Rgb{0, 0, 0}));

    // Without the probe's pulses (the point model), no Nyquist limit.
    std::string point = pulsed_sidecar(8192);
    point.replace(point.find("model = \"pulsed\""), 16, "model = \"point\"");
    point.replace(point.find("distance2_cm"), 0, "distance1_cm = 2.0\n");
    write("pw.001.toml", point);
    ASSERT_EQ(run({in.string(), "--png", path("q.png").string(), "--baseline", "0.2"}).status, 0);
    const Picture plain = read_png(path("q.png"));
    for (int y = g.y; y < g.y + g.h; ++y) {
        for (int x = g.x; x < g.x + g.w; x += 3) ASSERT_NE(plain.at(x, y), ks::kNyquistColour) << x << ", " << y;
    }
}

// The band fitted to the record by default, at 32 kHz: the band holds the
// tones and 0 Hz, a tenth of the span beyond them, not the whole +-16 kHz.
TEST_F(Figures, TheDefaultBandHoldsTheRecordsSignalAndZero) {
    struct Case {
        std::vector<std::pair<double, double>> tones;
        double lo, hi;  // the band, rounded out to a round step
    };
    const Case cases[] = {
        // -0.8 .. 2.8 kHz (and the tones' main lobes, 2 bins of 31 Hz),
        // 0.37 kHz beyond: -1.24 .. 3.24 kHz, rounded out by 500 Hz.
        {{{2800.0, 1.0}, {-800.0, 1.0}}, -1500.0, 3500.0},
        // 0 .. 6 kHz: -0.61 .. 6.67 kHz, by 500 Hz: -1 .. 7 kHz.
        {{{6000.0, 1.0}}, -1000.0, 7000.0},
        // Reverse only, -3.8 .. 0 kHz: -4.25 .. 0.39 kHz, by 500 Hz.
        {{{-3800.0, 1.0}}, -4500.0, 500.0},
    };
    for (const Case& c : cases) {
        std::vector<std::complex<double>> z(16384);
        for (const auto& [hz, a] : c.tones) {
            const auto t = tones(z.size(), {{hz, a}});
            for (std::size_t n = 0; n < z.size(); ++n) z[n] += t[n];
        }
        const auto in = write("t.001", pairs(z));
        const Result r = run({in.string(), "--png", path("t.png").string(), "--segment", "1024"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Picture image = read_png(path("t.png"));
        const ks::Rect g = ks::picture_layout(image.width, image.height).sonogram;
        for (const auto& [hz, a] : c.tones) {
            EXPECT_EQ(image.at(g.x + g.w / 2, row_of(g, hz, c.lo, c.hi)), ks::colour_scale(1.0)) << hz;
        }
        // The band's ends, by the frequency axis's ticks: 0 Hz's tick at its row.
        bool zero_tick = false;
        const int zero = row_of(g, 0.0, c.lo, c.hi);
        for (int dy = -1; dy <= 1; ++dy) zero_tick = zero_tick || image.at(g.x - 4, zero + dy) == ks::Rgb{0, 0, 0};
        EXPECT_TRUE(zero_tick) << c.lo << " .. " << c.hi;
    }
}

TEST(FittedBand, HoldsTheSpanAndZeroWithinTheRate) {
    struct Case {
        double lo, hi, rate;
        double band_lo, band_hi;
    };
    const Case cases[] = {
        {2000.0, 9000.0, 32000.0, -1000.0, 10000.0},   // 0 .. 9 kHz, 0.9 beyond, by 500 Hz
        {-3000.0, -1000.0, 32000.0, -3400.0, 400.0},   // -3 .. 0 kHz, 0.3 beyond, by 200 Hz
        {-4900.0, 4900.0, 10000.0, -5000.0, 5000.0},   // wider than the rate: the rate, centred
        {1000.0, 1000.0, 32000.0, -16000.0, 16000.0},  // no span: the whole band
    };
    for (const Case& c : cases) {
        const ks::FrequencyBand b = ks::fitted_band(c.lo, c.hi, c.rate, c.rate / 256);
        EXPECT_DOUBLE_EQ(b.lo, c.band_lo) << c.lo << " .. " << c.hi;
        EXPECT_DOUBLE_EQ(b.hi, c.band_hi) << c.lo << " .. " << c.hi;
        EXPECT_LE(b.hi - b.lo, c.rate * (1 + 1e-12));
        EXPECT_LE(b.lo, 0.0);
        EXPECT_GT(b.hi, 0.0);
    }
}

// The PDF holds its text as text: the title the sidecar gives, the axes'
// titles, the colour bar's reference, and the legend; and where they sit:
// the velocity axis between the sonogram and the colour bar, and no tick
// label of the time axis reaching the colour bar or its labels.
TEST_F(Figures, ThePdfSaysWhatThePictureShowsWhereItShows) {
    const auto in = write("pw.001", pairs(tones(8192, {{1200.0, 1.0}, {-900.0, 0.3}}, kPrf)));
    write("pw.001.toml", pulsed_sidecar(8192));
    const Result r = run({in.string(), "--png", path("p.PDF").string(), "--overlay-traces"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(slurp(path("p.PDF")).rfind("%PDF", 0), 0u);
    const std::vector<Word> words = pdf_words(path("p.PDF"));
    const std::string text = all_text(words);
    for (const char* phrase : {"pw.001: 60\u00b0, 40 cm/s, parabolic profile, pulsed probe, PRF 10 kHz ",
                               "Doppler shift (Hz) ", "velocity (cm/s) ", "time (s) ", "dB re the record's peak bin ",
                               "mean ", "max ", "Nyquist limit \u00b15000 Hz (\u00b1154 cm/s) "}) {
        EXPECT_NE(text.find(phrase), std::string::npos) << phrase << " in: " << text;
    }
    const ks::PictureLayout l = ks::picture_layout(ks::kDefaultPictureWidth, ks::kDefaultPictureHeight, true);
    const double sonogram_right = l.sonogram.x + l.sonogram.w;
    const double bar_left = l.colour_bar.x;
    // The velocity axis's title, upright, between the two.
    bool velocity_between = false;
    for (const Word& w : find(words, "velocity")) {
        velocity_between = velocity_between || (w.x0 > sonogram_right && w.x1 < bar_left && w.y1 < l.sonogram.y + l.sonogram.h);
    }
    EXPECT_TRUE(velocity_between);
    // Every word in the sonogram's rows right of the panel but left of the
    // bar stays clear of the bar; the time labels end before it.
    for (const Word& w : words) {
        const bool beside = w.y1 > l.colour_bar.y - 8 && w.y0 < l.colour_bar.y + l.colour_bar.h + 40;
        if (beside && w.x0 < bar_left) {
            EXPECT_LT(w.x1, bar_left - 2) << w.text << " at " << w.x0 << " .. " << w.x1;
        }
    }
    // The colour bar's labels: 0 at its top down to -60 at its bottom, on its right.
    for (const char* label : {"0", "-60"}) {
        bool found = false;
        for (const Word& w : find(words, label)) {
            found = found || (w.x0 > bar_left + l.colour_bar.w && w.x0 < bar_left + l.colour_bar.w + 20);
        }
        EXPECT_TRUE(found) << label;
    }
    // --title replaces the sidecar's.
    ASSERT_EQ(run({in.string(), "--png", path("t.pdf").string(), "--title", "Carotid, probe B"}).status, 0);
    const std::string titled = all_text(pdf_words(path("t.pdf")));
    EXPECT_NE(titled.find("Carotid, probe B "), std::string::npos) << titled;
    EXPECT_EQ(titled.find("PRF"), std::string::npos) << titled;
    // A table waveform's title names its CSV, which the sidecar keeps in
    // [provenance], as kelvadon-sim writes it.
    std::string table = pulsed_sidecar(8192);
    table.replace(table.find("velocity_cm_s = 40.0\n"), 21, "waveform = \"table\"\n");
    write("pw.001.toml", "[provenance]\nwaveform_file = \"data/carotid.csv\"\n" + table);
    ASSERT_EQ(run({in.string(), "--png", path("w.pdf").string()}).status, 0);
    const std::string waveform = all_text(pdf_words(path("w.pdf")));
    EXPECT_NE(waveform.find("pw.001: 60\u00b0, table carotid.csv waveform, parabolic profile, pulsed probe, PRF 10 kHz "),
              std::string::npos)
        << waveform;
}

// The format by the name's extension, in any case; any other refused
// before anything is read or written.
TEST_F(Figures, TheExtensionChoosesTheFormat) {
    const auto in = write("a.001", pairs(tones(2048, {{3000.0, 1.0}})));
    struct Case {
        const char* name;
        const char* starts;
    };
    for (const Case& c : {Case{"s.png", "\x89PNG"}, Case{"s.PNG", "\x89PNG"}, Case{"s.Svg", "<?xml"},
                          Case{"s.svg", "<?xml"}, Case{"s.pdf", "%PDF"}, Case{"dir.x/s.PdF", "%PDF"}}) {
        fs::create_directories(path("dir.x"));
        const Result r = run({in.string(), "--png", path(c.name).string()});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(slurp(path(c.name)).rfind(c.starts, 0), 0u) << c.name;
    }
    for (const char* name : {"s.jpg", "s", "s.png.gz", "dir.pdf/s", "s.", ".png.tiff"}) {
        const Result r = run({in.string(), "--png", path(name).string(), "--csv", path("c.csv").string()});
        EXPECT_EQ(r.status, 255) << name;
        EXPECT_EQ(r.err.rfind("error: --png ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("end its name in .png, .svg or .pdf"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(path(name))) << name;
        EXPECT_FALSE(fs::exists(path("c.csv"))) << name;
        EXPECT_EQ(r.out, "") << name;
    }
    EXPECT_THROW(ks::figure_format("a.bmp", "OUT"), ks::Error);
    EXPECT_EQ(ks::figure_format("A.SVG", "OUT"), ks::FigureFormat::svg);
}

// The traces: the mean solid, the maximum dashed (told apart without their
// colours), each at its row; a legend under the time axis names both.
TEST_F(Figures, TheMaximumTraceIsDashedAndTheMeanSolid) {
    const double weak = std::sqrt(0.1);
    const auto in = write("two.001", pairs(tones(32768, {{3000.0, 1.0}, {6000.0, weak}})));
    ASSERT_EQ(run({in.string(), "--png", path("t.png").string(), "--overlay-traces", "--baseline", "0.5"}).status,
              0);
    const Picture image = read_png(path("t.png"));
    const ks::PictureLayout l = ks::picture_layout(image.width, image.height);
    const ks::Rect& g = l.sonogram;
    // Along each trace's row, the share of the middle half of the panel in
    // its colour: all of it for the mean, a dash's share for the maximum.
    const auto share = [&](ks::Rgb colour) {
        int best_row = -1;
        int best = 0;
        for (int y = g.y; y < g.y + g.h; ++y) {
            int n = 0;
            for (int x = g.x + g.w / 4; x < g.x + 3 * g.w / 4; ++x) n += image.at(x, y) == colour ? 1 : 0;
            if (n > best) {
                best = n;
                best_row = y;
            }
        }
        return std::pair{best_row, static_cast<double>(best) / (g.w / 2)};
    };
    const auto [mean_row, mean_share] = share(ks::kMeanTraceColour);
    const auto [max_row, max_share] = share(ks::kMaxTraceColour);
    EXPECT_GT(mean_share, 0.95);
    EXPECT_GT(max_share, 0.3);
    EXPECT_LT(max_share, 0.8);
    // The mean (3.27 kHz) below the maximum (6 kHz), each within two bins.
    const double bin_rows = 125.0 / 32000.0 * g.h;
    EXPECT_NEAR(mean_row, row_of(g, 3000.0 + 3000.0 * 0.1 / 1.1, -16000, 16000), 2 * bin_rows + 2);
    EXPECT_NEAR(max_row, row_of(g, 6000.0, -16000, 16000), 2 * bin_rows + 2);
    // The legend: both colours under the panel, left of the time axis's middle.
    int mean_legend = 0;
    int max_legend = 0;
    for (int y = g.y + g.h + 30; y < l.spectrum.y - 4; ++y) {
        for (int x = g.x; x < g.x + g.w / 2; ++x) {
            mean_legend += image.at(x, y) == ks::kMeanTraceColour ? 1 : 0;
            max_legend += image.at(x, y) == ks::kMaxTraceColour ? 1 : 0;
        }
    }
    EXPECT_GT(mean_legend, 20);
    EXPECT_GT(max_legend, 10);
}

}  // namespace
