#pragma once

// The transit sum done the slow way, for the tests: every scatterer the
// field holds near the band, at every step of the run, its contribution
// w e^(j k (r1 + r2)) summed in long double, with no spans, pages, items or
// vector lanes; and, beside each step's sum, a bound on how far the
// engine's float sample may lie from it.
//
// What is the same as in the engine, by definition:
//   - the scatterers: FlowField::draw_block, block by block. The blocks are
//     enumerated here from the field's layout alone (a D-laid stratum's
//     block b holds D_in in [b, b + 1) * span), over the whole range of the
//     run's centre-line displacement and two blocks more on each side, not
//     through FlowField::blocks_for: a scatterer that blocks_for leaves out
//     shows as a difference;
//   - the position at step j, in the engine's own doubles:
//     x_j = x0 - g * D_j, the product and the difference each rounded to
//     double, with D_j = transit_displacement(run, j);
//   - inside at step j: start <= x_j <= end with the doubles of run.window
//     (so a step at which x_j lies exactly on an edge is inside, and counts
//     as a contribution, although the triangular and Hann windows give it
//     weight 0). Within a stretch over which D moves one way, x_j moves one
//     way too (rounding is monotone), so the steps inside form one run of
//     steps there, and the engine's spans are exactly these steps.
// Everything after x_j is computed here in long double from the same
// doubles (y, zz, the amplitude, c1, s1, c2, s2, k, the window's start,
// half length and gaussian constant): the weight, the two distances, the
// phase, cos and sin (the C library's long double ones) and the sums.
//
// The bound, derived for the engine's arithmetic (u = 2^-53, the unit
// roundoff of double; the engine's operations are separately rounded
// double additions, multiplications and square roots):
//   path   r1 = sqrt((c1 - x)^2 + ((s1 - y)^2 + zz)): one rounding in
//          each difference, one in each square, one in (s1 - y)^2 + zz,
//          one in the sum of non-negative terms, one in the root: relative
//          error below 3.5u; r2 likewise; their sum rounded, below 4.5u of
//          the path P (about 4 cm here).
//   phase  in quarter turns, P * hi + P * lo with hi + lo = 2k / pi to
//          about 2^-64 relative: two more roundings, so the phase k P
//          (about 1600 rad for 10 MHz and 4 cm) is within 6.5u k P + 3 *
//          2^-64 k P < 8u k P of the exact one (1.4e-12 rad here);
//   sin, cos  within 2.5 ulp of the sine and cosine of the engine's phase,
//          and an ulp of a value of magnitude at most 1 is at most 2^-52:
//          5u. So each of the engine's cos and sin lies within
//          t = 8u k P + 5u of the exact one;
//   weight each policy below states its own bound e (the window's from its
//          formula's roundings, the amplitude's product one rounding);
//   term   cos_e * w_e rounded: within t (|w| + e) + e + u (|w| + e)(1 + t)
//          of cos * w;
//   sum    a step's terms (n of them, the scatterers inside at that step)
//          added in some order, partial sums of items then added in order,
//          all in double: whatever the order, within gamma_n = n u / (1 - n u)
//          times the sum of the terms' magnitudes (the masked lanes add
//          exact zeros);
//   float  the sample is the double sum rounded to float: within 2^-24 of
//          the float's magnitude (half an ulp), or 2^-150 below the normal
//          range;
//   here   the long double arithmetic of this file: the phase within
//          8 * 2^-64 k P, cosl and sinl within 2 ulp, the sum within
//          n 2^-64 of the magnitudes: added to the bound.
// In practice the float rounding is the whole bound (the double errors are
// about 1e-12 of a term); a fault that moves one contribution of a step by
// more than about 1e-7 of the step's sum shows.
//
// New weights plug in as policies: any object with
//   RefWeight operator()(const Scatterer& s, int64_t j, double x) const
// giving the weight of scatterer s at step j, where it is at x (inside the
// band), and a bound on how far the engine's double weight may lie from
// that value (in each part, for a complex weight: a policy with
// kComplex = true, whose term the engine turns as re cos - im sin,
// re sin + im cos: two more products and a sum, each rounded, and an error
// in either part); compose them with Times in the order the engine
// multiplies them (each product rounded). A path other than r1 + r2 from
// the run's two points plugs in as a Path policy in place of PointPaths:
//   long double operator()(const TransitRun& run, const Scatterer& s,
//                          double x) const   the path whose phase is k path,
// within 4.5u of the engine's (the bound of the phase above holds for it).
// A motion other than g times the centre-line
// displacement plugs in as a Motion policy in place of LaminarMotion:
//   double position(const Scatterer& s, int64_t j) const   the engine's x_j
//   bool may_enter(const Scatterer& s, const Window& w) const   false only
//        when x_j lies outside the band at every step (true is always
//        right, only slower).

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include "field/flow_field.hpp"
#include "geometry/probe.hpp"
#include "synthesis/transit.hpp"
#include "synthesis/transit_plan.hpp"
#include "synthesis/window.hpp"

namespace kelvadon::test {

inline constexpr long double kDoubleRound = 0x1p-53L;  // u, the unit roundoff of double
inline constexpr long double kLongRound = 0x1p-64L;    // that of long double

// A weight as the reference knows it: its value, and a bound on how far the
// engine's double weight may lie from it.
struct RefWeight {
    long double value = 1;  // a complex weight's real part
    long double error = 0;
    long double im = 0;  // its imaginary part
};

// Whether a weight policy's weights are complex.
template <class W>
inline constexpr bool kComplexWeight = requires { requires W::kComplex; };

// The sample-volume window of run.window, from its start, its half length
// and (gaussian) its constant 1 / (2 sigma^2); the caller knows x to be
// inside the band. Bounds of the engine's double formulas (window_kernel.hpp):
//   triangular  centre and x - centre, half - |.|, the product by 1 / half:
//               u (|centre| / half + 5)
//   rectangular exact
//   gaussian    x - centre, its square, the product by the constant move the
//               exponent a by at most 2 |d| u (|centre| + |d|) gauss + 3u a;
//               exp within an ulp: w (e^da da) + 2u w, with a margin
//   hann        the angle (x - start) * 2 / length in quarter turns within
//               3u of 2 quarter turns, the sine within 5u, its square:
//               2 (3 pi u + 5u) + u < 30u
struct WindowWeight {
    Window w;
    RefWeight operator()(const Scatterer&, int64_t, double x) const {
        const long double u = kDoubleRound;
        const long double half = w.half;
        const long double centre = static_cast<long double>(w.start) + half;
        const long double d = static_cast<long double>(x) - centre;
        switch (w.kind) {
            case WindowKind::triangular:
                return {(half - std::fabs(d)) / half, u * (std::fabs(centre) / half + 5)};
            case WindowKind::rectangular:
                return {1.0L, 0.0L};
            case WindowKind::gaussian: {
                const long double a = d * d * w.gauss;
                const long double value = std::exp(-a);
                const long double da = 2 * std::fabs(d) * u * (std::fabs(centre) + std::fabs(d)) * w.gauss + 3 * u * a;
                return {value, 1.01L * (value * std::exp(da) * da + 2 * u * value) + 4 * kLongRound};
            }
            case WindowKind::hann: {
                const long double s = std::sin(static_cast<long double>(std::numbers::pi_v<long double>) *
                                               (static_cast<long double>(x) - w.start) / (2 * half));
                return {s * s, 30 * u};
            }
        }
        return {0.0L, 0.0L};
    }
};

// The scatterer's Rayleigh amplitude, as drawn.
struct AmplitudeWeight {
    RefWeight operator()(const Scatterer& s, int64_t, double) const { return {s.ampl, 0.0L}; }
};

// The product of two weights, rounded once as the engine rounds it; B
// real (the engine multiplies each part of a complex A by it).
template <class A, class B>
struct Times {
    static_assert(!kComplexWeight<B>);
    static constexpr bool kComplex = kComplexWeight<A>;
    A a;
    B b;
    RefWeight operator()(const Scatterer& s, int64_t j, double x) const {
        const RefWeight p = a(s, j, x);
        const RefWeight q = b(s, j, x);
        const long double value = p.value * q.value;
        const long double im = p.im * q.value;
        const long double part = std::max(std::fabs(value), std::fabs(im));
        const long double error = std::max(std::fabs(p.value), std::fabs(p.im)) * q.error + std::fabs(q.value) * p.error +
                                  p.error * q.error;
        return {value, error + kDoubleRound * (part + error), im};
    }
};

// A probe's complex weight a (probe_term, geometry/probe.hpp's plain form):
// the kernels evaluate the same sequence of double operations
// (geometry/probe_weight.hpp) but for the exponential, theirs within 1.5 ulp
// of e^t (synthesis/vector_exp.hpp, 0 below e^-708) and the C library's
// within an ulp, so the two lie within 5u of each other (relative); every
// rounded product after it (beams: two, into g and into each part; pulsed:
// four) adds at most 2u to the gap of the two computations: each part
// within 13u of the magnitude of a, taken as 16u of |re| + |im|, and a
// subnormal's ulp; where |re| + |im| is below 2^-1020, the exponential may
// be below e^-708 = 2^-1021.4, which the kernels' takes as 0 (no factor of
// the weight exceeds 1), so the whole of it as well.
struct ProbeAmplitude {
    static constexpr bool kComplex = true;
    const ProbeWeight* probe;
    RefWeight operator()(const Scatterer& s, int64_t, double x) const {
        const ProbeTerm t = probe_term(*probe, x, s.y, s.zz);
        const long double m = std::fabs(static_cast<long double>(t.a.real())) + std::fabs(t.a.imag());
        const long double flushed = m < 0x1p-1020L ? m : 0.0L;
        return {t.a.real(), 16 * kDoubleRound * m + 0x1p-1070L + flushed, t.a.imag()};
    }
};

// The path of the point model: r1 + r2 from the run's points (c1, s1, 0)
// and (c2, s2, 0).
struct PointPaths {
    long double operator()(const TransitRun& run, const Scatterer& s, double x) const {
        const long double dx1 = static_cast<long double>(run.c1) - x;
        const long double dy1 = static_cast<long double>(run.s1) - s.y;
        const long double dx2 = static_cast<long double>(run.c2) - x;
        const long double dy2 = static_cast<long double>(run.s2) - s.y;
        const long double r1 = std::sqrt(dx1 * dx1 + dy1 * dy1 + s.zz);
        const long double r2 = std::sqrt(dx2 * dx2 + dy2 * dy2 + s.zz);
        return r1 + r2;
    }
};

// A probe's path (probe_term's): the same double operations as the
// kernels', so the very path they turn by.
struct ProbePath {
    const ProbeWeight* probe;
    long double operator()(const TransitRun&, const Scatterer& s, double x) const {
        return probe_term(*probe, x, s.y, s.zz).path;
    }
};

// The field's own motion: each scatterer carried at g times the centre-line
// speed, x_j = x0 - g * D_j in doubles.
struct LaminarMotion {
    std::vector<double> disp;  // D_j at each step
    double lo = 0, hi = 0;     // the least and the greatest of them

    explicit LaminarMotion(const TransitRun& run) {
        disp.resize(static_cast<size_t>(run.steps));
        for (int64_t j = 0; j < run.steps; ++j) disp[static_cast<size_t>(j)] = transit_displacement(run, j);
        if (!disp.empty()) {
            lo = *std::min_element(disp.begin(), disp.end());
            hi = *std::max_element(disp.begin(), disp.end());
        }
    }
    double position(const Scatterer& s, int64_t j) const { return s.x0 - s.g * disp[static_cast<size_t>(j)]; }
    // x_j is monotone in D_j (g >= 0, and rounding is monotone), so it lies
    // between its values at the least and the greatest D_j: outside the
    // band at both ends on one side, it is outside at every step.
    bool may_enter(const Scatterer& s, const Window& w) const {
        return !disp.empty() && !(s.x0 - s.g * hi > w.end) && !(s.x0 - s.g * lo < w.start);
    }
};

// Calls fn(s) for every scatterer of the field that may be inside the band
// at a centre-line displacement in [d_lo, d_hi]: each stratum laid out by
// position whole, of a stratum laid out by place the blocks whose x0 lies
// within the reach g_hi f_hi d of the band, and of each D-laid stratum the
// blocks whose D_in lies in [d_lo - length / (g_lo f_lo), d_hi] (f_lo its
// slowest speed factor), two more on each side of either.
template <class Fn>
void for_each_scatterer(const FlowField& field, double d_lo, double d_hi, bool amplitudes, Fn fn) {
    const double length = field.setup().band_end - field.setup().band_start;
    std::vector<Scatterer> block;
    for (int32_t k = 0; k < static_cast<int32_t>(field.strata().size()); ++k) {
        const Stratum& st = field.strata()[static_cast<size_t>(k)];
        int64_t first = 0;
        int64_t last = st.blocks - 1;
        if (st.by_place) {
            const double reach = st.g_hi * st.f_hi;
            const double x_lo = field.setup().band_start + std::min(0.0, reach * d_lo);
            const double x_hi = field.setup().band_end + std::max(0.0, reach * d_hi);
            first = static_cast<int64_t>(std::floor((x_lo - st.origin) / st.span)) - 2;
            last = static_cast<int64_t>(std::floor((x_hi - st.origin) / st.span)) + 2;
        } else if (!st.by_position) {
            first = static_cast<int64_t>(std::floor((d_lo - length / (st.g_lo * st.f_lo)) / st.span)) - 2;
            last = static_cast<int64_t>(std::floor(d_hi / st.span)) + 2;
        }
        for (int64_t b = first; b <= last; ++b) {
            block.clear();
            field.draw_block(k, b, amplitudes, block);
            for (const Scatterer& s : block) fn(s);
        }
    }
}

struct ReferenceStep {
    long double i = 0;
    long double q = 0;
    long double error = 0;  // bound on the engine's double sums' distance from i and q
    int64_t inside = 0;     // scatterers inside the band at this step
};

struct ReferenceSum {
    std::vector<ReferenceStep> steps;
    int64_t scatterers = 0;     // inside the band at one step at least
    int64_t contributions = 0;  // scatterer-steps inside the band
    int64_t reentries = 0;      // scatterers that come into the band more than once
};

// Which of a scatterer's positions inside the band the engine sums: with
// the point model all of them. A Band policy gives
//   bool holds(const Scatterer& s, double x) const   whether the engine sums
//        s at x (x inside the band);
//   void neglected(const Scatterer& s, double x) const   called for each
//        position inside the band it does not sum.
struct WholeBand {
    bool holds(const Scatterer&, double) const { return true; }
    void neglected(const Scatterer&, double) const {}
};

// A probe's: the engine sums a scatterer only inside its own stretch of the
// band, its cell's (synthesis/transit_plan.hpp's ProbeReach, by definition
// the engine's). Of the positions left out it keeps the largest magnitude
// of the probe's weight there, to be held against the cut.
struct ReachBand {
    const ProbeReach* reach;
    const ProbeWeight* probe;
    long double* largest_neglected;  // the largest |weight| left out
    int64_t* neglected_count;        // how many positions were left out
    bool holds(const Scatterer& s, double x) const {
        const int32_t c = reach->cell(s);
        return !(x < reach->start(c)) && !(reach->end(c) < x);
    }
    void neglected(const Scatterer& s, double x) const {
        const long double m = std::abs(probe_weight(*probe, x, s.y, s.zz));
        *largest_neglected = std::max(*largest_neglected, m);
        ++*neglected_count;
    }
};

// The direct sum of the run over the field, with the given motion, weight
// and path, of the positions band holds.
template <class Motion, class Weight, class Path = PointPaths, class Band = WholeBand>
ReferenceSum transit_reference(const FlowField& field, const TransitRun& run, const Motion& motion,
                               const Weight& weight, double d_lo, double d_hi, const Path& path = {},
                               const Band& band = {}) {
    const long double u = kDoubleRound;
    const long double ul = kLongRound;
    const Window& w = run.window;
    ReferenceSum out;
    out.steps.resize(static_cast<size_t>(run.steps));
    std::vector<long double> magnitude(out.steps.size(), 0.0L);  // sum of the terms' magnitudes, with their errors
    for_each_scatterer(field, d_lo, d_hi, run.amplitudes, [&](const Scatterer& s) {
        if (!motion.may_enter(s, w)) return;
        int64_t entries = 0;
        bool was_inside = false;
        for (int64_t j = 0; j < run.steps; ++j) {
            const double x = motion.position(s, j);
            bool inside = !(x < w.start) && !(w.end < x);
            if (inside && !band.holds(s, x)) {
                band.neglected(s, x);
                inside = false;
            }
            if (inside && !was_inside) ++entries;
            was_inside = inside;
            if (!inside) continue;
            ++out.contributions;
            ReferenceStep& step = out.steps[static_cast<size_t>(j)];
            ++step.inside;
            const RefWeight wt = weight(s, j, x);
            const long double phase = static_cast<long double>(run.k) * path(run, s, x);
            const long double cs = std::cos(phase);
            const long double sn = std::sin(phase);
            const long double trig = 8 * u * phase + 5 * u;
            if constexpr (kComplexWeight<Weight>) {
                // Each part of the engine's term: two products of a part
                // within error of the weight's by a cos or sin within trig,
                // each rounded, and their sum rounded.
                step.i += wt.value * cs - wt.im * sn;
                step.q += wt.value * sn + wt.im * cs;
                const long double mag = std::fabs(wt.value) + std::fabs(wt.im) + 2 * wt.error;
                step.error += trig * mag + 2 * wt.error + 2 * u * mag * (1 + trig) * (1 + u) +
                              mag * (8 * ul * phase + 4 * ul);
                magnitude[static_cast<size_t>(j)] += mag * (1 + trig) * (1 + 3 * u);
            } else {
                step.i += wt.value * cs;
                step.q += wt.value * sn;
                const long double mag = std::fabs(wt.value) + wt.error;
                step.error += trig * mag + wt.error + u * mag * (1 + trig) + mag * (8 * ul * phase + 2 * ul);
                magnitude[static_cast<size_t>(j)] += mag * (1 + trig) * (1 + u);
            }
        }
        out.scatterers += entries > 0 ? 1 : 0;
        out.reentries += entries > 1 ? 1 : 0;
    });
    for (size_t j = 0; j < out.steps.size(); ++j) {
        ReferenceStep& step = out.steps[j];
        const auto n = static_cast<long double>(step.inside + 1);
        step.error += (n * u / (1 - n * u) + n * ul) * magnitude[j];
    }
    return out;
}

// The direct sum of the run as the engine does it: the field's motion, the
// window, and the amplitudes when the run asks for them.
inline ReferenceSum transit_reference(const FlowField& field, const TransitRun& run) {
    const LaminarMotion motion(run);
    if (run.amplitudes) {
        return transit_reference(field, run, motion, Times<WindowWeight, AmplitudeWeight>{{run.window}, {}},
                                 motion.lo, motion.hi);
    }
    return transit_reference(field, run, motion, WindowWeight{run.window}, motion.lo, motion.hi);
}

// Whether an engine sample lies within the bound of its reference value:
// the double sum's bound, plus the rounding to float.
inline long double sample_bound(long double double_error, float sample) {
    return double_error + 0x1p-24L * std::fabs(static_cast<long double>(sample)) + 0x1p-150L;
}

// The engine's samples (float pairs, as a sink holds them) against the
// direct sum, step by step: how many lie outside their bound in either
// part, the first of them, the largest distance over its bound, and the
// largest part of a reference sum.
struct SampleCheck {
    int64_t outside = 0;
    int64_t first_outside = -1;
    long double worst = 0;
    long double largest = 0;
};

inline SampleCheck check_samples(const std::vector<std::complex<double>>& z, const ReferenceSum& ref) {
    SampleCheck out;
    for (size_t j = 0; j < z.size() && j < ref.steps.size(); ++j) {
        const ReferenceStep& r = ref.steps[j];
        const auto si = static_cast<float>(z[j].real());
        const auto sq = static_cast<float>(z[j].imag());
        const long double di = std::fabs(static_cast<long double>(si) - r.i);
        const long double dq = std::fabs(static_cast<long double>(sq) - r.q);
        const long double bi = sample_bound(r.error, si);
        const long double bq = sample_bound(r.error, sq);
        out.worst = std::max({out.worst, di / bi, dq / bq});
        out.largest = std::max({out.largest, std::fabs(r.i), std::fabs(r.q)});
        if (di > bi || dq > bq) {
            if (out.first_outside < 0) out.first_outside = static_cast<int64_t>(j);
            ++out.outside;
        }
    }
    return out;
}

}  // namespace kelvadon::test
