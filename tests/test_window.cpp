// The sample-volume windows of window.hpp against their formulas, and
// kelvadon's window among them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>

#include "synthesis/doamp.hpp"
#include "synthesis/window.hpp"

namespace kelvadon {
namespace {

TEST(Window, WeightsFollowTheirFormulas) {
    // A band from 0.2 to 0.3: centre 0.25, half-length 0.05, sigma 0.02.
    constexpr double kStart = 0.2;
    constexpr double kLength = 0.1;
    constexpr double kSigma = 0.02;
    const double edge_gauss = std::exp(-0.05 * 0.05 / (2 * kSigma * kSigma));
    struct Case {
        WindowKind kind;
        double x;
        double expected;
    };
    const Case cases[] = {
        // Outside the band every window is 0; its edges belong to it.
        {WindowKind::triangular, 0.2 - 1e-12, 0.0},
        {WindowKind::rectangular, 0.3 + 1e-12, 0.0},
        {WindowKind::gaussian, 0.1, 0.0},
        {WindowKind::hann, 0.31, 0.0},
        {WindowKind::triangular, 0.2, 0.0},
        {WindowKind::triangular, 0.225, 0.5},
        {WindowKind::triangular, 0.25, 1.0},
        {WindowKind::triangular, 0.29, 0.2},
        {WindowKind::rectangular, 0.2, 1.0},
        {WindowKind::rectangular, 0.3, 1.0},
        {WindowKind::rectangular, 0.27, 1.0},
        {WindowKind::gaussian, 0.25, 1.0},
        {WindowKind::gaussian, 0.25 + kSigma, std::exp(-0.5)},
        {WindowKind::gaussian, 0.25 - 2 * kSigma, std::exp(-2.0)},
        {WindowKind::gaussian, 0.2, edge_gauss},
        {WindowKind::gaussian, 0.3, edge_gauss},
        {WindowKind::hann, 0.2, 0.0},
        {WindowKind::hann, 0.225, 0.5},
        {WindowKind::hann, 0.25, 1.0},
        {WindowKind::hann, 0.3, 0.0},
    };
    for (const Case& c : cases) {
        const Window w = make_window(c.kind, kStart, kLength, kSigma);
        // The formulas are evaluated in double: a few ulp of 1 at most.
        EXPECT_NEAR(weight(w, c.x), c.expected, 1e-14) << static_cast<int>(c.kind) << " at " << c.x;
    }
}

TEST(Window, EveryWindowIsSymmetricAndFallsFromTheCentre) {
    // The band search trims zero weights at the band's ends only, which
    // needs each window to be largest at its centre and to fall toward its
    // edges.
    for (const WindowKind kind :
         {WindowKind::triangular, WindowKind::rectangular, WindowKind::gaussian, WindowKind::hann}) {
        const Window w = make_window(kind, 1.5, 0.4, 0.05);
        double previous = weight(w, w.centre);
        for (int i = 1; i < 200; ++i) {  // inside the band: its edges round either way
            const double d = 0.2 * i / 200;
            const double up = weight(w, w.centre + d);
            EXPECT_NEAR(up, weight(w, w.centre - d), 1e-13) << static_cast<int>(kind) << " at " << d;
            EXPECT_LE(up, previous + 1e-15) << static_cast<int>(kind) << " at " << d;
            previous = up;
        }
    }
}

TEST(Window, KelvadonsWindowIsDoampsBand) {
    EXPECT_TRUE(is_doamp_window(make_window(WindowKind::triangular, 0.0, 0.1, 0.3)));
    EXPECT_FALSE(is_doamp_window(make_window(WindowKind::rectangular, 0.0, 0.1, 0.0)));
    EXPECT_FALSE(is_doamp_window(make_window(WindowKind::triangular, 0.0, 0.1000001, 0.0)));
    EXPECT_FALSE(is_doamp_window(make_window(WindowKind::triangular, 1e-9, 0.1, 0.0)));
    // Over the band the two agree to a few ulp of the weight, but for the
    // double x - 0.05 (doamp keeps it in long double): below x = 0.025 it
    // loses up to half an ulp of 0.05, 3.5e-18, 7e-17 once multiplied by 20.
    std::mt19937_64 rng(4);
    std::uniform_real_distribution<double> ux(0.0, 0.1);
    for (int i = 0; i < 100000; ++i) {
        const double x = ux(rng);
        int32_t side = 0;
        const double d = doamp(x, side);
        ASSERT_NEAR(weight(kDoampWindow, x), d, 4e-16 * d + 8e-17) << x;
    }
    for (const double x : {-1e-300, 0.0, 0.1, std::nextafter(0.1, 1.0)}) {
        int32_t side = 0;
        EXPECT_EQ(weight(kDoampWindow, x), doamp(x, side)) << x;
    }
}

}  // namespace
}  // namespace kelvadon
