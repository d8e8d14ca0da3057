// The flow's waveform: the speed a table or harmonics describe, and the
// displacement that integrates it exactly.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "field/waveform.hpp"
#include "sim/scenario.hpp"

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

// --- A table's spline beyond its rows ---------------------------------------------

// The periodic cubic spline through (t_i, y_i), i = 0 .. 3 with y_3 = y_0,
// worked out on its own: the second derivatives M_0 .. M_2 from the three
// equations h_{i-1} M_{i-1} + 2 (h_{i-1} + h_i) M_i + h_i M_{i+1} =
// 6 (s_i - s_{i-1}), s_i the slope of interval i, indices round the period,
// by Cramer's rule; on interval i the spline is
//   S = M_i (t_{i+1} - t)^3 / 6h + M_{i+1} (t - t_i)^3 / 6h
//       + (y_i / h - M_i h / 6) (t_{i+1} - t) + (y_{i+1} / h - M_{i+1} h / 6) (t - t_i),
// whose derivative is a quadratic in t: its least value over a period is at
// a root of it (or a knot).
struct AnalyticExtreme {
    double t;
    double v;
};
AnalyticExtreme three_row_spline_minimum(const double (&t)[4], const double (&y)[3]) {
    const double h[3] = {t[1] - t[0], t[2] - t[1], t[3] - t[2]};
    const double yy[4] = {y[0], y[1], y[2], y[0]};
    double slope[3];
    for (int i = 0; i < 3; ++i) slope[i] = (yy[i + 1] - yy[i]) / h[i];
    double a[3][3] = {};
    double r[3];
    for (int i = 0; i < 3; ++i) {
        const int prev = (i + 2) % 3;
        const int next = (i + 1) % 3;
        a[i][prev] += h[prev];
        a[i][i] += 2 * (h[prev] + h[i]);
        a[i][next] += h[i];
        r[i] = 6 * (slope[i] - slope[prev]);
    }
    auto det = [](const double (&m)[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    const double d = det(a);
    double m[4];
    for (int c = 0; c < 3; ++c) {
        double ac[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) ac[i][j] = j == c ? r[i] : a[i][j];
        m[c] = det(ac) / d;
    }
    m[3] = m[0];
    AnalyticExtreme best{t[0], yy[0]};
    for (int i = 0; i < 3; ++i) {
        const double hi = h[i];
        const double c0 = yy[i] / hi - m[i] * hi / 6;
        const double c1 = yy[i + 1] / hi - m[i + 1] * hi / 6;
        auto value = [&](double x) {
            const double p = t[i + 1] - x;
            const double q = x - t[i];
            return m[i] * p * p * p / (6 * hi) + m[i + 1] * q * q * q / (6 * hi) + c0 * p + c1 * q;
        };
        // dS/dt = -M_i (t_{i+1} - t)^2 / 2h + M_{i+1} (t - t_i)^2 / 2h - c0 + c1,
        // as A t^2 + B t + C.
        const double qa = (m[i + 1] - m[i]) / (2 * hi);
        const double qb = (2 * m[i] * t[i + 1] - 2 * m[i + 1] * t[i]) / (2 * hi);
        const double qc = (m[i + 1] * t[i] * t[i] - m[i] * t[i + 1] * t[i + 1]) / (2 * hi) - c0 + c1;
        const double disc = qb * qb - 4 * qa * qc;
        if (disc < 0) continue;
        for (const double x : {(-qb + std::sqrt(disc)) / (2 * qa), (-qb - std::sqrt(disc)) / (2 * qa)}) {
            if (x > t[i] && x < t[i + 1] && value(x) < best.v) best = {x, value(x)};
        }
    }
    return best;
}

// The all-forward rows (0.2, 30.1), (0.35, 90.5), (0.5, 41.3) closed one
// period of 0.7 s later: the spline dips to about -10.9 cm/s late in the
// period, 68 % of the rows' swing of 60.4 cm/s below their least speed. The
// curve's extreme beyond the rows is the spline's analytic minimum, found at
// any share below its own and at none above; the scenario warns, naming
// that speed and time, and the curve's swing, not the rows'.
TEST(Waveform, AnAllForwardTableThatDipsIntoReverseFlowIsFoundAtItsAnalyticMinimum) {
    const double t[4] = {0.2, 0.35, 0.5, 0.9};
    const double y[3] = {30.1, 90.5, 41.3};
    const AnalyticExtreme low = three_row_spline_minimum(t, y);
    const Waveform w = Waveform::table({t[0], t[1], t[2], t[3]}, {y[0], y[1], y[2], y[0]});
    EXPECT_EQ(w.rows_min_speed(), 30.1);
    EXPECT_EQ(w.rows_max_speed(), 90.5);
    EXPECT_NEAR(w.min_speed(), low.v, 1e-9);
    EXPECT_LT(low.v, -10.5);
    const double share = (30.1 - low.v) / (90.5 - 30.1);
    std::printf("  analytic minimum %.6f cm/s at %.6f s, %.4f of the rows' swing below them\n", low.v, low.t, share);
    const std::vector<Waveform::Excursion> found = w.table_excursions(0.05);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NEAR(found[0].t, low.t, 1e-9);
    EXPECT_NEAR(found[0].v, low.v, 1e-9);
    EXPECT_EQ(w.table_excursions(share * (1 - 1e-9)).size(), 1u);
    EXPECT_TRUE(w.table_excursions(share * (1 + 1e-9)).empty());

    const kelvadon::sim::Scenario s = kelvadon::sim::parse_scenario(
        "", "t.toml",
        {"run.generator=counter", "flow.waveform=table", "flow.waveform_table=[[0.2,30.1],[0.35,90.5],[0.5,41.3]]",
         "flow.period_s=0.7"});
    const std::string warning = kelvadon::sim::waveform_warning(s);
    EXPECT_EQ(warning.rfind("the waveform table's periodic cubic spline leaves its rows' range (30.1 to 90.5 cm/s) by "
                            "more than 5 % of their swing of 60.4 cm/s, to ",
                            0),
              0u)
        << warning;
    // The speed and time it names, to their 6 digits.
    const size_t to = warning.find(", to ");
    ASSERT_NE(to, std::string::npos) << warning;
    char* end = nullptr;
    const double v = std::strtod(warning.c_str() + to + 5, &end);
    EXPECT_NEAR(v, low.v, 1e-5 * std::fabs(low.v)) << warning;
    ASSERT_EQ(std::string(end, 9), " cm/s at ") << warning;
    const double at = std::strtod(end + 9, &end);
    EXPECT_NEAR(at, low.t, 1e-5 * low.t) << warning;
    EXPECT_NE(warning.find("(the curve's swing "), std::string::npos) << warning;
}

// Rows that the spline follows without leaving their range by 5 % of their
// swing give no warning: a sampled cosine, the pulsatile table above (reverse
// flow in its rows), the carotid example's table and the default run; a
// harmonics waveform has no rows to leave.
TEST(Waveform, ATableWhoseCurveStaysNearItsRowsGivesNoWarning) {
    std::vector<double> t;
    std::vector<double> v;
    for (int i = 0; i <= 8; ++i) {
        t.push_back(i / 8.0);
        v.push_back(50 + 30 * std::cos(2 * kPi * i / 8.0));
    }
    const Waveform cosine = Waveform::table(t, v);
    EXPECT_TRUE(cosine.table_excursions(0.05).empty());
    EXPECT_TRUE(Waveform::harmonics(1, 50, {{30, 0}}).table_excursions(0).empty());
    EXPECT_TRUE(pulse_table().table_excursions(0.05).empty());

    namespace ks = kelvadon::sim;
    const ks::Scenario carotid = ks::load_scenario(std::string(KELVADON_EXAMPLES_DIR) + "/carotid_pulsatile.toml",
                                                   {}, {});
    EXPECT_EQ(ks::waveform_warning(carotid), "");
    EXPECT_EQ(ks::waveform_warning(ks::parse_scenario("", "t.toml", {})), "");
}

}  // namespace
