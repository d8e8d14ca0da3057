#pragma once

// The floor of the transit kernels: the arithmetic of a contribution and no
// more, over the same spans and rounds of two vectors as
// synthesis/transit_kernel.hpp, so that each kernel's time can be read as a
// multiple of what this processor needs for the arithmetic alone. A
// contribution here is
//   x = x0 - g D (the position), r1 and r2 (two square roots), the phase
//   in quarter turns (r1 + r2) hi + (r1 + r2) lo, its sine and cosine by
//   quarter_sincos.hpp's polynomials and angle-sum formulas with the table
//   lookup replaced by two multiplications (no memory: a table-free sine
//   and cosine, whose values are wrong), the triangular window's weight,
//   and the two sums loaded, added to and stored;
// separately rounded operations, no fused multiply-add, no lane masks (the
// lanes past a span's end are summed too, into the padding), no test of the
// phase's range. Its sums mean nothing: only its time is of use. Internal
// linkage only, included by the files compiled for each instruction set.

#include <cstdint>

#include "synthesis/quarter_sincos.hpp"
#include "synthesis/transit_impl.hpp"

namespace kelvadon::bench {
namespace {

// Isa with the table lookup of the sine and cosine replaced by arithmetic:
// C = t 2^-53 and S = t 2^-54, about 0.75 and 0.375 for the t the
// reduction makes.
template <class Isa>
struct NoTable : Isa {
    using V = typename Isa::V;
    [[gnu::always_inline]] static void cos_sin(const double*, V t, V& c, V& s) {
        c = Isa::mul(t, Isa::set1(0x1p-53));
        s = Isa::mul(t, Isa::set1(0x1p-54));
    }
};

template <class Isa>
void transit_floor(const Scatterer* s, const detail::Span* spans, int32_t n, const double* disp,
                   const detail::TransitConsts& c, double* si, double* sq) {
    using V = typename Isa::V;
    constexpr int kW = Isa::kWidth;
    constexpr int kG = 2;
    const detail::SplitDouble per_cm = detail::quarter_turns_per_cm(c.k);
    const V q_hi = Isa::set1(per_cm.hi);
    const V q_lo = Isa::set1(per_cm.lo);
    const V c1 = Isa::set1(c.c1);
    const V c2 = Isa::set1(c.c2);
    const V centre = Isa::set1(c.window.centre);
    const V half = Isa::set1(c.window.half);
    const V inv_half = Isa::set1(c.window.inv_half);
    for (int32_t i = 0; i < n; ++i) {
        const Scatterer& p = s[spans[i].scatterer];
        const int32_t first = spans[i].first;
        const int32_t last = spans[i].last;
        const V x0 = Isa::set1(p.x0);
        const V g = Isa::set1(p.g);
        const double dy1 = c.s1 - p.y;
        const double dy2 = c.s2 - p.y;
        const V q1 = Isa::set1(dy1 * dy1 + p.zz);
        const V q2 = Isa::set1(dy2 * dy2 + p.zz);
        auto round = [&]<int G>(int32_t j) {
            V w[G];
            V phase[G];
            for (int v = 0; v < G; ++v) {
                const V x = Isa::sub(x0, Isa::mul(g, Isa::loadu(disp + j + v * kW)));
                w[v] = Isa::mul(Isa::sub(half, Isa::abs(Isa::sub(x, centre))), inv_half);
                const V dx1 = Isa::sub(c1, x);
                const V dx2 = Isa::sub(c2, x);
                const V path = Isa::add(Isa::sqrt(Isa::add(Isa::mul(dx2, dx2), q2)),
                                        Isa::sqrt(Isa::add(Isa::mul(dx1, dx1), q1)));
                phase[v] = Isa::add(Isa::mul(path, q_hi), Isa::mul(path, q_lo));
            }
            V sn[G];
            V cs[G];
            detail::quarter_sincos_in_range<NoTable<Isa>, G>(phase, sn, cs);
            for (int v = 0; v < G; ++v) {
                double* at_i = si + j + v * kW;
                double* at_q = sq + j + v * kW;
                Isa::storeu(at_i, Isa::add(Isa::loadu(at_i), Isa::mul(cs[v], w[v])));
                Isa::storeu(at_q, Isa::add(Isa::loadu(at_q), Isa::mul(sn[v], w[v])));
            }
        };
        int32_t j = first;
        for (; j + kW * kG <= last; j += kW * kG) round.template operator()<kG>(j);
        if (last - j > kW) {
            round.template operator()<kG>(j);
        } else if (j < last) {
            round.template operator()<1>(j);
        }
    }
}

}  // namespace
}  // namespace kelvadon::bench
