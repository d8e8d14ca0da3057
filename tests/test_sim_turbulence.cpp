// kelvadon-sim's disturbed flow (flow.turbulence_intensity): each scatterer's
// speed its lamina's times 1 + I n, n drawn once from a standard normal cut
// at +-4. The field stays uniformly filled, with n's distribution at every
// place, also near the limit, where the slowest factors are laid out
// apart and the blocks a run draws stay bounded; the spectrum of plug flow
// widens by the spread of the speeds on top
// of the transit broadening; the transit sums against the direct sum on
// every profile (with the womersley profile's rings; through a pulsed probe
// in tests/test_sim_probe.cpp), the same bytes on any number of threads; the
// scenario's key.

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "field/flow_field.hpp"
#include "field/normal_quantile.hpp"
#include "field/waveform.hpp"
#include "field/womersley.hpp"
#include "geometry/probe.hpp"
#include "sim/engine.hpp"
#include "sim/probe_setup.hpp"
#include "sim/scenario.hpp"
#include "spectrum/moments.hpp"
#include "spectrum/welch.hpp"
#include "support/memory_sink.hpp"
#include "support/ring_motion.hpp"
#include "support/tiny_flow.hpp"
#include "support/transit_reference.hpp"
#include "synthesis/transit.hpp"
#include "synthesis/transit_plan.hpp"
#include "synthesis/window.hpp"

namespace ks = kelvadon::sim;
namespace sp = kelvadon::spectrum;
using kelvadon::FlowField;
using kelvadon::FlowFieldSetup;
using kelvadon::FlowProfile;
using kelvadon::Scatterer;
using kelvadon::VesselShape;

namespace {

constexpr double kPi = std::numbers::pi;

// The second moment of a standard normal cut at +-4: 1 - 8 phi(4) / (2 Phi(4) - 1).
double cut_normal_m2() {
    const double z = std::erf(4 / std::numbers::sqrt2);
    return 1 - 8 * std::exp(-8.0) / std::sqrt(2 * kPi) / z;
}

// --- The normal quantile of the factor's draw --------------------------------------

// x = normal_quantile(q) against the distribution function in long double:
// the tail beyond |x| within 3e-14 (relative) of 1/2 - |q| (exact in
// double for |q| >= 1/4) from the middle to |x| = 5.5, over all three of
// its fits; odd in q.
TEST(NormalQuantile, IsTheInverseOfTheDistributionFunction) {
    long double worst = 0;
    for (int i = -20000; i <= 20000; ++i) {
        const double x = 5.5 * i / 20000.0;
        const double q0 = 0.5 - 0.5 * std::erfc(std::fabs(x) / std::numbers::sqrt2);
        const double q = x < 0 ? -q0 : q0;
        const double y = kelvadon::normal_quantile(q);
        ASSERT_EQ(kelvadon::normal_quantile(-q), -y);
        ASSERT_EQ(y < 0, q < 0);
        const long double t = 0.5L - std::fabs(static_cast<long double>(q));
        const long double ty = 0.5L * std::erfc(std::fabs(static_cast<long double>(y)) / std::sqrt(2.0L));
        worst = std::max(worst, std::fabs(ty - t) / t);
    }
    // Many at a time, the same bits (the middle in vector registers, the
    // tails one by one), a count that is no multiple of a vector's lanes.
    std::vector<double> qs;
    for (int i = -1003; i <= 1003; ++i) qs.push_back(0.4999 * i / 1003.0);
    std::vector<double> xs(qs.size());
    kelvadon::normal_quantiles(qs.data(), static_cast<int>(qs.size()), xs.data());
    for (size_t i = 0; i < qs.size(); ++i) ASSERT_EQ(xs[i], kelvadon::normal_quantile(qs[i])) << qs[i];
    std::printf("  worst tail error %.3Lg (relative)\n", worst);
    EXPECT_LT(worst, 3e-14L);
    // The far tail's fit, beyond exp(-25) of the tail.
    const long double far = kelvadon::normal_quantile(0.5 - 0x1p-50);
    const long double far_tail = 0.5L * std::erfc(far / std::sqrt(2.0L));
    EXPECT_LT(std::fabs(far_tail / 0x1p-50L - 1), 3e-14L) << static_cast<double>(far_tail);
}

// --- The field: uniformly filled, n's distribution at every place ------------------

struct FieldCase {
    const char* name;
    VesselShape shape;
    FlowProfile profile;
    int32_t rings;
    double intensity;
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

FlowFieldSetup field_setup(const FieldCase& c) {
    FlowFieldSetup setup;
    setup.shape = c.shape;
    setup.radius = 0.2;
    setup.profile = c.profile;
    setup.rings = c.rings;
    setup.density = 2e5;
    setup.seed = 17;
    setup.band_start = 0.0;
    setup.band_end = 1.0;
    setup.turbulence = c.intensity;
    return setup;
}

class TurbulentField : public ::testing::TestWithParam<FieldCase> {};

// At time 0 the scatterers inside [0, 1] cm, from every block of every
// stratum that could hold one (enumerated here from the layout, reaching
// back as far as the stratum's slowest factor takes: D_in down to -length
// / (g_lo f_lo); of a stratum laid out by place, the blocks over the band):
// their number is the density's, their place across the vessel uniform
// over its cross-section, and their n that of the cut normal, unrelated to
// the place, its tail below -3.2 too (near I 1/4 the factors below 0.2,
// which the strata of the slowest factors hold). Were the factors not drawn weighted by f (a
// scatterer of factor f crosses f times as often), the field would hold
// the slow ones more densely: the mean of n would be -I m2 (-0.1 at I 0.1),
// 20 to 40 standard errors off. The blocks holding them are all among those
// blocks_for gives for the displacement 0.
TEST_P(TurbulentField, FillsTheVesselUniformlyWithTheCutNormalEverywhere) {
    const FieldCase& c = GetParam();
    const FlowField field(field_setup(c));
    const double intensity = c.intensity;
    EXPECT_DOUBLE_EQ(field.factor_lo(), 1 - 4 * intensity);
    EXPECT_DOUBLE_EQ(field.factor_hi(), 1 + 4 * intensity);
    double n_sum = 0, n2_sum = 0, a_sum = 0, na_sum = 0, count = 0, wide = 0, slow_tail = 0;
    int64_t outside_blocks_for = 0;
    std::vector<Scatterer> block;
    for (int32_t k = 0; k < static_cast<int32_t>(field.strata().size()); ++k) {
        const kelvadon::Stratum& st = field.strata()[static_cast<size_t>(k)];
        int64_t first = 0;
        int64_t last = st.blocks - 1;
        if (st.by_place) {
            first = static_cast<int64_t>(std::floor((0.0 - st.origin) / st.span)) - 2;
            last = static_cast<int64_t>(std::floor((1.0 - st.origin) / st.span)) + 2;
        } else if (!st.by_position) {
            first = static_cast<int64_t>(std::floor(-1.0 / (st.g_lo * st.f_lo) / st.span)) - 2;
            last = 2;
        }
        int64_t need_first = 0;
        int64_t need_last = -1;
        field.blocks_for(k, 0.0, 0.0, need_first, need_last);
        for (int64_t b = first; b <= last; ++b) {
            block.clear();
            field.draw_block(k, b, false, block);
            for (const Scatterer& s : block) {
                ASSERT_GT(s.f, field.factor_lo());
                ASSERT_LT(s.f, field.factor_hi());
                if (s.x0 < 0.0 || s.x0 > 1.0) continue;
                if (b < need_first || b > need_last) ++outside_blocks_for;
                const double n = (s.f - 1) / intensity;
                // Uniform on [0, 1] for a place uniform over the cross-section.
                const double a = c.shape == VesselShape::tube ? (s.y * s.y + s.zz) / 0.04 : std::fabs(s.y) / 0.2;
                count += 1;
                n_sum += n;
                n2_sum += n * n;
                a_sum += a;
                na_sum += n * (a - 0.5);
                wide += std::fabs(n) > 2 ? 1 : 0;
                slow_tail += n < -3.2 ? 1 : 0;
            }
        }
    }
    const double m2 = cut_normal_m2();
    const double mean_n = n_sum / count;
    const double var_n = n2_sum / count - mean_n * mean_n;
    const double wide_p = std::erfc(2 / std::numbers::sqrt2) / std::erf(4 / std::numbers::sqrt2);
    std::printf("  %s: %.0f inside (expected %.0f), mean n %+.4f (se %.4f), var n %.4f (m2 %.5f, se %.4f), "
                "|n| > 2: %.4f (%.4f), mean a %.4f\n",
                c.name, count, 2e5, mean_n, std::sqrt(m2 / count), var_n, m2, std::sqrt(2 / count),
                wide / count, wide_p, a_sum / count);
    EXPECT_EQ(outside_blocks_for, 0);
    EXPECT_NEAR(count, 2e5, 4 * std::sqrt(2e5));
    EXPECT_NEAR(mean_n, 0.0, 4 * std::sqrt(m2 / count));
    EXPECT_NEAR(var_n, m2, 4 * std::sqrt(2 / count));
    EXPECT_NEAR(wide / count, wide_p, 4 * std::sqrt(wide_p / count));
    // The tail below n = -3.2 (near I 1/4 the factors below 0.2, laid out
    // apart): 131 expected of 2e5.
    const double tail_p = 0.5 * (std::erfc(3.2 / std::numbers::sqrt2) - std::erfc(4 / std::numbers::sqrt2)) /
                          std::erf(4 / std::numbers::sqrt2);
    std::printf("  n below -3.2: %.0f (expected %.1f)\n", slow_tail, tail_p * count);
    EXPECT_NEAR(slow_tail, tail_p * count, 4 * std::sqrt(tail_p * count));
    EXPECT_NEAR(a_sum / count, 0.5, 4 * std::sqrt(1.0 / 12 / count));
    EXPECT_NEAR(na_sum / count, 0.0, 4 * std::sqrt(m2 / 12 / count));
}

INSTANTIATE_TEST_SUITE_P(
    Fields, TurbulentField,
    ::testing::Values(FieldCase{"plug strip, I 0.2", VesselShape::strip, FlowProfile::plug, 0, 0.2},
                      FieldCase{"parabolic tube, I 0.1", VesselShape::tube, FlowProfile::parabolic, 0, 0.1},
                      FieldCase{"rings of a tube, I 0.24", VesselShape::tube, FlowProfile::parabolic, 512, 0.24},
                      FieldCase{"parabolic tube, I 0.2499999", VesselShape::tube, FlowProfile::parabolic, 0, 0.2499999},
                      FieldCase{"plug strip, I 0.24999999999999997", VesselShape::strip, FlowProfile::plug, 0,
                                0.24999999999999997},
                      FieldCase{"rings of a tube, I 0.2499999", VesselShape::tube, FlowProfile::parabolic, 512,
                                0.2499999}),
    [](const auto& param_info) {
        std::string name = param_info.param.name;
        for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

// The factor has counters of its own: every other draw of a block (the
// place, the amplitude, D_in, the lamina) is the same with and without it.
TEST(TurbulentField, ChangesNoOtherDraw) {
    for (const int32_t rings : {0, 512}) {
        const FieldCase calm{"", VesselShape::tube, FlowProfile::parabolic, rings, 0.0};
        FieldCase stirred = calm;
        stirred.intensity = 0.2;
        const FlowField a(field_setup(calm));
        const FlowField b(field_setup(stirred));
        ASSERT_EQ(a.strata().size(), b.strata().size());
        for (int32_t k = 0; k < static_cast<int32_t>(a.strata().size()); ++k) {
            std::vector<Scatterer> sa;
            std::vector<Scatterer> sb;
            a.draw_block(k, 3, true, sa);
            b.draw_block(k, 3, true, sb);
            ASSERT_EQ(sa.size(), sb.size());
            int64_t moved = 0;
            for (size_t i = 0; i < sa.size(); ++i) {
                EXPECT_EQ(sa[i].f, 1.0);
                EXPECT_EQ(sa[i].y, sb[i].y);
                EXPECT_EQ(sa[i].zz, sb[i].zz);
                EXPECT_EQ(sa[i].ampl, sb[i].ampl);
                EXPECT_NEAR(sb[i].g / sb[i].f, sa[i].g, 4e-16);
                if (!a.strata()[static_cast<size_t>(k)].by_position) {
                    // The same D_in: x0 - end over the scatterer's own g.
                    EXPECT_NEAR((sb[i].x0 - 1.0) / sb[i].g, (sa[i].x0 - 1.0) / sa[i].g,
                                1e-13 * std::fabs((sa[i].x0 - 1.0) / sa[i].g));
                } else {
                    EXPECT_EQ(sa[i].x0, sb[i].x0);
                }
                moved += sb[i].f != 1.0 ? 1 : 0;
            }
            EXPECT_EQ(moved, static_cast<int64_t>(sb.size()));
        }
    }
}

// --- The spectrum of plug flow through a long gaussian window --------------------------

// Plug flow at 62.5 cm/s through a gaussian window of sigma 0.08 cm (cut at
// +-6 sigma), transducers 100 cm away, the line at f0 = 2 kHz, 8 kHz sample
// rate, 32.8 s of record. A scatterer of factor f is seen through the
// window for 1 / f of the time of its lamina's and crosses f times as often,
// so the power at speed factor f is n's cut normal density: the spectrum is
// the mixture over that density of transit-broadened lines at f f0, each of
// RMS width f s_t, s_t = v / (2 sqrt(2) pi sigma) = 87.9 Hz. Its mean is f0
// (n has mean 0) and its variance
//   s_t^2 (1 + I^2 m2) + (I f0)^2 m2,  m2 = E[n^2 | |n| < 4] = 0.998929:
// the spread of speeds adds (I f0)^2 m2 on top of the transit broadening.
// The record is cut into 8 pieces of 4.1 s whose moments give the standard
// errors; the Welch segments of 0.5 s add about 1 Hz^2 (below 0.1 % of the
// transit variance).
struct Piecewise {
    double mean = 0, mean_se = 0, var = 0, var_se = 0;
    std::vector<double> means, vars;  // each piece's
};

// The mean of v and its standard error, from v's own scatter.
void mean_and_se(const std::vector<double>& v, double& mean, double& se) {
    mean = 0;
    for (const double x : v) mean += x;
    mean /= static_cast<double>(v.size());
    double ss = 0;
    for (const double x : v) ss += (x - mean) * (x - mean);
    se = std::sqrt(ss / static_cast<double>(v.size() - 1) / static_cast<double>(v.size()));
}

Piecewise piecewise_moments(const std::vector<std::complex<double>>& z, double rate, std::size_t segment = 4096) {
    constexpr int kPieces = 8;
    const size_t piece = z.size() / kPieces;
    std::vector<double> means;
    std::vector<double> vars;
    for (int p = 0; p < kPieces; ++p) {
        const std::vector<std::complex<double>> part(z.begin() + static_cast<std::ptrdiff_t>(p * piece),
                                                     z.begin() + static_cast<std::ptrdiff_t>((p + 1) * piece));
        const sp::Moments m = sp::spectrum_moments(sp::welch(part, sp::WelchOptions{rate, segment, 0.5, sp::Window::hann}));
        means.push_back(m.mean_hz);
        vars.push_back(m.rms_bandwidth_hz * m.rms_bandwidth_hz);
    }
    Piecewise out;
    mean_and_se(means, out.mean, out.mean_se);
    mean_and_se(vars, out.var, out.var_se);
    out.means = means;
    out.vars = vars;
    return out;
}

TEST(TurbulentSpectrum, VarianceGrowsByTheSpreadOfSpeedsOnTopOfTheTransitBroadening) {
    ks::Scenario s;
    s.generator = ks::Generator::counter;
    s.distance1_cm = 100.0;
    s.distance2_cm = 100.0;
    s.angle_deg = 30.0;
    s.dt_s = 1.25e-4;
    s.velocity_cm_s = 62.5;
    s.steps = 262144;
    s.seed = 5;
    s.window = kelvadon::WindowKind::gaussian;
    s.sigma_cm = 0.08;
    s.length_cm = 12 * s.sigma_cm;
    s.start_cm = -s.length_cm / 2;
    s.density_per_cm = 400.0 / s.length_cm;
    const double f0 = 2000.0;
    s.frequency_hz = f0 * s.speed_cm_s / (s.velocity_cm_s * (1.0 + std::cos(s.angle_deg * kPi / 180.0)));
    const double transit = s.velocity_cm_s / (2 * std::numbers::sqrt2 * kPi * s.sigma_cm);
    const double m2 = cut_normal_m2();
    for (const double intensity : {0.05, 0.1}) {
        s.turbulence_intensity = intensity;
        MemorySink sink;
        ks::simulate(s, sink);
        const Piecewise m = piecewise_moments(sink.z, 1 / s.dt_s);
        const double spread = intensity * f0 * intensity * f0 * m2;
        const double expected = transit * transit * (1 + intensity * intensity * m2) + spread;
        const double grown = m.var - transit * transit * (1 + intensity * intensity * m2);
        std::printf("  I %.2f: variance %.0f Hz^2 (se %.0f), expected %.0f = transit %.0f x (1 + I^2 m2) + (I f0)^2 m2 "
                    "%.0f; the spread's share %.0f Hz^2 = %.4f (I f0)^2 m2 (se %.4f); mean %.2f Hz (se %.2f)\n",
                    intensity, m.var, m.var_se, expected, transit * transit, spread, grown, grown / spread,
                    m.var_se / spread, m.mean, m.mean_se);
        EXPECT_NEAR(m.var, expected, 4 * m.var_se);
        EXPECT_NEAR(m.mean, f0, 4 * m.mean_se);
    }
}

// Any profile: the spectrum is the mixture over the laminae (and the
// window's transit) of lines moved from F to f F, so its mean stays and its
// mean square grows by E[f^2] = 1 + I^2 m2, the mean square of the
// undisturbed spectrum times I^2 m2 added: here laminar flow in a tube
// inside a 2 cm Hann band, every lamina seen (a flat spectrum from 0 to the
// axis's 8 kHz, mean square about (8 kHz)^2 / 3), 6 s at 32 kHz, at I = 0
// and 0.2 (a 4 % rise), the two runs compared piece by piece over 8 pieces
// of 0.75 s, whose scatter gives the standard errors (seeds 8 and 9 gave
// 1.0512 +- 0.0099 and 1.0392 +- 0.0069; without the factor the ratio would
// be 1, 4 to 9 of them off).
TEST(TurbulentSpectrum, TheMeanSquareFrequencyOfLaminarFlowGrowsByTheMeanOfFSquared) {
    ks::Scenario s;
    s.generator = ks::Generator::counter;
    s.distance1_cm = 100.0;
    s.distance2_cm = 100.0;
    s.angle_deg = 60.0;
    s.dt_s = 1.0 / 32000.0;
    s.window = kelvadon::WindowKind::hann;
    s.start_cm = -1.0;
    s.length_cm = 2.0;
    s.shape = VesselShape::tube;
    s.radius_cm = 0.2;
    s.profile = ks::Profile::parabolic;
    s.velocity_cm_s = 20.0;
    s.density_per_cm = 200.0;
    s.steps = 6 * 32000;
    s.seed = 7;
    s.frequency_hz = 8000.0 * s.speed_cm_s / (20.0 * 1.5);
    const double intensity = 0.2;
    const double m2 = cut_normal_m2();
    Piecewise calm;
    Piecewise stirred;
    for (const double i : {0.0, intensity}) {
        s.turbulence_intensity = i;
        MemorySink sink;
        ks::simulate(s, sink);
        (i > 0 ? stirred : calm) = piecewise_moments(sink.z, 1 / s.dt_s, 1024);
    }
    // Piece by piece, the same stretch of time over the same laminae (the
    // factor's draws are their own: the places, the laminae and the
    // amplitudes are those of the calm run), the mean square about 0 Hz,
    // var + mean^2, over the calm run's, and the shift of the mean.
    std::vector<double> ratios;
    std::vector<double> shifts;
    for (size_t k = 0; k < calm.vars.size(); ++k) {
        ratios.push_back((stirred.vars[k] + stirred.means[k] * stirred.means[k]) /
                         (calm.vars[k] + calm.means[k] * calm.means[k]));
        shifts.push_back(stirred.means[k] - calm.means[k]);
    }
    double ratio = 0, ratio_se = 0, shift = 0, shift_se = 0;
    mean_and_se(ratios, ratio, ratio_se);
    mean_and_se(shifts, shift, shift_se);
    std::printf("  mean %.1f Hz, shifted by %+.1f Hz (se %.1f); mean square %.4g Hz^2, times %.4f (se %.4f) at I %.2f: "
                "1 + I^2 m2 = %.4f\n",
                calm.mean, shift, shift_se, calm.var + calm.mean * calm.mean, ratio, ratio_se, intensity,
                1 + intensity * intensity * m2);
    EXPECT_NEAR(ratio, 1 + intensity * intensity * m2, 4 * ratio_se);
    EXPECT_NEAR(shift, 0.0, 4 * shift_se);
}

// --- The transit sums against the direct sum ---------------------------------------------

// The tiny field of support/tiny_flow.hpp, each profile with its factor.
struct SumCase {
    const char* name;
    kelvadon::test::TinyFlowCase flow;
};

class TurbulentTransit : public ::testing::TestWithParam<SumCase> {};

void PrintTo(const SumCase& c, std::ostream* os) { *os << c.name; }

// Every sample within the bound of the direct sum, in which each scatterer
// moves by its own g (its lamina's times its factor; on a ring, f times the
// ring's displacement): the same contributions, the same scatterers counted
// but for those back in after a gap; the same bytes on one thread and three.
TEST_P(TurbulentTransit, SamplesAreThoseOfTheDirectSumOnAnyNumberOfThreads) {
    const SumCase& c = GetParam();
    const kelvadon::test::TinyFlow t = kelvadon::test::tiny_flow(c.flow);
    MemorySink sink;
    const kelvadon::TransitTotals totals = kelvadon::synthesize_transit(*t.field, t.run, sink);
    namespace kt = kelvadon::test;
    kt::ReferenceSum ref;
    if (c.flow.rings) {
        const kt::RingMotion motion(*t.rings, t.run);
        ref = kt::transit_reference(*t.field, t.run, motion,
                                    kt::Times<kt::WindowWeight, kt::AmplitudeWeight>{{t.run.window}, {}},
                                    motion.in_lo - 0.2, motion.in_hi + 0.2);
    } else {
        ref = kt::transit_reference(*t.field, t.run);
    }
    ASSERT_EQ(sink.z.size(), static_cast<size_t>(t.run.steps));
    EXPECT_EQ(totals.contributions, ref.contributions);
    EXPECT_GT(ref.scatterers, 50);
    const kt::SampleCheck check = kt::check_samples(sink.z, ref);
    std::printf("  %s: %lld scatterers (%lld come back), %lld contributions, %lld counted by the engine; worst "
                "%.3Lf of the bound\n",
                c.name, static_cast<long long>(ref.scatterers), static_cast<long long>(ref.reentries),
                static_cast<long long>(ref.contributions), static_cast<long long>(totals.scatterers), check.worst);
    EXPECT_EQ(check.outside, 0) << "first at step " << check.first_outside;
    // Each scatterer counted once, where it first comes in: one that comes
    // back after a gap lies within the displacements seen before.
    EXPECT_EQ(totals.scatterers, ref.scatterers);
    for (const int threads : {1, 3}) {
        const int before = omp_get_max_threads();
        omp_set_num_threads(threads);
        MemorySink again;
        kelvadon::synthesize_transit(*t.field, t.run, again);
        omp_set_num_threads(before);
        EXPECT_EQ(again.z, sink.z) << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, TurbulentTransit,
    ::testing::Values(SumCase{"parabolic_tube_I020",
                              {VesselShape::tube, FlowProfile::parabolic, false, kelvadon::WindowKind::triangular,
                               false, 0.2, 29}},
                      SumCase{"plug_strip_I024_gaussian",
                              {VesselShape::strip, FlowProfile::plug, false, kelvadon::WindowKind::gaussian, true,
                               0.24, 29}},
                      SumCase{"womersley_rings_I015",
                              {VesselShape::tube, FlowProfile::parabolic, true, kelvadon::WindowKind::hann, true, 0.15,
                               29}},
                      // Near the limit, dense enough that the slowest
                      // factors' strata (below 0.2, 1e-3 of the
                      // scatterers) hold some of those inside.
                      SumCase{"parabolic_tube_I02499999",
                              {VesselShape::tube, FlowProfile::parabolic, false, kelvadon::WindowKind::rectangular,
                               false, 0.2499999, 29, 3e4}},
                      SumCase{"womersley_rings_I02499999",
                              {VesselShape::tube, FlowProfile::parabolic, true, kelvadon::WindowKind::triangular,
                               false, 0.2499999, 29, 3e4}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- What a run draws near the limit -----------------------------------------------------

// The blocks a run's pages draw, summed over its pages, and the strata.
struct Drawn {
    int64_t blocks = 0;
    int64_t pages = 0;
    size_t strata = 0;
};
Drawn blocks_drawn(const kelvadon::test::TinyFlowCase& c) {
    const kelvadon::test::TinyFlow t = kelvadon::test::tiny_flow(c);
    kelvadon::TransitPlan plan(*t.field, t.run, 4);
    kelvadon::TransitBatch batch;
    Drawn d;
    d.strata = t.field->strata().size();
    while (plan.next_batch(batch)) {
        for (const kelvadon::TransitPage& page : batch.pages) {
            d.blocks += page.block_count;
            ++d.pages;
        }
    }
    return d;
}

// A D-laid stratum's blocks reach back as far as its slowest scatterer
// takes to cross the band, length / (g_lo f_lo): laid out with every
// factor, the blocks drawn would grow as 1 / (1 - 4 I), 5e6 times those at
// I 0.2 at 0.25 - 1e-7. With the factors below 0.2 laid out apart, they
// stay those of I 0.2 (whose strata are unchanged), 1.0001 times (the
// denser span of the strata that keep f >= 0.2), and each stratum of the
// slowest factors adds at most two blocks a page (they are sparse: 1e-3 of
// the scatterers), for any I below 1/4; at I 0.2 and below nothing is
// added. The tiny flow, 1300 steps of a flow that turns back, as a tube of
// laminae, of rings and as a strip of plug flow.
TEST(TurbulentField, TheBlocksARunDrawsStayBoundedUpToTheLimit) {
    for (const kelvadon::test::TinyFlowCase base :
         {kelvadon::test::TinyFlowCase{VesselShape::tube, FlowProfile::parabolic, false},
          kelvadon::test::TinyFlowCase{VesselShape::tube, FlowProfile::parabolic, true},
          kelvadon::test::TinyFlowCase{VesselShape::strip, FlowProfile::plug, false}}) {
        kelvadon::test::TinyFlowCase c = base;
        c.density = 3e4;
        c.turbulence = 0.0;
        const Drawn calm = blocks_drawn(c);
        c.turbulence = 0.2;
        const Drawn edge = blocks_drawn(c);
        EXPECT_EQ(edge.strata, calm.strata);
        for (const double intensity : {0.2000001, 0.24, 0.2499, 0.24999, 0.2499999999, 0.24999999999999997}) {
            c.turbulence = intensity;
            const Drawn d = blocks_drawn(c);
            SCOPED_TRACE(std::to_string(c.rings) + " " + std::to_string(intensity));
            std::printf("  %s%s, I %.17g: %lld blocks over %lld pages (%lld at I 0, %lld at I 0.2), %zu strata\n",
                        base.shape == VesselShape::tube ? "tube" : "strip", base.rings ? " of rings" : "", intensity,
                        static_cast<long long>(d.blocks), static_cast<long long>(d.pages),
                        static_cast<long long>(calm.blocks), static_cast<long long>(edge.blocks), d.strata);
            EXPECT_EQ(d.pages, edge.pages);
            EXPECT_LE(d.strata, edge.strata * (1 + kelvadon::kSlowOctaves) + 1);
            EXPECT_LE(static_cast<double>(d.blocks), 1.0001 * static_cast<double>(edge.blocks) + 1 +
                                                         2.0 * static_cast<double>(d.pages * static_cast<int64_t>(
                                                                                                d.strata - edge.strata)));
        }
    }
}

// --- The scenario ------------------------------------------------------------------------

// The key reads and writes back, only when not 0 (every other sidecar keeps
// its bytes); without a generator given, the counter one is chosen; the
// speed limit takes the fastest factor, 1 + 4 I, exactly at its edge: with
// dt 2^-15 s, 2048 cm/s and I 0.125 the fastest scatterer moves 3072 * 2^-15
// = 0.09375 cm a step, the volume's length.
TEST(TurbulentScenario, KeyReadBackAndTheSpeedLimit) {
    const ks::Scenario s = ks::parse_scenario("[flow]\nturbulence_intensity = 0.1\n", "t.toml", {});
    EXPECT_EQ(s.turbulence_intensity, 0.1);
    EXPECT_EQ(s.generator, ks::Generator::counter);
    const std::string text = ks::resolved_toml(s, "test", 1, "kelvadon.001");
    EXPECT_NE(text.find("[flow]\nprofile = \"plug\"\nturbulence_intensity = 0.1\n"), std::string::npos) << text;
    EXPECT_EQ(ks::parse_scenario(text, "back.toml", {}), s);
    const ks::Scenario calm = ks::parse_scenario("", "t.toml", {"flow.turbulence_intensity=0", "run.generator=counter"});
    EXPECT_EQ(ks::resolved_toml(calm, "test", 1, "kelvadon.001").find("turbulence"), std::string::npos);
    EXPECT_EQ(ks::parse_scenario("", "t.toml", {"flow.turbulence_intensity=0"}).generator, ks::Generator::builtin);
    // Just below 0.25 the slowest factor is 1e-16: a field sparse enough to
    // number the blocks its slowest scatterers reach back to.
    EXPECT_EQ(ks::parse_scenario("", "t.toml", {"flow.turbulence_intensity=0.24999999999999997",
                                                "scatterers.density_per_cm=1"})
                  .turbulence_intensity,
              0.24999999999999997);

    const std::vector<std::string> edge{"run.dt_s=3.0517578125e-5", "sample_volume.length_cm=0.09375",
                                        "flow.velocity_cm_s=2048", "flow.turbulence_intensity=0.125"};
    EXPECT_NO_THROW(ks::parse_scenario("", "t.toml", edge));
    std::vector<std::string> beyond = edge;
    beyond.back() = "flow.turbulence_intensity=0.12500001";
    try {
        ks::parse_scenario("", "t.toml", beyond);
        ADD_FAILURE() << "accepted";
    } catch (const ks::ScenarioError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("--set flow.turbulence_intensity: the "
                                              "fastest scatterer's speed, 1 + 4 * flow.turbulence_intensity times "
                                              "its lamina's, reaches 3072 cm/s",
                                              0),
                  0u)
            << e.what();
    }
}

}  // namespace
