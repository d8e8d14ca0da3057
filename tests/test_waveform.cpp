// The flow's waveform: the speed a table or harmonics describe, and the
// displacement that integrates it exactly.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "field/waveform.hpp"

namespace {

using kelvadon::Waveform;

constexpr double kPi = std::numbers::pi;

// Simpson's rule over [a, b] in 2n pieces.
template <class F>
double simpson(F f, double a, double b, int n = 20000) {
    const double h = (b - a) / (2 * n);
    double s = f(a) + f(b);
    for (int i = 1; i < 2 * n; ++i) s += f(a + i * h) * (i % 2 == 1 ? 4 : 2);
    return s * h / 3;
}

// A pulsatile table of uneven spacing, reverse flow in it, closing on its
// first row one period later.
Waveform pulse_table() {
    return Waveform::table({0.0, 0.05, 0.11, 0.15, 0.22, 0.4, 0.6, 0.917},
                           {25.9, 20.9, 47.7, 108.2, 64.6, -12.0, 19.4, 25.9});
}

TEST(Waveform, TableSplinePassesThroughItsPointsAndRepeats) {
    const std::vector<double> t = {0.0, 0.05, 0.11, 0.15, 0.22, 0.4, 0.6, 0.917};
    const std::vector<double> v = {25.9, 20.9, 47.7, 108.2, 64.6, -12.0, 19.4, 25.9};
    const Waveform w = pulse_table();
    for (size_t i = 0; i < t.size(); ++i) {
        EXPECT_NEAR(w.speed(t[i]), v[i], 1e-9) << t[i];
        EXPECT_NEAR(w.speed(t[i] + 3 * 0.917), v[i], 1e-9) << t[i];
        EXPECT_NEAR(w.speed(t[i] - 0.917), v[i], 1e-9) << t[i];
    }
}

TEST(Waveform, TableSplineIsSmoothRoundThePeriod) {
    // No jump in slope or curvature at any knot, the closing one included.
    // A one-sided difference of step e from either side differs from the
    // other by the jump plus a term in e; from steps e and e/2 the jump
    // alone is left (Richardson).
    const Waveform w = pulse_table();
    auto slope_gap = [&](double k, double e) {
        return (w.speed(k + e) - w.speed(k)) / e - (w.speed(k) - w.speed(k - e)) / e;
    };
    auto curvature_gap = [&](double k, double e) {
        return (w.speed(k + 2 * e) - 2 * w.speed(k + e) + w.speed(k)) / (e * e) -
               (w.speed(k) - 2 * w.speed(k - e) + w.speed(k - 2 * e)) / (e * e);
    };
    const double e = 1e-4;
    for (const double k : {0.0, 0.05, 0.11, 0.15, 0.22, 0.4, 0.6, 0.917}) {
        EXPECT_NEAR(2 * slope_gap(k, e / 2) - slope_gap(k, e), 0.0, 0.05) << k;  // slopes ~1e3 cm/s^2
        EXPECT_NEAR(2 * curvature_gap(k, e / 2) - curvature_gap(k, e), 0.0, 5.0) << k;  // curvatures ~1e4..1e5
    }
    // A kink would show: the same measure across a corner of a piecewise
    // linear curve is its jump in slope.
    const double corner = 0.3;
    auto vee = [&](double t) { return std::fabs(t - corner) * 100.0; };
    const double gap = 2 * ((vee(corner + e / 2) - 2 * vee(corner) + vee(corner - e / 2)) / (e / 2)) -
                       (vee(corner + e) - 2 * vee(corner) + vee(corner - e)) / e;
    EXPECT_NEAR(gap, 200.0, 1e-6);
}

TEST(Waveform, DisplacementIsTheIntegralOfTheSpeed) {
    const Waveform table = pulse_table();
    const Waveform harm = Waveform::harmonics(0.8, 30.0, {{40.0, 0.3}, {-12.0, 1.1}, {5.0, -2.0}});
    const Waveform flat = Waveform::constant(-7.5);
    // Tables whose period starts before time 0 and after it: the
    // displacement is still the integral from time 0.
    const Waveform early = Waveform::table({-0.25, -0.1, 0.2, 0.55}, {30.0, 60.0, -10.0, 30.0});
    const Waveform late = Waveform::table({0.3, 0.45, 0.8, 1.1}, {12.0, 70.0, -5.0, 12.0});
    for (const Waveform* w : {&table, &harm, &flat, &early, &late}) {
        for (const double t : {0.0, 0.013, 0.5, 0.917, 1.7, 4.321}) {
            const double expected = simpson([&](double u) { return w->speed(u); }, 0.0, t);
            EXPECT_NEAR(w->displacement(t), expected, 1e-7 * (1 + std::fabs(expected))) << t;
        }
    }
}

TEST(Waveform, ExtremesAreTheSpeedsReachedOverAPeriod) {
    const Waveform table = pulse_table();
    const Waveform harm = Waveform::harmonics(1.0, 10.0, {{50.0, 0.0}, {20.0, kPi / 3}});
    for (const Waveform* w : {&table, &harm}) {
        double lo = w->speed(0.0);
        double hi = lo;
        for (int i = 0; i <= 200000; ++i) {
            const double v = w->speed(w->period() * i / 200000.0);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        // The table's extremes are exact; the harmonics' found to 0.12 % of
        // the highest harmonic's amplitude.
        // (The dense samples themselves fall short of a peak by up to about
        // 1e-7 cm/s here.)
        const double tol = w == &table ? 1e-6 : 0.0012 * 20.0 + 1e-9;
        EXPECT_NEAR(w->max_speed(), hi, tol);
        EXPECT_NEAR(w->min_speed(), lo, tol);
        if (w == &table) {
            EXPECT_GE(w->max_speed(), hi - 1e-12);
            EXPECT_LE(w->min_speed(), lo + 1e-12);
        }
    }
}

TEST(Waveform, TwoIntervalTableClosesOnItself) {
    // The smallest table: two points and the closing one.
    const Waveform w = Waveform::table({0.0, 0.5, 1.0}, {10.0, 30.0, 10.0});
    EXPECT_NEAR(w.speed(0.5), 30.0, 1e-12);
    EXPECT_NEAR(w.speed(1.25), w.speed(0.25), 1e-12);
    EXPECT_NEAR(w.displacement(1.0), simpson([&](double u) { return w.speed(u); }, 0.0, 1.0), 1e-9);
    EXPECT_NEAR(w.displacement(1.0), 20.0, 1e-9);  // symmetric about its mean
}

TEST(Waveform, TableHasASpeedAndDisplacementAtEveryStepOfALongRun) {
    // At some times the whole periods counted from the first row, rounded,
    // leave a part of a period just below that row's time (at step 54400 of
    // 3.125e-5 s for this table): the spline's first interval holds it.
    const Waveform w = Waveform::table({0.0, 0.05, 0.1}, {20.0, 40.0, 20.0});
    const double dt = 3.125e-5;
    double before = w.displacement(0.0);
    for (int j = 1; j <= 70000; ++j) {
        const double t = j * dt;
        const double v = w.speed(t);
        const double d = w.displacement(t);
        ASSERT_TRUE(v >= w.min_speed() - 1e-9 && v <= w.max_speed() + 1e-9) << "step " << j << ": " << v;
        ASSERT_TRUE(d - before >= w.min_speed() * dt - 1e-9 && d - before <= w.max_speed() * dt + 1e-9)
            << "step " << j << ": " << before << " then " << d;
        before = d;
    }
}

}  // namespace
