#pragma once

// The sample-volume window of window.hpp over a vector of positions, for the
// kernels. Internal linkage only, like the kernels that include it. Isa is
// one of the structs of isa_sse2.hpp / isa_avx2.hpp / isa_avx512.hpp (its exp is exp_of
// there), Trig a sine and cosine of its vectors, their angles in quarter
// turns (quarter_sincos.hpp).

#include "synthesis/window.hpp"

namespace kelvadon::detail {
namespace {

template <class Isa>
struct WindowConsts {
    using V = typename Isa::V;
    V start, end, centre, half, inv_half, gauss, two_over_length;
    explicit WindowConsts(const Window& w)
        : start(Isa::set1(w.start)),
          end(Isa::set1(w.end)),
          centre(Isa::set1(w.centre)),
          half(Isa::set1(w.half)),
          inv_half(Isa::set1(w.inv_half)),
          gauss(Isa::set1(w.gauss)),
          two_over_length(Isa::set1(w.two_over_length)) {}
};

// The weight inside the band, where the caller knows x to be; the same
// formulas as weight() without its test of the edges.
template <class Isa, class Trig, WindowKind K>
typename Isa::V window_inside(const WindowConsts<Isa>& c, typename Isa::V x) {
    using V = typename Isa::V;
    if constexpr (K == WindowKind::triangular) {
        return Isa::mul(Isa::sub(c.half, Isa::abs(Isa::sub(x, c.centre))), c.inv_half);
    } else if constexpr (K == WindowKind::rectangular) {
        return Isa::set1(1.0);
    } else if constexpr (K == WindowKind::gaussian) {
        const V d = Isa::sub(x, c.centre);
        return Isa::exp(Isa::sub(Isa::zero(), Isa::mul(Isa::mul(d, d), c.gauss)));
    } else {
        V s;
        V co;
        Trig::sincos(Isa::mul(Isa::sub(x, c.start), c.two_over_length), s, co);
        return Isa::mul(s, s);
    }
}

// The weight anywhere: 0 outside the band.
template <class Isa, class Trig, WindowKind K>
typename Isa::V window_weight(const WindowConsts<Isa>& c, typename Isa::V x) {
    const typename Isa::M inside = Isa::and_mask(Isa::ge_mask(x, c.start), Isa::ge_mask(c.end, x));
    return Isa::keep(window_inside<Isa, Trig, K>(c, x), inside);
}

}  // namespace
}  // namespace kelvadon::detail
