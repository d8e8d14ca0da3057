#pragma once

#include <complex>

// The Bessel functions of the first kind of orders 0 and 1 for a complex
// argument, which the oscillating flow in a tube is made of (its profile is
// J0(i^(3/2) a r / R)). The standard library gives them for real arguments
// only.
//
//   |z| <= 25  the power series J0 = sum (-z^2/4)^k / (k!)^2 and
//              J1 = (z/2) sum (-z^2/4)^k / (k! (k+1)!), summed in long
//              double until the terms fall below 1e-22 of the sum;
//   |z| > 25   Hankel's asymptotic expansion, J_n = sqrt(2 / (pi z))
//              (P cos chi - Q sin chi), chi = z - (n/2 + 1/4) pi, its
//              series summed until the terms fall below 1e-18 (or begin to
//              grow), for |arg z| < pi.
//
// Accuracy: on the ray arg z = 3 pi / 4 that the flow uses, both are within
// 1e-13 of the value relative to |J| for |z| up to 700 (beyond that J
// overflows a double near |z| = 1000); the series loses about
// e^(0.29 |z|) of long double's 1e-19 to cancellation there, 1e-16 at 25,
// and the asymptotic series' first omitted term is below 1e-18. Tested
// against values computed to 60 digits and at the switch.

namespace kelvadon {

std::complex<double> bessel_j0(std::complex<double> z);
std::complex<double> bessel_j1(std::complex<double> z);

}  // namespace kelvadon
