#include "field/random.hpp"

#include <cmath>

namespace kelvadon {

uint64_t next = 1;

double rayleigh_from(uint64_t& state) {
    double p = 0.0;
    double q = 0.0;
    double s = 0.0;
    do {
        p = static_cast<double>(rand_from(state)) / kRandScale - 1;
        q = static_cast<double>(rand_from(state)) / kRandScale - 1;
        s = static_cast<double>(static_cast<long double>(p) * p + static_cast<long double>(q) * q);
    } while (s >= 1 || s == 0);
    const double m = static_cast<double>(
        std::sqrt(static_cast<long double>(std::log(s)) * (-2) / s));
    p = static_cast<double>(static_cast<long double>(p) * m);
    q = static_cast<double>(static_cast<long double>(q) * m);
    return static_cast<double>(std::sqrt(static_cast<long double>(p) * p + static_cast<long double>(q) * q));
}

}  // namespace kelvadon
