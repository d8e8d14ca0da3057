#pragma once

#include <cstdint>

#include "field/flow_field.hpp"
#include "geometry/probe.hpp"
#include "synthesis/window.hpp"

// The instruction-set variants of the transit sum, for the dispatcher, the
// tests and the benchmark.

namespace kelvadon::detail {

// What the transit kernel needs besides the scatterers: the window, the
// wave number and the transducer points (c1, s1, 0) and (c2, s2, 0), or
// the probe.
struct TransitConsts {
    Window window;
    double k;
    double c1;
    double c2;
    double s2;
    bool amplitudes;  // weight each contribution by the scatterer's amplitude
    // A probe of beams or pulsed wave: its weight and path instead of the
    // window's and the points' (which the kernel then does not use); null
    // for the point model.
    const ProbeWeight* probe = nullptr;
    double s1 = 0;  // the first point's y: 0 on the flow axis
};

// Steps [first, last) of a page in which scatterer s[scatterer] is inside
// the band.
struct Span {
    int32_t scatterer;
    int32_t first;
    int32_t last;
};

// For each span, adds the scatterer's contributions at its steps to si and
// sq (indexed by the step within the page), its position at step j being
// x0 - g * disp[j]. The spans are added one after another, so the sum at
// each step follows their order, whatever the vector width; disp, si and sq
// must be readable and writable kTransitPad entries past the page.
using TransitFn = void (*)(const Scatterer* s, const Span* spans, int32_t n, const double* disp,
                           const TransitConsts& c, double* si, double* sq);

inline constexpr int32_t kTransitPad = 8;

void transit_avx2(const Scatterer* s, const Span* spans, int32_t n, const double* disp, const TransitConsts& c,
                  double* si, double* sq);
void transit_avx512(const Scatterer* s, const Span* spans, int32_t n, const double* disp, const TransitConsts& c,
                    double* si, double* sq);
void transit_sse2(const Scatterer* s, const Span* spans, int32_t n, const double* disp, const TransitConsts& c,
                  double* si, double* sq);

// The exponential of the probes' weights in each build (vector_exp.hpp)
// applied to an array, for the tests of its accuracy and the benchmark:
// e[i] = exp(a[i]).
void probe_exp_avx2(const double* a, double* e, int32_t n);
void probe_exp_avx512(const double* a, double* e, int32_t n);
void probe_exp_sse2(const double* a, double* e, int32_t n);

}  // namespace kelvadon::detail
