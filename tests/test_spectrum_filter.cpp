// The clutter filter against its stated response: tones below the cut-off
// attenuated by the Butterworth magnitude, tones above passed without
// ripple, forward and reverse alike, the same block by block as at once;
// and the values it refuses.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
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

TEST(ClutterFilter, RefusesACutoffOutsideTheBand) {
    for (const double hz : {-100.0, 0.0, 16000.0, 20000.0, std::nan("")}) {
        EXPECT_THROW(ks::ClutterFilter(hz, kRate), std::invalid_argument) << hz;
    }
    EXPECT_NO_THROW(ks::ClutterFilter(15999.0, kRate));
}

}  // namespace
