// Draws the range gate of examples/pulsed_gate_sweep.toml swept across its
// tube, as docs/sim-examples.md shows it: a run of the example at each gate
// depth from the near wall to the far one and a little beyond, its mean
// frequency (Welch, 256-sample Hann segments, half overlap) with ±1
// standard error from the spread of the segments' means; against it the
// mean that the weighting gives the parabolic profile (the power spectrum's
// first moment integrated from the beam's and the gate's weight over the
// tube's cross-section and along the flow, as the gate-sweep test works it
// out) and, thin, the profile itself at the gate's centre,
// 2 v(r) cos(theta) / lambda (1 - 3 / (4 k zR)), r = |depth - d0| sin(theta).
// The right-hand axis reads the frequency as a speed along the flow,
// f lambda / (2 cos theta), the velocity scale of the pulsed probe.
//
//   kelvadon_gate_sweep_figure OUT.png

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <exception>
#include <numbers>
#include <string>
#include <vector>

#include "geometry/probe.hpp"
#include "sim/engine.hpp"
#include "sim/probe_setup.hpp"
#include "sim/scenario.hpp"
#include "spectrum/moments.hpp"
#include "spectrum/raster.hpp"
#include "spectrum/welch.hpp"

namespace ks = kelvadon::sim;
namespace sp = kelvadon::spectrum;

namespace {

constexpr double kPi = std::numbers::pi;

struct Sink : kelvadon::SampleSink {
    std::vector<std::complex<double>> z;
    bool put(float i, float q) override {
        z.emplace_back(i, q);
        return true;
    }
};

ks::Scenario at_depth(double depth_cm) {
    return ks::load_scenario(KELVADON_EXAMPLES_DIR "/pulsed_gate_sweep.toml",
                             {"probe.gate_depth_cm=" + std::to_string(depth_cm)});
}

struct Point {
    double depth_cm;
    double mean_hz;
    double error_hz;  // standard error of the mean
    double weighting_hz = 0;
};

// The run's mean frequency and its standard error: the segments half
// overlap, so about sqrt(2) of them make one independent.
Point measure(double depth_cm) {
    const ks::Scenario s = at_depth(depth_cm);
    Sink sink;
    ks::simulate(s, sink);
    const sp::Spectra spectra = sp::welch(sink.z, sp::WelchOptions{1 / s.dt_s, 256, 0.5, sp::Window::hann});
    std::vector<double> means;
    for (std::size_t seg = 0; seg < spectra.segments; ++seg) {
        double p = 0, f1 = 0;
        for (std::size_t b = 0; b < spectra.bins; ++b) {
            p += spectra.at(seg, b);
            f1 += spectra.at(seg, b) * spectra.frequency(b);
        }
        means.push_back(f1 / p);
    }
    double mean = 0;
    for (double m : means) mean += m;
    mean /= static_cast<double>(means.size());
    double var = 0;
    for (double m : means) var += (m - mean) * (m - mean);
    const double n = static_cast<double>(means.size());
    return {depth_cm, sp::spectrum_moments(spectra).mean_hz, std::sqrt(var / (n - 1)) * std::sqrt(2.0 / n)};
}

struct Plot {
    int x0, y0, w, h;
    double d_lo, d_hi, f_lo, f_hi;
    int px(double d) const { return x0 + static_cast<int>(std::lround((d - d_lo) / (d_hi - d_lo) * w)); }
    int py(double f) const { return y0 + h - static_cast<int>(std::lround((f - f_lo) / (f_hi - f_lo) * h)); }
};

void polyline(sp::Raster& r, const Plot& p, const std::vector<double>& d, const std::vector<double>& f, sp::Rgb c,
              int thickness) {
    for (std::size_t i = 1; i < d.size(); ++i) {
        if (!std::isfinite(f[i - 1]) || !std::isfinite(f[i])) continue;
        for (int o = 0; o < thickness; ++o) r.line(p.px(d[i - 1]), p.py(f[i - 1]) + o, p.px(d[i]), p.py(f[i]) + o, c);
    }
}

void dot(sp::Raster& r, int x, int y, int radius, sp::Rgb c) {
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx)
            if (dx * dx + dy * dy <= radius * radius) r.set(x + dx, y + dy, c);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kelvadon_gate_sweep_figure OUT.png\n");
        return 2;
    }
    try {
        const ks::Scenario base = at_depth(3.0);
        const double lambda = base.speed_cm_s / base.frequency_hz;
        const double theta = ks::pulsed_doppler_angle_deg(base) * kPi / 180;
        const double centre = ks::centre_depth_cm(base);  // the tube's axis along the beam
        const double wall = base.radius_cm / std::sin(theta);  // from the axis to each wall along the beam
        const double kzr = 2 * kPi / lambda * ks::probe_weight_of(base).beam.zr;
        const double gouy = 1 - 3 / (4 * kzr);
        const double cm_s_per_hz = lambda / (2 * std::cos(theta));

        // The weighting's mean and the profile at the gate's centre every
        // 0.125 mm along the beam; the runs at every other of those depths,
        // from a little before the near wall to a little past the far one.
        std::vector<double> depths;
        for (int i = -36; i <= 36; ++i) depths.push_back(centre + 0.0125 * i);
        std::vector<double> weighting(depths.size());
        std::vector<double> profile(depths.size());
#pragma omp parallel for schedule(dynamic)
        for (std::size_t i = 0; i < depths.size(); ++i) weighting[i] = ks::laminar_mean(at_depth(depths[i])).mean_hz;
        for (std::size_t i = 0; i < depths.size(); ++i) {
            const double r = std::fabs(depths[i] - centre) * std::sin(theta);
            const double rr = r * r / (base.radius_cm * base.radius_cm);
            profile[i] = rr < 1 ? 2 * base.velocity_cm_s * (1 - rr) * std::cos(theta) / lambda * gouy : 0.0;
        }
        std::vector<Point> runs;
        for (std::size_t i = 4; i + 4 < depths.size(); i += 2) {
            Point pt = measure(depths[i]);
            pt.weighting_hz = weighting[i];
            const double r = std::fabs(depths[i] - centre) * std::sin(theta);
            std::printf(
                "gate at %.4f cm (r %.4f cm): mean %.1f Hz (+-%.1f), the weighting's %.1f Hz (%+.1f errors), "
                "the profile at the gate's centre %.1f Hz\n",
                pt.depth_cm, r, pt.mean_hz, pt.error_hz, weighting[i], (pt.mean_hz - weighting[i]) / pt.error_hz,
                profile[i]);
            if (std::isfinite(pt.mean_hz) && std::isfinite(pt.error_hz)) runs.push_back(pt);
        }

        const sp::Rgb ink{60, 60, 60};
        const sp::Rgb grid{225, 225, 225};
        const sp::Rgb theory{200, 60, 40};
        const sp::Rgb thin{90, 150, 60};
        const sp::Rgb data{30, 70, 170};
        sp::Raster img(1100, 800, sp::Rgb{255, 255, 255});
        // Above, the means; below, each less the weighting's.
        const Plot p{110, 60, 840, 400, centre - 0.45, centre + 0.45, 0, 2100};
        const Plot q{110, 520, 840, 160, centre - 0.45, centre + 0.45, -40, 40};
        for (const Plot* pl : {&p, &q}) {
            for (double d = 2.6; d <= 3.4 + 1e-9; d += 0.1)
                img.line(pl->px(d), pl->y0, pl->px(d), pl->y0 + pl->h, grid);
            for (const double d : {centre - wall, centre + wall})
                for (int y = pl->y0; y < pl->y0 + pl->h; y += 8) img.line(pl->px(d), y, pl->px(d), y + 3, ink);
        }
        for (double f = 500; f <= 2000 + 1e-9; f += 500) img.line(p.x0, p.py(f), p.x0 + p.w, p.py(f), grid);
        for (double f = -40; f <= 40 + 1e-9; f += 20) img.line(q.x0, q.py(f), q.x0 + q.w, q.py(f), grid);
        img.line(q.x0, q.py(0), q.x0 + q.w, q.py(0), theory);
        for (const double d : {centre - wall, centre + wall})
            img.text(p.px(d) - sp::text_width("wall", 2) / 2, p.y0 - 20, "wall", 2, ink);
        polyline(img, p, depths, weighting, theory, 2);
        polyline(img, p, depths, profile, thin, 1);
        // The profile less the weighting's mean, inside the tube and where
        // it stays on the scale.
        std::vector<double> smoothing(depths.size());
        for (std::size_t i = 0; i < depths.size(); ++i) {
            const double d = profile[i] - weighting[i];
            const bool inside = std::fabs(depths[i] - centre) < wall;
            smoothing[i] = inside && std::fabs(d) <= q.f_hi ? d : std::nan("");
        }
        polyline(img, q, depths, smoothing, thin, 1);
        auto error_bar = [&](const Plot& pl, double d, double f, double e) {
            const int x = pl.px(d);
            const int top = pl.py(f + e);
            const int bottom = pl.py(f - e);
            img.line(x, top, x, bottom, data);
            img.line(x - 4, top, x + 4, top, data);
            img.line(x - 4, bottom, x + 4, bottom, data);
            dot(img, x, pl.py(f), 3, data);
        };
        for (const Point& pt : runs) {
            error_bar(p, pt.depth_cm, pt.mean_hz, pt.error_hz);
            error_bar(q, pt.depth_cm, pt.mean_hz - pt.weighting_hz, pt.error_hz);
        }
        for (const Plot* pl : {&p, &q}) {
            img.line(pl->x0, pl->y0 + pl->h, pl->x0 + pl->w, pl->y0 + pl->h, ink);
            img.line(pl->x0, pl->y0, pl->x0 + pl->w, pl->y0, ink);
            img.line(pl->x0, pl->y0, pl->x0, pl->y0 + pl->h, ink);
            img.line(pl->x0 + pl->w, pl->y0, pl->x0 + pl->w, pl->y0 + pl->h, ink);
        }
        for (double d = 2.6; d <= 3.4 + 1e-9; d += 0.1) {
            char t[16];
            std::snprintf(t, sizeof t, "%.1f", d);
            img.text(q.px(d) - sp::text_width(t, 2) / 2, q.y0 + q.h + 8, t, 2, ink);
        }
        auto left_labels = [&](const Plot& pl, double from, double to, double step, const char* format) {
            for (double f = from; f <= to + 1e-9; f += step) {
                char t[16];
                if (std::fabs(f) < 1e-9)
                    std::snprintf(t, sizeof t, "0");
                else
                    std::snprintf(t, sizeof t, format, f);
                img.text(pl.x0 - 10 - sp::text_width(t, 2), pl.py(f) - sp::text_height(2) / 2, t, 2, ink);
            }
        };
        left_labels(p, 0, 2000, 500, "%.0f");
        left_labels(q, -40, 40, 20, "%+.0f");
        // The speed axis, every 10 cm/s.
        for (double v = 0; v / cm_s_per_hz <= p.f_hi; v += 10) {
            const int y = p.py(v / cm_s_per_hz);
            img.line(p.x0 + p.w, y, p.x0 + p.w + 6, y, ink);
            char t[16];
            std::snprintf(t, sizeof t, "%.0f", v);
            img.text(p.x0 + p.w + 10, y - sp::text_height(2) / 2, t, 2, ink);
        }
        auto upward = [&](int x, const Plot& pl, const char* label) {
            img.text(x, pl.y0 + pl.h / 2 + sp::text_width(label, 2) / 2, label, 2, ink, false);
        };
        upward(30, p, "mean frequency (Hz)");
        upward(p.x0 + p.w + 50, p, "f lambda / (2 cos 60) (cm/s)");
        upward(30, q, "less red (Hz)");
        const char* depth_label = "gate depth along the beam (cm)";
        img.text(q.x0 + q.w / 2 - sp::text_width(depth_label, 2) / 2, q.y0 + q.h + 32, depth_label, 2, ink);
        img.text(p.x0, 14, "the gate across a 6 mm tube: parabolic flow, 60 cm/s on the axis", 2, ink);
        img.text(p.x0, q.y0 - 30, "the runs and the profile at the gate's centre less the weighting's mean", 2, ink);
        char blue[96];
        std::snprintf(blue, sizeof blue, "blue: measured mean, +-1 standard error (%lld pulses a run)",
                      static_cast<long long>(base.steps));
        img.text(p.x0, q.y0 + q.h + 62, blue, 2, data);
        img.text(p.x0, q.y0 + q.h + 82, "red: the weighting's mean for the parabolic profile", 2, theory);
        img.text(p.x0, q.y0 + q.h + 102, "green: the profile at the gate's centre", 2, thin);
        img.write_png(argv[1], argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
