#pragma once

// The standard normal's quantile: the x at which its distribution function
// is 1/2 + q, for |q| < 1/2, by a published rational approximation of the
// normal quantile (minimax rational fits of degree 7 over 7, in q near the
// middle and in sqrt(-log(1/2 - |q|)) in the tails, accurate to about
// 1e-16): with the C library's log and sqrt, x's distribution function lies
// within 3e-14 (relative, of the smaller tail) of 1/2 + q up to |x| = 5.5,
// as NormalQuantile.IsTheInverseOfTheDistributionFunction checks (1.6e-14
// measured). The turbulence's draws of a normal cut at +-c are x for q
// uniform over +-(Phi(c) - 1/2).

namespace kelvadon {

double normal_quantile(double q);

// normal_quantile(q[i]) into x[i], i = 0 .. count - 1, the same values, the
// middle's many at a time where the compiler vectorizes the loop (the same
// operations in the same order, so the same bits).
void normal_quantiles(const double* q, int count, double* x);

}  // namespace kelvadon
