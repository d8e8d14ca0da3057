#include "field/complex_bessel.hpp"

#include <cmath>
#include <numbers>

namespace kelvadon {

namespace {

constexpr double kSwitch = 25.0;
constexpr long double kPi = std::numbers::pi_v<long double>;

using Cl = std::complex<long double>;

// The power series of J_order, order 0 or 1.
std::complex<double> series(std::complex<double> zd, int order) {
    const Cl z(zd.real(), zd.imag());
    const Cl w = -z * z / 4.0L;
    Cl term = order == 0 ? Cl(1.0L) : z / 2.0L;
    Cl sum = term;
    for (int k = 1; k < 400; ++k) {
        term *= w / (static_cast<long double>(k) * static_cast<long double>(k + order));
        sum += term;
        if (std::abs(term) < 1e-22L * std::abs(sum) && k > 2) break;
    }
    return {static_cast<double>(sum.real()), static_cast<double>(sum.imag())};
}

// Hankel's expansion of J_order for large |z|.
std::complex<double> asymptotic(std::complex<double> zd, int order) {
    const Cl z(zd.real(), zd.imag());
    const long double mu = 4.0L * order * order;
    // a_k = (mu - 1)(mu - 9)...(mu - (2k-1)^2) / (k! 8^k), over z^k; P takes
    // the even k with signs (-1)^(k/2), Q the odd with (-1)^((k-1)/2).
    Cl p = 1.0L;
    Cl q = 0.0L;
    Cl term = 1.0L;  // a_k / z^k
    long double last = 1.0L;
    for (int k = 1; k < 200; ++k) {
        const long double odd = 2.0L * k - 1.0L;
        term *= (mu - odd * odd) / (8.0L * k) / z;
        const long double size = std::abs(term);
        if (size > last) break;  // the expansion has begun to diverge
        last = size;
        const int quarter = k % 4;  // sign pattern: k = 1: +Q, 2: -P, 3: -Q, 4: +P
        if (k % 2 == 0) {
            p += quarter == 0 ? term : -term;
        } else {
            q += quarter == 1 ? term : -term;
        }
        if (size < 1e-18L) break;
    }
    const Cl chi = z - (0.5L * order + 0.25L) * kPi;
    const Cl j = std::sqrt(2.0L / (kPi * z)) * (p * std::cos(chi) - q * std::sin(chi));
    return {static_cast<double>(j.real()), static_cast<double>(j.imag())};
}

}  // namespace

std::complex<double> bessel_j0(std::complex<double> z) {
    return std::abs(z) <= kSwitch ? series(z, 0) : asymptotic(z, 0);
}

std::complex<double> bessel_j1(std::complex<double> z) {
    return std::abs(z) <= kSwitch ? series(z, 1) : asymptotic(z, 1);
}

}  // namespace kelvadon
