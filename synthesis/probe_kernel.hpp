#pragma once

// The transit sum's contribution for a probe of beams or pulsed wave, the
// policy of transit_kernel.hpp's span loop: the weight and the phase are
// the probe's (geometry/probe_weight.hpp, evaluated on this instruction
// set's vectors), a complex amplitude a and a path whose phase k path
// replaces k (r1 + r2): the contribution a e^(j k path). Internal linkage
// only, included by transit_kernel.hpp.

#include "geometry/probe_weight.hpp"
#include "synthesis/transit_impl.hpp"
#include "synthesis/vector_exp.hpp"

namespace kelvadon::detail {
namespace {

// M is beams or pulsed; with kAmp the amplitude is times the scatterer's.
// The weight's exponential is vector_exp.hpp's.
template <class Isa, ProbeModel M, bool kAmp>
struct ProbeContribution {
    using V = typename Isa::V;
    using Ops = WithVectorExp<Isa>;
    const ProbeWeight& probe;
    ProbeVectors<Ops> pc;
    explicit ProbeContribution(const TransitConsts& c) : probe(*c.probe), pc(*c.probe) {}

    struct Each {
        V amp;
        ScattererAxes<Ops> axes;
    };
    Each each(const Scatterer& p) const { return {Isa::set1(p.ampl), ScattererAxes<Ops>(probe, p.y, p.zz)}; }

    struct Term {
        V re, im, path;
    };
    template <bool kMask>
    Term term(const Each& e, V x, typename Isa::M in) const {
        Term t;
        probe_amplitude<Ops, M>(pc, e.axes, x, t.re, t.im, t.path);
        if constexpr (kAmp) {
            t.re = Isa::mul(t.re, e.amp);
            t.im = Isa::mul(t.im, e.amp);
        }
        if constexpr (kMask) {
            t.re = Isa::keep(t.re, in);
            t.im = Isa::keep(t.im, in);
        }
        return t;
    }

    // a e^(j phase) added: re cos - im sin, re sin + im cos.
    static void add(const Term& t, V cs, V sn, double* si, double* sq) {
        const V di = Isa::sub(Isa::mul(t.re, cs), Isa::mul(t.im, sn));
        const V dq = Isa::add(Isa::mul(t.re, sn), Isa::mul(t.im, cs));
        Isa::storeu(si, Isa::add(Isa::loadu(si), di));
        Isa::storeu(sq, Isa::add(Isa::loadu(sq), dq));
    }
};

}  // namespace
}  // namespace kelvadon::detail
