// The clutter filter against its stated response: tones below the cut-off
// attenuated by the Butterworth magnitude, tones above passed without
// ripple, forward and reverse alike, the same block by block as at once;
// and the values it refuses.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <string>
#include <stdexcept>
#include <vector>

#include "spectrum/clutter_filter.hpp"
#include "support/sample_file.hpp"

namespace ks = kelvadon::spectrum;

namespace {

constexpr double kRate = 32000.0;

// The complex amplitude of the tone at hz in z[from ..], by correlation:
// over a whole number of the tone's cycles other tones do not leak in.
double amplitude_at(const std::vector<std::complex<double>>& z, double hz, std::size_t from) {
    std::complex<double> sum;
    for (std::size_t i = from; i < z.size(); ++i) {
        sum += z[i] * std::polar(1.0, -2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate);
    }
    return std::abs(sum) / static_cast<double>(z.size() - from);
}

double db(double ratio) { return 20.0 * std::log10(ratio); }

struct ResponseCase {
    const char* name;
    double cutoff_hz;
    double tone_hz;  // negative: reverse
    double low_db;   // the stated gain's bounds, dB
    double high_db;
};

void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

class ClutterFilterResponse : public ::testing::TestWithParam<ResponseCase> {};

// 1 s of a unit tone; the first 0.1 s (at least 20 / fc, where the start's
// ringing has decayed below 1e-20) are left out of the measurement. The
// measured gain equals the formula to 1e-4 dB; the formula is within the
// stated bounds: at least 24.1 dB down at fc / 2, -3.01 dB at fc, within
// 0.017 dB of 0 from 2 fc up.
TEST_P(ClutterFilterResponse, GainIsTheButterworthMagnitude) {
    const ResponseCase& c = GetParam();
    auto z = tones(32000, {{c.tone_hz, 1.0}});
    ks::ClutterFilter filter(c.cutoff_hz, kRate);
    filter.apply(z);
    const double measured = db(amplitude_at(z, c.tone_hz, 3200));
    const double formula = db(ks::ClutterFilter::gain(c.tone_hz, c.cutoff_hz, kRate));
    std::printf("  %s: %.4f dB (formula %.4f dB)\n", c.name, measured, formula);
    EXPECT_NEAR(measured, formula, 1e-4);
    EXPECT_GE(measured, c.low_db);
    EXPECT_LE(measured, c.high_db);
}

INSTANTIATE_TEST_SUITE_P(
    Tones, ClutterFilterResponse,
    ::testing::Values(ResponseCase{"half_cutoff", 400.0, 200.0, -200.0, -24.1},
                      ResponseCase{"half_cutoff_reverse", 400.0, -200.0, -200.0, -24.1},
                      ResponseCase{"half_of_a_high_cutoff", 6000.0, 3000.0, -200.0, -24.1},
                      ResponseCase{"tenth_cutoff", 400.0, 40.0, -200.0, -79.9},
                      ResponseCase{"at_cutoff", 400.0, 400.0, -3.02, -3.0},
                      ResponseCase{"twice_cutoff", 400.0, -800.0, -0.017, 0.0},
                      ResponseCase{"far_above", 400.0, 5000.0, -1e-6, 0.0},
                      ResponseCase{"near_half_the_rate", 400.0, -15000.0, -1e-6, 0.0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Blocks of uneven sizes give the same values, bit for bit, as the whole
// record at once; reset() starts again from rest.
TEST(ClutterFilter, CarriesItsStateFromBlockToBlock) {
    const auto z = tones(10007, {{37.0, 5.0}, {2500.0, 1.0}, {-900.0, 0.5}});
    auto whole = z;
    ks::ClutterFilter once(300.0, kRate);
    once.apply(whole);
    auto pieces = z;
    ks::ClutterFilter blocks(300.0, kRate);
    for (std::size_t at = 0, size = 1; at < pieces.size(); at += size, size = size * 3 % 1999 + 1) {
        const std::size_t n = std::min(size, pieces.size() - at);
        blocks.apply(std::span<std::complex<double>>(pieces.data() + at, n));
    }
    EXPECT_EQ(pieces, whole);
    auto again = z;
    once.reset();
    once.apply(again);
    EXPECT_EQ(again, whole);
}

// A high-pass never adds power: over every record, with every cut-off from
// far below the record's reach to near half the rate, whether the record's
// length is known or not, the output's energy is at most the input's, and a
// record that opens on a wall echo 40 dB over the rest (moving or still) is
// rid of it from the start: no 0 Hz line, no ring of the step into it.
TEST(ClutterFilter, NeverRaisesThePowerOfARecord) {
    struct Record {
        const char* name;
        std::vector<std::complex<double>> z;
    };
    // Blood-like: a band of tones with fixed, scattered phases; a wall 40 dB
    // over it, standing or swinging by 20 rad at 1.2 Hz (its band within
    // 24 Hz of 0); a lone tone; a constant.
    std::vector<std::complex<double>> blood(3712);
    for (int k = 1; k <= 60; ++k) {
        const double hz = 100.0 * k + 37.0;
        const double phase = std::fmod(k * 2.399963229728653, 2 * std::numbers::pi);
        for (std::size_t i = 0; i < blood.size(); ++i) {
            blood[i] += std::polar(0.3, 2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate + phase);
        }
    }
    auto with_wall = [&](double swing_hz) {
        auto z = blood;
        for (std::size_t i = 0; i < z.size(); ++i) {
            const double t = static_cast<double>(i) / kRate;
            z[i] += std::polar(230.0, 1.0 + 20.0 * std::sin(2.0 * std::numbers::pi * swing_hz * t));
        }
        return z;
    };
    const Record records[] = {
        {"blood", blood},
        {"blood under a still wall", with_wall(0.0)},
        {"blood under a moving wall", with_wall(1.2)},
        {"a tone", tones(3712, {{2500.0, 1.0}})},
        {"a constant", std::vector<std::complex<double>>(3712, {3.0, -4.0})},
    };
    auto energy = [](const std::vector<std::complex<double>>& z, std::size_t from = 0) {
        double e = 0;
        for (std::size_t i = from; i < z.size(); ++i) e += std::norm(z[i]);
        return e;
    };
    for (const Record& r : records) {
        for (const double hz : {0.001, 0.1, 1.0, 30.0, 100.0, 300.0, 400.0, 2000.0, 15000.0}) {
            for (const bool known : {true, false}) {
                SCOPED_TRACE(std::string(r.name) + ", " + std::to_string(hz) + " Hz" + (known ? "" : ", length unknown"));
                auto y = r.z;
                ks::ClutterFilter f(hz, kRate, known ? std::optional<std::size_t>(y.size()) : std::nullopt);
                f.apply(y);
                EXPECT_LE(energy(y), energy(r.z) * (1 + 1e-12));
            }
        }
    }
    // At 300 Hz the wall is gone from the first samples on: what is left of
    // the first 20 ms is no more than the blood's own there, and from then on
    // the output is the filtered blood alone within 1e-3 of its power.
    for (const double swing : {0.0, 1.2}) {
        SCOPED_TRACE(swing);
        auto y = with_wall(swing);
        auto clean = blood;
        ks::ClutterFilter(300.0, kRate, y.size()).apply(y);
        ks::ClutterFilter(300.0, kRate, clean.size()).apply(clean);
        auto head = [](const std::vector<std::complex<double>>& z) {
            return std::vector<std::complex<double>>(z.begin(), z.begin() + 640);
        };
        EXPECT_LE(energy(head(y)), energy(head(blood)));
        std::vector<std::complex<double>> diff(y.size());
        for (std::size_t i = 0; i < y.size(); ++i) diff[i] = y[i] - clean[i];
        EXPECT_LT(energy(diff, 640), 1e-3 * energy(clean, 640));
    }
}

TEST(ClutterFilter, RefusesACutoffOutsideTheBand) {
    for (const double hz : {-100.0, 0.0, 16000.0, 20000.0, std::nan("")}) {
        EXPECT_THROW(ks::ClutterFilter(hz, kRate), std::invalid_argument) << hz;
    }
    EXPECT_NO_THROW(ks::ClutterFilter(15999.0, kRate));
}

}  // namespace
