#pragma once

// The body of the transit sum, written once over the vector operations of
// an instruction set (isa_sse2.hpp, isa_avx2.hpp, isa_avx512.hpp) and
// compiled for each in transit_sse2.cpp, transit_avx2.cpp and
// transit_avx512.cpp. Internal linkage only.
//
// The lanes of a vector are consecutive steps of one scatterer; every lane
// adds to its own step's sum, so each step's sum is the plain sequence of
// the scatterers' contributions in their order, the same on every
// instruction set: the operations are separately rounded additions,
// multiplications, divisions and square roots, and the sine, cosine and
// exponential give the same bits on each. Lanes past a scatterer's last
// step get weight 0 and add +0 or -0, which leaves a sum as it is (a sum is
// never -0: it starts at +0).
//
// One loop over the spans serves every model of the transducers; what a
// contribution is comes from a policy:
//   point (below)       the window's real weight w at x, the phase
//                       k (r1 + r2) of the paths from the two points;
//   probe (probe_kernel.hpp)  the beams' complex amplitude a at x and the
//                       phase k path of their own path.
// A policy P gives
//   P::Each                   what does not change along a scatterer's path,
//                             from each(scatterer);
//   term<kMask>(each, x, in)  the contribution's weight and path at the
//                             positions x (with kMask, weight 0 in the lanes
//                             where the mask in is clear);
//   add(term, cos, sin, si, sq)  the term turned by the phase, added to the
//                             sums at si and sq.

#include <cstdint>

#include "synthesis/probe_kernel.hpp"
#include "synthesis/quarter_sincos.hpp"
#include "synthesis/transit_impl.hpp"
#include "synthesis/window_kernel.hpp"

namespace kelvadon::detail {
namespace {

// The span loop: for each span, its steps in rounds of kG vectors, then the
// rest (at most kG vectors, lanes past the last step masked).
template <class Isa, class Trig, class P>
void transit_spans(const P& policy, const Scatterer* s, const Span* spans, int32_t n, const double* disp, double k,
                   double* si, double* sq) {
    using V = typename Isa::V;
    constexpr int kW = Isa::kWidth;
    constexpr int kG = 2;  // vectors per round: two square roots and sines in flight
    // Phases in quarter turns (quarter_sincos.hpp): path * hi + path * lo.
    const SplitDouble per_cm = quarter_turns_per_cm(k);
    const V q_hi = Isa::set1(per_cm.hi);
    const V q_lo = Isa::set1(per_cm.lo);
    double lane_offsets[kW * kG];
    for (int j = 0; j < kW * kG; ++j) lane_offsets[j] = j;

    for (int32_t i = 0; i < n; ++i) {
        const Scatterer& p = s[spans[i].scatterer];
        const int32_t first = spans[i].first;
        const int32_t last = spans[i].last;
        if (first >= last) continue;
        const V x0 = Isa::set1(p.x0);
        const V g = Isa::set1(p.g);
        const typename P::Each each = policy.each(p);
        const V end = Isa::set1(static_cast<double>(last - 1));
        // G vectors from step j; with kMask, lanes past the last step get
        // weight 0.
        auto round = [&]<int G, bool kMask>(int32_t j) {
            typename P::Term term[G];
            V phase[G];
            for (int v = 0; v < G; ++v) {
                const int32_t at = j + v * kW;
                const V x = Isa::sub(x0, Isa::mul(g, Isa::loadu(disp + at)));
                typename Isa::M in{};
                if constexpr (kMask) {
                    const V step = Isa::add(Isa::set1(static_cast<double>(j)), Isa::loadu(lane_offsets + v * kW));
                    in = Isa::ge_mask(end, step);
                }
                term[v] = policy.template term<kMask>(each, x, in);
                phase[v] = Isa::add(Isa::mul(term[v].path, q_hi), Isa::mul(term[v].path, q_lo));
            }
            V sn[G];
            V cs[G];
            Trig::template sincos_n<G>(phase, sn, cs);
            for (int v = 0; v < G; ++v) P::add(term[v], cs[v], sn[v], si + j + v * kW, sq + j + v * kW);
        };
        int32_t j = first;
        for (; j + kW * kG <= last; j += kW * kG) round.template operator()<kG, false>(j);
        if (last - j > kW) {
            round.template operator()<kG, true>(j);
        } else if (j < last) {
            round.template operator()<1, true>(j);
        }
    }
}

// The point model: the window's weight (times the scatterer's amplitude
// with kAmp) and the paths r1, r2 from the transducer points (c1, s1, 0)
// and (c2, s2, 0).
template <class Isa, class Trig, WindowKind K, bool kAmp>
struct PointContribution {
    using V = typename Isa::V;
    WindowConsts<Isa> wc;
    V c1;
    V c2;
    double s1;
    double s2;
    explicit PointContribution(const TransitConsts& c)
        : wc(c.window), c1(Isa::set1(c.c1)), c2(Isa::set1(c.c2)), s1(c.s1), s2(c.s2) {}

    // The parts of the two squared distances that do not change as the
    // scatterer moves along the axis (a first point on the flow axis has
    // s1 = 0, and (0 - y)^2 is y^2 exactly).
    struct Each {
        V amp, q1, q2;
    };
    Each each(const Scatterer& p) const {
        const double dy1 = s1 - p.y;
        const double dy2 = s2 - p.y;
        return {Isa::set1(p.ampl), Isa::set1(dy1 * dy1 + p.zz), Isa::set1(dy2 * dy2 + p.zz)};
    }

    struct Term {
        V w, path;
    };
    template <bool kMask>
    Term term(const Each& e, V x, typename Isa::M in) const {
        V wt = window_weight<Isa, Trig, K>(wc, x);
        if constexpr (kAmp) wt = Isa::mul(wt, e.amp);
        if constexpr (kMask) wt = Isa::keep(wt, in);
        const V dx1 = Isa::sub(c1, x);
        const V dx2 = Isa::sub(c2, x);
        const V r1 = Isa::sqrt(Isa::add(Isa::mul(dx1, dx1), e.q1));
        const V r2 = Isa::sqrt(Isa::add(Isa::mul(dx2, dx2), e.q2));
        return {wt, Isa::add(r2, r1)};
    }

    static void add(const Term& t, V cs, V sn, double* si, double* sq) {
        Isa::storeu(si, Isa::add(Isa::loadu(si), Isa::mul(cs, t.w)));
        Isa::storeu(sq, Isa::add(Isa::loadu(sq), Isa::mul(sn, t.w)));
    }
};

// Picks the instantiation: the probe's model or the window, and the
// amplitude flag.
template <class Isa, class Trig>
void transit_dispatch(const Scatterer* s, const Span* spans, int32_t n, const double* disp,
                      const TransitConsts& c, double* si, double* sq) {
    // Plain is the policy without the amplitudes, Weighted with them.
    auto with = [&]<class Plain, class Weighted>() {
        if (c.amplitudes) {
            transit_spans<Isa, Trig>(Weighted(c), s, spans, n, disp, c.k, si, sq);
        } else {
            transit_spans<Isa, Trig>(Plain(c), s, spans, n, disp, c.k, si, sq);
        }
    };
    auto probe = [&]<ProbeModel M>() {
        with.template operator()<ProbeContribution<Isa, M, false>, ProbeContribution<Isa, M, true>>();
    };
    auto window = [&]<WindowKind K>() {
        with.template operator()<PointContribution<Isa, Trig, K, false>, PointContribution<Isa, Trig, K, true>>();
    };
    if (c.probe != nullptr) {
        if (c.probe->model == ProbeModel::pulsed) {
            probe.template operator()<ProbeModel::pulsed>();
        } else {
            probe.template operator()<ProbeModel::beams>();
        }
        return;
    }
    switch (c.window.kind) {
        case WindowKind::triangular:
            window.template operator()<WindowKind::triangular>();
            break;
        case WindowKind::rectangular:
            window.template operator()<WindowKind::rectangular>();
            break;
        case WindowKind::gaussian:
            window.template operator()<WindowKind::gaussian>();
            break;
        case WindowKind::hann:
            window.template operator()<WindowKind::hann>();
            break;
    }
}

}  // namespace
}  // namespace kelvadon::detail
