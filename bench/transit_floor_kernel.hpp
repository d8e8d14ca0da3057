#pragma once

// The floor of the kernels: the arithmetic of a contribution and no more,
// over the same spans and rounds of two vectors as
// synthesis/transit_kernel.hpp, so that each kernel's time can be read as a
// multiple of what this processor needs for the arithmetic alone. A
// contribution here is
//   x = x0 - g D (the position, D loaded), r1 and r2 (two square roots),
//   the phase in quarter turns (r1 + r2) hi + (r1 + r2) lo, its sine and
//   cosine without a table (below), the triangular window's weight, and
//   two accumulates, the weighted cosine and sine added to two sums held in
//   registers;
// separately rounded operations, no fused multiply-add, no lane masks (the
// lanes past a span's end are summed too), no test of the phase's range,
// no sums in memory. Its sums mean nothing (every step's contributions go
// into the same two): only its time is of use. Internal linkage only,
// included by the files compiled for each instruction set.
//
// The sine and cosine of u quarter turns without a table: q = u rounded to
// the nearest integer (adding and subtracting 1.5 * 2^52), d = u - q
// (exact, |d| <= 1/2), theta = d pi/2 with pi/2 as two doubles; sin and
// cos of theta by polynomials in theta^2 (Chebyshev fits on [0, (pi/4)^2],
// within 1.3e-17 and 5e-19 of sin and cos), then the quarter turns q mod 4
// from the low bits of q: bit 0 swaps the two, bit 1 of q and of q + 1 give
// the signs of the sine and the cosine. Within 2.4 ulp (2.32 the worst of
// 2 million angles measured), as accurate as the kernels' own.

#include <cstdint>

#include "synthesis/quarter_sincos.hpp"
#include "synthesis/transit_impl.hpp"

namespace kelvadon::bench {
namespace {

inline constexpr double kHalfPiHi = 0x1.921fb54442d18p0;
inline constexpr double kHalfPiLo = 0x1.1a62633145c07p-54;
// sin theta = theta + theta z S(z), cos theta = 1 - z / 2 + z^2 C(z), z = theta^2
inline constexpr double kS[6] = {-0x1.5555555555555p-3, 0x1.1111111110bb2p-7,   -0x1.a01a019e83816p-13,
                                 0x1.71de379654304p-19, -0x1.ae600aca92c64p-26, 0x1.5e0b05bff20f2p-33};
inline constexpr double kC[6] = {0x1.5555555555555p-5,   -0x1.6c16c16c16967p-10, 0x1.a01a019f4e9b4p-16,
                                 -0x1.27e4fa17bf139p-22, 0x1.1eeb68cd22f56p-29,  -0x1.907d8f29fe831p-37};

template <class Isa>
[[gnu::always_inline]] inline void table_free_sincos(typename Isa::V u, typename Isa::V& s, typename Isa::V& c) {
    using V = typename Isa::V;
    auto k = [](double v) { return Isa::set1(v); };
    const V magic = k(0x1.8p52);
    const V t = Isa::add(u, magic);
    const V d = Isa::sub(u, Isa::sub(t, magic));
    const V th = Isa::add(Isa::mul(d, k(kHalfPiHi)), Isa::mul(d, k(kHalfPiLo)));
    const V z = Isa::mul(th, th);
    // c[0] + z (c[1] + z (... + z c[5])), one rounding an operation
    auto poly = [&](const double* co) {
        V r = k(co[5]);
        for (int i = 4; i >= 0; --i) r = Isa::add(k(co[i]), Isa::mul(z, r));
        return r;
    };
    const V ps = poly(kS);
    const V pc = poly(kC);
    const V sn = Isa::add(th, Isa::mul(Isa::mul(th, z), ps));
    const V cn = Isa::add(k(1.0), Isa::add(Isa::mul(z, k(-0.5)), Isa::mul(Isa::mul(z, z), pc)));
    const auto swap = Isa::bit0_mask(t);
    const V sign = k(-0.0);
    const V sign_s = Isa::and_bits(Isa::shl_i64(t, 62), sign);
    const V sign_c = Isa::and_bits(Isa::shl_i64(Isa::add_i64(t, Isa::set1_i64(1)), 62), sign);
    s = Isa::xor_bits(Isa::select(swap, cn, sn), sign_s);
    c = Isa::xor_bits(Isa::select(swap, sn, cn), sign_c);
}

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
    V acc_i[kG];
    V acc_q[kG];
    for (int v = 0; v < kG; ++v) acc_i[v] = acc_q[v] = Isa::zero();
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
            for (int v = 0; v < G; ++v) {
                const V x = Isa::sub(x0, Isa::mul(g, Isa::loadu(disp + j + v * kW)));
                const V w = Isa::mul(Isa::sub(half, Isa::abs(Isa::sub(x, centre))), inv_half);
                const V dx1 = Isa::sub(c1, x);
                const V dx2 = Isa::sub(c2, x);
                const V path =
                    Isa::add(Isa::sqrt(Isa::add(Isa::mul(dx2, dx2), q2)), Isa::sqrt(Isa::add(Isa::mul(dx1, dx1), q1)));
                V sn;
                V cs;
                table_free_sincos<Isa>(Isa::add(Isa::mul(path, q_hi), Isa::mul(path, q_lo)), sn, cs);
                acc_i[v] = Isa::add(acc_i[v], Isa::mul(cs, w));
                acc_q[v] = Isa::add(acc_q[v], Isa::mul(sn, w));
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
    Isa::storeu(si, Isa::add(acc_i[0], acc_i[1]));
    Isa::storeu(sq, Isa::add(acc_q[0], acc_q[1]));
}

}  // namespace
}  // namespace kelvadon::bench
