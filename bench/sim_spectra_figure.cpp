// Draws the Poiseuille spectra of kelvadon-sim against theory, as
// docs/validation.md shows them: parabolic flow in a tube (flat from 0 to
// fmax) and in a strip (1 / sqrt(1 - f / fmax)), the whole vessel inside a
// 4 cm rectangular sample volume, the transducers 100 cm away, 4 kHz
// sampling, fmax = 1.6 kHz; the scenario of the PoiseuilleSpectrum tests
// with a record four times as long (32.8 s, 1023 Welch segments of 256).
//
//   kelvadon_sim_spectra_figure OUT.png|OUT.svg|OUT.pdf

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <exception>
#include <numbers>
#include <string>
#include <vector>

#include "sim/engine.hpp"
#include "spectrum/moments.hpp"
#include "spectrum/figure.hpp"
#include "spectrum/welch.hpp"

namespace ks = kelvadon::sim;
namespace sp = kelvadon::spectrum;

namespace {

// Gathers the simulator's output for welch: each float pair becomes one complex double, i the real
// part and q the imaginary. The samples stay in memory for the whole run, 131072 of them here.
struct Sink : kelvadon::SampleSink {
    std::vector<std::complex<double>> z;
    bool put(float i, float q) override {
        z.emplace_back(i, q);
        return true;
    }
};

// One shape's measured spectrum in units free of the scenario: u[i] and measured[i] belong
// together, and the density is scaled so that theory has area 1 over u.
struct Curve {
    std::vector<double> u;         // f / fmax
    std::vector<double> measured;  // power density times fmax over the power
    double mean_over_fmax = 0;
};

// Both shapes integrate to 1 over [0, 1), which lets them be laid over the measured curve without
// fitting. The strip's density grows without bound towards u = 1, so that end is excluded before
// the division; at u = 0.75 it is 0.5 / 0.5 = 1.
double expected_density(kelvadon::VesselShape shape, double u) {
    if (u < 0 || u >= 1) return 0.0;
    return shape == kelvadon::VesselShape::tube ? 1.0 : 0.5 / std::sqrt(1.0 - u);
}

Curve measure(kelvadon::VesselShape shape) {
    ks::Scenario s;
    s.generator = ks::Generator::counter;
    s.steps = 4 * 32768;
    s.dt_s = 2.5e-4;
    s.seed = 5;
    s.distance1_cm = 100.0;
    s.distance2_cm = 100.0;
    s.angle_deg = 30.0;
    s.shape = shape;
    s.profile = ks::Profile::parabolic;
    s.window = kelvadon::WindowKind::rectangular;
    s.start_cm = -2.0;
    s.length_cm = 4.0;
    s.density_per_cm = 300.0;
    s.velocity_cm_s = 60.0;
    const double rate = 1.0 / s.dt_s;
    // At 0.4 of the sampling rate fmax is 1600 Hz, and even the plot's right edge, 1.15 fmax =
    // 1840 Hz, stays below the 2000 Hz where the spectrum would wrap round.
    const double fmax = 0.4 * rate;
    // The Doppler relation solved for the carrier, so that the peak velocity lands exactly on
    // fmax. It reads the speed, velocity and angle from s, so it has to come after they are set.
    s.frequency_hz = fmax * s.speed_cm_s / (s.velocity_cm_s * (1.0 + std::cos(s.angle_deg * std::numbers::pi / 180)));
    Sink sink;
    ks::simulate(s, sink);
    const sp::Spectra spectra = sp::welch(sink.z, sp::WelchOptions{rate, 256, 0.5, sp::Window::hann});
    // The expected number of scatterers in the volume, 300 * 4 = 1200, serves as the total power;
    // the curve is therefore not normalised by its own sum, and an error in level would show.
    const double power = s.density_per_cm * s.length_cm;
    Curve c;
    for (std::size_t b = 0; b < spectra.bins; ++b) {
        const double f = spectra.frequency(b);
        if (f < -0.1 * fmax || f > 1.15 * fmax) continue;
        c.u.push_back(f / fmax);
        // Dividing by the bin width gives power per Hz, and fmax / power turns that into a density
        // over u. For the tube 0.75 per Hz becomes 0.75 * 1600 / 1200 = 1.
        c.measured.push_back(spectra.average[b] / spectra.bin_width() * fmax / power);
    }
    // Taken from the whole spectrum, not just the bins kept for plotting.
    c.mean_over_fmax = sp::spectrum_moments(spectra).mean_hz / fmax;
    return c;
}

const sp::Rgb kInk{40, 40, 40};
const sp::Stroke kTheory{sp::Rgb{200, 60, 40}, 2.0};
const sp::Stroke kBand{sp::Rgb{240, 170, 150}, 1.25, sp::Dash::dashed};
const sp::Stroke kData{sp::Rgb{30, 70, 170}, 1.25};

void panel(sp::Figure& fig, const sp::Box& b, const std::string& title, kelvadon::VesselShape shape, const Curve& c) {
    const double u_lo = -0.1;
    const double u_hi = 1.15;
    const double y_hi = 3.0;
    const sp::Scale x{u_lo, u_hi, b.x, b.x + b.w};
    // The range is given bottom first because page coordinates grow downwards.
    const sp::Scale y{0, y_hi, b.y + b.h, b.y};
    // Values above the axis are held at its top edge; the strip's theory gets there at u = 1 -
    // 1/36, about 0.972.
    auto py = [&](double v) { return y.at(std::min(v, y_hi)); };
    const sp::TextStyle label{13.0, kInk};
    sp::AxisStyle u_axis;
    u_axis.labels = label;
    u_axis.grid = true;
    u_axis.title = "Doppler shift / its maximum, f / fmax";
    u_axis.label = [](double u) { return sp::tick_label(u, 0.01); };
    sp::axis(fig, b, sp::Side::bottom, x, sp::ticks(0, 1, 0.25), u_axis);
    sp::AxisStyle d_axis;
    d_axis.labels = label;
    d_axis.grid = true;
    d_axis.title = "power density \u00d7 fmax / power";
    d_axis.label = [](double v) { return sp::tick_label(v, 0.1); };
    sp::axis(fig, b, sp::Side::left, y, sp::ticks(0, y_hi, 0.5), d_axis);
    fig.clip(b);
    // The ±2 dB band about the expected shape over 15 % .. 85 % of fmax.
    for (const double g : {std::pow(10.0, 0.2), std::pow(10.0, -0.2)}) {
        std::vector<double> xs;
        std::vector<double> ys;
        // The 1e-9 keeps the last point at 0.85 despite the rounding that the repeated additions
        // build up.
        for (double u = 0.15; u <= 0.85 + 1e-9; u += 0.002) {
            xs.push_back(x.at(u));
            ys.push_back(py(g * expected_density(shape, u)));
        }
        fig.polyline(xs, ys, kBand);
    }
    {
        std::vector<double> xs;
        std::vector<double> ys;
        for (double u = u_lo; u <= u_hi; u += 0.001) {
            xs.push_back(x.at(u));
            ys.push_back(py(expected_density(shape, u)));
        }
        fig.polyline(xs, ys, kTheory);
    }
    std::vector<double> xs;
    std::vector<double> ys;
    for (std::size_t i = 0; i < c.u.size(); ++i) {
        xs.push_back(x.at(c.u[i]));
        ys.push_back(py(c.measured[i]));
    }
    fig.polyline(xs, ys, kData);
    // Clipping ends here because the heading below sits above the box.
    fig.unclip();
    fig.frame(b, kInk);
    sp::TextStyle heading = label;
    heading.size = 14.0;
    fig.text(b.x, b.y - 16, title, heading);
    char mean[64];
    std::snprintf(mean, sizeof mean, "measured mean %.4f fmax", c.mean_over_fmax);
    sp::TextStyle in_plot = label;
    in_plot.down = sp::Align::start;
    in_plot.colour = kData.colour;
    fig.text(b.x + 10, b.y + 10, mean, in_plot);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kelvadon_sim_spectra_figure OUT.png|OUT.svg|OUT.pdf\n");
        return 2;
    }
    try {
        // The format is settled from the file name before the two long simulations start.
        const sp::FigureFormat format = sp::figure_format(argv[1], "OUT");
        const Curve tube = measure(kelvadon::VesselShape::tube);
        const Curve strip = measure(kelvadon::VesselShape::strip);
        sp::Figure fig(1200, 580, format);
        panel(fig, {100, 60, 470, 380}, "tube: flat from 0 to fmax, mean fmax / 2", kelvadon::VesselShape::tube, tube);
        panel(fig, {700, 60, 470, 380}, "strip: 1 / (2 \u221a(1 \u2212 f / fmax)), mean 2/3 fmax",
              kelvadon::VesselShape::strip, strip);
        sp::legend(fig, 100, 540,
                   {{"measured (Welch, 1023 segments of 256)", kData}, {"theory", kTheory}, {"theory \u00b1 2 dB", kBand}},
                   sp::TextStyle{13.0, kInk});
        fig.write(argv[1], argv[1]);
        std::printf("tube mean %.4f fmax, strip mean %.4f fmax\n", tube.mean_over_fmax, strip.mean_over_fmax);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
