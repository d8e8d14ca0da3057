// The vector time-step sum against the scalar arithmetic of doamp.hpp, for
// every instruction-set build this processor can run.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "field/particle.hpp"
#include "synthesis/band_sum.hpp"
#include "synthesis/band_sum_impl.hpp"
#include "synthesis/doamp.hpp"

namespace kelvadon {
namespace {

struct Kernel {
    const char* name;
    detail::BandSumFn fn;
    detail::SinCosFn sincos;
    bool needs_avx2;
};

const Kernel kKernels[] = {
    {"sse2", &detail::band_sum_sse2, &detail::sincos_sse2, false},
    {"avx2", &detail::band_sum_avx2, &detail::sincos_avx2, true},
};

bool runnable(const Kernel& kernel) { return !kernel.needs_avx2 || detail::cpu_has_avx2_fma(); }

Geometry geometry(double angle_deg) {
    const double theta = angle_deg * std::numbers::pi / 180.0;
    // 5 MHz in 1540 m/s, taken twice: phase ~ 1550 rad over r1 + r2 ~ 3.9 cm.
    return Geometry{-10.0, 1e-4, 397.67, 1.95, 1.96, std::cos(theta), std::sin(theta)};
}

constexpr double kShift = -0.3125001;

// n particles with 0 < x < 0.1 after kShift and |yrange| <= 0.05.
std::vector<Particle> make_store(int32_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> ux(0.0, 0.1);
    std::uniform_real_distribution<float> uy(-0.05f, 0.05f);
    std::uniform_real_distribution<float> ua(0.0f, 3.0f);
    std::vector<Particle> store;
    while (static_cast<int32_t>(store.size()) < n) {
        const Particle p{static_cast<float>(ux(rng) + kShift), uy(rng), ua(rng)};
        int32_t side = 0;
        if (doamp(shifted_x(p.xrange, kShift), side) > 0.0) store.push_back(p);
    }
    return store;
}

// The scalar sum, particle by particle, with the program's own arithmetic.
struct Reference {
    StepSums sums;
    double scale;  // sqrt of the sum of w^2: the size a sum of random phasors has
};

Reference reference(const std::vector<Particle>& store, double shift, const Geometry& g) {
    double sumi = 0.0;
    double sumq = 0.0;
    long double w2 = 0.0L;
    for (const Particle& p : store) {
        const double x = shifted_x(p.xrange, shift);
        int32_t side = 0;
        const double w = doamp(x, side);
        const double phase = path_phase(x, p.yrange, g);
        sumi = accumulate(sumi, std::cos(phase), w);
        sumq = accumulate(sumq, std::sin(phase), w);
        w2 += static_cast<long double>(w) * w;
    }
    return Reference{{sumi, sumq}, static_cast<double>(std::sqrt(w2))};
}

uint64_t bits(double v) {
    uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

TEST(BandSum, MatchesScalarSum) {
    const int32_t sizes[] = {0, 1, 2, 7, 8, 9, 15, 17, 1001, 300007};
    const double angles[] = {0.0, 30.0, 90.0};
    for (const Kernel& kernel : kKernels) {
        if (!runnable(kernel)) continue;
        for (const double angle : angles) {
            const Geometry g = geometry(angle);
            for (const int32_t n : sizes) {
                SCOPED_TRACE(std::string(kernel.name) + " angle " + std::to_string(angle) + " n " +
                             std::to_string(n));
                const std::vector<Particle> store = make_store(n, static_cast<uint64_t>(n) + 11);
                const Reference ref = reference(store, kShift, g);
                const StepSums got = kernel.fn(store.data(), n, kShift, g);
                // A phase near 1550 rad is known to 1 ulp, 2.3e-13 rad, so a
                // term can be off by that much, and n terms by a random walk
                // of such errors, of the order of the size of the sum.
                const double tol = 1e-12 + 3e-13 * ref.scale;
                EXPECT_NEAR(got.sumi, ref.sums.sumi, tol);
                EXPECT_NEAR(got.sumq, ref.sums.sumq, tol);
                if (n == 0) {
                    EXPECT_EQ(bits(got.sumi), bits(0.0));
                    EXPECT_EQ(bits(got.sumq), bits(0.0));
                }
            }
        }
    }
}

TEST(BandSum, SameBitsWhateverTheCallOrBuild) {
    const Geometry g = geometry(30.0);
    for (const int32_t n : {13, 100003}) {
        SCOPED_TRACE("n " + std::to_string(n));
        const std::vector<Particle> store = make_store(n, 7);
        // The same particles at another address, to rule out any dependence
        // on alignment.
        std::vector<Particle> moved(static_cast<size_t>(n) + 1);
        std::memcpy(moved.data() + 1, store.data(), store.size() * sizeof(Particle));

        const StepSums first = band_sum(store.data(), n, kShift, g);
        const StepSums again = band_sum(store.data(), n, kShift, g);
        const StepSums elsewhere = band_sum(moved.data() + 1, n, kShift, g);
        EXPECT_EQ(bits(again.sumi), bits(first.sumi));
        EXPECT_EQ(bits(again.sumq), bits(first.sumq));
        EXPECT_EQ(bits(elsewhere.sumi), bits(first.sumi));
        EXPECT_EQ(bits(elsewhere.sumq), bits(first.sumq));

        // Every build this processor runs gives the dispatcher's bits.
        for (const Kernel& kernel : kKernels) {
            if (!runnable(kernel)) continue;
            SCOPED_TRACE(kernel.name);
            const StepSums got = kernel.fn(store.data(), n, kShift, g);
            EXPECT_EQ(bits(got.sumi), bits(first.sumi));
            EXPECT_EQ(bits(got.sumq), bits(first.sumq));
        }
    }
    EXPECT_STREQ(band_sum_isa(), detail::cpu_has_avx2_fma() ? "avx2" : "sse2");
}

// Error of v against the exact value e, in units of the last place of e
// rounded to double.
double ulp_error(double v, long double e) {
    const double ed = static_cast<double>(e);
    const double ulp = std::nextafter(std::fabs(ed), INFINITY) - std::fabs(ed);
    return static_cast<double>(std::fabs(static_cast<long double>(v) - e) / ulp);
}

// The sines and cosines of the phases by a kernel's own routine.
std::pair<std::vector<double>, std::vector<double>> sines_and_cosines(const Kernel& kernel,
                                                                      const std::vector<double>& phase) {
    std::vector<double> s(phase.size());
    std::vector<double> c(phase.size());
    kernel.sincos(phase.data(), s.data(), c.data(), static_cast<int32_t>(phase.size()));
    return {s, c};
}

TEST(BandSum, SineAndCosineWithinTwoUlpOverThePhaseRange) {
    // Phases across 1400 .. 1700 rad, dense near the multiples of pi/4: at
    // the even ones one of the two is near zero.
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> uphase(1400.0, 1700.0);
    std::uniform_real_distribution<double> unear(-1e-6, 1e-6);
    std::vector<double> phase;
    for (int i = 0; i < 400000; ++i) phase.push_back(uphase(rng));
    // Odd multiples of pi/4 too, where the rounding of x * 2/pi to the
    // quadrant can go either way.
    for (int m = 1783; m <= 2165; ++m) {
        const double q = static_cast<double>(static_cast<long double>(m) * std::numbers::pi_v<long double> / 4);
        phase.push_back(q);
        for (int i = 0; i < 200; ++i) phase.push_back(q + unear(rng));
    }
    const auto n = static_cast<int32_t>(phase.size());
    for (const Kernel& kernel : kKernels) {
        if (!runnable(kernel)) continue;
        SCOPED_TRACE(kernel.name);
        const auto [s, c] = sines_and_cosines(kernel, phase);
        double worst_s = 0.0;
        double worst_c = 0.0;
        for (size_t i = 0; i < phase.size(); ++i) {
            worst_s = std::fmax(worst_s, ulp_error(s[i], sinl(phase[i])));
            worst_c = std::fmax(worst_c, ulp_error(c[i], cosl(phase[i])));
        }
        std::printf("%s: max error sin %.3f ulp, cos %.3f ulp over %d phases\n", kernel.name, worst_s,
                    worst_c, n);
        EXPECT_LE(worst_s, 2.0);
        EXPECT_LE(worst_c, 2.0);
    }
}

// Beyond the phases the kernels see: the whole range the polynomial covers,
// |x| < 2^20, with the doubles nearest to multiples of pi/2 (where the
// reduction must not lose the result's leading bits), and what happens at
// and past that limit, where the general routine takes over.
TEST(BandSum, SineAndCosineOverTheirWholeRange) {
    constexpr double kLimit = 1048576.0;  // 2^20
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> uphase(-kLimit, kLimit);
    std::vector<double> phase;
    for (int i = 0; i < 200000; ++i) phase.push_back(uphase(rng));
    std::uniform_int_distribution<int64_t> um(-667544, 667544);  // |m pi/2| < 2^20
    for (int i = 0; i < 50000; ++i) {
        const double q = static_cast<double>(static_cast<long double>(um(rng)) * std::numbers::pi_v<long double> / 2);
        phase.push_back(q);
        phase.push_back(std::nextafter(q, 0.0));
    }
    const double below = std::nextafter(kLimit, 0.0);
    for (const double x : {0.0, -0.0, 1e-300, 0.5, below, -below}) phase.push_back(x);
    const size_t in_range = phase.size();
    // From the limit on: the general routine, within its own bound.
    for (const double x : {kLimit, -kLimit, 3.0 * kLimit, 1e22, -1e300}) phase.push_back(x);

    for (const Kernel& kernel : kKernels) {
        if (!runnable(kernel)) continue;
        SCOPED_TRACE(kernel.name);
        const auto [s, c] = sines_and_cosines(kernel, phase);
        double worst = 0.0;
        for (size_t i = 0; i < phase.size(); ++i) {
            SCOPED_TRACE("phase " + std::to_string(phase[i]));
            const double err = std::fmax(ulp_error(s[i], sinl(phase[i])), ulp_error(c[i], cosl(phase[i])));
            if (i < in_range) {
                worst = std::fmax(worst, err);
            } else {
                EXPECT_LE(err, 3.5);
            }
        }
        std::printf("%s: max error %.3f ulp over %zu phases with |phase| < 2^20\n", kernel.name, worst, in_range);
        EXPECT_LE(worst, 2.0);

        // Not a number in, not a number out.
        const double odd[] = {INFINITY, -INFINITY, NAN};
        double os[3];
        double oc[3];
        kernel.sincos(odd, os, oc, 3);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(std::isnan(os[i]));
            EXPECT_TRUE(std::isnan(oc[i]));
        }
    }
}

}  // namespace
}  // namespace kelvadon
