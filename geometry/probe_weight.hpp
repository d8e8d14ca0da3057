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
//   z = x ux + cz,  cz = (y - fy) uy - fx ux      (depth from the focus)
//   p = cp - x uy,  cp = (y - fy) ux + fx uy,  rho^2 = p^2 + zt^2
//                                               (distance from the axis)
//   D = z^2 + zR^2
// and the conjugate of the field exp(-j k (depth + z)) / (1 - j z / zR)
// exp(-j k rho^2 / (2 q)), q = z + j zR, is
//   exp(+j k (depth + z + rho^2 z / (2 D))) exp(-k zR rho^2 / (2 D)) zR (zR - j z) / D.
// The loss, exp(-loss (depth + z)) for each way, takes the ways' sum at
// least 0: a point behind the transducers (where the paraxial beam stands
// for no real field) loses nothing, and gains nothing either, so that no
// factor of the weight exceeds 1.
// cz and cp are the scatterer's (ScattererAxes), worked out once for its
// path; for two beams one division gives both 1 / D, and it gives them
// halved, the half that the phase and the exponent both take.

#include "geometry/probe.hpp"

namespace kelvadon {

template <class Ops>
struct ProbeVectors {
    using V = typename Ops::V;
    V ux1, uy1, ux2, uy2;
    V depths, depth2;
    V zr2, two_zr2, minus_zr, minus_two_zr, minus_kzr, minus_loss, minus_two_loss;
    V gate_half, gate_inv_ramp, zero;
    explicit ProbeVectors(const ProbeWeight& p)
        : ux1(Ops::set1(p.tx.ux)),
          uy1(Ops::set1(p.tx.uy)),
          ux2(Ops::set1(p.rx.ux)),
          uy2(Ops::set1(p.rx.uy)),
          depths(Ops::set1(p.tx.depth + p.rx.depth)),
          depth2(Ops::set1(p.rx.depth)),
          zr2(Ops::set1(p.beam.zr * p.beam.zr)),
          two_zr2(Ops::set1(2 * (p.beam.zr * p.beam.zr))),
          minus_zr(Ops::set1(-p.beam.zr)),
          minus_two_zr(Ops::set1(-2 * p.beam.zr)),
          minus_kzr(Ops::set1(-(p.beam.k * p.beam.zr))),
          minus_loss(Ops::set1(-p.loss_per_cm)),
          minus_two_loss(Ops::set1(-2 * p.loss_per_cm)),
          gate_half(Ops::set1(p.gate_half_base)),
          gate_inv_ramp(Ops::set1(p.gate_inv_ramp)),
          zero(Ops::set1(0.0)) {}
};

// The parts of a scatterer's coordinates about each beam that do not change
// as it moves along x.
template <class Ops>
struct ScattererAxes {
    using V = typename Ops::V;
    V cz1, cp1, cz2, cp2, zt2;
    ScattererAxes(const ProbeWeight& p, double y, double zt2_)
        : cz1(Ops::set1((y - p.tx.fy) * p.tx.uy - p.tx.fx * p.tx.ux)),
          cp1(Ops::set1((y - p.tx.fy) * p.tx.ux + p.tx.fx * p.tx.uy)),
          cz2(Ops::set1((y - p.rx.fy) * p.rx.uy - p.rx.fx * p.rx.ux)),
          cp2(Ops::set1((y - p.rx.fy) * p.rx.ux + p.rx.fx * p.rx.uy)),
          zt2(Ops::set1(zt2_)) {}
};

// The weight at x: re + j im times exp(j k path). M is beams or pulsed.
// Always inlined: the kernels call it for every vector, and as a call its
// three results would go through memory.
template <class Ops, ProbeModel M>
[[gnu::always_inline]] inline void probe_amplitude(const ProbeVectors<Ops>& c, const ScattererAxes<Ops>& s,
                                                   typename Ops::V x, typename Ops::V& re, typename Ops::V& im,
                                                   typename Ops::V& path) {
    using V = typename Ops::V;
    static_assert(M == ProbeModel::beams || M == ProbeModel::pulsed);
    const V z2 = Ops::add(Ops::mul(x, c.ux2), s.cz2);
    const V p2 = Ops::sub(s.cp2, Ops::mul(x, c.uy2));
    const V rho2 = Ops::add(Ops::mul(p2, p2), s.zt2);
    const V d2 = Ops::add(Ops::mul(z2, z2), c.zr2);
    if constexpr (M == ProbeModel::beams) {
        const V z1 = Ops::add(Ops::mul(x, c.ux1), s.cz1);
        const V p1 = Ops::sub(s.cp1, Ops::mul(x, c.uy1));
        const V rho1 = Ops::add(Ops::mul(p1, p1), s.zt2);
        const V d1 = Ops::add(Ops::mul(z1, z1), c.zr2);
        // h = 1 / (2 D1 D2): rho1 / (2 D1) = rho1 D2 h, rho2 / (2 D2) = rho2 D1 h.
        const V h = Ops::div(Ops::set1(0.5), Ops::mul(d1, d2));
        const V n1 = Ops::mul(rho1, d2);
        const V n2 = Ops::mul(rho2, d1);
        const V zs = Ops::add(z1, z2);
        const V depth = Ops::add(c.depths, zs);
        path = Ops::add(depth, Ops::mul(Ops::add(Ops::mul(n1, z1), Ops::mul(n2, z2)), h));
        const V e = Ops::exp(Ops::add(Ops::mul(c.minus_kzr, Ops::mul(Ops::add(n1, n2), h)),
                                      Ops::mul(c.minus_loss, Ops::max(c.zero, depth))));
        // zR^2 (zR - j z1) (zR - j z2) / (D1 D2)
        const V g = Ops::mul(Ops::mul(c.two_zr2, h), e);
        re = Ops::mul(g, Ops::sub(c.zr2, Ops::mul(z1, z2)));
        im = Ops::mul(g, Ops::mul(c.minus_zr, zs));
    } else {
        const V inv = Ops::div(Ops::set1(1.0), d2);
        const V r = Ops::mul(rho2, inv);
        const V depth = Ops::add(c.depth2, z2);
        path = Ops::add(Ops::add(depth, depth), Ops::mul(r, z2));
        const V e =
            Ops::exp(Ops::add(Ops::mul(c.minus_kzr, r), Ops::mul(c.minus_two_loss, Ops::max(c.zero, depth))));
        const V gate = Ops::min(Ops::set1(1.0), Ops::max(Ops::set1(0.0), Ops::mul(Ops::sub(c.gate_half, Ops::abs(z2)),
                                                                                  c.gate_inv_ramp)));
        // zR^2 (zR - j z)^2 / D^2, times the gate
        const V g = Ops::mul(Ops::mul(Ops::mul(c.zr2, inv), Ops::mul(inv, e)), gate);
        re = Ops::mul(g, Ops::sub(c.zr2, Ops::mul(z2, z2)));
        im = Ops::mul(g, Ops::mul(c.minus_two_zr, z2));
    }
}

}  // namespace kelvadon
