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
//   kelvadon_gate_sweep_figure OUT.png|OUT.svg|OUT.pdf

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
#include "spectrum/figure.hpp"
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
    double x0, y0, w, h;
    double d_lo, d_hi, f_lo, f_hi;
    double px(double d) const { return x0 + (d - d_lo) / (d_hi - d_lo) * w; }
    double py(double f) const { return y0 + h - (f - f_lo) / (f_hi - f_lo) * h; }
    sp::Box box() const { return {x0, y0, w, h}; }
    sp::Scale x() const { return {d_lo, d_hi, x0, x0 + w}; }
    sp::Scale y() const { return {f_lo, f_hi, y0 + h, y0}; }
};

void polyline(sp::Figure& fig, const Plot& p, const std::vector<double>& d, const std::vector<double>& f,
              const sp::Stroke& stroke) {
    std::vector<double> xs;
    std::vector<double> ys;
    for (std::size_t i = 0; i < d.size(); ++i) {
        xs.push_back(p.px(d[i]));
        ys.push_back(std::isfinite(f[i]) ? p.py(f[i]) : std::nan(""));
    }
    fig.polyline(xs, ys, stroke);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kelvadon_gate_sweep_figure OUT.png|OUT.svg|OUT.pdf\n");
        return 2;
    }
    try {
        const sp::FigureFormat format = sp::figure_format(argv[1], "OUT");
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

        const sp::Rgb ink{40, 40, 40};
        const sp::Rgb theory{200, 60, 40};
        const sp::Rgb thin{90, 150, 60};
        const sp::Rgb data{30, 70, 170};
        sp::Figure img(1100, 820, format);
        // Above, the means; below, each less the weighting's.
        const Plot p{110, 60, 840, 400, centre - 0.45, centre + 0.45, 0, 2100};
        const Plot q{110, 530, 840, 160, centre - 0.45, centre + 0.45, -40, 40};
        const sp::TextStyle label{13.0, ink};
        std::vector<double> depth_ticks;
        for (int i = 26; i <= 34; ++i) depth_ticks.push_back(i / 10.0);
        for (const Plot* pl : {&p, &q}) {
            img.clip(pl->box());
            for (const double d : {centre - wall, centre + wall})
                img.line(pl->px(d), pl->y0, pl->px(d), pl->y0 + pl->h, sp::Stroke{ink, 1.0, sp::Dash::dashed});
            img.unclip();
        }
        img.line(q.x0, q.py(0), q.x0 + q.w, q.py(0), sp::Stroke{theory, 1.5});
        for (const double d : {centre - wall, centre + wall}) {
            sp::TextStyle t = label;
            t.across = sp::Align::centre;
            img.text(p.px(d), p.y0 - 12, "wall", t);
        }
        sp::AxisStyle depth_axis;
        depth_axis.labels = label;
        depth_axis.grid = true;
        depth_axis.label = [](double d) { return sp::tick_label(d, 0.1); };
        sp::axis(img, p.box(), sp::Side::bottom, p.x(), depth_ticks, depth_axis);
        depth_axis.title = "gate depth along the beam (cm)";
        sp::axis(img, q.box(), sp::Side::bottom, q.x(), depth_ticks, depth_axis);
        sp::AxisStyle mean_axis;
        mean_axis.labels = label;
        mean_axis.grid = true;
        mean_axis.title = "mean Doppler shift (Hz)";
        mean_axis.label = [](double f) { return sp::tick_label(f, 1); };
        sp::axis(img, p.box(), sp::Side::left, p.y(), sp::ticks(0, 2000, 500), mean_axis);
        sp::AxisStyle less_axis = mean_axis;
        less_axis.title = "measured - expected (Hz)";
        less_axis.label = [](double f) {
            std::string t(f > 0 ? "+" : "");
            t += sp::tick_label(f, 1);
            return t;
        };
        sp::axis(img, q.box(), sp::Side::left, q.y(), sp::ticks(-40, 40, 20), less_axis);
        // The speed axis, every 10 cm/s.
        sp::AxisStyle speed_axis;
        speed_axis.labels = label;
        speed_axis.title = "speed along the flow (cm/s)";
        speed_axis.label = [](double v) { return sp::tick_label(v, 1); };
        const sp::Scale speed{0, p.f_hi * cm_s_per_hz, p.y0 + p.h, p.y0};
        sp::axis(img, p.box(), sp::Side::right, speed, sp::ticks(0, p.f_hi * cm_s_per_hz, 10), speed_axis);
        const sp::Stroke weighting_stroke{theory, 2.0};
        const sp::Stroke profile_stroke{thin, 1.25, sp::Dash::dashed};
        img.clip(p.box());
        polyline(img, p, depths, weighting, weighting_stroke);
        polyline(img, p, depths, profile, profile_stroke);
        img.unclip();
        // The profile less the weighting's mean, inside the tube and where
        // it stays on the scale.
        std::vector<double> smoothing(depths.size());
        for (std::size_t i = 0; i < depths.size(); ++i) {
            const double d = profile[i] - weighting[i];
            const bool inside = std::fabs(depths[i] - centre) < wall;
            smoothing[i] = inside && std::fabs(d) <= q.f_hi ? d : std::nan("");
        }
        img.clip(q.box());
        polyline(img, q, depths, smoothing, profile_stroke);
        img.unclip();
        const sp::Stroke bar{data, 1.25};
        auto error_bar = [&](const Plot& pl, double d, double f, double e) {
            const double x = pl.px(d);
            const double top = pl.py(f + e);
            const double bottom = pl.py(f - e);
            img.line(x, top, x, bottom, bar);
            img.line(x - 4, top, x + 4, top, bar);
            img.line(x - 4, bottom, x + 4, bottom, bar);
            img.disc(x, pl.py(f), 3, data);
        };
        for (const Point& pt : runs) {
            error_bar(p, pt.depth_cm, pt.mean_hz, pt.error_hz);
            error_bar(q, pt.depth_cm, pt.mean_hz - pt.weighting_hz, pt.error_hz);
        }
        img.frame(p.box(), ink);
        img.frame(q.box(), ink);
        sp::TextStyle heading = label;
        heading.size = 15.0;
        img.text(p.x0, 24, "The range gate across a 6 mm tube: parabolic flow, 60 cm/s on the axis, beam at 60\u00b0",
                 heading);
        img.text(p.x0, q.y0 - 22, "Measured mean less the expected mean (the weighting's), and the profile less it", label);
        char runs_label[96];
        std::snprintf(runs_label, sizeof runs_label, "measured mean \u00b1 1 standard error (%lld pulses a run)",
                      static_cast<long long>(base.steps));
        const double ly = q.y0 + q.h + 62;
        const double lx = sp::legend(img, p.x0 + 20, ly, {{"expected mean: the gate's weighting of the profile", weighting_stroke},
                                                       {"flow speed at the gate's centre", profile_stroke}},
                                     label);
        (void)lx;
        error_bar(Plot{p.x0 + 34, ly + 24 - 10, 1, 20, 0, 1, 0, 1}, 0, 0.5, 0.4);
        img.text(p.x0 + 54, ly + 24, runs_label, label);
        img.write(argv[1], argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
