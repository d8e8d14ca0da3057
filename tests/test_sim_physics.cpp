// kelvadon-sim's engine against Doppler theory: the mean frequency of plug
// flow at any angle, the flat and the 1/sqrt spectra of Poiseuille flow in a
// tube and in a strip, the transit-time broadening of each sample-volume
// window, the gaussian statistics of the signal, the power the field's
// scatterers add up to, and the same samples on every run.
//
// Each case is small (a few hundred to a few thousand scatterers in the
// sample volume, tens of thousands of steps) and chosen so that the
// statistical error of what it measures, stated with it, is well inside the
// tolerance. The expected values come from the geometry alone, computed here
// independently of the engine: phase = k (r1 + r2) with the transducer
// points (d1 cos a1, d1 sin a1, 0) and (d2 cos a, d2 sin a, 0) (a1 = 0
// unless a row sets it), the field moving toward -x.

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "sim/engine.hpp"
#include "spectrum/moments.hpp"
#include "spectrum/welch.hpp"
#include "support/memory_sink.hpp"

namespace ks = kelvadon::sim;
namespace sp = kelvadon::spectrum;

namespace {

constexpr double kPi = std::numbers::pi;
using Signal = std::vector<std::complex<double>>;

// A scenario of the general field with far transducers (100 cm) on either
// side of a band centred on x = 0, where the direction to each point is the
// nominal one: there the Doppler shift of a scatterer moving at v along the
// axis is v (cos a1 + cos a) / lambda (v (1 + cos a) / lambda with the first
// point on the axis), to second order in the band's length over the
// distance.
ks::Scenario far_scenario() {
    ks::Scenario s;
    s.generator = ks::Generator::counter;
    s.distance1_cm = 100.0;
    s.distance2_cm = 100.0;
    s.angle_deg = 30.0;
    s.velocity_cm_s = 60.0;
    return s;
}

double rate_of(const ks::Scenario& s) { return 1.0 / s.dt_s; }

// The far field's Doppler factor, cos a1 + cos a.
double far_factor(const ks::Scenario& s) {
    return std::cos(s.angle1_deg * kPi / 180.0) + std::cos(s.angle_deg * kPi / 180.0);
}

// The Doppler equation for the far field.
double doppler_far_hz(const ks::Scenario& s, double speed) {
    return speed * far_factor(s) * s.frequency_hz / s.speed_cm_s;
}

// The carrier at which the far-field shift of the centre-line speed is
// shift_hz.
void set_carrier_for_shift(ks::Scenario& s, double shift_hz) {
    s.frequency_hz = shift_hz * s.speed_cm_s / (s.velocity_cm_s * far_factor(s));
}

// The sample-volume window as the scenario defines it.
double window_at(const ks::Scenario& s, double x) {
    const double lo = s.start_cm;
    const double hi = s.start_cm + s.length_cm;
    if (x < lo || x > hi) return 0.0;
    const double centre = lo + s.length_cm / 2;
    switch (s.window) {
        case kelvadon::WindowKind::triangular:
            return 1.0 - std::abs(x - centre) / (s.length_cm / 2);
        case kelvadon::WindowKind::rectangular:
            return 1.0;
        case kelvadon::WindowKind::gaussian:
            return std::exp(-(x - centre) * (x - centre) / (2 * s.sigma_cm * s.sigma_cm));
        case kelvadon::WindowKind::hann: {
            const double v = std::sin(kPi * (x - lo) / s.length_cm);
            return v * v;
        }
    }
    return 0.0;
}

// Averages over the band and the vessel's cross-section of what the signal's
// first two moments need:
//   w2     the integral of w^2 over x (cm): the mean power is density * w2 * E[a^2];
//   mean   the integral of w e^(j phase) over x, averaged over the
//          cross-section: the ensemble mean of z is density * E[a] * mean
//          (a coherent part, the same at every step, which the sharp edges
//          of a window leave over a uniform field);
//   rate   the w^2-weighted mean over x and the cross-section of
//          -d(r1 + r2)/dx: the mean frequency of plug flow at speed v is
//          v * rate / lambda, because the first moment of a pulse's power
//          spectrum is its instantaneous frequency weighted by the squared
//          envelope.
struct BandAverages {
    double w2 = 0;
    std::complex<double> mean;
    double rate = 0;
};

BandAverages band_averages(const ks::Scenario& s, int nx = 4000) {
    const double k = 2 * kPi * s.frequency_hz / s.speed_cm_s;
    const double a1 = s.angle1_deg * kPi / 180.0;
    const double c1 = s.distance1_cm * std::cos(a1);
    const double s1 = s.distance1_cm * std::sin(a1);
    const double a = s.angle_deg * kPi / 180.0;
    const double c2 = s.distance2_cm * std::cos(a);
    const double s2 = s.distance2_cm * std::sin(a);
    // Points of equal share of the cross-section: the strip's width, or
    // rings of equal area times angles in the tube.
    struct Point {
        double y, z;
    };
    std::vector<Point> section;
    if (s.shape == kelvadon::VesselShape::strip) {
        const int ny = 64;
        for (int i = 0; i < ny; ++i) section.push_back({s.radius_cm * (-1.0 + (2.0 * i + 1.0) / ny), 0.0});
    } else {
        const int nr = 24;
        const int nphi = 48;
        for (int i = 0; i < nr; ++i)
            for (int j = 0; j < nphi; ++j) {
                const double r = s.radius_cm * std::sqrt((i + 0.5) / nr);
                const double phi = 2 * kPi * (j + 0.5) / nphi;
                section.push_back({r * std::cos(phi), r * std::sin(phi)});
            }
    }
    BandAverages out;
    double rate_weight = 0;
    const double dx = s.length_cm / nx;
    for (int i = 0; i < nx; ++i) {
        const double x = s.start_cm + (i + 0.5) * dx;
        const double w = window_at(s, x);
        out.w2 += w * w * dx;
        std::complex<double> phasor;
        double rate = 0;
        for (const Point& p : section) {
            const double r1 = std::sqrt((c1 - x) * (c1 - x) + (s1 - p.y) * (s1 - p.y) + p.z * p.z);
            const double r2 = std::sqrt((c2 - x) * (c2 - x) + (s2 - p.y) * (s2 - p.y) + p.z * p.z);
            phasor += std::polar(1.0, k * (r1 + r2));
            rate += (c1 - x) / r1 + (c2 - x) / r2;
        }
        const auto n = static_cast<double>(section.size());
        out.mean += w * dx * phasor / n;
        out.rate += w * w * rate / n;
        rate_weight += w * w;
    }
    out.rate /= rate_weight;
    return out;
}

// The path-length-rate form of the mean frequency of plug flow.
double doppler_path_hz(const ks::Scenario& s) {
    return s.velocity_cm_s * band_averages(s).rate * s.frequency_hz / s.speed_cm_s;
}

Signal simulate(const ks::Scenario& s) {
    MemorySink sink;
    ks::simulate(s, sink);
    return sink.z;
}

sp::Spectra spectrum(const Signal& z, const ks::Scenario& s, std::size_t segment) {
    return sp::welch(z, sp::WelchOptions{rate_of(s), segment, 0.5, sp::Window::hann});
}

double db(double ratio) { return 10.0 * std::log10(ratio); }

// --- 1. Plug flow: the mean frequency at any angle --------------------------

struct AngleCase {
    const char* name;
    double angle_deg;
    double distance_cm;
    double start_cm;
    double length_cm;
    kelvadon::WindowKind window;
    bool far;  // compare with the far-field equation (else the path-length-rate form)
    double angle1_deg = 0;  // the first point's direction: 0 on the flow axis
};

void PrintTo(const AngleCase& c, std::ostream* os) { *os << c.name; }

class PlugFlowMeanFrequency : public ::testing::TestWithParam<AngleCase> {};

// The carrier is chosen for each angle so that the shift is 8 kHz, a quarter
// of the 32 kHz sample rate: at 150 degrees (1 + cos a = 0.134) that is a
// 157 MHz carrier, and the shift stays 270 times the transit broadening of
// the 2 cm rectangular window (v / L = 30 Hz). Over 2 s of record the mean
// frequency then scatters by about 5 Hz (0.06 %) from seed to seed; the far
// rows' geometry departs from the equation by less than 0.04 %, and the
// sinc^2 tails that the sample rate folds over bias the mean by about -0.1 %.
// The near rows use a triangular window (its sinc^4 tails fold over nothing
// that matters) of 0.2 cm set off the line between the points, where the
// path-length-rate form differs from the far-field equation by 3 to 30 %;
// there the mean scatters by about 0.2 %.
TEST_P(PlugFlowMeanFrequency, FollowsTheDopplerEquation) {
    const AngleCase& c = GetParam();
    ks::Scenario s = far_scenario();
    s.steps = 65536;
    s.seed = 11;
    s.angle_deg = c.angle_deg;
    s.angle1_deg = c.angle1_deg;
    s.distance1_cm = c.distance_cm;
    s.distance2_cm = c.distance_cm;
    s.start_cm = c.start_cm;
    s.length_cm = c.length_cm;
    s.window = c.window;
    s.density_per_cm = 400.0 / c.length_cm;  // 400 scatterers in the band
    set_carrier_for_shift(s, 8000.0);
    const double expected = c.far ? doppler_far_hz(s, s.velocity_cm_s) : doppler_path_hz(s);
    const sp::Moments m = sp::spectrum_moments(spectrum(simulate(s), s, 4096));
    std::printf("  %s: mean %.2f Hz, expected %.2f Hz (%+.3f %%); far-field equation %.2f Hz\n", c.name, m.mean_hz,
                expected, 100 * (m.mean_hz / expected - 1), doppler_far_hz(s, s.velocity_cm_s));
    EXPECT_NEAR(m.mean_hz, expected, 0.01 * expected);
    if (c.far) {
        EXPECT_NEAR(doppler_path_hz(s), expected, 0.001 * expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Angles, PlugFlowMeanFrequency,
    ::testing::Values(AngleCase{"far30", 30, 50, -1.0, 2.0, kelvadon::WindowKind::rectangular, true},
                      AngleCase{"far60", 60, 50, -1.0, 2.0, kelvadon::WindowKind::rectangular, true},
                      AngleCase{"far90", 90, 50, -1.0, 2.0, kelvadon::WindowKind::rectangular, true},
                      AngleCase{"far120", 120, 50, -1.0, 2.0, kelvadon::WindowKind::rectangular, true},
                      AngleCase{"far150", 150, 50, -1.0, 2.0, kelvadon::WindowKind::rectangular, true},
                      AngleCase{"near30", 30, 2, 0.3, 0.2, kelvadon::WindowKind::triangular, false},
                      AngleCase{"near120", 120, 2, 0.3, 0.2, kelvadon::WindowKind::triangular, false},
                      // Both points above the vessel: a pencil probe's two
                      // elements side by side about 60 degrees, whose shift is
                      // 2 v cos 60 cos 2 / lambda; a pair at 40 and 100
                      // degrees; a pencil probe near the vessel.
                      AngleCase{"pencil58_62", 62, 50, -1.0, 2.0, kelvadon::WindowKind::rectangular, true, 58},
                      AngleCase{"pair40_100", 100, 50, -1.0, 2.0, kelvadon::WindowKind::rectangular, true, 40},
                      AngleCase{"near_pencil55_65", 65, 2, 0.3, 0.2, kelvadon::WindowKind::triangular, false, 55}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- 2. Poiseuille flow: the classical spectra ------------------------------

struct ProfileCase {
    const char* name;
    kelvadon::VesselShape shape;
    double mean_over_fmax;  // 1/2 in the tube, 2/3 in the strip
};

void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

// The expected power density at f, as a share of the total per Hz: flat
// 1 / fmax in the tube (the share of the cross-section is uniform in
// 1 - (r/R)^2), 1 / (2 fmax sqrt(1 - f / fmax)) in the strip.
double poiseuille_density(kelvadon::VesselShape shape, double f, double fmax) {
    if (f < 0 || f >= fmax) return 0.0;
    if (shape == kelvadon::VesselShape::tube) return 1.0 / fmax;
    return 1.0 / (2.0 * fmax * std::sqrt(1.0 - f / fmax));
}

// The whole vessel inside a 4 cm rectangular sample volume, so that every
// lamina's power is its share of the cross-section; the transducers 100 cm
// away. The sample rate is 4 kHz and fmax 1.6 kHz (0.4 of it), 102 bins of
// 15.6 Hz; the transit broadening of the fastest lamina, v / L = 15 Hz, is
// one bin. 8.2 s of record give 255 Welch segments: each bin's power is
// good to about 7 % (0.3 dB), so ±2 dB over the 72 bins from 15 % to 85 %
// of fmax is a margin of more than five standard deviations; no smoothing.
// The mean frequency scatters by about 0.5 % from seed to seed.
//
// The density (300 per cm, 1200 scatterers in the band) is kept low for a
// reason: a rectangular window's sharp edges leave a coherent part over a
// uniform field, the ensemble mean density * integral(e^(j phase) dx), which
// is at 0 Hz whatever the flow and grows with the density against the
// incoherent power; here it is 0.2 % of the power (it lowers the mean by as
// much). See MeanPowerMatchesTheField for that part measured.
class PoiseuilleSpectrum : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(PoiseuilleSpectrum, HasTheClassicalShapeAndMean) {
    const ProfileCase& c = GetParam();
    ks::Scenario s = far_scenario();
    s.steps = 32768;
    s.dt_s = 2.5e-4;
    s.seed = 5;
    s.shape = c.shape;
    s.profile = ks::Profile::parabolic;
    s.window = kelvadon::WindowKind::rectangular;
    s.start_cm = -2.0;
    s.length_cm = 4.0;
    s.density_per_cm = 300.0;
    const double fmax = 0.4 * rate_of(s);
    set_carrier_for_shift(s, fmax);
    const Signal z = simulate(s);
    const sp::Spectra spectra = spectrum(z, s, 256);
    const double power = s.density_per_cm * s.length_cm;
    double lo = 0;
    double hi = 0;
    for (std::size_t b = 0; b < spectra.bins; ++b) {
        const double f = spectra.frequency(b);
        if (f < 0.15 * fmax || f > 0.85 * fmax) continue;
        const double d = db(spectra.average[b] / (power * poiseuille_density(c.shape, f, fmax) * spectra.bin_width()));
        lo = std::min(lo, d);
        hi = std::max(hi, d);
    }
    const sp::Moments m = sp::spectrum_moments(spectra);
    std::printf("  %s: level from %+.2f to %+.2f dB of the expected, mean %.4f fmax (expected %.4f), power %.4f of "
                "density * L\n",
                c.name, lo, hi, m.mean_hz / fmax, c.mean_over_fmax, sp::signal_power(z) / power);
    EXPECT_GT(lo, -2.0);
    EXPECT_LT(hi, 2.0);
    EXPECT_NEAR(m.mean_hz / fmax, c.mean_over_fmax, 0.03 * c.mean_over_fmax);
}

INSTANTIATE_TEST_SUITE_P(Vessels, PoiseuilleSpectrum,
                         ::testing::Values(ProfileCase{"tube", kelvadon::VesselShape::tube, 0.5},
                                           ProfileCase{"strip", kelvadon::VesselShape::strip, 2.0 / 3.0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// --- 3. Transit-time broadening ---------------------------------------------

// Plug flow through a band at x = 0, transducers 100 cm away, 8 kHz sample
// rate, the line at 2 kHz; v = 62.5 cm/s so that a step moves the field
// 1/128 cm.
ks::Scenario broadening_scenario(kelvadon::WindowKind window, double length_cm) {
    ks::Scenario s = far_scenario();
    s.dt_s = 1.25e-4;
    s.velocity_cm_s = 62.5;
    s.steps = 262144;
    s.seed = 3;
    s.window = window;
    s.length_cm = length_cm;
    s.start_cm = -length_cm / 2;
    s.density_per_cm = 100.0;
    set_carrier_for_shift(s, 2000.0);
    return s;
}

// With the amplitude window w(x) = exp(-x^2 / (2 sigma^2)) the scatterer at
// speed v is seen through the time window exp(-t^2 / (2 (sigma/v)^2)); its
// Fourier transform is exp(-2 pi^2 (sigma/v)^2 f^2), so the power spectrum is
// exp(-4 pi^2 (sigma/v)^2 f^2) = exp(-f^2 / (2 s^2)) with
// s = v / (2 sqrt(2) pi sigma): the Doppler line broadened to a gaussian of
// that RMS width. The band is cut at ±6 sigma (an edge of e^-18), and the
// Welch segments of 0.5 s widen the line by 1 / (sqrt(3) T) = 1.1 Hz in
// quadrature, less than 0.01 % of the narrowest s (84 Hz). 33 s of record
// hold 2800 to 11000 line widths: the RMS width is good to about 1 %.
class GaussianBroadening : public ::testing::TestWithParam<double> {};

TEST_P(GaussianBroadening, RmsBandwidthIsVOver2Sqrt2PiSigma) {
    const double sigma = GetParam();
    ks::Scenario s = broadening_scenario(kelvadon::WindowKind::gaussian, 12 * sigma);
    s.sigma_cm = sigma;
    s.density_per_cm = 400.0 / s.length_cm;
    const sp::Moments m = sp::spectrum_moments(spectrum(simulate(s), s, 4096));
    const double expected = s.velocity_cm_s / (2 * std::numbers::sqrt2 * kPi * sigma);
    std::printf("  sigma %.3f cm: RMS bandwidth %.2f Hz, expected %.2f Hz (%+.2f %%), mean %.2f Hz\n", sigma,
                m.rms_bandwidth_hz, expected, 100 * (m.rms_bandwidth_hz / expected - 1), m.mean_hz);
    EXPECT_NEAR(m.rms_bandwidth_hz, expected, 0.05 * expected);
    EXPECT_NEAR(m.mean_hz, doppler_far_hz(s, s.velocity_cm_s), 0.005 * m.mean_hz);
}

INSTANTIATE_TEST_SUITE_P(Sigmas, GaussianBroadening, ::testing::Values(0.02, 0.04, 0.08),
                         [](const auto& param_info) { return "sigma_" + std::to_string(std::lround(param_info.param * 1e4)) + "um"; });

struct ShapeCase {
    const char* name;
    kelvadon::WindowKind window;
    double length_cm;
    double first_null_steps;  // the first null's offset from the line is the sample rate over this
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

// The rectangular window is a time window of T = L / v, whose power spectrum
// is sinc^2 (f T) with its first null at v / L; the triangular one is the
// rectangle of T/2 convolved with itself, sinc^4 (f T / 2), first null at
// 2 v / L. Both are set to 128 steps (L = 1 cm and 2 cm), so the first null
// is 16 bins of a 2048-sample segment from the line. The expected Welch
// spectrum is worked out exactly: the field's autocorrelation at lag tau is
// density * A(v tau) e^(j 2 pi f0 tau) with A the window's autocorrelation
// along the path, and each segment's periodogram averages it against the
// Hann window's own autocorrelation. Over 255 segments each bin is good to
// 6 % (0.27 dB) at any level, as long as the expected spectrum is right
// there; the comparison takes every bin within 30 dB of the peak (the main
// lobe and ten side lobes of the rectangle, three of the triangle).
class TransitShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(TransitShape, SpectrumIsTheWindowsTransform) {
    const ShapeCase& c = GetParam();
    const ks::Scenario s = broadening_scenario(c.window, c.length_cm);
    const std::size_t segment = 2048;
    const sp::Spectra spectra = spectrum(simulate(s), s, segment);
    const double f0 = doppler_path_hz(s);
    const double step = s.velocity_cm_s * s.dt_s;  // cm the field moves per step

    // A(tau) at the lags of a segment, and the periodic Hann window's
    // autocorrelation.
    const auto m = static_cast<int>(segment);
    std::vector<double> autocorr(segment);
    const int nx = 4000;
    const double dx = s.length_cm / nx;
    for (int tau = 0; tau < m; ++tau) {
        double a = 0;
        for (int i = 0; i < nx; ++i) {
            const double x = s.start_cm + (i + 0.5) * dx;
            a += window_at(s, x) * window_at(s, x + tau * step) * dx;
        }
        autocorr[static_cast<std::size_t>(tau)] = a;
    }
    std::vector<double> hann(segment);
    for (int n = 0; n < m; ++n) hann[static_cast<std::size_t>(n)] = 0.5 - 0.5 * std::cos(2 * kPi * n / m);
    std::vector<double> hann_corr(segment, 0.0);
    for (int tau = 0; tau < m; ++tau)
        for (int n = 0; n + tau < m; ++n)
            hann_corr[static_cast<std::size_t>(tau)] += hann[static_cast<std::size_t>(n)] * hann[static_cast<std::size_t>(n + tau)];
    std::vector<double> expected(spectra.bins);
    for (std::size_t b = 0; b < spectra.bins; ++b) {
        const double df = (spectra.frequency(b) - f0) * s.dt_s;
        double e = autocorr[0] * hann_corr[0];
        for (int tau = 1; tau < m; ++tau)
            e += 2 * autocorr[static_cast<std::size_t>(tau)] * hann_corr[static_cast<std::size_t>(tau)] *
                 std::cos(2 * kPi * df * tau);
        expected[b] = std::max(e, 0.0);
    }
    double sum_measured = 0;
    double sum_expected = 0;
    for (std::size_t b = 0; b < spectra.bins; ++b) {
        sum_measured += spectra.average[b];
        sum_expected += expected[b];
    }
    const double peak = *std::max_element(expected.begin(), expected.end());
    double worst = 0;
    int compared = 0;
    for (std::size_t b = 0; b < spectra.bins; ++b) {
        if (expected[b] < peak * 1e-3) continue;
        const double d = db((spectra.average[b] / sum_measured) / (expected[b] / sum_expected));
        worst = std::max(worst, std::abs(d));
        ++compared;
    }
    // The first minimum above the line, measured and in the expected Welch
    // spectrum, against the transform's first null.
    const double null_hz = rate_of(s) / c.first_null_steps;
    auto first_minimum = [&](const std::vector<double>& p) {
        std::size_t at = 0;
        for (std::size_t b = 0; b < spectra.bins; ++b) {
            const double off = spectra.frequency(b) - f0;
            if (off < 0.5 * null_hz || off > 1.5 * null_hz) continue;
            if (at == 0 || p[b] < p[at]) at = b;
        }
        return spectra.frequency(at) - f0;
    };
    const double null_measured = first_minimum(spectra.average);
    const double null_model = first_minimum(expected);
    std::printf("  %s: %d bins within 30 dB of the peak, worst %.2f dB from the expected; first null at %.1f Hz "
                "(expected Welch spectrum %.1f Hz, the transform %.1f Hz, bin %.1f Hz)\n",
                c.name, compared, worst, null_measured, null_model, null_hz, spectra.bin_width());
    EXPECT_GT(compared, 30);
    EXPECT_LT(worst, 2.0);
    EXPECT_NEAR(null_measured, null_model, 2.01 * spectra.bin_width());
    EXPECT_NEAR(null_model, null_hz, 0.1 * null_hz);
}

INSTANTIATE_TEST_SUITE_P(Windows, TransitShape,
                         ::testing::Values(ShapeCase{"rectangular", kelvadon::WindowKind::rectangular, 1.0, 128},
                                           ShapeCase{"triangular", kelvadon::WindowKind::triangular, 2.0, 128}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// --- 4. Statistics ----------------------------------------------------------

// Plug flow through kelvadon's own band (0 .. 0.1 cm, triangular) with
// 500 scatterers in it, sampled every 2 ms: a step moves the field 0.12 cm,
// more than the band, so successive samples see different scatterers and
// are independent.
ks::Scenario independent_samples_scenario(int64_t seed) {
    ks::Scenario s;
    s.generator = ks::Generator::counter;
    s.seed = seed;
    s.steps = 4096;
    s.dt_s = 2e-3;
    s.density_per_cm = 5000.0;
    return s;
}

// Over 8 seeds of 4096 samples: I and Q have kurtosis 3 (the sampling error
// of the kurtosis of n gaussian values is sqrt(24 / n), 0.019 for the 65536
// values of I and Q; the sum of 500 scatterers departs from the gaussian
// by 2.7 / 500); |z|^2 is exponential: mean(|z|^4) / mean(|z|^2)^2 = 2
// (error 2 / sqrt(n) = 0.011), and its distribution function 1 - e^-x, by
// the Kolmogorov distance (1.63 / sqrt(n) at the 1 % level).
TEST(SignalStatistics, InPhaseAndQuadratureAreGaussianAndPowerExponential) {
    std::vector<double> parts;
    std::vector<double> power;
    for (int64_t seed = 1; seed <= 8; ++seed)
        for (const std::complex<double>& v : simulate(independent_samples_scenario(seed))) {
            parts.push_back(v.real());
            parts.push_back(v.imag());
            power.push_back(std::norm(v));
        }
    auto kurtosis = [](const std::vector<double>& x) {
        double m = 0;
        for (double v : x) m += v;
        m /= static_cast<double>(x.size());
        double m2 = 0;
        double m4 = 0;
        for (double v : x) {
            m2 += (v - m) * (v - m);
            m4 += (v - m) * (v - m) * (v - m) * (v - m);
        }
        m2 /= static_cast<double>(x.size());
        m4 /= static_cast<double>(x.size());
        return m4 / (m2 * m2);
    };
    const auto n = static_cast<double>(power.size());
    double p1 = 0;
    double p2 = 0;
    for (double p : power) {
        p1 += p;
        p2 += p * p;
    }
    p1 /= n;
    p2 /= n;
    std::vector<double> sorted = power;
    std::sort(sorted.begin(), sorted.end());
    double ks_distance = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const double cdf = 1.0 - std::exp(-sorted[i] / p1);
        ks_distance = std::max({ks_distance, std::abs(cdf - static_cast<double>(i) / n),
                                std::abs(cdf - static_cast<double>(i + 1) / n)});
    }
    const double k = kurtosis(parts);
    std::printf("  kurtosis of I and Q %.4f, mean |z|^4 / mean |z|^2 ^2 %.4f, Kolmogorov distance %.4f (n %.0f)\n", k,
                p2 / (p1 * p1), ks_distance, n);
    EXPECT_NEAR(k, 3.0, 4 * std::sqrt(24 / (2 * n)));
    EXPECT_NEAR(p2 / (p1 * p1), 2.0, 4 * 2 / std::sqrt(n));
    EXPECT_LT(ks_distance, 1.63 / std::sqrt(n));
}

// The normalised cross-correlation of two seeds' independent samples has
// E|c|^2 = 1 / n; |c| beyond 4 / sqrt(n) has a chance of e^-16. The pairs:
// neighbouring seeds, and seeds that differ only in the upper 32 bits.
TEST(SignalStatistics, TwoSeedsAreUncorrelated) {
    for (const auto& [a, b] : {std::pair<int64_t, int64_t>{1, 2}, {7, 7 + (int64_t{1} << 32)}}) {
        const Signal za = simulate(independent_samples_scenario(a));
        const Signal zb = simulate(independent_samples_scenario(b));
        std::complex<double> ma;
        std::complex<double> mb;
        for (std::size_t i = 0; i < za.size(); ++i) {
            ma += za[i];
            mb += zb[i];
        }
        ma /= static_cast<double>(za.size());
        mb /= static_cast<double>(zb.size());
        std::complex<double> cross;
        double pa = 0;
        double pb = 0;
        for (std::size_t i = 0; i < za.size(); ++i) {
            cross += (za[i] - ma) * std::conj(zb[i] - mb);
            pa += std::norm(za[i] - ma);
            pb += std::norm(zb[i] - mb);
        }
        const double c = std::abs(cross) / std::sqrt(pa * pb);
        std::printf("  seeds %lld and %lld: |c| = %.4f (4 / sqrt(n) = %.4f)\n", static_cast<long long>(a),
                    static_cast<long long>(b), c, 4 / std::sqrt(static_cast<double>(za.size())));
        EXPECT_LT(c, 4 / std::sqrt(static_cast<double>(za.size()))) << a << " " << b;
    }
}

// The bytes handed to the sink.
std::vector<unsigned char> sample_bytes(const ks::Scenario& s) {
    struct ByteSink : kelvadon::SampleSink {
        std::vector<unsigned char> bytes;
        bool put(float i, float q) override {
            unsigned char b[8];
            std::memcpy(b, &i, 4);
            std::memcpy(b + 4, &q, 4);
            bytes.insert(bytes.end(), b, b + 8);
            return true;
        }
    } sink;
    ks::simulate(s, sink);
    return sink.bytes;
}

// A parabolic tube with amplitudes, over several batches of pages: the same
// bytes on a second run, and on one thread as on four.
TEST(SignalStatistics, OneSeedGivesTheSameBytesOnEveryRunAndThreadCount) {
    ks::Scenario s;
    s.generator = ks::Generator::counter;
    s.shape = kelvadon::VesselShape::tube;
    s.profile = ks::Profile::parabolic;
    s.window = kelvadon::WindowKind::gaussian;
    s.weight_by_amplitude = true;
    s.density_per_cm = 20000.0;
    s.steps = 5000;
    const int saved = omp_get_max_threads();
    omp_set_num_threads(4);
    const std::vector<unsigned char> first = sample_bytes(s);
    const std::vector<unsigned char> again = sample_bytes(s);
    omp_set_num_threads(1);
    const std::vector<unsigned char> one = sample_bytes(s);
    omp_set_num_threads(saved);
    ASSERT_EQ(first.size(), static_cast<std::size_t>(8 * s.steps));
    EXPECT_TRUE(first == again);
    EXPECT_TRUE(first == one);
    s.seed += 1;
    EXPECT_FALSE(first == sample_bytes(s));
}

// --- The field's scatterers: mean power and mean field ----------------------

struct PowerCase {
    const char* name;
    kelvadon::VesselShape shape;
    ks::Profile profile;
    kelvadon::WindowKind window;
    bool amplitudes;
};

void PrintTo(const PowerCase& c, std::ostream* os) { *os << c.name; }

// The mean power is density * integral(w^2 dx) * E[a^2] (E[a^2] = 2 for
// Rayleigh amplitudes of scale 1, 1 without them) plus |E z|^2, and E z =
// density * E[a] * integral(w e^(j phase) dx), averaged over the
// cross-section (E[a] = sqrt(pi/2)): the coherent part, large for the
// rectangular window's sharp edges in a thin vessel (0.005 cm here, so the
// phase changes by less than a radian across it), negligible for the smooth
// windows. Both are measured over 16 seeds of 2048 steps 2.5 ms apart, with
// 200 scatterers in the band; the errors come from the spread of the seeds'
// means (about 0.6 % of the power). The tube and the power-law strip check
// that the strata of laminae add up to the density over the whole
// cross-section.
class FieldMoments : public ::testing::TestWithParam<PowerCase> {};

TEST_P(FieldMoments, MeanPowerMatchesTheField) {
    const PowerCase& c = GetParam();
    ks::Scenario s;
    s.generator = ks::Generator::counter;
    s.shape = c.shape;
    s.profile = c.profile;
    s.exponent = 4.0;
    s.radius_cm = 0.005;
    s.window = c.window;
    s.weight_by_amplitude = c.amplitudes;
    s.density_per_cm = 2000.0;
    s.steps = 2048;
    s.dt_s = 2.5e-3;
    const BandAverages avg = band_averages(s);
    const double ea = c.amplitudes ? std::sqrt(kPi / 2) : 1.0;
    const double ea2 = c.amplitudes ? 2.0 : 1.0;
    const std::complex<double> mean_expected = s.density_per_cm * ea * avg.mean;
    const double power_expected = s.density_per_cm * avg.w2 * ea2 + std::norm(mean_expected);

    const int seeds = 16;
    std::vector<double> powers;
    std::vector<std::complex<double>> means;
    for (int seed = 1; seed <= seeds; ++seed) {
        s.seed = 100 + seed;
        const Signal z = simulate(s);
        powers.push_back(sp::signal_power(z));
        std::complex<double> m;
        for (const std::complex<double>& v : z) m += v;
        means.push_back(m / static_cast<double>(z.size()));
    }
    double p = 0;
    std::complex<double> mz;
    for (int i = 0; i < seeds; ++i) {
        p += powers[static_cast<std::size_t>(i)] / seeds;
        mz += means[static_cast<std::size_t>(i)] / static_cast<double>(seeds);
    }
    double vp = 0;
    double vz = 0;
    for (int i = 0; i < seeds; ++i) {
        vp += (powers[static_cast<std::size_t>(i)] - p) * (powers[static_cast<std::size_t>(i)] - p);
        vz += std::norm(means[static_cast<std::size_t>(i)] - mz);
    }
    const double se_p = std::sqrt(vp / (seeds - 1) / seeds);
    const double se_z = std::sqrt(vz / (seeds - 1) / seeds);  // of the complex mean, both parts together
    std::printf("  %s: power %.3f, expected %.3f (%+.2f %%, error %.2f %%); mean z (%.3f, %.3f), expected (%.3f, %.3f), "
                "error %.3f\n",
                c.name, p, power_expected, 100 * (p / power_expected - 1), 100 * se_p / power_expected, mz.real(),
                mz.imag(), mean_expected.real(), mean_expected.imag(), se_z);
    // 16 seeds: beyond 4.5 errors the t distribution of 15 degrees of freedom
    // leaves a chance of 4e-4.
    EXPECT_LT(se_p, 0.015 * power_expected);
    EXPECT_NEAR(p, power_expected, 4.5 * se_p);
    EXPECT_LT(std::abs(mz - mean_expected), 4.5 * se_z);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, FieldMoments,
    ::testing::Values(
        PowerCase{"triangular", kelvadon::VesselShape::strip, ks::Profile::plug, kelvadon::WindowKind::triangular, false},
        PowerCase{"rectangular", kelvadon::VesselShape::strip, ks::Profile::plug, kelvadon::WindowKind::rectangular, false},
        PowerCase{"gaussian", kelvadon::VesselShape::strip, ks::Profile::plug, kelvadon::WindowKind::gaussian, false},
        PowerCase{"hann", kelvadon::VesselShape::strip, ks::Profile::plug, kelvadon::WindowKind::hann, false},
        PowerCase{"triangular_amplitudes", kelvadon::VesselShape::strip, ks::Profile::plug, kelvadon::WindowKind::triangular, true},
        PowerCase{"rectangular_amplitudes", kelvadon::VesselShape::strip, ks::Profile::plug, kelvadon::WindowKind::rectangular,
                  true},
        PowerCase{"tube_parabolic", kelvadon::VesselShape::tube, ks::Profile::parabolic, kelvadon::WindowKind::rectangular, false},
        PowerCase{"strip_power_law_amplitudes", kelvadon::VesselShape::strip, ks::Profile::power_law,
                  kelvadon::WindowKind::hann, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

// --- The builtin field at a low density --------------------------------------

// 1000 scatterers over the 56 cm the builtin field runs for: about two in
// the band at a time, which is often empty. A step that finds it empty is not
// the end of the field: those still to come are summed when they arrive, and
// only the band's passing the field's end leaves the last steps silent.
TEST(BuiltinField, AStepWithTheBandEmptyIsNotTheEndOfTheField) {
    ks::Scenario s;
    s.generator = ks::Generator::builtin;
    s.density_per_cm = 20.0;
    s.steps = 30000;
    MemorySink sink;
    const ks::RunStats r = ks::simulate(s, sink);
    ASSERT_EQ(sink.z.size(), static_cast<std::size_t>(s.steps));
    ASSERT_EQ(r.scatterers, 1000);
    std::size_t last = 0;
    std::size_t empty = 0;
    for (std::size_t i = 0; i < sink.z.size(); ++i) {
        if (sink.z[i] != std::complex<double>(0.0, 0.0)) {
            last = i;
        } else {
            ++empty;
        }
    }
    EXPECT_GT(empty, 0u);
    // Each scatterer is inside for 0.1 / (60 * 3.125e-5) = 53 steps.
    EXPECT_GT(r.contributions, 40000);
    EXPECT_GT(last, sink.z.size() * 9 / 10);
}
