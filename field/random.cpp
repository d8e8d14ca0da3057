// Frozen path: part of kelvadon's exact built-in run, whose output stays the
// same byte for byte (docs/design.md, "The frozen path").

#include "field/random.hpp"

#include <cmath>

namespace kelvadon {

double rayleigh_value(int32_t r1, int32_t r2) {
    double p = static_cast<double>(r1) / kRandScale - 1;
    double q = static_cast<double>(r2) / kRandScale - 1;
    const double s = static_cast<double>(static_cast<long double>(p) * p + static_cast<long double>(q) * q);
    // For s between 0 and 1 the log is negative, so the root is real; s = 0.5 gives m near 1.665
    // and an amplitude near 1.177.
    const double m = static_cast<double>(
        std::sqrt(static_cast<long double>(std::log(s)) * (-2) / s));
    p = static_cast<double>(static_cast<long double>(p) * m);
    q = static_cast<double>(static_cast<long double>(q) * m);
    return static_cast<double>(std::sqrt(static_cast<long double>(p) * p + static_cast<long double>(q) * q));
}

double rayleigh_from(uint64_t& state) {
    for (;;) {
        const int32_t r1 = rand_from(state);
        const int32_t r2 = rand_from(state);
        if (!rayleigh_rejects(r1, r2)) return rayleigh_value(r1, r2);
    }
}

}  // namespace kelvadon
