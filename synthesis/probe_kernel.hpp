#pragma once

// The transit sum's body for a probe of beams or pulsed wave: as the point
// model's (transit_kernel.hpp), each lane a step of one scatterer adding to
// its own step's sum, but the weight and the phase are the probe's
// (geometry/probe_weight.hpp, evaluated on this instruction set's vectors):
// a complex amplitude a and a path whose phase k path replaces k (r1 + r2),
// the contribution a e^(j k path). Internal linkage only, included by
// transit_kernel.hpp.

#include <cstdint>

#include "geometry/probe_weight.hpp"
#include "synthesis/quarter_sincos.hpp"
#include "synthesis/transit_impl.hpp"

namespace kelvadon::detail {
namespace {

template <class Isa, class Trig, ProbeModel M, bool kAmp>
void probe_transit_kernel(const Scatterer* s, const Span* spans, int32_t n, const double* disp,
                          const TransitConsts& c, double* si, double* sq) {
    using V = typename Isa::V;
    constexpr int kW = Isa::kWidth;
    constexpr int kG = 2;  // vectors per round
    const ProbeWeight& probe = *c.probe;
    const ProbeVectors<Isa> pc(probe);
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
        const ScattererAxes<Isa> axes(probe, p.y, p.zz);
        const V end = Isa::set1(static_cast<double>(last - 1));
        auto round = [&]<int G, bool kMask>(int32_t j) {
            V phase[G];
            V re[G];
            V im[G];
            for (int v = 0; v < G; ++v) {
                const int32_t at = j + v * kW;
                const V x = Isa::sub(x0, Isa::mul(g, Isa::loadu(disp + at)));
                V path;
                probe_amplitude<Isa, M>(pc, axes, x, re[v], im[v], path);
                if constexpr (kAmp) {
                    re[v] = Isa::mul(re[v], amp);
                    im[v] = Isa::mul(im[v], amp);
                }
                if constexpr (kMask) {
                    const V step = Isa::add(Isa::set1(static_cast<double>(j)), Isa::loadu(lane_offsets + v * kW));
                    const typename Isa::M in = Isa::ge_mask(end, step);
                    re[v] = Isa::keep(re[v], in);
                    im[v] = Isa::keep(im[v], in);
                }
                phase[v] = Isa::add(Isa::mul(path, q_hi), Isa::mul(path, q_lo));
            }
            V sn[G];
            V cs[G];
            Trig::template sincos_n<G>(phase, sn, cs);
            for (int v = 0; v < G; ++v) {
                const int32_t at = j + v * kW;
                const V di = Isa::sub(Isa::mul(re[v], cs[v]), Isa::mul(im[v], sn[v]));
                const V dq = Isa::add(Isa::mul(re[v], sn[v]), Isa::mul(im[v], cs[v]));
                Isa::storeu(si + at, Isa::add(Isa::loadu(si + at), di));
                Isa::storeu(sq + at, Isa::add(Isa::loadu(sq + at), dq));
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

template <class Isa, class Trig>
void probe_transit_dispatch(const Scatterer* s, const Span* spans, int32_t n, const double* disp,
                            const TransitConsts& c, double* si, double* sq) {
    auto run = [&]<ProbeModel M>() {
        if (c.amplitudes) {
            probe_transit_kernel<Isa, Trig, M, true>(s, spans, n, disp, c, si, sq);
        } else {
            probe_transit_kernel<Isa, Trig, M, false>(s, spans, n, disp, c, si, sq);
        }
    };
    if (c.probe->model == ProbeModel::pulsed) {
        run.template operator()<ProbeModel::pulsed>();
    } else {
        run.template operator()<ProbeModel::beams>();
    }
}

}  // namespace
}  // namespace kelvadon::detail
