#include "field/flow_field.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "field/normal_quantile.hpp"
#include "field/turn_sincos.hpp"

namespace kelvadon {

[[gnu::target_clones("avx512f", "avx2", "default")]] void turn_sincos_n(const double* u, int n, double* c, double* s) {
    for (int i = 0; i < n; ++i) turn_sincos(u[i], c[i], s[i]);
}

namespace {

// A proposal of the flux-weighted draw is accepted with probability
// g(q) / g_hi >= 1/2; after this many the last one is taken (a chance below
// 2^-128).
constexpr int kMaxAttempts = 128;
constexpr int32_t kRingsPerStratum = 64;
// The counters of the speed factor's draws: the stratum's tag with this bit,
// the attempt in the low bits (those of the lamina's draws stay below 2^7).
constexpr uint32_t kFactorTag = 0x8000u;
// 2 Phi(4) - 1 = erf(4 / sqrt 2), the standard normal's share within +-4
// (kTurbulenceCut), to the double nearest.
constexpr double kCutShare = 0.99993665751633376;

// The word pair of a block index.
uint32_t low_word(int64_t b) { return static_cast<uint32_t>(static_cast<uint64_t>(b)); }
uint32_t high_word(int64_t b) { return static_cast<uint32_t>(static_cast<uint64_t>(b) >> 32); }

}  // namespace

double FlowField::lamina(double q) const {
    if (setup_.rings > 0) {
        const double m = setup_.rings;
        const double l = std::min(std::floor(q * m), m - 1);
        q = (l + 0.5) / m;
    }
    switch (setup_.profile) {
        case FlowProfile::plug:
            return 1.0;
        case FlowProfile::parabolic:
            return 1.0 - q * q;
        case FlowProfile::power_law:
            return 1.0 - std::pow(q, setup_.exponent);
    }
    return 1.0;
}

FlowField::FlowField(const FlowFieldSetup& setup) : setup_(setup) {
    const double n = setup.profile == FlowProfile::parabolic ? 2.0 : setup.exponent;
    const bool tube = setup.shape == VesselShape::tube;
    // Share of the cross-section within q, and the integral of g over it,
    // both over the whole cross-section: q (strip) or q^2 (tube), and
    // q - q^(n+1)/(n+1) or q^2 - 2 q^(n+2)/(n+2) for g = 1 - q^n.
    auto area_to = [&](double q) { return tube ? q * q : q; };
    auto flux_to = [&](double q) {
        if (setup.profile == FlowProfile::plug) return area_to(q);
        return tube ? q * q - 2.0 * std::pow(q, n + 2.0) / (n + 2.0) : q - std::pow(q, n + 1.0) / (n + 1.0);
    };
    auto q_of = [&](double g) { return std::pow(1.0 - g, 1.0 / n); };
    const double kb = kBlockScatterers;

    if (setup.profile == FlowProfile::plug) {
        strata_.push_back(Stratum{1.0, 1.0, 0.0, 1.0, 1.0, 1.0, false, 0.0, kb / setup.density, 0});
        lay_out_slow_factors();
        return;
    }
    if (setup.rings > 0) {
        // Whole rings, the strata of octave k holding those whose g lies in
        // (2^-k-1, 2^-k], at most kRingsPerStratum a stratum, so that its
        // rings stray alike and the entries a page needs are few: g falls
        // from ring to ring, so they follow one another. No ring is slow
        // enough for the slow stratum.
        const int32_t m = std::min(setup.rings, kMaxRings);
        std::vector<double> g(static_cast<size_t>(m));
        for (int32_t l = 0; l < m; ++l) g[static_cast<size_t>(l)] = lamina((l + 0.5) / m);
        int32_t l = 0;
        for (int k = 0; k < kSpeedStrata && l < m;) {
            const double lo = std::ldexp(1.0, -k - 1);
            const int32_t first = l;
            double flux = 0;
            for (; l < m && g[static_cast<size_t>(l)] > lo && l - first < kRingsPerStratum; ++l) {
                const double a0 = static_cast<double>(l) / m;
                const double a1 = static_cast<double>(l + 1) / m;
                flux += g[static_cast<size_t>(l)] * (tube ? a1 * a1 - a0 * a0 : a1 - a0);
            }
            // The next stratum starts on the next octave of g, or with the
            // next rings of this one.
            if (l == m || !(g[static_cast<size_t>(l)] > lo)) ++k;
            if (l == first) continue;
            const double q_lo = static_cast<double>(first) / m;
            const double q_hi = static_cast<double>(l) / m;
            const double area = area_to(q_hi) - area_to(q_lo);
            strata_.push_back(Stratum{g[static_cast<size_t>(l - 1)], g[static_cast<size_t>(first)], q_lo, q_hi, area,
                                      flux / area, false, 0.0, kb / (setup.density * flux), 0});
        }
        lay_out_slow_factors();
        return;
    }
    for (int k = 0; k < kSpeedStrata; ++k) {
        const double g_hi = std::ldexp(1.0, -k);
        const double g_lo = std::ldexp(1.0, -k - 1);
        const double q_lo = k == 0 ? 0.0 : q_of(g_hi);
        const double q_hi = q_of(g_lo);
        const double area = area_to(q_hi) - area_to(q_lo);
        const double flux = flux_to(q_hi) - flux_to(q_lo);
        strata_.push_back(Stratum{g_lo, g_hi, q_lo, q_hi, area, flux / area, false, 0.0, kb / (setup.density * flux), 0});
    }
    // The slow laminae, laid out by position over the vessel they can reach
    // the band from.
    const double g_hi = std::ldexp(1.0, -kSpeedStrata);
    const double q_lo = q_of(g_hi);
    const double area = 1.0 - area_to(q_lo);
    const double flux = flux_to(1.0) - flux_to(q_lo);
    const double reach = g_hi * factor_hi();
    const double from = setup.band_start + reach * std::min(0.0, setup.displacement_min);
    const double to = setup.band_end + reach * std::max(0.0, setup.displacement_max);
    const double span = kb / (setup.density * area);
    const auto blocks = static_cast<int64_t>(std::ceil((to - from) / span));
    strata_.push_back(Stratum{0.0, g_hi, q_lo, 1.0, area, flux / area, true, from, span, std::max<int64_t>(blocks, 1)});
    lay_out_slow_factors();
}

void FlowField::lay_out_slow_factors() {
    for (Stratum& st : strata_) {
        st.f_lo = factor_lo();
        st.f_hi = factor_hi();
    }
    const double turbulence = setup_.turbulence;
    if (!(turbulence > kLayoutIntensity)) return;
    // The cut normal's distribution function less 1/2 at n, and for f = 1 +
    // I n over the cut, the share of f in [a, b) and the mean over all of f
    // times [f in [a, b)], from the n at a and b.
    auto cdf = [](double n) { return 0.5 * std::erf(n / std::numbers::sqrt2); };
    auto density = [](double n) { return std::exp(-0.5 * n * n) / std::sqrt(2 * std::numbers::pi); };
    auto n_of = [&](double f) { return (f - 1.0) / turbulence; };
    auto share = [&](double na, double nb) { return (cdf(nb) - cdf(na)) / kCutShare; };
    auto weight = [&](double na, double nb) {
        return ((cdf(nb) - cdf(na)) + turbulence * (density(na) - density(nb))) / kCutShare;
    };
    const double f_lo = factor_lo();
    const double n_lo = -kTurbulenceCut;
    const double kb = kBlockScatterers;
    // The D-laid strata come first, the slow lamina stratum (by position,
    // every factor) after them.
    size_t laid = 0;
    while (laid < strata_.size() && !strata_[laid].by_position) ++laid;
    std::vector<Stratum> slow;
    double laid_area = 0;
    for (size_t k = 0; k < laid; ++k) {
        const Stratum& st = strata_[k];
        laid_area += st.area;
        for (int j = 0; j < kSlowOctaves; ++j) {
            const double b = std::ldexp(kSlowFactor, -j);
            const double a = std::max(std::ldexp(kSlowFactor, -j - 1), f_lo);
            if (!(a < b)) continue;
            Stratum o = st;
            o.f_lo = a;
            o.f_hi = b;
            o.slow_factors = true;
            o.c_lo = a == f_lo ? -0.5 * kCutShare : cdf(n_of(a));
            o.c_hi = cdf(n_of(b));
            o.span = st.span / weight(a == f_lo ? n_lo : n_of(a), n_of(b));
            // A stratum too sparse to hold a scatterer anywhere a double
            // reaches holds none.
            if (std::isfinite(o.span) && o.c_lo < o.c_hi) slow.push_back(o);
        }
    }
    // The slowest factors of the D-laid laminae, by place.
    const double below = std::ldexp(kSlowFactor, -kSlowOctaves);
    if (f_lo < below && laid > 0) {
        Stratum p{0.0, strata_[0].g_hi, 0.0, strata_[laid - 1].q_hi, laid_area, 0.0, true, setup_.band_start, 0.0, 0};
        p.f_lo = f_lo;
        p.f_hi = below;
        p.slow_factors = true;
        p.by_place = true;
        p.c_lo = -0.5 * kCutShare;
        p.c_hi = cdf(n_of(below));
        p.span = kb / (setup_.density * laid_area * share(n_lo, n_of(below)));
        if (std::isfinite(p.span) && p.c_lo < p.c_hi) slow.push_back(p);
    }
    // The D-laid strata keep the factors from kSlowFactor up, f-weighted as
    // before: their share of the D_in density is the mean of f over them.
    const double kept = weight(n_of(kSlowFactor), kTurbulenceCut);
    for (size_t k = 0; k < laid; ++k) {
        strata_[k].f_lo = kSlowFactor;
        strata_[k].span /= kept;
    }
    strata_.insert(strata_.end(), slow.begin(), slow.end());
}

void FlowField::draw_block(int32_t k, int64_t b, bool amplitudes, std::vector<Scatterer>& out, double keep_lo,
                           double keep_hi) const {
    const Stratum& st = strata_[static_cast<size_t>(k)];
    // The place of the block's scatterers in the stratum's layout (D_in, or
    // x0 laid out by position) lies within [b, b + 1) * span (past origin):
    // a block that misses the range kept holds none of them.
    const double place0 = st.by_position ? st.origin : 0.0;
    if (!(place0 + static_cast<double>(b + 1) * st.span >= keep_lo) ||
        !(place0 + static_cast<double>(b) * st.span <= keep_hi)) {
        return;
    }
    const CounterStream stream{setup_.seed};
    const bool tube = setup_.shape == VesselShape::tube;
    const bool weighted = st.g_lo != st.g_hi && !st.by_position;
    const uint32_t tag = static_cast<uint32_t>(k) << 16;
    const double a_lo = tube ? st.q_lo * st.q_lo : st.q_lo;
    const double a_span = (tube ? st.q_hi * st.q_hi : st.q_hi) - a_lo;
    // q from a uniform value, uniform over the stratum's share of the
    // cross-section.
    auto proposal = [&](uint32_t w) {
        const double a = a_lo + open_unit(w) * a_span;
        return std::min(tube ? std::sqrt(a) : a, st.q_hi);
    };
    const double base = static_cast<double>(b);
    // The speed factor 1 + I n: n the normal quantile of a uniform word
    // spread over the cut's share +-(Phi(4) - 1/2), so that |n| < 4 always,
    // and in a D-laid stratum kept with probability f / f_hi (another word);
    // two proposals a draw. A proposal is kept with probability 1 / (1 + 4 I)
    // > 1/2 (the mean of f is 1), so after kMaxAttempts of them (a chance
    // below 2^-128) f is 1.
    const double turbulence = setup_.turbulence;
    const bool turbulent = turbulence > 0;
    const double f_hi = factor_hi();
    auto cut_normal = [](uint32_t w) { return (open_unit(w) - 0.5) * kCutShare; };
    // Above kLayoutIntensity a D-laid stratum keeps the factors from its
    // f_lo up (below it they are every factor's, and each f is above it).
    const double f_least = st.f_lo;
    // The first attempt's two n given (worked out for a piece at a time).
    auto factor = [&](uint32_t i, std::array<uint32_t, 4> p, double n0, double n1) {
        for (uint32_t a = 1;; ++a) {
            for (size_t h = 0; h < 4; h += 2) {
                const double n = a > 1 ? normal_quantile(cut_normal(p[h])) : h == 0 ? n0 : n1;
                const double f = 1.0 + turbulence * n;
                if (f >= f_least && (st.by_position || open_unit(p[h + 1]) * f_hi < f)) return f;
            }
            if (a == kMaxAttempts / 2) return 1.0;
            p = stream.draw(i, low_word(b), high_word(b), tag | kFactorTag | a);
        }
    };
    // A slow factors' stratum: n the quantile of a uniform word over
    // [c_lo, c_hi], so f over [f_lo, f_hi), and (laid by D_in) kept with
    // probability f / f_hi >= 1/2.
    auto slow_factor = [&](uint32_t i, std::array<uint32_t, 4> p) {
        for (uint32_t a = 1;; ++a) {
            for (size_t h = 0; h < 4; h += 2) {
                const double n = normal_quantile(st.c_lo + open_unit(p[h]) * (st.c_hi - st.c_lo));
                const double f = std::clamp(1.0 + turbulence * n, st.f_lo, st.f_hi);
                if (st.by_position || open_unit(p[h + 1]) * st.f_hi < f) return f;
            }
            if (a == kMaxAttempts / 2) return 0.5 * (st.f_lo + st.f_hi);
            p = stream.draw(i, low_word(b), high_word(b), tag | kFactorTag | a);
        }
    };
    // The block's first draws, and each scatterer's first attempt at its
    // lamina and at its factor, a piece of the block at a time; the rare
    // further attempts one by one.
    constexpr int32_t kPiece = 512;
    uint32_t words[12][kPiece];
    uint32_t* const first[4] = {words[0], words[1], words[2], words[3]};
    uint32_t* const attempt[4] = {words[4], words[5], words[6], words[7]};
    uint32_t* const first_factor[4] = {words[8], words[9], words[10], words[11]};
    double normals[4][kPiece];  // the first attempt's q, then its n, of the scatterers kept
    int32_t kept[kPiece];       // the piece's scatterers whose place lies in [keep_lo, keep_hi]
    double turns[kPiece];       // their angles' fractions of a turn, cosines and sines
    double cosines[kPiece];
    double sines[kPiece];
    for (int32_t from = 0; from < kBlockScatterers; from += kPiece) {
        const auto at0 = static_cast<uint32_t>(from);
        stream.draw_run(at0, kPiece, low_word(b), high_word(b), tag, first);
        int32_t count = 0;
        for (int32_t n = 0; n < kPiece; ++n) {
            const double place = place0 + (base + open_unit(first[0][n])) * st.span;
            kept[count] = n;
            count += static_cast<int32_t>(!(place < keep_lo) & !(place > keep_hi));
        }
        if (count == 0) continue;
        // The words of the scatterers kept: the whole piece's run, or for a
        // few kept each one's own (the same words).
        auto words_of = [&](uint32_t c3, uint32_t* const to[4]) {
            if (count * 4 >= kPiece) {
                stream.draw_run(at0, kPiece, low_word(b), high_word(b), c3, to);
                return;
            }
            for (int32_t m = 0; m < count; ++m) {
                const int32_t n = kept[m];
                const std::array<uint32_t, 4> w = stream.draw(at0 + static_cast<uint32_t>(n), low_word(b), high_word(b), c3);
                for (size_t h = 0; h < 4; ++h) to[h][n] = w[h];
            }
        };
        if (weighted) words_of(tag | 1u, attempt);
        if (turbulent) words_of(tag | kFactorTag, first_factor);
        if (turbulent && !st.slow_factors) {
            for (int32_t m = 0; m < count; ++m) {
                normals[0][m] = cut_normal(first_factor[0][kept[m]]);
                normals[1][m] = cut_normal(first_factor[2][kept[m]]);
            }
            normal_quantiles(normals[0], count, normals[2]);
            normal_quantiles(normals[1], count, normals[3]);
        }
        // The angles of the kept scatterers about the tube's axis.
        if (tube) {
            for (int32_t m = 0; m < count; ++m) turns[m] = open_unit(first[1][kept[m]]);
            turn_sincos_n(turns, count, cosines, sines);
        }
        for (int32_t m = 0; m < count; ++m) {
            const int32_t n = kept[m];
            const uint32_t i = at0 + static_cast<uint32_t>(n);
            const std::array<uint32_t, 4> w{first[0][n], first[1][n], first[2][n], first[3][n]};
            double q = proposal(w[3]);
            if (weighted) {
                // Flux-weighted: proposals uniform over the area, each kept
                // with probability g(q) / g_hi; two proposals per draw.
                for (uint32_t a = 1; a <= kMaxAttempts / 2; ++a) {
                    const auto p = a == 1 ? std::array<uint32_t, 4>{attempt[0][n], attempt[1][n], attempt[2][n], attempt[3][n]}
                                          : stream.draw(i, low_word(b), high_word(b), tag | a);
                    q = proposal(p[0]);
                    if (open_unit(p[1]) * st.g_hi < lamina(q)) break;
                    q = proposal(p[2]);
                    if (open_unit(p[3]) * st.g_hi < lamina(q)) break;
                }
            }
            Scatterer s;
            const std::array<uint32_t, 4> fw{first_factor[0][n], first_factor[1][n], first_factor[2][n],
                                             first_factor[3][n]};
            s.f = !turbulent ? 1.0 : st.slow_factors ? slow_factor(i, fw) : factor(i, fw, normals[2][m], normals[3][m]);
            s.g = lamina(q) * s.f;
            const double rho = q * setup_.radius;
            if (tube) {
                s.y = rho * cosines[m];
                const double z = rho * sines[m];
                s.zz = z * z;
            } else {
                s.y = (w[1] & 0x80000000u) != 0 ? -rho : rho;
                s.zz = 0.0;
            }
            s.ampl = amplitudes ? std::sqrt(-2.0 * std::log(open_unit(w[2]))) : 1.0;
            const double at = (base + open_unit(w[0])) * st.span;
            s.x0 = st.by_position ? st.origin + at : setup_.band_end + s.g * at;
            out.push_back(s);
        }
    }
}

namespace {

// A slow factors' stratum's blocks that hold D_in (or x0) in [lo, hi], with
// no whole block to spare: a margin of 1e-3 of a block and beyond the
// rounding of the places, which are far below it (x0 within some units in
// the last place of its value, reach over g f of the band's edges).
void tight_blocks(double lo, double hi, double span, double rounding, int64_t& first, int64_t& last) {
    const double margin = 1e-3 * span + 1e-9 * (std::fabs(lo) + std::fabs(hi) + rounding);
    first = static_cast<int64_t>(std::floor((lo - margin) / span));
    last = static_cast<int64_t>(std::floor((hi + margin) / span));
}

}  // namespace

void FlowField::blocks_for(int32_t k, double d_lo, double d_hi, int64_t& first, int64_t& last) const {
    const Stratum& st = strata_[static_cast<size_t>(k)];
    if (st.by_place) {
        // x0 - g f D inside the band for some D of [d_lo, d_hi], g f at most
        // g_hi f_hi.
        const double reach = st.g_hi * st.f_hi;
        blocks_for_place(k, setup_.band_start + std::min(0.0, reach * d_lo), setup_.band_end + std::max(0.0, reach * d_hi),
                         first, last);
        return;
    }
    if (st.by_position) {
        first = 0;
        last = st.blocks - 1;
        return;
    }
    // A scatterer is inside at displacements [D_in, D_in + length / g] (g
    // its own speed, the lamina's times its factor); one
    // block more on each side covers the rounding of the block edges.
    const double length = setup_.band_end - setup_.band_start;
    if (st.slow_factors) {
        const double rounding = (std::fabs(setup_.band_start) + std::fabs(setup_.band_end)) / (st.g_lo * st.f_lo);
        tight_blocks(d_lo - length / (st.g_lo * st.f_lo), d_hi, st.span, rounding, first, last);
        return;
    }
    first = static_cast<int64_t>(std::floor((d_lo - length / (st.g_lo * st.f_lo)) / st.span)) - 1;
    last = static_cast<int64_t>(std::floor(d_hi / st.span)) + 1;
}

void FlowField::blocks_for_place(int32_t k, double x_lo, double x_hi, int64_t& first, int64_t& last) const {
    const Stratum& st = strata_[static_cast<size_t>(k)];
    tight_blocks(x_lo - st.origin, x_hi - st.origin, st.span, std::fabs(st.origin), first, last);
}

}  // namespace kelvadon

namespace kelvadon {

void FlowField::blocks_for_entry(int32_t k, double in_lo, double in_hi, int64_t& first, int64_t& last) const {
    const Stratum& st = strata_[static_cast<size_t>(k)];
    if (st.slow_factors) {
        const double rounding = (std::fabs(setup_.band_start) + std::fabs(setup_.band_end)) / (st.g_lo * st.f_lo);
        tight_blocks(in_lo, in_hi, st.span, rounding, first, last);
        return;
    }
    // One block more on each side covers the rounding of the block edges.
    first = static_cast<int64_t>(std::floor(in_lo / st.span)) - 1;
    last = static_cast<int64_t>(std::floor(in_hi / st.span)) + 1;
}

double counter_field_stretch(double top_speed, int64_t steps, double dt_s, double band, double turbulence) {
    return std::fabs(top_speed) * static_cast<double>(steps) * dt_s +
           band * kSlowCrossings / slowest_laid_factor(turbulence);
}

bool counter_field_spans_blocks(double density) { return std::isfinite(FlowField::kBlockScatterers / density); }

bool counter_field_numbers_exactly(double stretch, double density) {
    return stretch * density / FlowField::kBlockScatterers <= kMaxBlocks;
}

}  // namespace kelvadon
