// Oscillating flow in a rigid tube: the complex Bessel functions it is made
// of, against values summed to 60 digits and at the switch between their two
// methods; each harmonic's profile against its closed forms (the mean over
// the cross-section, the wall, the low-alpha parabola, the phase of the
// mean); and a table waveform through its Fourier series.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "field/complex_bessel.hpp"
#include "field/flow_field.hpp"
#include "field/waveform.hpp"
#include "field/womersley.hpp"
#include "support/carotid_waveform.hpp"

namespace {

using C = std::complex<double>;
constexpr double kPi = std::numbers::pi;

C on_ray(double x) { return std::polar(x, 0.75 * kPi); }  // x i^(3/2)

// J0 and J1 of x i^(3/2) (J0 is ber + i bei), summed as power series in
// 90-digit decimal arithmetic.
struct Known {
    double x;
    C j0, j1;
};
const Known kKnown[] = {
    {0.5, {9.99023463990838301e-01, 6.24932183821994558e-02}, {-1.82243123755112146e-01, 1.71195179717015339e-01}},
    {1, {9.84381781213086837e-01, 2.49566040036659720e-01}, {-3.95868261019711398e-01, 3.07556631375536571e-01}},
    {2, {7.51734182713808208e-01, 9.72291627306661188e-01}, {-9.97077651926428499e-01, 2.99775437002033518e-01}},
    {5, {-6.23008247866635756e+00, 1.16034381550200377e-01}, {3.59776666776672804e-01, -5.79790790179262494e+00}},
    {10, {1.38840465941632658e+02, 5.63704585539066372e+01}, {-5.94776104262633254e+01, 1.31878639175686942e+02}},
    {20, {4.74893702650617633e+04, 1.14775197360066217e+05}, {-1.13602518986650452e+05, 4.45843747040038215e+04}},
    {25, {9.79771694973548983e+03, -3.80878991144403582e+06}, {3.75480847314300761e+06, 6.43068143930464576e+04}},
    {30, {-4.61176025779849961e+07, 1.09955713182506099e+08}, {-1.08110203693179742e+08, -4.68857346720723659e+07}},
    {50, {-1.17623968512357438e+14, -5.01926462544622109e+13}, {5.06754590676277969e+13, -1.16434867731360781e+14}},
    {100, {7.36870687809495745e+28, 1.90691140936237992e+29}, {-1.90278413904034910e+29, 7.27499568271633768e+28}},
    {300, {-9.68152922933538048e+89, -2.93659295609172576e+90}, {2.93427448477600333e+90, -9.63547050762270073e+89}},
};

TEST(ComplexBessel, MatchesValuesSummedTo60DigitsWithinItsStatedBound) {
    double worst = 0;
    for (const Known& k : kKnown) {
        const double e0 = std::abs(kelvadon::bessel_j0(on_ray(k.x)) - k.j0) / std::abs(k.j0);
        const double e1 = std::abs(kelvadon::bessel_j1(on_ray(k.x)) - k.j1) / std::abs(k.j1);
        EXPECT_LE(e0, 1e-13) << "x = " << k.x;
        EXPECT_LE(e1, 1e-13) << "x = " << k.x;
        worst = std::max({worst, e0, e1});
    }
    std::printf("  worst relative error %.2e\n", worst);
    EXPECT_EQ(kelvadon::bessel_j0(0.0), C(1.0));
    EXPECT_EQ(kelvadon::bessel_j1(0.0), C(0.0));
}

// The series and the asymptotic expansion agree across the switch at
// |z| = 25, and up the ray to 700 the functions keep J0' = -J1 (a central
// difference of J0 against J1: the difference's own error, h^2 / 6 of J0''',
// is below 1e-10 at h = 1e-4).
TEST(ComplexBessel, IsContinuousAtTheSwitchAndKeepsItsDerivative) {
    for (const double x : {24.999999, 25.000001}) {
        const C a = kelvadon::bessel_j0(on_ray(x));
        const C b = kelvadon::bessel_j0(on_ray(25.0));
        EXPECT_LE(std::abs(a - b) / std::abs(b), 1e-5);  // the change over 1e-6 of x, about 0.7e-6
    }
    for (const double x : {3.0, 24.0, 26.0, 60.0, 200.0, 700.0}) {
        const double h = 1e-4;
        const C z = on_ray(x);
        const C step = on_ray(h);
        const C derivative = (kelvadon::bessel_j0(z + step) - kelvadon::bessel_j0(z - step)) / (2.0 * step);
        const C j1 = kelvadon::bessel_j1(z);
        EXPECT_LE(std::abs(derivative + j1) / std::abs(j1), 1e-7) << "x = " << x;
    }
}

// Harmonic n's profile at Womersley number alpha sqrt(n), against the
// values above: S_n(q) = (J0(L) - J0(L q)) / (J0(L) - 1) and M_n = (J0(L) -
// 2 J1(L) / L) / (J0(L) - 1), L = x i^(3/2), for harmonics whose x = alpha
// sqrt(n) and x q are among the tabulated ones (alpha 1 and 5: up to x = 30,
// each side of the series' switch at |L| = 25). A harmonic taken at alpha n
// (or at alpha) would miss them from the second harmonic on.
TEST(WomersleyProfile, HarmonicNIsTheProfileAtAlphaRootN) {
    auto known = [](double x) {
        for (const Known& k : kKnown) {
            if (std::abs(k.x - x) <= 1e-12 * x) return k;
        }
        ADD_FAILURE() << "no value at " << x;
        return Known{x, 0.0, 0.0};
    };
    struct Case {
        double alpha;
        int n;
        std::vector<double> q;  // where x q is tabulated
    };
    const Case cases[] = {
        {1.0, 1, {0.5}},  // x 1
        {1.0, 4, {0.25, 0.5}},  // x 2
        {1.0, 25, {0.1, 0.2, 0.4}},  // x 5
        {5.0, 1, {0.1, 0.2, 0.4}},  // x 5
        {5.0, 4, {0.1, 0.2, 0.5}},  // x 10
        {5.0, 16, {0.25, 0.5}},  // x 20
        {5.0, 25, {0.2, 0.4, 0.8}},  // x 25
        {5.0, 36, {1.0 / 3, 2.0 / 3, 5.0 / 6}},  // x 30
    };
    for (const double alpha : {1.0, 5.0}) {
        // Every harmonic up to the highest the table asks for, the
        // viscosity that gives alpha in a tube of 0.3 cm over 1 s.
        int harmonics = 0;
        for (const Case& c : cases) {
            if (c.alpha == alpha) harmonics = std::max(harmonics, c.n);
        }
        std::vector<std::pair<double, double>> terms;
        for (int n = 1; n <= harmonics; ++n) terms.emplace_back(1.0 / n, 0.2 * n);
        const double radius = 0.3;
        const double nu = radius * radius * 2 * kPi / (alpha * alpha);
        const kelvadon::WomersleyFlow flow(kelvadon::Waveform::harmonics(1.0, 5.0, terms), radius, nu);
        ASSERT_EQ(flow.harmonics().size(), static_cast<std::size_t>(harmonics));
        for (const Case& c : cases) {
            if (c.alpha != alpha) continue;
            SCOPED_TRACE("alpha " + std::to_string(alpha) + ", n " + std::to_string(c.n));
            const std::size_t i = static_cast<std::size_t>(c.n - 1);
            ASSERT_EQ(flow.harmonics()[i].n, c.n);
            const double x = alpha * std::sqrt(static_cast<double>(c.n));
            const Known wall = known(x);
            const C l = on_ray(x);
            const C mean = (wall.j0 - 2.0 * wall.j1 / l) / (wall.j0 - 1.0);
            EXPECT_LE(std::abs(flow.harmonics()[i].mean_shape - mean), 1e-11 * std::abs(mean));
            for (const double q : c.q) {
                const C shape = (wall.j0 - known(x * q).j0) / (wall.j0 - 1.0);
                EXPECT_LE(std::abs(flow.shape(i, q) - shape), 1e-11 * std::max(1.0, std::abs(shape))) << "q " << q;
            }
        }
    }
}

// The cross-sectional mean of sum over the area of S_n, 2 int_0^1 S(q) q dq,
// by Simpson's rule on 20000 intervals (fine enough for the wall's layer at
// alpha sqrt(n) = 40), against the closed form M_n.
TEST(WomersleyProfile, EachHarmonicsMeanIsTheClosedForm) {
    const double period = 1.0;
    std::vector<std::pair<double, double>> terms;
    for (int n = 1; n <= 16; ++n) terms.emplace_back(1.0 / n, 0.1 * n);
    const kelvadon::Waveform w = kelvadon::Waveform::harmonics(period, 10.0, terms);
    for (const double alpha : {0.5, 3.0, 10.0}) {
        // alpha = R sqrt(2 pi / (T nu)): the viscosity that gives it in a tube of 0.3 cm.
        const double radius = 0.3;
        const double nu = radius * radius * 2 * kPi / (period * alpha * alpha);
        const kelvadon::WomersleyFlow flow(w, radius, nu);
        EXPECT_NEAR(flow.alpha(), alpha, 1e-12 * alpha);
        for (std::size_t i = 0; i < flow.harmonics().size(); ++i) {
            const int steps = 20000;
            C sum = 0.0;
            for (int s = 0; s <= steps; ++s) {
                const double q = static_cast<double>(s) / steps;
                const double weight = s == 0 || s == steps ? 1 : s % 2 == 1 ? 4 : 2;
                sum += weight * flow.shape(i, q) * q;
            }
            const C mean = 2.0 * sum / (3.0 * steps);
            EXPECT_LE(std::abs(mean - flow.harmonics()[i].mean_shape), 1e-9)
                << "alpha " << alpha << ", n " << flow.harmonics()[i].n;
            // No slip at the wall, the centre line's own speed on the axis.
            EXPECT_EQ(flow.shape(i, 1.0), C(0.0));
            EXPECT_LE(std::abs(flow.shape(i, 0.0) - 1.0), 1e-15);
        }
    }
}

// Low alpha: the profile is the parabola, to about alpha^2 / 16 (the next
// term of the series), and the mean a half; the mean leads the centre line
// in phase at every alpha (most, 18.5 degrees, near alpha 5; the conjugated
// solution would lag by as much).
TEST(WomersleyProfile, IsTheParabolaAtLowAlphaAndItsMeanLeadsTheCentreLine) {
    const kelvadon::Waveform w = kelvadon::Waveform::harmonics(1.0, 0.0, {{1.0, 0.0}, {0.5, 0.0}});
    for (const double alpha : {0.01, 0.1}) {
        const double nu = 0.09 * 2 * kPi / (alpha * alpha);
        const kelvadon::WomersleyFlow flow(w, 0.3, nu);
        for (std::size_t i = 0; i < 2; ++i) {
            const double n = flow.harmonics()[i].n;
            for (double q = 0; q <= 1.0; q += 0.125) {
                EXPECT_LE(std::abs(flow.shape(i, q) - (1 - q * q)), alpha * alpha * n / 8) << alpha << " " << q;
            }
            EXPECT_LE(std::abs(flow.harmonics()[i].mean_shape - 0.5), alpha * alpha * n / 8);
        }
    }
    double last = 0;
    for (const double alpha : {1.0, 3.0, 5.0, 10.0, 20.0}) {
        const double nu = 0.09 * 2 * kPi / (alpha * alpha);
        const kelvadon::WomersleyFlow flow(w, 0.3, nu);
        const double phase = std::arg(flow.harmonics()[0].mean_shape);
        std::printf("  alpha %4.1f: |M1| %.4f, phase of the mean %+.2f degrees\n", alpha,
                    std::abs(flow.harmonics()[0].mean_shape), phase * 180 / kPi);
        EXPECT_GT(phase, 0.0);
        EXPECT_LT(phase, 20 * kPi / 180);
        last = std::max(last, phase);
    }
    EXPECT_GT(last, 15 * kPi / 180);  // near alpha 5
}

// In time: the centre line follows the waveform exactly, the wall stands,
// the displacement is the speed's integral, and the mean speed is the
// profile's average over the cross-section.
TEST(WomersleyProfile, SpeedDisplacementAndMeanInTime) {
    const kelvadon::Waveform w = kelvadon::Waveform::harmonics(0.9, 25.0, {{30.0, 0.4}, {12.0, 2.0}, {5.0, -1.0}});
    const kelvadon::WomersleyFlow flow(w, 0.3, 0.033);
    std::printf("  alpha %.3f\n", flow.alpha());
    for (double t = 0; t < 2.0; t += 0.0731) {
        EXPECT_NEAR(flow.speed(0.0, t), w.speed(t), 1e-12);
        EXPECT_NEAR(flow.speed(1.0, t), 0.0, 1e-12);
        EXPECT_NEAR(flow.displacement(0.0, t), w.displacement(t), 1e-11);
        for (const double q : {0.3, 0.8, 0.97}) {
            const double h = 1e-5;
            const double rate = (flow.displacement(q, t + h) - flow.displacement(q, t - h)) / (2 * h);
            EXPECT_NEAR(rate, flow.speed(q, t), 1e-5);
        }
        double sum = 0;
        const int steps = 4000;
        for (int s = 0; s <= steps; ++s) {
            const double q = static_cast<double>(s) / steps;
            sum += (s == 0 || s == steps ? 1 : s % 2 == 1 ? 4 : 2) * flow.speed(q, t) * q;
        }
        EXPECT_NEAR(2 * sum / (3 * steps), flow.mean_speed(t), 1e-9);
    }
    // The fastest speed over the radius: at least the centre line's, to the
    // sampling's 0.2 % of the swing.
    EXPECT_GE(flow.max_speed(), w.max_speed() - 2e-3 * (w.max_speed() - w.min_speed()));
    EXPECT_LE(flow.min_speed(), 0.0);
}

// The carotid example's table through its Fourier series: the fewest
// harmonics within 0.5 % of its swing, and a harmonics waveform's series is
// itself.
TEST(WomersleyProfile, ATableGoesThroughItsFourierSeries) {
    const kelvadon::Waveform table = carotid_waveform();
    const kelvadon::WomersleyFlow flow(table, 0.3, 0.033);
    const double swing = table.max_speed() - table.min_speed();
    std::printf("  carotid: %zu harmonics, within %.4f cm/s (%.3f %% of the swing %.2f cm/s) of the spline\n",
                flow.harmonics().size(), flow.series_error(), 100 * flow.series_error() / swing, swing);
    EXPECT_LE(flow.series_error(), kelvadon::kTableSeriesTolerance * swing);
    EXPECT_GT(flow.harmonics().size(), 5u);
    EXPECT_LT(flow.harmonics().size(), static_cast<std::size_t>(kelvadon::kMaxTableHarmonics));
    for (double x = 0; x < 1.0; x += 0.01) EXPECT_NEAR(flow.speed(0.0, x), table.speed(x), flow.series_error() + 1e-9);

    const kelvadon::Waveform h = kelvadon::Waveform::harmonics(0.8, 3.0, {{2.0, 0.5}, {1.0, -2.5}});
    const kelvadon::Waveform series = kelvadon::fourier_series(h, 4);
    EXPECT_NEAR(series.harmonic_mean(), 3.0, 1e-13);
    EXPECT_NEAR(series.terms()[0].first, 2.0, 1e-13);
    EXPECT_NEAR(series.terms()[0].second, 0.5, 1e-13);
    EXPECT_NEAR(series.terms()[1].first, 1.0, 1e-13);
    EXPECT_NEAR(series.terms()[1].second, -2.5, 1e-13);
    EXPECT_NEAR(series.terms()[2].first, 0.0, 1e-13);
    EXPECT_LE(kelvadon::waveform_difference(h, series), 1e-12);
}

// A scatterer's ring, as the transit sum finds it from its g / f: the ring
// its place lies in, floor(q rings), for every ring of every ring count,
// places across each ring, and speed factors over the turbulence's whole
// range (g as the field draws it, its lamina's times f).
TEST(WomersleyRings, AScatterersRingIsThatOfItsPlaceAtAnyFactor) {
    const kelvadon::Waveform w = kelvadon::Waveform::harmonics(1.0, 20.0, {{15.0, 0.0}, {5.0, 1.0}});
    const kelvadon::WomersleyFlow flow(w, 0.3, 0.033);
    const double widest = 4 * 0.24999999;  // kTurbulenceCut times the greatest intensity
    const double factors[] = {1 - widest, 0.3, 0.7, 0.9, 1.0, 1.1, 1.37, 1.8, 1 + widest};
    for (const int m : {1, 3, 16, 64, 512, 2048}) {
        const kelvadon::WomersleyRings rings(flow, m);
        kelvadon::FlowFieldSetup setup;
        setup.shape = kelvadon::VesselShape::tube;
        setup.radius = 0.3;
        setup.profile = kelvadon::FlowProfile::parabolic;
        setup.rings = m;
        setup.density = 100;
        const kelvadon::FlowField field(setup);
        int wrong = 0;
        for (int l = 0; l < m; ++l) {
            for (const double within : {0.001, 0.25, 0.5, 0.75, 0.999}) {
                const double q = (l + within) / m;
                for (const double f : factors) {
                    const double g = field.lamina(q) * f;
                    const int got = rings.ring_of(g / f);
                    if (got != l && ++wrong <= 5) {
                        ADD_FAILURE() << m << " rings: q " << q << ", f " << f << " in ring " << got << ", not " << l;
                    }
                }
            }
            EXPECT_EQ(rings.ring_of(rings.g(l)), l) << m << " rings";
        }
        EXPECT_EQ(wrong, 0) << m << " rings";
    }
}

}  // namespace
