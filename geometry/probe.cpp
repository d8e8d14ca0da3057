#include "geometry/probe.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "geometry/probe_weight.hpp"

namespace kelvadon {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct ScalarOps {
    using V = double;
    static V set1(double v) { return v; }
    static V add(V a, V b) { return a + b; }
    static V sub(V a, V b) { return a - b; }
    static V mul(V a, V b) { return a * b; }
    static V div(V a, V b) { return a / b; }
    static V abs(V a) { return std::fabs(a); }
    static V min(V a, V b) { return b < a ? b : a; }
    static V max(V a, V b) { return a < b ? b : a; }
    static V exp(V a) { return std::exp(a); }
};


struct Interval {
    double lo, hi;
};

// The x covered by the points within radius r(t) of the axis over its
// parameters [t0, t1]: at the ends, as the reach r(t) grows away from the
// focus. r_of gives r(t).
template <class R>
Interval x_span(const BeamAxis& a, double t0, double t1, R r_of) {
    const double across = std::sqrt(std::max(0.0, 1 - a.ux * a.ux));
    if (!std::isfinite(t0) || !std::isfinite(t1)) return {-kInf, kInf};
    const double x0 = a.fx + t0 * a.ux;
    const double x1 = a.fx + t1 * a.ux;
    return {std::min(x0 - r_of(t0) * across, x1 - r_of(t1) * across),
            std::max(x0 + r_of(t0) * across, x1 + r_of(t1) * across)};
}

// The parameters t (depth from the focus) of the continuous-wave beam's
// axis whose reach w(t) * spread meets |y| <= radius: the points at t lie
// within |fy + t uy| -+ w(t) spread sqrt(1 - uy^2) in y. The distance
// |fy + t uy| - radius - w(t) spread sqrt(1 - uy^2) falls to its least at
// t = -fy / uy and grows on either side of it (a V less a convex curve that
// grows more slowly), so the parameters form one interval, found by
// bisection; it is unbounded where the beam spreads as fast as it leaves
// the vessel.
Interval beam_interval(const BeamAxis& a, const GaussianBeam& b, double radius, double spread) {
    const double across = spread * std::sqrt(std::max(0.0, 1 - a.uy * a.uy));
    auto gap = [&](double t) { return std::fabs(a.fy + t * a.uy) - radius - b.width(t) * across; };
    if (std::fabs(a.uy) <= b.w0 * across / b.zr) return {-kInf, kInf};
    const double kink = -a.fy / a.uy;
    if (gap(kink) > 0) return {0, -1};
    auto edge = [&](double dir) {
        double in = kink;
        double step = radius + b.w0;
        double out = kink + dir * step;
        while (gap(out) <= 0) {
            in = out;
            step *= 2;
            out = kink + dir * step;
        }
        for (int i = 0; i < 200; ++i) {
            const double mid = 0.5 * (in + out);
            if (mid == in || mid == out) break;
            (gap(mid) <= 0 ? in : out) = mid;
        }
        return out;
    };
    return {edge(-1), edge(1)};
}

// The stretch narrowed to where the weight can reach the cut, levels
// nepers below 1 (cut_levels: the cut relative to the weight's peak). The box
// [x0, x1] x [-radius, radius] of the plane zt = 0 (zt only adds to every
// rho^2, and the weight is greatest there) is cut into cells, each bounded
// by detail::cell_bound_np. A cell whose bound lies below the cut holds no
// point above it; the next pass looks only over the cells left, with cells
// the finer, until the stretch stays as it is. Each stretch is widened by a
// part in 1e9 of its scale for the roundings of these steps.
//
// A cell of the cross-section (cell_stretch) is narrowed the same way over
// its own box: y about y_mid within y_half, every rho^2 raised by zt2, the
// zt^2 of its points at their least.
Interval narrowed_x(const ProbeWeight& p, double radius, double levels, Interval box, double y_mid = 0,
                    double y_half = -1, int cells_x = 128, int cells_y = 64, double zt2 = 0) {
    if (y_half < 0) y_half = radius;
    const int kCellsX = cells_x;
    const int kCellsY = cells_y;
    const double slack = 1e-9 * (1 + std::fabs(box.lo) + std::fabs(box.hi) + radius);
    for (int pass = 0; pass < 20; ++pass) {
        Interval next{kInf, -kInf};
        const double width = (box.hi - box.lo) / kCellsX;
        for (int i = 0; i < kCellsX; ++i) {
            const double x0 = box.lo + width * i;
            const double x1 = i + 1 == kCellsX ? box.hi : box.lo + width * (i + 1);
            for (int j = 0; j < kCellsY; ++j) {
                const double y0 = y_mid + y_half * (2.0 * j / kCellsY - 1);
                const double y1 = y_mid + y_half * (2.0 * (j + 1) / kCellsY - 1);
                if (detail::cell_bound_np(p, x0, x1, y0, y1, zt2) <= levels * (1 + 1e-9)) {
                    next.lo = std::min(next.lo, x0);
                    next.hi = std::max(next.hi, x1);
                }
            }
        }
        if (next.lo > next.hi) return next;
        next.lo = std::max(box.lo, next.lo - slack);
        next.hi = std::min(box.hi, next.hi + slack);
        if (!(next.lo > box.lo || next.hi < box.hi)) break;
        box = next;
    }
    return box;
}

}  // namespace

BeamAxis aim_beam(double px, double py, double tx, double ty, double focus_depth) {
    BeamAxis a;
    a.px = px;
    a.py = py;
    const double dx = tx - px;
    const double dy = ty - py;
    const double d = std::hypot(dx, dy);
    a.ux = dx / d;
    a.uy = dy / d;
    a.depth = focus_depth;
    a.fx = px + focus_depth * a.ux;
    a.fy = py + focus_depth * a.uy;
    return a;
}

ProbeWeight make_probe_weight(const ProbeSetup& s) {
    ProbeWeight p;
    p.model = s.model;
    p.beam = GaussianBeam::of(s.waist_cm, s.k);
    const double to_centre2 = std::hypot(s.centre_x - s.p2x, s.p2y);
    if (s.model == ProbeModel::pulsed) {
        p.rx = aim_beam(s.p2x, s.p2y, s.centre_x, 0, s.gate_depth_cm);
        p.tx = p.rx;
        const double lambda = 2 * std::numbers::pi / s.k;
        p.pulse_length = s.pulse_cycles * lambda / 2;
        p.gate_length = s.gate_length_cm;
        p.gate_half_base = (p.pulse_length + p.gate_length) / 2;
        p.gate_inv_ramp = 1 / std::min(p.pulse_length, p.gate_length);
    } else {
        p.tx = aim_beam(s.p1x, s.p1y, s.centre_x, 0, std::hypot(s.centre_x - s.p1x, s.p1y));
        p.rx = aim_beam(s.p2x, s.p2y, s.centre_x, 0, to_centre2);
    }
    p.loss_per_cm = s.attenuation_db_cm_mhz * (s.frequency_hz / 1e6) * std::log(10.0) / 20;
    return p;
}

double gate_weight(const ProbeWeight& p, double z) {
    return std::min(1.0, std::max(0.0, (p.gate_half_base - std::fabs(z)) * p.gate_inv_ramp));
}

ProbeTerm probe_term(const ProbeWeight& p, double x, double y, double zt2) {
    const ProbeVectors<ScalarOps> c(p);
    const ScattererAxes<ScalarOps> s(p, y, zt2);
    double re = 0;
    double im = 0;
    double path = 0;
    if (p.model == ProbeModel::pulsed) {
        probe_amplitude<ScalarOps, ProbeModel::pulsed>(c, s, x, re, im, path);
    } else {
        probe_amplitude<ScalarOps, ProbeModel::beams>(c, s, x, re, im, path);
    }
    return {{re, im}, path};
}

std::complex<double> probe_weight(const ProbeWeight& p, double x, double y, double zt2) {
    const ProbeTerm t = probe_term(p, x, y, zt2);
    return t.a * std::polar(1.0, p.beam.k * t.path);
}

double weight_peak_np(const ProbeWeight& p, double vessel_radius) {
    if (!(p.loss_per_cm > 0)) return 0;
    const bool pulsed = p.model == ProbeModel::pulsed;
    // -ln of the weight's amplitude at (x, y) of the plane zt = 0: each
    // beam's (w0 / w) exp(-rho^2 / w^2), the field squared pulsed, times the
    // gate (pulsed) and the loss over the ways' sum; only in front of the
    // transducers (behind them the paraxial beam stands for no real field,
    // and the loss is taken as none).
    auto falls = [&](double x, double y) {
        double beams = 0;
        double way = 0;
        for (const BeamAxis* a : {&p.tx, &p.rx}) {
            const double z = (x - a->fx) * a->ux + (y - a->fy) * a->uy;
            const double r = (y - a->fy) * a->ux - (x - a->fx) * a->uy;
            if (a->depth + z < 0) return kInf;
            const double w = p.beam.width(z);
            beams += std::log(w / p.beam.w0) + r * r / (w * w);
            way += a->depth + z;
            if (pulsed) {
                const double gate = gate_weight(p, z);
                return gate > 0 ? 2 * (beams + p.loss_per_cm * way) - std::log(gate) : kInf;
            }
        }
        return beams + p.loss_per_cm * way;
    };
    // A pattern search from the focus over a grid of 17 x 17 points: to the
    // best point of the grid, the grid shrunk fourfold about it unless it
    // lies on the grid's edge (the peak farther out). The focus's own value
    // (the lossless peak's place) is the start, so the peak found is never
    // below it; the points of the grid behind a transducer count for
    // nothing. Two beams are searched within the vessel's strip only:
    // beams that cross at a small angle overlap all the way back to the
    // transducers, where the loss is least, and a peak there the vessel
    // never sees.
    constexpr int kHalf = 8;
    const double scale = pulsed ? p.gate_half_base + p.beam.w0 : p.beam.w0 + p.beam.zr;
    const double least = 1e-12 * (scale + std::fabs(p.rx.fx) + std::fabs(p.rx.fy));
    double cx = p.rx.fx;
    double cy = p.rx.fy;
    double best = falls(cx, cy);
    double span = scale;
    for (int round = 0; round < 1000 && span > least; ++round) {
        double bx = cx;
        double by = cy;
        int reach = 0;
        for (int i = -kHalf; i <= kHalf; ++i) {
            for (int j = -kHalf; j <= kHalf; ++j) {
                const double x = cx + span * i / kHalf;
                const double y = cy + span * j / kHalf;
                if (!pulsed && std::fabs(y) > vessel_radius) continue;
                const double f = falls(x, y);
                if (f < best) {
                    best = f;
                    bx = x;
                    by = y;
                    reach = std::max(std::abs(i), std::abs(j));
                }
            }
        }
        cx = bx;
        cy = by;
        if (reach < kHalf) span /= 4;
    }
    return best;
}

double cut_levels(const ProbeWeight& p, double vessel_radius, double cut) {
    return std::log(1 / cut) + weight_peak_np(p, vessel_radius);
}

// Over a cell, each beam's amplitude is at most (w0 / w(z)) exp(-rho^2 /
// w(z)^2) with |z| at its least and rho at its least in the numerator, |z|
// at its greatest in the exponent's w (w grows with |z|; z and the signed
// distance from the axis are linear in x and y, so their extremes lie at
// the corners, or are 0 where they change sign), times the gate at its
// greatest (pulsed); and the loss is at its least over the least of the
// ways' sum from the transducers, the sum of depth + z with each z at its
// least (the weight takes that sum at least 0).
double detail::cell_bound_np(const ProbeWeight& p, double x0, double x1, double y0, double y1, double zt2) {
    const bool pulsed = p.model == ProbeModel::pulsed;
    double falls = 0;
    double way = 0;  // the least of the ways' sum from the transducers
    for (const BeamAxis* a : {&p.tx, &p.rx}) {
        double z_lo = kInf, z_hi = -kInf, r_lo = kInf, r_hi = -kInf;
        for (double x : {x0, x1}) {
            for (double y : {y0, y1}) {
                const double z = (x - a->fx) * a->ux + (y - a->fy) * a->uy;
                const double r = (y - a->fy) * a->ux - (x - a->fx) * a->uy;
                z_lo = std::min(z_lo, z);
                z_hi = std::max(z_hi, z);
                r_lo = std::min(r_lo, r);
                r_hi = std::max(r_hi, r);
            }
        }
        const double z_near = z_lo <= 0 && z_hi >= 0 ? 0 : std::min(std::fabs(z_lo), std::fabs(z_hi));
        const double z_far = std::max(std::fabs(z_lo), std::fabs(z_hi));
        const double r_near = r_lo <= 0 && r_hi >= 0 ? 0 : std::min(std::fabs(r_lo), std::fabs(r_hi));
        const double w = p.beam.width(z_far);
        const double beam = std::log(p.beam.width(z_near) / p.beam.w0) + (r_near * r_near + zt2) / (w * w);
        way += a->depth + z_lo;
        if (pulsed) {
            // The one beam, both ways, through the gate.
            const double gate = gate_weight(p, z_near);
            return gate > 0 ? 2 * (beam + p.loss_per_cm * std::max(0.0, way)) - std::log(gate) : kInf;
        }
        falls += beam;
    }
    return falls + p.loss_per_cm * std::max(0.0, way);
}

WeightExtent weight_extent(const ProbeWeight& p, double vessel_radius, double cut) {
    const double levels = cut_levels(p, vessel_radius, cut);
    WeightExtent out;
    if (p.model == ProbeModel::pulsed) {
        // Within the gate's base the reach is at most that at its ends.
        const BeamAxis& a = p.rx;
        const double spread = std::sqrt(levels / 2);
        const double h = p.gate_half_base;
        const double reach = p.beam.width(h) * spread;
        const double limit = vessel_radius + reach * std::sqrt(std::max(0.0, 1 - a.uy * a.uy));
        double t0 = -h;
        double t1 = h;
        if (a.uy != 0) {
            const double u0 = (-limit - a.fy) / a.uy;
            const double u1 = (limit - a.fy) / a.uy;
            t0 = std::max(t0, std::min(u0, u1));
            t1 = std::min(t1, std::max(u0, u1));
        } else if (std::fabs(a.fy) > limit) {
            t1 = t0 - 1;
        }
        if (t0 > t1) {
            out.meets = false;
            return out;
        }
        Interval x = x_span(a, t0, t1, [&](double) { return reach; });
        // And within the gate: z = (x - fx) ux + (y - fy) uy in [-h, h] for
        // some |y| <= radius, which bounds x alone when the beam is wide.
        if (a.ux != 0) {
            const double a0 = std::min((-vessel_radius - a.fy) * a.uy, (vessel_radius - a.fy) * a.uy);
            const double a1 = std::max((-vessel_radius - a.fy) * a.uy, (vessel_radius - a.fy) * a.uy);
            const double u0 = (-h - a1) / a.ux;
            const double u1 = (h - a0) / a.ux;
            // Widened by a part in 1e12 for the roundings of these few steps.
            const double slack = 1e-12 * (std::fabs(a.fx) + std::fabs(u0) + std::fabs(u1) + h);
            x.lo = std::max(x.lo, a.fx + std::min(u0, u1) - slack);
            x.hi = std::min(x.hi, a.fx + std::max(u0, u1) + slack);
        }
        if (std::isfinite(x.lo) && std::isfinite(x.hi)) x = narrowed_x(p, vessel_radius, levels, x);
        if (x.lo > x.hi) out.meets = false;
        out.start = x.lo;
        out.end = x.hi;
        return out;
    }
    const double spread = std::sqrt(levels);
    Interval x{-kInf, kInf};
    for (const BeamAxis* a : {&p.tx, &p.rx}) {
        const Interval t = beam_interval(*a, p.beam, vessel_radius, spread);
        if (t.lo > t.hi) {
            out.meets = false;
            return out;
        }
        const Interval xi = x_span(*a, t.lo, t.hi, [&](double u) { return p.beam.width(u) * spread; });
        x.lo = std::max(x.lo, xi.lo);
        x.hi = std::min(x.hi, xi.hi);
    }
    if (x.lo > x.hi) {
        out.meets = false;
    } else if (std::isfinite(x.lo) && std::isfinite(x.hi)) {
        x = narrowed_x(p, vessel_radius, levels, x);
        if (x.lo > x.hi) out.meets = false;
    }
    out.start = x.lo;
    out.end = x.hi;
    return out;
}

AxisStretch cell_stretch(const ProbeWeight& p, double vessel_radius, double levels, AxisStretch box, double y_mid,
                         double y_half, double zt_lo) {
    const Interval x = narrowed_x(p, vessel_radius, levels, {box.lo, box.hi}, y_mid, y_half, 32, 2, zt_lo * zt_lo);
    return {x.lo, x.hi};
}

}  // namespace kelvadon
