#pragma once

#include <cstdint>

// The cosine and sine of a whole turn's fraction, cos(2 pi u) and
// sin(2 pi u), for the angle of a scatterer about the tube's axis: u in
// quarter turns, 4u, split exactly into the nearest whole quarter j and the
// rest r in [-1/2, 1/2] (of at most 32 significant bits); cos and sin of
// (pi / 2) r by their Taylor series in r to the 16th and 15th power (the
// first term left out below 5e-17), the quarters then swapping and negating
// them, exactly. Within 1.5 ulp of the exact values (1.32 the worst the
// tests find, tests/test_transit_plan.cpp, against long double);
// separately rounded operations only, so the same bits in any build, one at
// a time or many in a vector. u must lie in [0, 1].

namespace kelvadon {

inline void turn_sincos(double u, double& c, double& s) {
    const double q = 4 * u;
    // The nearest whole quarter, by the float's own rounding (q < 2^52).
    const double j = (q + 0x1p52) - 0x1p52;
    const double r = q - j;
    const double r2 = r * r;
    // pi / 2 in two parts, the first of 21 bits: r (of at most 32) times it
    // is exact.
    const double sn =
        r * 0x1.921fb00000000p+0 +
        r * (0x1.5110b4611a626p-22 +
             r2 * (-0x1.4abbce625be53p-1 +
                   r2 * (0x1.466bc6775aae2p-4 +
                         r2 * (-0x1.32d2cce62bd86p-8 +
                               r2 * (0x1.50783487ee782p-13 +
                                     r2 * (-0x1.e3074fde8871fp-19 +
                                           r2 * (0x1.e8f434d018d63p-25 + r2 * -0x1.6fadb9f155744p-31)))))));
    const double cs =
        1.0 + r2 * (-0x1.3bd3cc9be45dep+0 +
                    r2 * (0x1.03c1f081b5ac4p-2 +
                          r2 * (-0x1.55d3c7e3cbffap-6 +
                                r2 * (0x1.e1f506891babbp-11 +
                                      r2 * (-0x1.a6d1f2a204a8cp-16 +
                                            r2 * (0x1.f9d38a3763cc3p-22 +
                                                  r2 * (-0x1.b6e24f44b128fp-28 + r2 * 0x1.20c62c2f2d7f5p-34)))))));
    // Quarter j of the turn: (cos, sin) of (pi / 2) (j + r) is (cs, sn),
    // (-sn, cs), (-cs, -sn) or (sn, -cs).
    const auto k = static_cast<int32_t>(j) & 3;
    const double a = (k & 1) != 0 ? sn : cs;
    const double b = (k & 1) != 0 ? cs : sn;
    c = (k == 1 || k == 2) ? -a : a;
    s = (k >= 2) ? -b : b;
}

// turn_sincos of u[i] into c[i] and s[i], i = 0 .. n - 1, many at a time
// (built for AVX-512, AVX2 and the default set, picked by the processor:
// the same bits from each).
void turn_sincos_n(const double* u, int n, double* c, double* s);

}  // namespace kelvadon
