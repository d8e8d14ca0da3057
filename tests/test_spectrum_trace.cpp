// The mean- and maximum-frequency traces on signals whose answer is known: a
// pure tone, a chirp through both directions, a band of gaussian noise over
// white noise; the noise floor they stand on; and the traces drawn over the
// sonogram.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <vector>

#include "spectrum/fft.hpp"
#include "spectrum/sonogram_png.hpp"
#include "spectrum/trace.hpp"
#include "spectrum/welch.hpp"
#include "support/sample_file.hpp"

namespace ks = kelvadon::spectrum;

namespace {

constexpr double kRate = 32000.0;
using Signal = std::vector<std::complex<double>>;

// Complex white gaussian noise of mean power `power`.
Signal white_noise(std::size_t n, double power, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal(0.0, std::sqrt(power / 2.0));
    Signal z(n);
    for (auto& v : z) {
        v = {normal(gen), normal(gen)};
    }
    return z;
}

// Gaussian noise of mean power `power` spread evenly over f1 <= f < f2: white
// noise with every other frequency of the whole record's transform set to 0.
Signal band_noise(std::size_t n, double f1, double f2, double power, unsigned seed) {
    Signal z = white_noise(n, 1.0, seed);
    ks::Fft forward(n, ks::Fft::Direction::forward);
    ks::Fft backward(n, ks::Fft::Direction::backward);
    forward.run(z, z);
    double kept = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double f = (k < n / 2 ? static_cast<double>(k) : static_cast<double>(k) - static_cast<double>(n)) *
                         kRate / static_cast<double>(n);
        if (f < f1 || f >= f2) {
            z[k] = 0.0;
        } else {
            kept += std::norm(z[k]);
        }
    }
    backward.run(z, z);
    // The inverse has no 1/N: the band's power is kept / N^2.
    const double scale = std::sqrt(power / (kept / static_cast<double>(n) / static_cast<double>(n)));
    for (auto& v : z) {
        v *= scale / static_cast<double>(n);
    }
    return z;
}

Signal plus(Signal a, const Signal& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] += b[i];
    }
    return a;
}

ks::TraceOptions method(ks::MaxMethod m) {
    ks::TraceOptions o;
    o.method = m;
    return o;
}

// --- A pure tone ------------------------------------------------------------

struct ToneCase {
    const char* name;
    double hz;
    ks::MaxMethod method;
    double noise_power;  // 0 for none
    double max_error_bins;
};

void PrintTo(const ToneCase& c, std::ostream* os) { *os << c.name; }

class TraceOfATone : public ::testing::TestWithParam<ToneCase> {};

// The Hann window spreads a tone over three bins (a sixth of its power in
// each neighbour on a bin centre). The percentile method places it at most
// a bin beyond it (0 to 0.85 bins: the edge of the last bin that holds 5 %);
// the threshold method, on noise 20 dB below the tone, where the
// window's spread crosses 10 dB above the floor: 1 to 2.5 bins beyond it.
TEST_P(TraceOfATone, MeanAndMaxSitAtTheTone) {
    const ToneCase& c = GetParam();
    Signal z = tones(16384, {{c.hz, 1.0}});
    if (c.noise_power > 0.0) {
        z = plus(z, white_noise(z.size(), c.noise_power, 5));
    }
    const ks::WelchOptions welch;
    const double bin = kRate / static_cast<double>(welch.segment);
    const auto points = ks::traces(z, welch, method(c.method));
    ASSERT_EQ(points.size(), ks::segment_count(z.size(), welch));
    for (const ks::TracePoint& p : points) {
        // Noise at 20 dB below moves the first moment toward 0 Hz by 1 %,
        // give or take a segment's share of it.
        EXPECT_NEAR(p.mean_hz, c.hz, 0.05 * bin + 0.02 * std::abs(c.hz)) << p.time_s;
        EXPECT_LE(std::abs(p.max_hz - c.hz), c.max_error_bins * bin) << p.time_s;
        // The envelope lies on the tone's side of it, away from 0 Hz.
        EXPECT_GE(std::abs(p.max_hz), std::abs(c.hz) - 0.5 * bin - 1e-9) << p.time_s;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tones, TraceOfATone,
    ::testing::Values(ToneCase{"percentile_on_bin", 7000.0, ks::MaxMethod::percentile, 0.0, 1.0},
                      ToneCase{"percentile_between_bins", 7062.5, ks::MaxMethod::percentile, 0.0, 1.0},
                      ToneCase{"percentile_reverse", -3210.0, ks::MaxMethod::percentile, 0.0, 1.0},
                      ToneCase{"threshold_on_bin", 7000.0, ks::MaxMethod::threshold, 0.01, 2.5},
                      ToneCase{"threshold_reverse_between_bins", -3210.0, ks::MaxMethod::threshold, 0.01, 2.5}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- A chirp ---------------------------------------------------------------

// A linear sweep from -8 kHz to +8 kHz over one second: within a segment of
// 8 ms the frequency moves by 128 Hz, about a bin. Each segment's mean is
// the frequency at its centre; the maximum follows it on the side away from
// 0 Hz, within a bin and a half (the sweep's own spread across the segment
// and the window's).
TEST(TraceOfAChirp, FollowsTheSweepThroughBothDirections) {
    const double f0 = -8000.0;
    const double slope = 16000.0;  // Hz per second
    Signal z(32000);
    for (std::size_t i = 0; i < z.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        z[i] = std::polar(1.0, 2.0 * std::numbers::pi * (f0 * t + 0.5 * slope * t * t));
    }
    const ks::WelchOptions welch;
    const double bin = kRate / static_cast<double>(welch.segment);
    int reverse = 0;
    int forward = 0;
    for (const ks::TracePoint& p : ks::traces(z, welch)) {
        const double f = f0 + slope * p.time_s;
        EXPECT_NEAR(p.mean_hz, f, 0.05 * bin) << p.time_s;
        if (std::abs(f) > 2.0 * bin) {
            EXPECT_NEAR(p.max_hz, f, 1.5 * bin) << p.time_s;
            EXPECT_GT(std::abs(p.max_hz), std::abs(f) - 0.5 * bin) << p.time_s;
            (f < 0 ? reverse : forward) += 1;
        }
    }
    EXPECT_GT(reverse, 100);
    EXPECT_GT(forward, 100);
}

// --- Noise plus a band -------------------------------------------------------

struct BandCase {
    const char* name;
    double f1, f2;      // the band, Hz
    double snr_db;      // the band's power over the white noise's
    ks::MaxMethod method;
};

void PrintTo(const BandCase& c, std::ostream* os) { *os << c.name; }

class TraceOfABand : public ::testing::TestWithParam<BandCase> {};

// A band of 32 bins over white noise, 2^17 samples (1023 segments). Over the
// band each bin is 19 dB above the noise at 10 dB SNR, 39 dB at 30 dB.
// Expected: percentile, the band's 95th percentile f2 - 0.05 (f2 - f1), less
// up to 2 bins (the lower edge of the bin where the sum crosses, and the
// skew of a sum of few exponential bins); the threshold method, the centre
// of the band's outermost bin to 3 bins beyond it (the window's spread of a
// band 39 dB above the floor). One segment's bins scatter as much as their
// own level, so a segment's maximum scatters by a bin or two (fewer than 3 %
// of the segments more than 6 bins off): the mean over the segments is good
// to a tenth of a bin. The noise floor: the band's 32 bins raise the
// quartile to the noise's 29th percentile, 17 % above its level, and each
// segment's quartile scatters by about 20 %: 1.05 to 1.35 times the noise's
// power per bin on average.
TEST_P(TraceOfABand, MaxFindsTheBandsEdgeOverTheNoise) {
    const BandCase& c = GetParam();
    const std::size_t n = 1 << 17;
    const double noise = 1.0;
    const Signal z = plus(band_noise(n, c.f1, c.f2, noise * std::pow(10.0, c.snr_db / 10.0), 3),
                          white_noise(n, noise, 4));
    const ks::WelchOptions welch;
    const ks::Spectra spectra = ks::welch(z, welch);
    const double bin = spectra.bin_width();
    const ks::TraceOptions options = method(c.method);
    const bool forward = c.f1 > 0.0;
    const double edge = forward ? c.f2 - bin : c.f1;  // the highest bin's centre away from 0 Hz
    const double width = c.f2 - c.f1;
    const double expected =
        c.method == ks::MaxMethod::percentile
            ? (forward ? c.f2 - (1.0 - options.fraction) * width : c.f1 + (1.0 - options.fraction) * width)
            : edge;
    const double per_bin = noise / static_cast<double>(spectra.bins);
    double max_sum = 0.0;
    double floor_sum = 0.0;
    int strays = 0;
    for (std::size_t s = 0; s < spectra.segments; ++s) {
        const ks::SegmentTrace t =
            ks::segment_trace(std::span<const double>(&spectra.sonogram[s * spectra.bins], spectra.bins), kRate,
                              options);
        max_sum += t.max_hz;
        floor_sum += t.floor;
        strays += std::abs(t.max_hz - expected) > 6.0 * bin ? 1 : 0;
    }
    const double segments = static_cast<double>(spectra.segments);
    const double mean_max = max_sum / segments;
    std::printf("  %s: mean maximum %.1f Hz, expected %.1f Hz (%+.2f bins), %d segments over 6 bins off; floor %.3f "
                "of the noise per bin\n",
                c.name, mean_max, expected, (mean_max - expected) / bin, strays, floor_sum / segments / per_bin);
    EXPECT_LT(strays, static_cast<int>(0.03 * segments));
    // Away from 0 Hz is up for forward flow, down for reverse.
    const double outward = forward ? mean_max - expected : expected - mean_max;
    if (c.method == ks::MaxMethod::percentile) {
        EXPECT_GT(outward, -2.0 * bin);
        EXPECT_LT(outward, 0.5 * bin);
    } else {
        EXPECT_GT(outward, -0.5 * bin);
        EXPECT_LT(outward, 3.0 * bin);
    }
    EXPECT_GT(floor_sum / segments, 1.05 * per_bin);
    EXPECT_LT(floor_sum / segments, 1.35 * per_bin);
}

INSTANTIATE_TEST_SUITE_P(
    Bands, TraceOfABand,
    ::testing::Values(BandCase{"percentile_30db", 2000.0, 6000.0, 30.0, ks::MaxMethod::percentile},
                      BandCase{"percentile_10db", 2000.0, 6000.0, 10.0, ks::MaxMethod::percentile},
                      BandCase{"percentile_reverse_10db", -7000.0, -3000.0, 10.0, ks::MaxMethod::percentile},
                      BandCase{"threshold_30db", 2000.0, 6000.0, 30.0, ks::MaxMethod::threshold},
                      BandCase{"threshold_10db", 2000.0, 6000.0, 10.0, ks::MaxMethod::threshold},
                      BandCase{"threshold_reverse_10db", -7000.0, -3000.0, 10.0, ks::MaxMethod::threshold}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The threshold method on rows made by hand: 64 bins of 100 Hz over a floor
// of 1 (so N = 1 / ln(4/3) and the threshold 10 N at the default 10 dB
// margin, 34.8). A bin of 200 alone lifts the 5-bin averages that hold it
// above the threshold, the outermost of them two bins beyond it, and the
// maximum is then moved back onto the bin itself. At the spectrum's ends the
// average is over the bins there are (3 at the last bin): a bin of 120
// there, which five bins' average would leave below the threshold, is found.
TEST(Trace, ThresholdAveragesOverTheBinsThereAreAndPlacesTheEdgeOnABin) {
    const double rate = 6400.0;
    const std::size_t n = 64;
    auto bin_hz = [&](std::size_t b) { return (static_cast<double>(b) - 32.0) * 100.0; };
    struct Row {
        std::size_t at;
        double power;
    };
    for (const Row r : {Row{45, 200.0}, Row{n - 1, 120.0}, Row{0, 120.0}, Row{20, 200.0}}) {
        SCOPED_TRACE(r.at);
        std::vector<double> row(n, 1.0);
        row[r.at] = r.power;
        const ks::SegmentTrace t = ks::segment_trace(row, rate, method(ks::MaxMethod::threshold));
        EXPECT_NEAR(t.floor, 1.0 / std::log(4.0 / 3.0), 1e-12);
        EXPECT_EQ(t.max_hz, bin_hz(r.at));
    }
}

TEST(Trace, SilenceAndBadOptions) {
    const std::vector<double> silent(256, 0.0);
    const ks::SegmentTrace t = ks::segment_trace(silent, kRate);
    EXPECT_EQ(t.mean_hz, 0.0);
    EXPECT_EQ(t.max_hz, 0.0);
    const std::vector<double> flat(256, 1.0);
    for (const auto& bad : {ks::TraceOptions{ks::MaxMethod::percentile, 1.0, 10.0, std::nullopt},
                            ks::TraceOptions{ks::MaxMethod::percentile, 0.4, 10.0, std::nullopt},
                            ks::TraceOptions{ks::MaxMethod::threshold, 0.95, 0.0, std::nullopt}}) {
        EXPECT_THROW(ks::segment_trace(flat, kRate, bad), std::invalid_argument);
    }
    EXPECT_EQ(ks::max_method_from_name("percentile"), ks::MaxMethod::percentile);
    EXPECT_EQ(ks::max_method_from_name("threshold"), ks::MaxMethod::threshold);
    EXPECT_FALSE(ks::max_method_from_name("Percentile"));
}

// --- Each direction's envelope, and the record's direction ----------------------

// Rows made by hand: 64 bins of 100 Hz over a floor of 1 (N = 1 / ln(4/3),
// the threshold at 10 dB 34.8), a forward band of 60 from +800 to +1300 Hz
// and a reverse band of 180 from -1200 to -800 Hz,
// so the mean lies below 0 Hz while the fastest flow is forward. Each
// direction has its envelope, the percentile of its own side's power (the
// band's top bin edge less its last 5 %, and the constant rows' floor
// taken above them by the quartile's rule: within two bins); max_hz follows
// the direction it is given, and a lone segment its own mean's. A row of
// noise alone holds no flow either way.
TEST(Trace, EachDirectionHasItsEnvelopeAndMaxFollowsTheDirectionGiven) {
    const double rate = 6400.0;
    const std::size_t n = 64;
    std::vector<double> row(n, 1.0);
    for (std::size_t b = 40; b <= 45; ++b) row[b] = 60.0;  // +800 .. +1300 Hz
    for (std::size_t b = 20; b <= 24; ++b) row[b] = 180.0;  // -1200 .. -800 Hz
    for (const ks::MaxMethod m : {ks::MaxMethod::percentile, ks::MaxMethod::threshold}) {
        SCOPED_TRACE(std::string(ks::max_method_name(m)));
        const ks::SegmentTrace lone = ks::segment_trace(row, rate, method(m));
        ASSERT_LT(lone.mean_hz, 0.0);
        ASSERT_TRUE(lone.max_forward_hz.has_value());
        ASSERT_TRUE(lone.max_reverse_hz.has_value());
        EXPECT_NEAR(*lone.max_forward_hz, 1300.0, 200.0);
        EXPECT_NEAR(*lone.max_reverse_hz, -1200.0, 200.0);
        EXPECT_EQ(lone.max_hz, *lone.max_reverse_hz);
        EXPECT_EQ(ks::segment_trace(row, rate, method(m), true).max_hz, *lone.max_forward_hz);
        EXPECT_EQ(ks::segment_trace(row, rate, method(m), false).max_hz, *lone.max_reverse_hz);
        // Forward flow alone: no reverse envelope, and max_hz forward
        // whichever direction is asked for.
        std::vector<double> forward_only(n, 1.0);
        for (std::size_t b = 40; b <= 45; ++b) forward_only[b] = 60.0;
        const ks::SegmentTrace f = ks::segment_trace(forward_only, rate, method(m), false);
        EXPECT_FALSE(f.max_reverse_hz.has_value());
        ASSERT_TRUE(f.max_forward_hz.has_value());
        EXPECT_EQ(f.max_hz, *f.max_forward_hz);
        const ks::SegmentTrace noise = ks::segment_trace(std::vector<double>(n, 1.0), rate, method(m));
        EXPECT_FALSE(noise.max_forward_hz.has_value());
        EXPECT_FALSE(noise.max_reverse_hz.has_value());
    }
}

// A record over white noise 40 dB below its tones: first a forward tone at
// +4 kHz alone (the record's net flow is forward), then a strong reverse
// tone at -2 kHz with a forward one at +3 kHz of 0.3 its power (each
// segment's mean below 0 Hz), then the reverse tone alone. max_hz follows
// the record's forward direction through the middle stretch, where the
// fastest blood still flows forward (a segment's own mean would turn it to
// the reverse side), and in the last, where nothing flows forward, takes
// the reverse envelope, signed.
TEST(Trace, MaxFollowsTheRecordsNetDirectionAndElseTheOther) {
    const std::size_t part = 32768;
    Signal z = tones(part, {{4000.0, 1.0}});
    for (const Signal& s : {tones(part, {{-2000.0, 1.0}, {3000.0, std::sqrt(0.3)}}), tones(part / 2, {{-2000.0, 1.0}})}) {
        z.insert(z.end(), s.begin(), s.end());
    }
    z = plus(z, white_noise(z.size(), 1e-4, 7));
    const ks::WelchOptions welch;
    const double bin = kRate / static_cast<double>(welch.segment);
    const double second = static_cast<double>(part) / kRate;
    int middle = 0;
    int last = 0;
    for (const ks::TracePoint& p : ks::traces(z, welch)) {
        const double t = p.time_s;
        if (std::abs(t - second) < 0.02 || std::abs(t - 2 * second) < 0.02) continue;  // segments across a change
        if (t < second) {
            EXPECT_NEAR(p.max_hz, 4000.0, bin) << t;
            EXPECT_FALSE(p.max_reverse_hz.has_value()) << t;
        } else if (t < 2 * second) {
            ASSERT_LT(p.mean_hz, 0.0) << t;
            EXPECT_NEAR(p.max_hz, 3000.0, bin) << t;
            ASSERT_TRUE(p.max_reverse_hz.has_value()) << t;
            EXPECT_NEAR(*p.max_reverse_hz, -2000.0, bin) << t;
            ++middle;
        } else {
            EXPECT_NEAR(p.max_hz, -2000.0, bin) << t;
            EXPECT_FALSE(p.max_forward_hz.has_value()) << t;
            ++last;
        }
    }
    EXPECT_GT(middle, 200);
    EXPECT_GT(last, 100);
}

// A tone sweeping from +10 kHz to +22 kHz at 32 kHz: past +16 kHz it shows
// wrapped, from -16 kHz up. The segments whose power reaches +-rate/2 are
// those about the crossing: while the tone is within about four bins of it,
// the 5 bins about the edge hold its window's main lobe above a hundredth
// of its own (8 bins at 12 kHz per s, 83 ms: about 21 segments). Taken on
// the band -3.2 .. +28.8 kHz (the baseline at 0.1) the traces follow the
// sweep unwrapped, inside the band, the maximum not below the mean (but for
// the lower edge of a bin the percentile may give: half a bin), and no power
// reaches the band's edges.
TEST(Trace, ASweepPastHalfTheRateReachesItAndABandUnwrapsIt) {
    const double f0 = 10000.0;
    const double slope = 12000.0;  // Hz per second
    Signal z(32000);
    for (std::size_t i = 0; i < z.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        z[i] = std::polar(1.0, 2.0 * std::numbers::pi * (f0 * t + 0.5 * slope * t * t));
    }
    z = plus(z, white_noise(z.size(), 1e-4, 9));
    const ks::WelchOptions welch;
    const ks::Spectra spectra = ks::welch(z, welch);
    const double bin = spectra.bin_width();
    ks::TraceOptions on_band;
    on_band.band = std::pair(-0.1 * kRate, 0.9 * kRate);
    for (const bool banded : {false, true}) {
        SCOPED_TRACE(banded ? "band -3.2 .. 28.8 kHz" : "-rate/2 .. rate/2");
        ks::TraceSeries series(kRate, banded ? on_band : ks::TraceOptions{});
        for (std::size_t s = 0; s < spectra.segments; ++s) {
            series.add(std::span<const double>(&spectra.sonogram[s * spectra.bins], spectra.bins));
        }
        EXPECT_GE(series.at_nyquist(), 12u);
        EXPECT_LE(series.at_nyquist(), 25u);
        EXPECT_EQ(series.at_band_edge(), banded ? 0u : series.at_nyquist());
        const std::vector<ks::SegmentTrace> all = series.finish();
        int wrapped = 0;
        for (std::size_t s = 0; s < all.size(); ++s) {
            const double f = f0 + slope * spectra.segment_time(s);
            const double shown = banded || f < kRate / 2 ? f : f - kRate;
            if (std::abs(f - kRate / 2) < 3 * bin) continue;
            EXPECT_NEAR(all[s].mean_hz, shown, 0.1 * bin) << s;
            EXPECT_NEAR(all[s].max_hz, shown, 1.5 * bin) << s;
            if (banded) {
                EXPECT_GE(all[s].max_hz, all[s].mean_hz - 0.5 * bin) << s;
                EXPECT_LE(all[s].max_hz, 0.9 * kRate) << s;
            }
            wrapped += all[s].max_hz < 0.0 ? 1 : 0;
        }
        EXPECT_EQ(wrapped > 50, !banded);
    }
}

// --- The traces over the sonogram ----------------------------------------------

int count_colour(const ks::Figure& img, const ks::Rect& r, ks::Rgb colour) {
    int n = 0;
    for (int y = r.y; y < r.y + r.h; ++y) {
        for (int x = r.x; x < r.x + r.w; ++x) {
            n += img.pixel(x, y) == colour ? 1 : 0;
        }
    }
    return n;
}

// Two tones forward, then two reverse, the weaker a tenth of the stronger's
// power: the mean lies near the stronger (+3.27 kHz, then -2.27 kHz), the
// maximum at the weaker (+6 kHz, then -5 kHz). With traces on, each shows in
// its colour on its rows across the panel and the legend shows both colours
// under it; without, neither colour is there.
TEST(TraceOverlay, DrawsBothTracesInTheirColoursWithALegend) {
    const double weak = std::sqrt(0.1);
    Signal z = tones(20000, {{3000.0, 1.0}, {6000.0, weak}});
    const Signal later = tones(20000, {{-2000.0, 1.0}, {-5000.0, weak}});
    z.insert(z.end(), later.begin(), later.end());
    const ks::Spectra spectra = ks::welch(z, {});
    ks::PictureOptions options;
    options.fit_band = false;  // the whole band, -rate/2 to rate/2
    const ks::Figure plain = ks::draw_picture(spectra, options);
    options.traces = ks::TraceOptions{};
    const ks::Figure traced = ks::draw_picture(spectra, options);
    const ks::PictureLayout l = ks::picture_layout(options.width, options.height);
    const ks::Rect& g = l.sonogram;
    EXPECT_EQ(count_colour(plain, g, ks::kMeanTraceColour), 0);
    EXPECT_EQ(count_colour(plain, g, ks::kMaxTraceColour), 0);
    EXPECT_GT(count_colour(traced, g, ks::kMeanTraceColour), g.w);
    // The maximum is dashed: about half its length is drawn.
    EXPECT_GT(count_colour(traced, g, ks::kMaxTraceColour), g.w / 2);

    auto row_of = [&](double hz) {
        return g.y + static_cast<int>(std::lround((kRate / 2.0 - hz) / kRate * g.h - 0.5));
    };
    // A column in each half: both traces on their rows, within a bin (1.8
    // pixels) and the line's thickness.
    struct Column {
        int x;
        double mean_hz, max_hz;
    };
    for (const Column& c : {Column{g.x + g.w / 4, 3600.0 / 1.1, 6000.0},
                            Column{g.x + 3 * g.w / 4, -2500.0 / 1.1, -5000.0}}) {
        int mean_y = -1;
        int max_y = -1;
        // A few columns either side, for the dashed maximum's gaps.
        for (int y = g.y; y < g.y + g.h; ++y) {
            for (int x = c.x - 8; x <= c.x + 8; ++x) {
                if (traced.pixel(x, y) == ks::kMeanTraceColour && mean_y < 0) mean_y = y;
                if (traced.pixel(x, y) == ks::kMaxTraceColour && max_y < 0) max_y = y;
            }
        }
        EXPECT_LE(std::abs(mean_y - row_of(c.mean_hz)), 3) << c.mean_hz;
        EXPECT_LE(std::abs(max_y - row_of(c.max_hz)), 3) << c.max_hz;
    }
    const ks::Rect below{g.x, g.y + g.h + 1, g.w, l.spectrum.y - g.y - g.h - 2};
    EXPECT_GT(count_colour(traced, below, ks::kMeanTraceColour), 10);
    EXPECT_GT(count_colour(traced, below, ks::kMaxTraceColour), 10);
    EXPECT_EQ(count_colour(plain, below, ks::kMaxTraceColour), 0);
}

}  // namespace
