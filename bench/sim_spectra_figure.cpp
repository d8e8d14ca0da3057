// Draws the Poiseuille spectra of kelvadon-sim against theory, as
// docs/validation.md shows them: parabolic flow in a tube (flat from 0 to
// fmax) and in a strip (1 / sqrt(1 - f / fmax)), the whole vessel inside a
// 4 cm rectangular sample volume, the transducers 100 cm away, 4 kHz
// sampling, fmax = 1.6 kHz; the scenario of the PoiseuilleSpectrum tests
// with a record four times as long (32.8 s, 1023 Welch segments of 256).
//
//   kelvadon_sim_spectra_figure OUT.png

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
#include "spectrum/raster.hpp"
#include "spectrum/welch.hpp"

namespace ks = kelvadon::sim;
namespace sp = kelvadon::spectrum;

namespace {

// Collects the whole run in memory, since Welch needs the complete record. put widens each float
// pair to double and always returns true, so the sink itself never refuses a sample.
struct Sink : kelvadon::SampleSink {
    std::vector<std::complex<double>> z;
    bool put(float i, float q) override {
        z.emplace_back(i, q);
        return true;
    }
};

// u and measured are parallel arrays filled together in measure, one entry per plotted bin.
// mean_over_fmax comes from the full spectrum, so it isn't limited to the range of u.
struct Curve {
    std::vector<double> u;         // f / fmax
    std::vector<double> measured;  // power density times fmax over the power
    double mean_over_fmax = 0;
};

// Both shapes integrate to 1 over u in [0, 1), which makes them comparable with the normalised
// measurement; their means are 1/2 and 2/3. Returning 0 from u = 1 on also keeps the strip's
// square root away from zero. At u = 0.75 the strip gives 0.5 / 0.5 = 1.
double expected_density(kelvadon::VesselShape shape, double u) {
    if (u < 0 || u >= 1) return 0.0;
    return shape == kelvadon::VesselShape::tube ? 1.0 : 0.5 / std::sqrt(1.0 - u);
}

Curve measure(kelvadon::VesselShape shape) {
    ks::Scenario s;
    s.generator = ks::Generator::counter;
    // 131072 samples; segments of 256 advancing by 128 give (131072 - 256) / 128 + 1 = 1023 of
    // them.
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
    // 0.4 of 4000 Hz is 1600 Hz, below the 2000 Hz Nyquist limit, so the top of the spectrum does
    // not wrap round to negative frequencies.
    const double fmax = 0.4 * rate;
    // Solves the Doppler relation fmax = F v (1 + cos angle) / c for the carrier F, so that the
    // peak velocity lands on fmax. A change to the angle or velocity therefore moves the carrier
    // and leaves the plot's scale alone.
    s.frequency_hz = fmax * s.speed_cm_s / (s.velocity_cm_s * (1.0 + std::cos(s.angle_deg * std::numbers::pi / 180)));
    Sink sink;
    ks::simulate(s, sink);
    const sp::Spectra spectra = sp::welch(sink.z, sp::WelchOptions{rate, 256, 0.5, sp::Window::hann});
    // 300 per cm over 4 cm gives 1200. Dividing by this expected power, not by the measured one,
    // lets an error in overall level show up in the figure.
    const double power = s.density_per_cm * s.length_cm;
    Curve c;
    for (std::size_t b = 0; b < spectra.bins; ++b) {
        const double f = spectra.frequency(b);
        // Keeps only what the panel's horizontal axis covers; these limits must match u_lo and
        // u_hi in panel, or the curve would run outside the frame.
        if (f < -0.1 * fmax || f > 1.15 * fmax) continue;
        c.u.push_back(f / fmax);
        // Power per bin becomes density per Hz, then density per unit of u through the factor
        // fmax.
        c.measured.push_back(spectra.average[b] / spectra.bin_width() * fmax / power);
    }
    c.mean_over_fmax = sp::spectrum_moments(spectra).mean_hz / fmax;
    return c;
}

void panel(sp::Raster& r, int x0, int y0, int w, int h, const std::string& title, kelvadon::VesselShape shape,
           const Curve& c) {
    const sp::Rgb axis{60, 60, 60};
    const sp::Rgb grid{225, 225, 225};
    const sp::Rgb theory{200, 60, 40};
    const sp::Rgb band{240, 170, 150};
    const sp::Rgb data{30, 70, 170};
    const double u_lo = -0.1;
    const double u_hi = 1.15;
    const double y_hi = 3.0;
    auto px = [&](double u) { return x0 + static_cast<int>(std::lround((u - u_lo) / (u_hi - u_lo) * w)); };
    // Pixel rows grow downwards, hence the subtraction. Values above y_hi are held at the top
    // edge: the strip's theory passes 3 at u = 1 - 1/36, about 0.972.
    auto py = [&](double v) { return y0 + h - static_cast<int>(std::lround(std::min(v, y_hi) / y_hi * h)); };
    for (double u = 0; u <= 1.0001; u += 0.25) r.line(px(u), y0, px(u), y0 + h, grid);
    for (double v = 0.5; v <= y_hi + 1e-9; v += 0.5) r.line(x0, py(v), x0 + w, py(v), grid);
    // The ±2 dB band about the expected shape over 15 % .. 85 % of fmax.
    for (const double g : {std::pow(10.0, 0.2), std::pow(10.0, -0.2)}) {
        // A negative last_x means there is no previous point yet; this works because the panels
        // lie at positive x.
        int last_x = -1;
        int last_y = 0;
        for (double u = 0.15; u <= 0.85 + 1e-9; u += 0.002) {
            const int x = px(u);
            const int y = py(g * expected_density(shape, u));
            if (last_x >= 0) r.line(last_x, last_y, x, y, band);
            last_x = x;
            last_y = y;
        }
    }
    {
        int last_x = -1;
        int last_y = 0;
        // Fine steps make the jumps at u = 0 and u = 1 come out as practically vertical strokes.
        for (double u = u_lo; u <= u_hi; u += 0.001) {
            const int x = px(u);
            const int y = py(expected_density(shape, u));
            if (last_x >= 0) r.line(last_x, last_y, x, y, theory);
            last_x = x;
            last_y = y;
        }
    }
    // Drawn after the theory so that the data stays visible on top. Starting at 1 leaves an empty
    // or single-point curve undrawn.
    for (std::size_t i = 1; i < c.u.size(); ++i)
        r.line(px(c.u[i - 1]), py(c.measured[i - 1]), px(c.u[i]), py(c.measured[i]), data);
    r.line(x0, y0 + h, x0 + w, y0 + h, axis);
    r.line(x0, y0, x0, y0 + h, axis);
    for (double u = 0; u <= 1.0001; u += 0.25) {
        char t[16];
        std::snprintf(t, sizeof t, "%.2f", u);
        r.text(px(u) - sp::text_width(t, 2) / 2, y0 + h + 8, t, 2, axis);
    }
    for (double v = 0; v <= y_hi + 1e-9; v += 1.0) {
        char t[16];
        std::snprintf(t, sizeof t, "%.0f", v);
        r.text(x0 - 12 - sp::text_width(t, 2), py(v) - sp::text_height(2) / 2, t, 2, axis);
    }
    r.text(x0 + w / 2 - sp::text_width("f / fmax", 2) / 2, y0 + h + 30, "f / fmax", 2, axis);
    r.text(x0, y0 - 26, title, 2, axis);
    char mean[64];
    std::snprintf(mean, sizeof mean, "mean %.4f fmax", c.mean_over_fmax);
    r.text(x0 + 10, y0 + 8, mean, 2, data);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kelvadon_sim_spectra_figure OUT.png\n");
        return 2;
    }
    try {
        // Both runs finish before anything is drawn, so an exception from either leaves no image
        // written.
        const Curve tube = measure(kelvadon::VesselShape::tube);
        const Curve strip = measure(kelvadon::VesselShape::strip);
        sp::Raster r(1200, 560, sp::Rgb{255, 255, 255});
        // The panels span x from 90 to 570 and from 690 to 1170; the gaps to their left hold the
        // tick labels, and the space below y = 450 the axis text and legend.
        panel(r, 90, 70, 480, 380, "tube: flat, mean fmax / 2", kelvadon::VesselShape::tube, tube);
        panel(r, 690, 70, 480, 380, "strip: 1/sqrt(1 - f/fmax), mean 2/3 fmax", kelvadon::VesselShape::strip, strip);
        r.text(90, 520, "blue: measured (Welch, 1023 segments)   red: theory   pink: +-2 dB", 2, sp::Rgb{60, 60, 60});
        r.text(30, 430, "power density x fmax / power", 2, sp::Rgb{60, 60, 60}, false);
        r.write_png(argv[1], argv[1]);
        std::printf("tube mean %.4f fmax, strip mean %.4f fmax\n", tube.mean_over_fmax, strip.mean_over_fmax);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
