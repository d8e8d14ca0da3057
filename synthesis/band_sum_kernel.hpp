#pragma once

// Frozen path: part of kelvadon's exact built-in run, whose output stays the
// same byte for byte (docs/design.md, "The frozen path").

// The body of band_sum, written once over a small set of vector operations
// and compiled separately for each instruction set (band_sum_sse2.cpp,
// band_sum_avx2.cpp, band_sum_avx512.cpp). Everything here has internal linkage: a function
// compiled with AVX2 enabled must never be the copy the linker keeps for the
// SSE2 build, so this header is included only by those two files (and the
// benchmark's alternative builds, bench/band_sum_variants_*.cpp, each
// compiled for its own instruction set), and they call no inline library
// function that could be shared between them.
//
// Summation structure, the same for every instruction set and fixed by n
// alone: particle i goes to lane i % 8 of eight double accumulators per sum;
// the last n % 8 particles form one more block whose unused lanes repeat a
// real particle with zero weight (adding +0 or -0 to a lane leaves it as it
// is); the lanes are then added in the order ((0+1)+(2+3))+((4+5)+(6+7)).
// Each lane adds cos(phase) * w rounded, then the sum rounded: no fused
// multiply-add, so every build gives the same bits as long as its sine,
// cosine and exponential do (one vector of eight lanes on AVX-512, two of
// four on AVX2, four of two on SSE2: the same lanes).
//
// The weight w is the window's (window_kernel.hpp) at x = xrange - shift,
// times the particle's amplitude when the sum is weighted by amplitude. The
// phase k (r1 + r2) goes to the sine and cosine in quarter turns,
// (r1 + r2) * 2k/pi, for the quarter-turn routine the kernels use
// (quarter_sincos.hpp), or in radians for the benchmark's others.

#include <immintrin.h>

#include <cstdint>

#include "field/particle.hpp"
#include "synthesis/band_sum.hpp"
#include "synthesis/geometry.hpp"
#include "synthesis/quarter_sincos.hpp"
#include "synthesis/window.hpp"
#include "synthesis/window_kernel.hpp"

namespace kelvadon::detail {
namespace {

constexpr int32_t kLanes = 8;

// Four particles' xrange and yrange (and ampl), picked out of the 12-byte
// records with three unaligned loads and five shuffles (three more for ampl),
// no read past the fourth record.
struct ShuffleLoad {
    static void load4(const Particle* p, __m128& x, __m128& y, __m128& a) {
        load4(p, x, y);
        const float* f = reinterpret_cast<const float*>(p);
        const __m128 v0 = _mm_loadu_ps(f);
        const __m128 v1 = _mm_loadu_ps(f + 4);
        const __m128 v2 = _mm_loadu_ps(f + 8);
        const __m128 t = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(1, 1, 2, 2));  // a0 a0 a1 a1
        const __m128 u = _mm_shuffle_ps(v2, v2, _MM_SHUFFLE(3, 3, 0, 0));  // a2 a2 a3 a3
        a = _mm_shuffle_ps(t, u, _MM_SHUFFLE(2, 0, 2, 0));
    }
    static void load4(const Particle* p, __m128& x, __m128& y) {
        const float* f = reinterpret_cast<const float*>(p);
        const __m128 v0 = _mm_loadu_ps(f);      // x0 y0 a0 x1
        const __m128 v1 = _mm_loadu_ps(f + 4);  // y1 a1 x2 y2
        const __m128 v2 = _mm_loadu_ps(f + 8);  // a2 x3 y3 a3
        const __m128 q = _mm_shuffle_ps(v1, v2, _MM_SHUFFLE(2, 1, 3, 2));  // x2 y2 x3 y3
        const __m128 r = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(0, 0, 3, 0));  // x0 x1 y1 y1
        const __m128 s = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(0, 0, 1, 1));  // y0 y0 y1 y1
        x = _mm_shuffle_ps(r, q, _MM_SHUFFLE(2, 0, 1, 0));
        y = _mm_shuffle_ps(s, q, _MM_SHUFFLE(3, 1, 2, 0));
    }
};

// Sine and cosine of N vectors: all at once where Trig can interleave them,
// else one by one.
template <class Trig, int N, class V>
void trig_n(const V* x, V* s, V* c) {
    if constexpr (requires { Trig::template sincos_n<N>(x, s, c); }) {
        Trig::template sincos_n<N>(x, s, c);
    } else {
        for (int j = 0; j < N; ++j) Trig::sincos(x[j], s[j], c[j]);
    }
}

// Whether Trig takes its angles in quarter turns (quarter_sincos.hpp) rather
// than radians.
template <class Trig>
constexpr bool in_quarter_turns() {
    if constexpr (requires { Trig::kQuarterTurns; }) {
        return Trig::kQuarterTurns;
    } else {
        return false;
    }
}

// The phase of one cm of path in Trig's unit: quarter turns as hi + lo, or
// radians (k itself, lo 0).
template <class Trig>
SplitDouble phase_per_cm(double k) {
    if constexpr (in_quarter_turns<Trig>()) {
        return quarter_turns_per_cm(k);
    } else {
        return SplitDouble{k, 0.0};
    }
}

// Isa supplies the vector type V of Isa::kWidth doubles and its operations;
// Trig the sine and cosine of a V; Load the deinterleaving of four records
// (with ampl as well when kAmpl); K the kind of the window w.
template <class Isa, class Trig, class Load, WindowKind K, bool kAmpl, int kGroup = 1>
StepSums band_sum_kernel(const Particle* p, int32_t n, long double shift, const Geometry& g, const Window& w) {
    using V = typename Isa::V;
    constexpr int kW = Isa::kWidth;
    constexpr int kNV = kLanes / kW;  // vectors per block of kLanes particles

    // The shift as hi + lo: x = (xrange - hi) - lo is xrange - shift rounded
    // to double once, as in the scalar arithmetic, wherever the first
    // subtraction is exact (xrange and hi within a factor 2 of each other, as
    // for every particle in the band once the field has moved by more than
    // the band's length). The products dist2 cos and dist2 sin, kept with a
    // 64-bit significand there, are rounded to double once, per call.
    const auto shift_hi = static_cast<double>(shift);
    const V vshift_hi = Isa::set1(shift_hi);
    const V vshift_lo = Isa::set1(static_cast<double>(shift - shift_hi));
    const WindowConsts<Isa> window(w);
    const V d1 = Isa::set1(g.dist1);
    const V c2 = Isa::set1(static_cast<double>(static_cast<long double>(g.dist2) * g.costheta));
    const V s2 = Isa::set1(static_cast<double>(static_cast<long double>(g.dist2) * g.sintheta));
    // Phases per cm of path: quarter turns as hi + lo for Trig in quarter
    // turns, else radians (lo 0, unused).
    const SplitDouble per_cm = phase_per_cm<Trig>(g.k);
    const V q_hi = Isa::set1(per_cm.hi);
    const V q_lo = Isa::set1(per_cm.lo);

    V acc_i[kNV];
    V acc_q[kNV];
    for (int j = 0; j < kNV; ++j) {
        acc_i[j] = Isa::zero();
        acc_q[j] = Isa::zero();
    }

    // The phases and weights of kLanes particles q[0 .. kLanes); keep, when
    // given, holds a factor 1 or 0 per lane for the weights.
    struct Block {
        V phase[kNV];
        V w[kNV];
    };
    auto prepare = [&](const Particle* q, const double* keep, Block& out) {
        V xr[kNV];
        V yr[kNV];
        [[maybe_unused]] V ar[kNV];
        __m128 xf[kLanes / 4];
        __m128 yf[kLanes / 4];
        [[maybe_unused]] __m128 af[kLanes / 4];
        for (int j = 0; j < kLanes / 4; ++j) {
            if constexpr (kAmpl) {
                Load::load4(q + 4 * j, xf[j], yf[j], af[j]);
            } else {
                Load::load4(q + 4 * j, xf[j], yf[j]);
            }
        }
        Isa::widen8(xf, xr);
        Isa::widen8(yf, yr);
        if constexpr (kAmpl) Isa::widen8(af, ar);
        for (int j = 0; j < kNV; ++j) {
            const V x = Isa::sub(Isa::sub(xr[j], vshift_hi), vshift_lo);
            V wt = window_inside<Isa, Trig, K>(window, x);
            if constexpr (kAmpl) wt = Isa::mul(wt, ar[j]);
            if (keep != nullptr) wt = Isa::mul(wt, Isa::loadu(keep + j * kW));
            out.w[j] = wt;
            const V dx1 = Isa::sub(d1, x);
            const V dy1 = yr[j];
            const V dx2 = Isa::sub(c2, x);
            const V dy2 = Isa::sub(s2, yr[j]);
            const V r1 = Isa::sqrt(Isa::add(Isa::mul(dx1, dx1), Isa::mul(dy1, dy1)));
            const V r2 = Isa::sqrt(Isa::add(Isa::mul(dx2, dx2), Isa::mul(dy2, dy2)));
            const V path = Isa::add(r2, r1);
            if constexpr (in_quarter_turns<Trig>()) {
                out.phase[j] = Isa::add(Isa::mul(path, q_hi), Isa::mul(path, q_lo));
            } else {
                out.phase[j] = Isa::mul(path, q_hi);
            }
        }
    };

    // kGroup blocks whose sines and cosines are taken together; a block
    // past the last has phase 0 and weight 0 and adds +0 to each lane.
    constexpr int kGV = kGroup * kNV;
    struct Group {
        Block blk[kGroup];
    };
    // Adds a prepared group to the lanes, block after block.
    auto add = [&](const Group& grp) {
        V ph[kGV];
        V s[kGV];
        V c[kGV];
        for (int b = 0; b < kGroup; ++b)
            for (int j = 0; j < kNV; ++j) ph[b * kNV + j] = grp.blk[b].phase[j];
        trig_n<Trig, kGV>(ph, s, c);
        for (int b = 0; b < kGroup; ++b) {
            for (int j = 0; j < kNV; ++j) {
                acc_i[j] = Isa::add(acc_i[j], Isa::mul(c[b * kNV + j], grp.blk[b].w[j]));
                acc_q[j] = Isa::add(acc_q[j], Isa::mul(s[b * kNV + j], grp.blk[b].w[j]));
            }
        }
    };

    // The blocks in order: the full ones, then the padded tail if any. Each
    // group is prepared one step ahead of its sines and cosines, so that the
    // square roots of the next group overlap the polynomials of this one.
    const int32_t full = n - n % kLanes;
    Particle tail[kLanes];
    double keep[kLanes];
    if (full < n) {
        for (int32_t i = 0; i < kLanes; ++i) {
            const bool real = full + i < n;
            tail[i] = p[real ? full + i : full];
            keep[i] = real ? 1.0 : 0.0;
        }
    }
    const int32_t blocks = full / kLanes + (full < n ? 1 : 0);
    auto prepare_group = [&](int32_t first, Group& out) {
        for (int32_t i = 0; i < kGroup; ++i) {
            const int32_t b = first + i;
            if (b * kLanes < full) {
                prepare(p + b * kLanes, nullptr, out.blk[i]);
            } else if (b < blocks) {
                prepare(tail, keep, out.blk[i]);
            } else {
                for (int j = 0; j < kNV; ++j) out.blk[i].phase[j] = out.blk[i].w[j] = Isa::zero();
            }
        }
    };
    if (blocks > 0) {
        Group cur;
        prepare_group(0, cur);
        for (int32_t b = kGroup; b < blocks; b += kGroup) {
            Group next;
            prepare_group(b, next);
            add(cur);
            cur = next;
        }
        add(cur);
    }

    double li[kLanes];
    double lq[kLanes];
    for (int j = 0; j < kNV; ++j) {
        Isa::storeu(li + j * kW, acc_i[j]);
        Isa::storeu(lq + j * kW, acc_q[j]);
    }
    return StepSums{((li[0] + li[1]) + (li[2] + li[3])) + ((li[4] + li[5]) + (li[6] + li[7])),
                    ((lq[0] + lq[1]) + (lq[2] + lq[3])) + ((lq[4] + lq[5]) + (lq[6] + lq[7]))};
}

// band_sum_kernel for the kind of w and the amplitude flag, which pick one
// of its eight builds; kGroup blocks a round.
template <class Isa, class Trig, class Load, int kGroup = 1>
StepSums band_sum_window(const Particle* p, int32_t n, long double shift, const Geometry& g, const Window& w,
                         bool weight_by_amplitude) {
    auto with = [&]<WindowKind K>() {
        return weight_by_amplitude ? band_sum_kernel<Isa, Trig, Load, K, true, kGroup>(p, n, shift, g, w)
                                   : band_sum_kernel<Isa, Trig, Load, K, false, kGroup>(p, n, shift, g, w);
    };
    switch (w.kind) {
        case WindowKind::triangular:
            return with.template operator()<WindowKind::triangular>();
        case WindowKind::rectangular:
            return with.template operator()<WindowKind::rectangular>();
        case WindowKind::gaussian:
            return with.template operator()<WindowKind::gaussian>();
        case WindowKind::hann:
            return with.template operator()<WindowKind::hann>();
    }
    return StepSums{0.0, 0.0};
}

// e[i] = e^a[i] through Isa::exp, the tail padded.
template <class Isa>
void exp_array(const double* a, double* e, int32_t n) {
    constexpr int kW = Isa::kWidth;
    for (int32_t i = 0; i < n; i += kW) {
        if (i + kW <= n) {
            Isa::storeu(e + i, Isa::exp(Isa::loadu(a + i)));
            continue;
        }
        double in[kW];
        double out[kW];
        for (int32_t j = 0; j < kW; ++j) in[j] = a[i + j < n ? i + j : i];
        Isa::storeu(out, Isa::exp(Isa::loadu(in)));
        for (int32_t j = 0; j < kW && i + j < n; ++j) e[i + j] = out[j];
    }
}

// s[i], c[i] = sine and cosine of angle[i] through Trig (in its unit), the
// tail padded.
template <class Isa, class Trig>
void sincos_array(const double* angle, double* s, double* c, int32_t n) {
    using V = typename Isa::V;
    constexpr int kW = Isa::kWidth;
    for (int32_t i = 0; i < n; i += kW) {
        double in[kW];
        double so[kW];
        double co[kW];
        for (int32_t j = 0; j < kW; ++j) in[j] = angle[i + j < n ? i + j : i];
        V vs;
        V vc;
        Trig::sincos(Isa::loadu(in), vs, vc);
        Isa::storeu(so, vs);
        Isa::storeu(co, vc);
        for (int32_t j = 0; j < kW && i + j < n; ++j) {
            s[i + j] = so[j];
            c[i + j] = co[j];
        }
    }
}

}  // namespace
}  // namespace kelvadon::detail
