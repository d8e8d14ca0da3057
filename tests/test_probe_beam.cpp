// The probe's Gaussian beams, gate and weight (geometry/) against closed
// forms: the beam's width, curvature and Gouy phase, the weight against the
// textbook fields, and the mean frequency and bandwidth one scatterer's echo
// gets from them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <numbers>
#include <vector>

#include "geometry/gaussian_beam.hpp"
#include "geometry/probe.hpp"

namespace kelvadon {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kSpeed = 154000.0;  // cm/s
constexpr double kFrequency = 5e6;
const double kK = 2 * kPi * kFrequency / kSpeed;
const double kLambda = kSpeed / kFrequency;
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(GaussianBeam, WidthCurvatureAndGouyPhaseAtTheRayleighRange) {
    const GaussianBeam b = GaussianBeam::of(0.05, kK);
    EXPECT_NEAR(b.zr, kPi * 0.05 * 0.05 / kLambda, 1e-15);
    EXPECT_EQ(b.width(0), 0.05);
    EXPECT_NEAR(b.width(b.zr), std::sqrt(2.0) * 0.05, 1e-15);
    EXPECT_NEAR(b.width(-10 * b.zr), std::sqrt(101.0) * 0.05, 1e-14);
    EXPECT_TRUE(std::isinf(b.curvature_radius(0)));
    EXPECT_NEAR(b.curvature_radius(b.zr), 2 * b.zr, 1e-15);
    EXPECT_NEAR(b.curvature_radius(-b.zr), -2 * b.zr, 1e-15);
    EXPECT_NEAR(b.gouy(b.zr), kPi / 4, 1e-15);
    EXPECT_NEAR(b.gouy(-b.zr), -kPi / 4, 1e-15);
    // On the axis at the focus the field is 1; the power through a plane,
    // integral of |E|^2 2 pi rho d rho = pi w0^2 / 2, is the same at every
    // depth.
    EXPECT_EQ(b.field(0, 0), std::complex<double>(1, 0));
    for (double z : {0.0, b.zr, 3 * b.zr}) {
        double power = 0;
        const double w = b.width(z);
        const double step = w / 2000;
        for (double rho = step / 2; rho < 8 * w; rho += step) power += std::norm(b.field(z, rho)) * 2 * kPi * rho * step;
        EXPECT_NEAR(power, kPi * 0.05 * 0.05 / 2, 1e-9) << "z " << z;
    }
}

struct Point3 {
    double x, y, z;
};

// The depth from the focus and the distance from the axis of a point, in
// three dimensions.
void axial(const BeamAxis& a, const Point3& p, double& z, double& rho) {
    const double dx = p.x - a.fx;
    const double dy = p.y - a.fy;
    z = dx * a.ux + dy * a.uy;
    const double ex = dx - z * a.ux;
    const double ey = dy - z * a.uy;
    rho = std::sqrt(ex * ex + ey * ey + p.z * p.z);
}

ProbeSetup setup_of(ProbeModel model) {
    ProbeSetup s;
    s.model = model;
    s.k = kK;
    s.frequency_hz = kFrequency;
    s.waist_cm = 0.05;
    // The first point 2 cm out at 70 degrees from the axis, the second at
    // 110 degrees (a pencil probe's two elements above the vessel); the
    // sample volume's centre at x = 0.1.
    s.p1x = 0.1 + 2 * std::cos(70 * kPi / 180);
    s.p1y = 2 * std::sin(70 * kPi / 180);
    s.p2x = 0.1 + 2.2 * std::cos(110 * kPi / 180);
    s.p2y = 2.2 * std::sin(110 * kPi / 180);
    s.centre_x = 0.1;
    s.pulse_cycles = 4;
    s.gate_length_cm = 0.15;
    s.gate_depth_cm = 2.25;
    s.attenuation_db_cm_mhz = 0.5;
    return s;
}

TEST(ProbeWeight, IsTheConjugateOfTheTextbookFieldsProduct) {
    // Points about the sample volume, on and off the beams' plane, out to
    // several widths and Rayleigh ranges.
    const std::vector<Point3> points = {{0.1, 0, 0},      {0.13, 0.02, 0.01}, {0.05, -0.04, 0.03}, {0.4, 0.3, 0},
                                        {-0.2, 0.1, -0.05}, {0.1, 0.5, 0.02},  {0.12, -0.3, 0.04}};
    for (ProbeModel model : {ProbeModel::beams, ProbeModel::pulsed}) {
        const ProbeWeight p = make_probe_weight(setup_of(model));
        const double alpha_np = 0.5 * 5 * std::log(10.0) / 20;  // neper per cm, one way
        for (const Point3& x : points) {
            double z1 = 0, rho1 = 0, z2 = 0, rho2 = 0;
            axial(p.tx, x, z1, rho1);
            axial(p.rx, x, z2, rho2);
            // Each field from its transducer: exp(-j k depth) E(z, rho).
            const std::complex<double> e1 = std::polar(1.0, -kK * p.tx.depth) * p.beam.field(z1, rho1);
            const std::complex<double> e2 = std::polar(1.0, -kK * p.rx.depth) * p.beam.field(z2, rho2);
            std::complex<double> expected = std::conj(e1 * e2) * std::exp(-alpha_np * (p.tx.depth + z1 + p.rx.depth + z2));
            if (model == ProbeModel::pulsed) {
                // The burst of 4 cycles, 2 lambda long, and the 0.15 cm gate:
                // a trapezoid falling from 1 at |z| = (0.15 - 2 lambda) / 2 to 0 at
                // (0.15 + 2 lambda) / 2.
                const double plen = 2 * kLambda;
                expected *= std::clamp(((0.15 + plen) / 2 - std::fabs(z2)) / plen, 0.0, 1.0);
            }
            const std::complex<double> got = probe_weight(p, x.x, x.y, x.z * x.z);
            // The phase k (r1 + r2) is some 1700 rad, each a few ulp.
            EXPECT_NEAR(got.real(), expected.real(), 1e-12 + 1e-11 * std::abs(expected))
                << static_cast<int>(model) << " at " << x.x << " " << x.y << " " << x.z;
            EXPECT_NEAR(got.imag(), expected.imag(), 1e-12 + 1e-11 * std::abs(expected))
                << static_cast<int>(model) << " at " << x.x << " " << x.y << " " << x.z;
        }
    }
}

TEST(ProbeWeight, AtTheFocusIsOneLessTheTwoWayLoss) {
    // Two-way loss 2 alpha f d dB, at 0, 0.5 and 1 dB/cm/MHz.
    for (double alpha : {0.0, 0.5, 1.0}) {
        ProbeSetup s = setup_of(ProbeModel::pulsed);
        s.attenuation_db_cm_mhz = alpha;
        const ProbeWeight p = make_probe_weight(s);
        const double db = 20 * std::log10(std::abs(probe_weight(p, p.rx.fx, p.rx.fy, 0)));
        EXPECT_NEAR(db, -2 * alpha * 5 * 2.25, 1e-12) << alpha;
        s.model = ProbeModel::beams;
        const ProbeWeight q = make_probe_weight(s);
        const double d1 = std::hypot(s.p1x - 0.1, s.p1y);
        const double d2 = std::hypot(s.p2x - 0.1, s.p2y);
        EXPECT_NEAR(20 * std::log10(std::abs(probe_weight(q, 0.1, 0, 0))), -alpha * 5 * (d1 + d2), 1e-12) << alpha;
    }
}

// Behind the transducers the ways from them are negative, and a loss taken
// over them would grow with the distance faster than the spreading beams
// fall (beams from 60 and 65 degrees, 3 cm out, a 0.2 mm waist, 0.7
// dB/cm/MHz: 4e42 at 400 cm). The loss is never a gain: nowhere along a
// 0.3 cm tube does the lossy weight exceed the lossless one, and beyond the
// stretch it stays below the cut however far out.
TEST(ProbeWeight, TheLossNeverAmplifiesAPointBehindTheTransducers) {
    ProbeSetup s = setup_of(ProbeModel::beams);
    s.waist_cm = 0.02;
    s.centre_x = 0;
    s.p1x = 3 * std::cos(65 * kPi / 180);
    s.p1y = 3 * std::sin(65 * kPi / 180);
    s.p2x = 3 * std::cos(60 * kPi / 180);
    s.p2y = 3 * std::sin(60 * kPi / 180);
    s.attenuation_db_cm_mhz = 0.7;
    const ProbeWeight lossy = make_probe_weight(s);
    s.attenuation_db_cm_mhz = 0;
    const ProbeWeight lossless = make_probe_weight(s);
    const double radius = 0.3;
    const WeightExtent e = weight_extent(lossy, radius);
    ASSERT_TRUE(e.meets && std::isfinite(e.start) && std::isfinite(e.end));
    double above = 0;        // the most the lossy weight exceeds the lossless one by
    double beyond = 0;       // the greatest weight outside the stretch
    double behind_both = 0;  // the farthest point checked behind both transducers
    for (double x = -400; x <= 400; x += 0.05) {
        for (int j = 0; j <= 30; ++j) {
            const double y = radius * (2 * j / 30.0 - 1);
            const double w = std::abs(probe_weight(lossy, x, y, 0));
            above = std::max(above, w - std::abs(probe_weight(lossless, x, y, 0)));
            if (x < e.start || x > e.end) beyond = std::max(beyond, w);
            const bool behind1 = (x - lossy.tx.px) * lossy.tx.ux + (y - lossy.tx.py) * lossy.tx.uy < 0;
            const bool behind2 = (x - lossy.rx.px) * lossy.rx.ux + (y - lossy.rx.py) * lossy.rx.uy < 0;
            if (behind1 && behind2) behind_both = std::max(behind_both, std::fabs(x));
        }
    }
    std::printf("lossy beams: stretch %.4f .. %.4f cm, outside it at most %.3g; lossy above lossless by %.3g; "
                "points behind both transducers out to %.0f cm\n",
                e.start, e.end, beyond, above, behind_both);
    EXPECT_GT(behind_both, 300.0);
    EXPECT_LE(above, 0.0);
    EXPECT_LT(beyond, kNegligibleWeight);
}

// The mean frequency and RMS bandwidth of the echo of one scatterer moving
// through the weight toward -x at v, from y, zt: the moments of its power
// spectrum, from the signal and its derivative (Parseval).
struct Moments {
    double mean_hz;
    double rms_hz;
};

Moments echo_moments(const ProbeWeight& p, double v, double x_from, double x_to, double y, double zt) {
    const double dt = std::min(kLambda / v / 400, (x_to - x_from) / v / 20000);
    double power = 0;
    double first = 0;
    double second = 0;
    auto at = [&](double t) { return probe_weight(p, x_to - v * t, y, zt * zt); };
    for (double t = 0; t < (x_to - x_from) / v; t += dt) {
        const std::complex<double> s = at(t);
        const std::complex<double> ds = (at(t + dt / 2) - at(t - dt / 2)) / dt;
        power += std::norm(s);
        first += (std::conj(s) * ds).imag();
        second += std::norm(ds);
    }
    const double mean = first / power / (2 * kPi);
    return {mean, std::sqrt(second / power / (4 * kPi * kPi) - mean * mean)};
}

// A pulsed probe at Doppler angle theta, its beam aimed at the origin from
// 3 cm.
ProbeWeight pulsed_at(double theta_deg, double waist, double cycles, double gate) {
    ProbeSetup s;
    s.model = ProbeModel::pulsed;
    s.k = kK;
    s.frequency_hz = kFrequency;
    s.waist_cm = waist;
    const double a = theta_deg * kPi / 180;
    s.p2x = 3 * std::cos(a);
    s.p2y = 3 * std::sin(a);
    s.pulse_cycles = cycles;
    s.gate_length_cm = gate;
    s.gate_depth_cm = 3;
    return make_probe_weight(s);
}

TEST(ProbeWeight, OnTheAxisTheGouyPhaseLowersTheShiftByOneLessOneOverKzr) {
    // A scatterer running down the beam's axis through the focus, the beam
    // narrow (zR = 0.255 cm) and the gate short against zR: the phase grows
    // at 2 k (1 - 1 / (k zR)) a cm of depth at the focus, and the echo's mean
    // frequency is 2 v / lambda times about that factor.
    const ProbeWeight p = pulsed_at(0, 0.05, 4, 0.0308 * 2);
    const double factor = 1 - 1 / (kK * p.beam.zr);
    const double h = 1e-4;
    auto phase = [&](double z) {
        const ProbeTerm t = probe_term(p, p.rx.fx - z, 0, 0);  // the beam runs toward -x
        return kK * t.path + std::arg(t.a);
    };
    EXPECT_NEAR((phase(h) - phase(-h)) / (2 * h) / (2 * kK), factor, 1e-8);
    const double v = 50;
    const Moments m = echo_moments(p, v, -0.1, 0.1, 0, 0);
    EXPECT_NEAR(m.mean_hz / (2 * v / kLambda * factor), 1.0, 2e-4) << m.mean_hz;
    std::printf("on the axis: phase slope factor %.8f, mean %.3f Hz against 2 v / lambda (1 - 1 / (k zR)) = %.3f Hz\n",
                (phase(h) - phase(-h)) / (2 * h) / (2 * kK), m.mean_hz, 2 * v / kLambda * factor);
}

TEST(ProbeWeight, GateBandwidthIsThatOfItsTriangleOrTrapezoid) {
    // A wide beam (w0 = 10 cm), so that only the gate shapes the echo: a
    // scatterer crossing it along the flow at v cos theta takes T = (pulse +
    // gate) / (v cos theta). Equal lengths make a triangle, RMS bandwidth
    // sqrt(3) / (pi T); a gate three times the pulse a trapezoid with ramps
    // of m = pulse / (v cos theta) and a top of 2 m, RMS
    // sqrt(2 / m / (2 m + 2 m / 3)) / (2 pi).
    const double v = 60;
    struct Case {
        double theta_deg;
        double gate_pulses;
    };
    for (const Case c : {Case{0, 1}, Case{60, 1}, Case{60, 3}}) {
        const double pulse = 8 * kLambda / 2;
        const ProbeWeight p = pulsed_at(c.theta_deg, 10.0, 8, c.gate_pulses * pulse);
        const double u = v * std::cos(c.theta_deg * kPi / 180);
        const double reach = (pulse + c.gate_pulses * pulse) / std::cos(c.theta_deg * kPi / 180);
        const Moments m = echo_moments(p, v, -reach, reach, 0, 0);
        double rms = 0;
        if (c.gate_pulses == 1) {
            rms = std::sqrt(3.0) / (kPi * (2 * pulse / u));
        } else {
            const double ramp = pulse / u;
            rms = std::sqrt(2 / ramp / (2 * ramp + 2 * ramp / 3)) / (2 * kPi);
        }
        EXPECT_NEAR(m.rms_hz / rms, 1.0, 1e-3) << c.theta_deg << " " << m.rms_hz << " against " << rms;
        EXPECT_NEAR(m.mean_hz / (2 * u / kLambda), 1.0, 1e-3) << c.theta_deg << " " << m.mean_hz;
        std::printf("gate %g pulses at %g deg: RMS %.3f Hz against %.3f Hz, mean %.2f Hz against %.2f Hz\n", c.gate_pulses,
                    c.theta_deg, m.rms_hz, rms, m.mean_hz, 2 * u / kLambda);
    }
}

TEST(ProbeWeight, BeamTransitBandwidthIsVSinThetaOverRootTwoPiW0) {
    // A long gate (2 cm) and a narrow beam: a scatterer through the focus
    // crosses the two-way profile exp(-2 rho^2 / w0^2) at v sin theta, RMS
    // bandwidth v sin theta / (sqrt(2) pi w0). At 90 degrees the depth
    // stays at the focus; at 70 it changes by w0 cot(70) = 0.02 cm over the
    // crossing, against zR = 0.255 cm.
    const double v = 60;
    for (double theta : {90.0, 70.0}) {
        const ProbeWeight p = pulsed_at(theta, 0.05, 4, 2.0);
        const double s = std::sin(theta * kPi / 180);
        const double reach = 8 * 0.05 / s;
        const Moments m = echo_moments(p, v, -reach, reach, 0, 0);
        const double rms = v * s / (std::sqrt(2.0) * kPi * 0.05);
        EXPECT_NEAR(m.rms_hz / rms, 1.0, 2e-3) << theta << " " << m.rms_hz << " against " << rms;
        std::printf("beam transit at %g deg: RMS %.3f Hz against %.3f Hz\n", theta, m.rms_hz, rms);
    }
}

// The integral of |w|^2 over the vessel (a tube of radius r) between x0 and
// x1, on a grid.
double energy(const ProbeWeight& p, double r, double x0, double x1) {
    constexpr int kN = 60;
    const int nx = 600;
    double sum = 0;
    for (int i = 0; i < nx; ++i) {
        const double x = x0 + (i + 0.5) * (x1 - x0) / nx;
        for (int j = 0; j < kN; ++j) {
            const double y = -r + (j + 0.5) * 2 * r / kN;
            for (int k = 0; k < kN; ++k) {
                const double zt = -r + (k + 0.5) * 2 * r / kN;
                if (y * y + zt * zt <= r * r) sum += std::norm(probe_weight(p, x, y, zt * zt));
            }
        }
    }
    return sum * (x1 - x0) / nx * (2 * r / kN) * (2 * r / kN);
}

// A pulsed probe at 10 MHz, its beam from depth cm at 60 degrees aimed at
// the origin, 4 cycles through a gate as long, with loss alpha dB/cm/MHz.
ProbeWeight deep_pulsed(double depth, double alpha) {
    ProbeSetup s;
    s.model = ProbeModel::pulsed;
    s.frequency_hz = 1e7;
    s.k = 2 * kPi * s.frequency_hz / kSpeed;
    s.waist_cm = 0.05;
    s.p2x = depth * std::cos(kPi / 3);
    s.p2y = depth * std::sin(kPi / 3);
    s.pulse_cycles = 4;
    s.gate_length_cm = 2 * kSpeed / s.frequency_hz;
    s.gate_depth_cm = depth;
    s.attenuation_db_cm_mhz = alpha;
    return make_probe_weight(s);
}

// The cut is relative to the weight's own peak: with loss, the peak over
// the vessel (found here on the grid that finds the points reaching the
// cut) lies below 1, by 119 dB for the gate 8.5 cm deep at 10 MHz and 0.7
// dB/cm/MHz, and the stretch holds every point within 1e-6 of it all the
// same, lossless or lossy.
TEST(WeightExtent, HoldsEveryPointAboveTheCutAndATenfoldSmallerCutAddsNothing) {
    struct Case {
        const char* name;
        ProbeWeight p;
        double radius;
        double peak_db;  // the weight's peak over the vessel, 20 log10: 0 without loss
    };
    ProbeSetup beams = setup_of(ProbeModel::beams);
    beams.attenuation_db_cm_mhz = 0;
    ProbeSetup off_axis = setup_of(ProbeModel::pulsed);
    off_axis.gate_depth_cm = 2.45;  // 0.2 cm past the centre, still inside a 0.3 cm tube
    // Lossy beams whose first point sits 0.017 cm outside the tube's wall:
    // the tube's far side lies behind that transducer, where the loss along
    // the way is negative and the weight grows above the lossless beams'.
    ProbeSetup behind = setup_of(ProbeModel::beams);
    behind.frequency_hz = 9.76762e6;
    behind.k = 2 * kPi * behind.frequency_hz / kSpeed;
    behind.waist_cm = 0.138574;
    behind.p1x = 1.77654;
    behind.p1y = 0.455851;
    behind.p2x = 2.0272;
    behind.p2y = 0.910852;
    behind.centre_x = 0.0165243;
    behind.attenuation_db_cm_mhz = 0.383266;
    // Beams 6 cm out at 10 MHz and 1 dB/cm/MHz: 120 dB down at the focus.
    ProbeSetup deep_beams = setup_of(ProbeModel::beams);
    deep_beams.frequency_hz = 1e7;
    deep_beams.k = 2 * kPi * deep_beams.frequency_hz / kSpeed;
    deep_beams.p1x = 0.1 + 6 * std::cos(70 * kPi / 180);
    deep_beams.p1y = 6 * std::sin(70 * kPi / 180);
    deep_beams.p2x = 0.1 + 6 * std::cos(110 * kPi / 180);
    deep_beams.p2y = 6 * std::sin(110 * kPi / 180);
    deep_beams.attenuation_db_cm_mhz = 1;
    // The peak of the lossy cases: 2 alpha f d at the focus, and a little
    // more (the peak lies nearer the transducers) for the gate 2 mm past the
    // centre, 0.5 dB/cm/MHz at 5 MHz over 2.45 cm.
    const Case cases[] = {
        {"pulsed 60 deg", pulsed_at(60, 0.05, 4, 4 * kLambda / 2), 0.3, 0},
        {"pulsed 80 deg, long gate", pulsed_at(80, 0.08, 8, 0.3), 0.3, 0},
        {"pulsed, gate off the axis", make_probe_weight(off_axis), 0.3, -2 * 0.5 * 5 * 2.45},
        {"beams at 70 and 110 deg", make_probe_weight(beams), 0.3, 0},
        {"lossy beams, wall behind", make_probe_weight(behind), 0.439267, std::nan("")},
        {"pulsed 8.5 cm deep, 0.7 dB/cm/MHz", deep_pulsed(8.5, 0.7), 0.3, -2 * 0.7 * 10 * 8.5},
        {"pulsed 9 cm deep, 0.7 dB/cm/MHz", deep_pulsed(9, 0.7), 0.3, -2 * 0.7 * 10 * 9},
        {"beams 6 cm out, 1 dB/cm/MHz", make_probe_weight(deep_beams), 0.3, -1 * 10 * 12},
    };
    for (const Case& c : cases) {
        const WeightExtent e = weight_extent(c.p, c.radius);
        const WeightExtent fine = weight_extent(c.p, c.radius, kNegligibleWeight / 10);
        ASSERT_TRUE(e.meets && std::isfinite(e.start) && std::isfinite(e.end)) << c.name;
        EXPECT_LE(fine.start, e.start) << c.name;
        EXPECT_GE(fine.end, e.end) << c.name;
        // Far less than twice as long: the stretch is not wildly loose.
        EXPECT_LT(fine.end - fine.start, 1.3 * (e.end - e.start)) << c.name;
        // The weight over the beams' plane in the vessel, where it is
        // greatest, and its peak.
        const double len = e.end - e.start;
        constexpr int kX = 2000;
        constexpr int kY = 400;
        std::vector<double> grid(static_cast<size_t>((kX + 1) * (kY + 1)));
        double peak = 0;
        for (int i = 0; i <= kX; ++i) {
            for (int j = 0; j <= kY; ++j) {
                const double w = std::abs(probe_weight(c.p, e.start + len * i / kX, c.radius * (2.0 * j / kY - 1), 0));
                grid[static_cast<size_t>(i * (kY + 1) + j)] = w;
                peak = std::max(peak, w);
            }
        }
        if (!std::isnan(c.peak_db)) {
            // Within 0.2 dB above the focus's 2 alpha f d: the loss's slope
            // over the gate or overlap moves the peak toward the transducers
            // (and the grid may miss the focus by 0.01 dB).
            EXPECT_GE(20 * std::log10(peak), c.peak_db - 0.01) << c.name;
            EXPECT_LE(20 * std::log10(peak), c.peak_db + 0.2) << c.name;
        }
        const double cut = kNegligibleWeight * peak;
        // Beyond the stretch no point of the vessel reaches the cut: a grid
        // over a band as long again on either side.
        double worst = 0;
        for (int i = 0; i <= 400; ++i) {
            const double t = i / 400.0;
            for (double x : {e.start - t * len, e.end + t * len}) {
                for (int j = 0; j <= 40; ++j) {
                    const double y = c.radius * (2 * j / 40.0 - 1);
                    for (int k = 0; k <= 10; ++k) {
                        const double zt = std::sqrt(std::max(0.0, c.radius * c.radius - y * y)) * k / 10.0;
                        worst = std::max(worst, std::abs(probe_weight(c.p, x, y, zt * zt)));
                    }
                }
            }
        }
        EXPECT_LT(worst, cut) << c.name;
        // And not loose: the points of the vessel that reach the cut (in the
        // beams' plane, where the weight is greatest) span nearly all of it,
        // so that few of the contributions summed weigh nothing.
        double lo = e.end;
        double hi = e.start;
        for (int i = 0; i <= kX; ++i) {
            const double x = e.start + len * i / kX;
            for (int j = 0; j <= kY; ++j) {
                if (grid[static_cast<size_t>(i * (kY + 1) + j)] >= cut) {
                    lo = std::min(lo, x);
                    hi = std::max(hi, x);
                }
            }
        }
        EXPECT_LT(len, 1.15 * (hi - lo)) << c.name << ": " << lo << " .. " << hi << " reach the cut";
        // What the tenfold smaller cut adds holds a negligible share of the
        // echo's power.
        const double inside = energy(c.p, c.radius, e.start, e.end);
        const double added = energy(c.p, c.radius, fine.start, e.start) + energy(c.p, c.radius, e.end, fine.end);
        EXPECT_GT(inside, 0) << c.name;
        EXPECT_LT(added / inside, 1e-10) << c.name << ": " << added / inside;
        std::printf("%-34s peak %.3f dB, stretch %.4f .. %.4f cm (%.4f cm; %.4f cm reach the cut), at a tenth of "
                    "the cut %.4f cm; share of the power added %.2g\n",
                    c.name, 20 * std::log10(peak), e.start, e.end, len, hi - lo, fine.end - fine.start, added / inside);
    }
}

// A pencil probe's two beams: its points 2 and 2.2 cm from the sample
// volume's centre, at a1 and a2 degrees from the flow axis.
ProbeWeight pencil_pair(double a1, double a2, double waist, double loss) {
    ProbeSetup s = setup_of(ProbeModel::beams);
    s.p1x = 0.1 + 2 * std::cos(a1 * kPi / 180);
    s.p1y = 2 * std::sin(a1 * kPi / 180);
    s.p2x = 0.1 + 2.2 * std::cos(a2 * kPi / 180);
    s.p2y = 2.2 * std::sin(a2 * kPi / 180);
    s.waist_cm = waist;
    s.attenuation_db_cm_mhz = loss;
    return make_probe_weight(s);
}

// Beams at a shallow angle to the vessel, which they run along for
// centimetres, far past their Rayleigh range, where their width changes
// most across a cell of the bound: a fine scan of the vessel just past
// each end of the stretch (every 1/200000 of its length over the next 1 %,
// 401 places across) finds no point above the cut, and one just inside each
// end (within 4 %: the stretch holds a little more than the points above
// the cut, 1 to 2 % of its length at each end here) finds some. The scan is in the beams' plane, zt = 0,
// where the distance from each axis is least and the weight greatest. The
// stretch's bound taken with the beam's width at the near end of a cell
// instead of the far one would leave points of 1.3 times the cut past the
// ends of the narrow pair's stretch.
TEST(WeightExtent, AtAShallowAngleNoPointPastTheStretchReachesTheCut) {
    struct Case {
        const char* name;
        ProbeWeight p;
        double radius;
    };
    const Case cases[] = {
        {"beams at 10 and 25 deg, lossy", pencil_pair(10, 25, 0.1, 0.5), 0.3},
        {"beams at 20 and 25 deg", pencil_pair(20, 25, 0.1, 0), 0.3},
        {"beams at 30 and 70 deg, 0.3 mm waist, lossy", pencil_pair(30, 70, 0.03, 1), 0.3},
        {"pulsed 30 deg, 2 cm gate, lossy",
         [] {
             ProbeSetup s = setup_of(ProbeModel::pulsed);
             s.p2x = 3 * std::cos(30 * kPi / 180);
             s.p2y = 3 * std::sin(30 * kPi / 180);
             s.centre_x = 0;
             s.gate_length_cm = 2;
             s.gate_depth_cm = 3;
             return make_probe_weight(s);
         }(),
         0.1},
    };
    for (const Case& c : cases) {
        const WeightExtent e = weight_extent(c.p, c.radius);
        ASSERT_TRUE(e.meets && std::isfinite(e.start) && std::isfinite(e.end)) << c.name;
        const double len = e.end - e.start;
        // The cut is a fraction of the weight's own peak, the loss's included.
        const double cut = kNegligibleWeight * std::exp(-weight_peak_np(c.p, c.radius));
        constexpr int kAlong = 2000;
        constexpr int kAcross = 400;
        auto greatest = [&](double x) {
            double w = 0;
            for (int j = 0; j <= kAcross; ++j) {
                w = std::max(w, std::abs(probe_weight(c.p, x, c.radius * (2.0 * j / kAcross - 1), 0)));
            }
            return w;
        };
        double past = 0;  // the greatest weight past the ends
        double inside = 1;  // the lesser of the greatest weights just inside each end
        for (const double dir : {-1.0, 1.0}) {
            const double edge = dir > 0 ? e.end : e.start;
            double in = 0;
            for (int i = 0; i <= kAlong; ++i) past = std::max(past, greatest(edge + dir * 0.01 * len * i / kAlong));
            for (int i = 0; i <= 400; ++i) in = std::max(in, greatest(edge - dir * 0.04 * len * i / 400));
            inside = std::min(inside, in);
        }
        std::printf("%-44s stretch %.4f .. %.4f cm; past its ends at most %.3g, just inside %.3g of the cut\n", c.name,
                    e.start, e.end, past / cut, inside / cut);
        EXPECT_LT(past, cut) << c.name;
        EXPECT_GE(inside, cut) << c.name;
    }
}

// The bound the stretch is narrowed with is an upper bound of the weight
// over each cell of the beams' plane: its -ln is never more than the least
// -ln |weight| of 9 x 9 points over the cell (its corners and edges among
// them), for cells of 1/4 to 1/64 of a box twice the stretch's length and
// 1/2 to 1/32 of the vessel's width, in beams that spread far past their
// Rayleigh range at a shallow angle, a narrow deep gate, a long gate along
// the vessel, with loss and without. A bound that took the width in its
// exponent or the w0 / w before it at the wrong end of a cell, the gate or
// the loss at the far end, or missed the axis or the focus crossing a cell,
// lies below the weight by 0.6 to 19 nepers (the gate: all of it) in some
// cell that holds a point above the cut, a point the stretch could then
// leave out.
TEST(WeightExtent, TheCellBoundIsNeverBelowTheWeightInTheCell) {
    struct Case {
        const char* name;
        ProbeWeight p;
        double radius;
    };
    ProbeSetup long_gate = setup_of(ProbeModel::pulsed);
    long_gate.p2x = 3 * std::cos(30 * kPi / 180);
    long_gate.p2y = 3 * std::sin(30 * kPi / 180);
    long_gate.centre_x = 0;
    long_gate.gate_length_cm = 2;
    long_gate.gate_depth_cm = 3;
    long_gate.waist_cm = 0.03;
    const Case cases[] = {
        {"beams at 10 and 25 deg, lossy", pencil_pair(10, 25, 0.1, 0.5), 0.3},
        {"beams at 10 and 70 deg, 0.5 mm waist", pencil_pair(10, 70, 0.05, 0), 0.3},
        {"beams at 30 and 60 deg, 0.3 mm waist, lossy", pencil_pair(30, 60, 0.03, 1), 0.3},
        {"beams at 70 and 110 deg", pencil_pair(70, 110, 0.05, 0), 0.3},
        {"pulsed 30 deg, 2 cm gate, 0.3 mm waist, lossy", make_probe_weight(long_gate), 0.1},
        {"pulsed 8.5 cm deep, 0.7 dB/cm/MHz", deep_pulsed(8.5, 0.7), 0.3},
    };
    constexpr int kSamples = 8;
    for (const Case& c : cases) {
        const WeightExtent e = weight_extent(c.p, c.radius);
        ASSERT_TRUE(e.meets && std::isfinite(e.start) && std::isfinite(e.end)) << c.name;
        const double levels = cut_levels(c.p, c.radius);
        const double len = e.end - e.start;
        int below = 0;           // the cells whose bound lies below a point of theirs
        double worst = kInf;     // the least of (the least -ln |weight| sampled) - bound
        double worst_cut = kInf;  // the same over the cells that hold a point above the cut
        for (const int nx : {4, 16, 64}) {
            const int ny = nx / 2;
            for (int i = 0; i < nx; ++i) {
                const double x0 = e.start - len / 2 + 2 * len * i / nx;
                const double x1 = e.start - len / 2 + 2 * len * (i + 1) / nx;
                for (int j = 0; j < ny; ++j) {
                    const double y0 = c.radius * (2.0 * j / ny - 1);
                    const double y1 = c.radius * (2.0 * (j + 1) / ny - 1);
                    const double bound = detail::cell_bound_np(c.p, x0, x1, y0, y1);
                    double least = kInf;
                    for (int a = 0; a <= kSamples; ++a) {
                        for (int b = 0; b <= kSamples; ++b) {
                            const double x = x0 + (x1 - x0) * a / kSamples;
                            const double y = y0 + (y1 - y0) * b / kSamples;
                            least = std::min(least, -std::log(std::abs(probe_weight(c.p, x, y, 0))));
                        }
                    }
                    if (!std::isfinite(least)) continue;
                    if (bound > least + 1e-9 * (1 + least)) ++below;
                    worst = std::min(worst, least - bound);
                    if (least <= levels) worst_cut = std::min(worst_cut, least - bound);
                }
            }
        }
        std::printf("%-46s the bound at least %.3g nepers above the weight (%.3g in the cells reaching the cut, "
                    "%.1f nepers below the peak)\n",
                    c.name, worst, worst_cut, levels);
        EXPECT_EQ(below, 0) << c.name << ": down to " << -worst << " nepers below";
    }
}

TEST(WeightExtent, AGateThatMissesTheVesselMeetsNothingAndBeamsAlongItAreUnbounded) {
    // The gate 1 cm past the sample volume's centre, in a 0.3 cm tube.
    ProbeSetup s = setup_of(ProbeModel::pulsed);
    s.gate_depth_cm = 3.2;
    EXPECT_FALSE(weight_extent(make_probe_weight(s), 0.3).meets);
    s.gate_depth_cm = 2.25;
    EXPECT_TRUE(weight_extent(make_probe_weight(s), 0.3).meets);
    // Both beams along the flow axis: nothing bounds them along it.
    ProbeSetup b = setup_of(ProbeModel::beams);
    b.p1x = 3;
    b.p1y = 0;
    b.p2x = 2;
    b.p2y = 0;
    const WeightExtent e = weight_extent(make_probe_weight(b), 0.3);
    EXPECT_TRUE(std::isinf(e.start) && std::isinf(e.end));
    // One along it and one across: the one across bounds the stretch.
    b.p2x = 0.1;
    b.p2y = 2;
    const WeightExtent f = weight_extent(make_probe_weight(b), 0.3);
    EXPECT_TRUE(std::isfinite(f.start) && std::isfinite(f.end));
    EXPECT_LT(f.end - f.start, 1.0);
}

}  // namespace
}  // namespace kelvadon
