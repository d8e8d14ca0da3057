#pragma once

// The standard normal's quantile: the x at which its distribution function
// is 1/2 + q, for |q| < 1/2, as a rational function of q near the middle
// and of sqrt(-log(1/2 - |q|)) in the tails (Wichura's minimax fits of 1988,
// accurate to about 1e-16): with the C library's log and sqrt, x's
// distribution function lies within 1e-14 (relative, of the smaller tail)
// of 1/2 + q up to |x| = 5.5, as the tests check. The turbulence's draws of
// a normal cut at +-c are x for q uniform over +-(Phi(c) - 1/2).

namespace kelvadon {

double normal_quantile(double q);

// normal_quantile(q[i]) into x[i], i = 0 .. count - 1, the same values, the
// middle's many at a time in the processor's vector registers (the same
// operations in the same order, so the same bits on every instruction set).
void normal_quantiles(const double* q, int count, double* x);

}  // namespace kelvadon
