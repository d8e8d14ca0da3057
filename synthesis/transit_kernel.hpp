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
// multiplications and square roots, and the sine and cosine give the same
// bits on both. Lanes past a scatterer's last step get weight 0 and add
// +0 or -0, which leaves a sum as it is (a sum is never -0: it starts at +0).

#include <cstdint>

#include "synthesis/probe_kernel.hpp"
#include "synthesis/quarter_sincos.hpp"
#include "synthesis/transit_impl.hpp"
#include "synthesis/window_kernel.hpp"

namespace kelvadon::detail {
namespace {

template <class Isa, class Trig, WindowKind K, bool kAmp>
void transit_kernel(const Scatterer* s, const Span* spans, int32_t n, const double* disp,
                    const TransitConsts& c, double* si, double* sq) {
    using V = typename Isa::V;
    constexpr int kW = Isa::kWidth;
    constexpr int kG = 2;  // vectors per round: two square roots and sines in flight
    const WindowConsts<Isa> wc(c.window);
    const V c1 = Isa::set1(c.c1);
    const V c2 = Isa::set1(c.c2);
    // Phases in quarter turns (quarter_sincos.hpp): path * hi + path * lo.
    const SplitDouble per_cm = quarter_turns_per_cm(c.k);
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
        const V amp = Isa::set1(p.ampl);
        // The parts of the two squared distances that do not change as the
        // scatterer moves along the axis (a first point on the flow axis has
        // s1 = 0, and (0 - y)^2 is y^2 exactly).
        const double dy1 = c.s1 - p.y;
        const double dy2 = c.s2 - p.y;
        const V q1 = Isa::set1(dy1 * dy1 + p.zz);
        const V q2 = Isa::set1(dy2 * dy2 + p.zz);
        const V end = Isa::set1(static_cast<double>(last - 1));
        // G vectors from step j; with kMask, lanes past the last step get
        // weight 0.
        auto round = [&]<int G, bool kMask>(int32_t j) {
            V phase[G];
            V w[G];
            for (int v = 0; v < G; ++v) {
                const int32_t at = j + v * kW;
                const V x = Isa::sub(x0, Isa::mul(g, Isa::loadu(disp + at)));
                V wt = window_weight<Isa, Trig, K>(wc, x);
                if constexpr (kAmp) wt = Isa::mul(wt, amp);
                if constexpr (kMask) {
                    const V step = Isa::add(Isa::set1(static_cast<double>(j)), Isa::loadu(lane_offsets + v * kW));
                    wt = Isa::keep(wt, Isa::ge_mask(end, step));
                }
                w[v] = wt;
                const V dx1 = Isa::sub(c1, x);
                const V dx2 = Isa::sub(c2, x);
                const V r1 = Isa::sqrt(Isa::add(Isa::mul(dx1, dx1), q1));
                const V r2 = Isa::sqrt(Isa::add(Isa::mul(dx2, dx2), q2));
                const V path = Isa::add(r2, r1);
                phase[v] = Isa::add(Isa::mul(path, q_hi), Isa::mul(path, q_lo));
            }
            V sn[G];
            V cs[G];
            Trig::template sincos_n<G>(phase, sn, cs);
            for (int v = 0; v < G; ++v) {
                const int32_t at = j + v * kW;
                Isa::storeu(si + at, Isa::add(Isa::loadu(si + at), Isa::mul(cs[v], w[v])));
                Isa::storeu(sq + at, Isa::add(Isa::loadu(sq + at), Isa::mul(sn[v], w[v])));
            }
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

// Picks the instantiation for the probe or the window, and the amplitude
// flag.
template <class Isa, class Trig>
void transit_dispatch(const Scatterer* s, const Span* spans, int32_t n, const double* disp,
                      const TransitConsts& c, double* si, double* sq) {
    if (c.probe != nullptr) return probe_transit_dispatch<Isa, Trig>(s, spans, n, disp, c, si, sq);
    auto run = [&]<WindowKind K>() {
        if (c.amplitudes) {
            transit_kernel<Isa, Trig, K, true>(s, spans, n, disp, c, si, sq);
        } else {
            transit_kernel<Isa, Trig, K, false>(s, spans, n, disp, c, si, sq);
        }
    };
    switch (c.window.kind) {
        case WindowKind::triangular:
            run.template operator()<WindowKind::triangular>();
            break;
        case WindowKind::rectangular:
            run.template operator()<WindowKind::rectangular>();
            break;
        case WindowKind::gaussian:
            run.template operator()<WindowKind::gaussian>();
            break;
        case WindowKind::hann:
            run.template operator()<WindowKind::hann>();
            break;
    }
}

}  // namespace
}  // namespace kelvadon::detail
