#pragma once

// The probe's weight (probe.hpp) written once over a set of arithmetic
// operations: Ops::V is a double or a vector of them, and Ops gives set1,
// add, sub, mul, div, abs, min (b < a ? b : a), max (a < b ? b : a) and exp
// of its values: plain doubles in probe.cpp, the vectors of each instruction
// set in the kernels of the transit sum. (A header included by files
// compiled for other instruction sets: nothing here but templates.) Every
// operation is one rounded IEEE operation (exp excepted: the Ops' own), in
// the order written, so every Ops whose exp gives the same bits gives the
// same weights.
//
// With a scatterer at x on its path (y and zt^2 fixed), for beam i:
//   dx = x - fx,  z = dx ux + (y - fy) uy        (depth from the focus)
//   p = (y - fy) ux - dx uy,  rho^2 = p^2 + zt^2 (distance from the axis)
//   D = z^2 + zR^2
// and the conjugate of the field exp(-j k (depth + z)) / (1 - j z / zR)
// exp(-j k rho^2 / (2 q)), q = z + j zR, is
//   exp(+j k (depth + z + rho^2 z / (2 D))) exp(-k zR rho^2 / (2 D)) zR (zR - j z) / D.

#include "geometry/probe.hpp"

namespace kelvadon {

template <class Ops>
struct ProbeVectors {
    using V = typename Ops::V;
    V fx1, ux1, uy1, depth1;
    V fx2, ux2, uy2, depth2;
    V zr, zr2, half_kzr, loss, gate_half, gate_inv_ramp;
    explicit ProbeVectors(const ProbeWeight& p)
        : fx1(Ops::set1(p.tx.fx)),
          ux1(Ops::set1(p.tx.ux)),
          uy1(Ops::set1(p.tx.uy)),
          depth1(Ops::set1(p.tx.depth)),
          fx2(Ops::set1(p.rx.fx)),
          ux2(Ops::set1(p.rx.ux)),
          uy2(Ops::set1(p.rx.uy)),
          depth2(Ops::set1(p.rx.depth)),
          zr(Ops::set1(p.beam.zr)),
          zr2(Ops::set1(p.beam.zr * p.beam.zr)),
          half_kzr(Ops::set1(0.5 * p.beam.k * p.beam.zr)),
          loss(Ops::set1(p.loss_per_cm)),
          gate_half(Ops::set1(p.gate_half_base)),
          gate_inv_ramp(Ops::set1(p.gate_inv_ramp)) {}
};

// The parts of a scatterer's coordinates about each beam that do not change
// as it moves along x.
template <class Ops>
struct ScattererAxes {
    using V = typename Ops::V;
    V ay1, by1, ay2, by2, zt2;
    ScattererAxes(const ProbeWeight& p, double y, double zt2_)
        : ay1(Ops::set1((y - p.tx.fy) * p.tx.uy)),
          by1(Ops::set1((y - p.tx.fy) * p.tx.ux)),
          ay2(Ops::set1((y - p.rx.fy) * p.rx.uy)),
          by2(Ops::set1((y - p.rx.fy) * p.rx.ux)),
          zt2(Ops::set1(zt2_)) {}
};

// The weight at x: re + j im times exp(j k path). M is beams or pulsed.
// Always inlined: the kernels call it for every vector, and as a call its
// three results would go through memory.
template <class Ops, ProbeModel M>
[[gnu::always_inline]] inline void probe_amplitude(const ProbeVectors<Ops>& c, const ScattererAxes<Ops>& s, typename Ops::V x, typename Ops::V& re,
                     typename Ops::V& im, typename Ops::V& path) {
    using V = typename Ops::V;
    static_assert(M == ProbeModel::beams || M == ProbeModel::pulsed);
    const V half = Ops::set1(0.5);
    const V dx2 = Ops::sub(x, c.fx2);
    const V z2 = Ops::add(Ops::mul(dx2, c.ux2), s.ay2);
    const V p2 = Ops::sub(s.by2, Ops::mul(dx2, c.uy2));
    const V rho2 = Ops::add(Ops::mul(p2, p2), s.zt2);
    const V d2 = Ops::add(Ops::mul(z2, z2), c.zr2);
    if constexpr (M == ProbeModel::beams) {
        const V dx1 = Ops::sub(x, c.fx1);
        const V z1 = Ops::add(Ops::mul(dx1, c.ux1), s.ay1);
        const V p1 = Ops::sub(s.by1, Ops::mul(dx1, c.uy1));
        const V rho1 = Ops::add(Ops::mul(p1, p1), s.zt2);
        const V d1 = Ops::add(Ops::mul(z1, z1), c.zr2);
        // 1 / D1 and 1 / D2 from one division.
        const V inv = Ops::div(Ops::set1(1.0), Ops::mul(d1, d2));
        const V inv1 = Ops::mul(d2, inv);
        const V inv2 = Ops::mul(d1, inv);
        const V r1 = Ops::mul(rho1, inv1);
        const V r2 = Ops::mul(rho2, inv2);
        const V depth = Ops::add(Ops::add(c.depth1, z1), Ops::add(c.depth2, z2));
        path = Ops::add(depth, Ops::mul(half, Ops::add(Ops::mul(r1, z1), Ops::mul(r2, z2))));
        const V e = Ops::exp(Ops::sub(Ops::set1(0.0), Ops::add(Ops::mul(c.half_kzr, Ops::add(r1, r2)),
                                                               Ops::mul(c.loss, depth))));
        // zR^2 (zR - j z1) (zR - j z2) / (D1 D2)
        const V g = Ops::mul(Ops::mul(c.zr2, inv), e);
        re = Ops::mul(g, Ops::sub(c.zr2, Ops::mul(z1, z2)));
        im = Ops::mul(g, Ops::sub(Ops::set1(0.0), Ops::mul(c.zr, Ops::add(z1, z2))));
    } else {
        const V inv = Ops::div(Ops::set1(1.0), d2);
        const V r = Ops::mul(rho2, inv);
        const V depth = Ops::add(c.depth2, z2);
        path = Ops::add(Ops::add(depth, depth), Ops::mul(r, z2));
        const V e = Ops::exp(Ops::sub(Ops::set1(0.0), Ops::add(Ops::mul(c.half_kzr, Ops::add(r, r)),
                                                               Ops::mul(c.loss, Ops::add(depth, depth)))));
        const V gate = Ops::min(Ops::set1(1.0), Ops::max(Ops::set1(0.0), Ops::mul(Ops::sub(c.gate_half, Ops::abs(z2)),
                                                                                  c.gate_inv_ramp)));
        // zR^2 (zR - j z)^2 / D^2, times the gate
        const V g = Ops::mul(Ops::mul(Ops::mul(c.zr2, inv), Ops::mul(inv, e)), gate);
        re = Ops::mul(g, Ops::sub(c.zr2, Ops::mul(z2, z2)));
        im = Ops::mul(g, Ops::sub(Ops::set1(0.0), Ops::mul(Ops::add(c.zr, c.zr), z2)));
    }
}

}  // namespace kelvadon
