// The exponential of the probes' weights (synthesis/vector_exp.hpp), each
// instruction set's build: within its stated 1.5 ulp of e^x (the C library's
// long double exp) and of the C library's exp within that and the library's
// own ulp, over the weights' arguments, the kernels' whole range and beyond
// it; exactly 0 below its cut, never a subnormal; the edges of the domain;
// and the same bits as the SSE2 build. A build this processor cannot run is
// SKIPPED.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/isa_param.hpp"
#include "synthesis/isa_registry.hpp"

namespace kelvadon {
namespace {

constexpr double kStatedUlp = 1.5;  // vector_exp.hpp's bound
constexpr double kLibmUlp = 1.0;  // the C library's exp: within an ulp

uint64_t bits(double v) {
    uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// |v - e| in ulps of the double nearest e.
double ulp_error(double v, long double e) {
    const double ed = static_cast<double>(e);
    const double ulp = std::nextafter(std::fabs(ed), INFINITY) - std::fabs(ed);
    return static_cast<double>(std::fabs(static_cast<long double>(v) - e) / ulp);
}

std::vector<double> exp_of(Isa isa, const std::vector<double>& a) {
    std::vector<double> e(a.size());
    detail::kernels_for(isa).probe_exp(a.data(), e.data(), static_cast<int32_t>(a.size()));
    return e;
}

// A range of arguments: n uniform in [lo, hi).
struct Range {
    const char* name;
    double lo, hi;
    int n;
};
// The probes' weights are cut at 1e-6 of their peak (exponents down to
// -13.8); the kernels sum one stretch of the flow axis for every
// scatterer, so those off the beam give exponents further down (the
// examples' runs: to -88); the rest of the range down to the cut and up to
// the overflow, and the smallest arguments, where e^x is nearly 1.
const Range kRanges[] = {
    {"weights", -14.0, 0.0, 400000},
    {"near 0", -1e-3, 1e-3, 100000},
    {"off the beam", -708.0, -14.0, 300000},
    {"positive", 0.0, 709.78, 100000},
    {"around the reduction's steps", -2.0, 2.0, 200000},
};

std::vector<double> arguments(const Range& r, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(r.lo, r.hi);
    std::vector<double> a(static_cast<size_t>(r.n));
    for (double& v : a) v = u(rng);
    return a;
}

class VectorExp : public testing::TestWithParam<Isa> {};
INSTANTIATE_TEST_SUITE_P(, VectorExp, testing::Values(Isa::sse2, Isa::avx2, Isa::avx512), test::isa_test_name);

TEST_P(VectorExp, WithinItsStatedUlpsOfTheLibrarysExp) {
    KELVADON_SKIP_UNLESS_RUNS(GetParam());
    uint64_t seed = 1;
    for (const Range& r : kRanges) {
        std::vector<double> a = arguments(r, seed++);
        // The halves of ln2 (where n changes) and the ends of the range.
        for (int k = -30; k <= 30; ++k) {
            const double at = (k + 0.5) * 0.6931471805599453;
            if (at < r.lo || at >= r.hi) continue;
            for (const double d : {-1e-15, 0.0, 1e-15}) a.push_back(at + d);
        }
        a.push_back(r.lo);
        const std::vector<double> e = exp_of(GetParam(), a);
        double worst = 0.0;
        double worst_libm = 0.0;
        for (size_t i = 0; i < a.size(); ++i) {
            const double err = ulp_error(e[i], expl(static_cast<long double>(a[i])));
            const double err_libm = ulp_error(e[i], std::exp(a[i]));
            ASSERT_LE(err, kStatedUlp) << r.name << ": exp(" << a[i] << ") = " << e[i];
            ASSERT_LE(err_libm, kStatedUlp + kLibmUlp) << r.name << ": exp(" << a[i] << ") = " << e[i];
            worst = std::fmax(worst, err);
            worst_libm = std::fmax(worst_libm, err_libm);
        }
        std::printf("%s, %s: worst %.3f ulp of expl, %.3f ulp of exp\n", isa_name(GetParam()), r.name, worst,
                    worst_libm);
    }
}

TEST_P(VectorExp, TheEdgesOfItsDomain) {
    KELVADON_SKIP_UNLESS_RUNS(GetParam());
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double x;
        double e;  // expected exactly; NaN for a NaN
    };
    const Case cases[] = {
        {0.0, 1.0},    {-0.0, 1.0},   {1e-300, 1.0}, {-1e-300, 1.0}, {1e-17, 1.0},  {-708.0001, 0.0},
        {-745.2, 0.0}, {-800.0, 0.0}, {-1e300, 0.0}, {-inf, 0.0},    {709.79, inf}, {710.0, inf},
        {1000.0, inf}, {1e300, inf},  {inf, inf},    {nan, nan},
    };
    std::vector<double> a;
    for (const Case& c : cases) a.push_back(c.x);
    const std::vector<double> e = exp_of(GetParam(), a);
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE("exp(" + std::to_string(a[i]) + ")");
        if (std::isnan(cases[i].e)) {
            EXPECT_TRUE(std::isnan(e[i])) << e[i];
        } else {
            EXPECT_EQ(bits(e[i]), bits(cases[i].e)) << e[i];  // 0 is +0
        }
    }
    // Just inside both ends: normal results within the bound.
    const std::vector<double> ends = {-708.0, -707.9999, 709.78, 709.7827};
    const std::vector<double> at_ends = exp_of(GetParam(), ends);
    for (size_t i = 0; i < ends.size(); ++i) {
        EXPECT_GE(at_ends[i], std::numeric_limits<double>::min()) << ends[i];
        EXPECT_LE(ulp_error(at_ends[i], expl(static_cast<long double>(ends[i]))), kStatedUlp) << ends[i];
    }
}

// Below the cut the result is 0 and never a subnormal: within e^-708 of the
// true value, which is below it; above the cut, every result is normal.
TEST_P(VectorExp, UnderflowsToZeroNotToSubnormals) {
    KELVADON_SKIP_UNLESS_RUNS(GetParam());
    const std::vector<double> a = arguments({"", -760.0, -690.0, 200000}, 7);
    const std::vector<double> e = exp_of(GetParam(), a);
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] < -708.0) {
            ASSERT_EQ(bits(e[i]), bits(0.0)) << "exp(" << a[i] << ")";
            ASSERT_LT(std::exp(a[i]), std::exp(-708.0));
        } else {
            ASSERT_GE(e[i], std::numeric_limits<double>::min()) << "exp(" << a[i] << ")";
            ASSERT_LE(ulp_error(e[i], expl(static_cast<long double>(a[i]))), kStatedUlp) << "exp(" << a[i] << ")";
        }
    }
}

class VectorExpWider : public testing::TestWithParam<Isa> {};
INSTANTIATE_TEST_SUITE_P(, VectorExpWider, testing::Values(Isa::avx2, Isa::avx512), test::isa_test_name);

TEST_P(VectorExpWider, SameBitsAsSse2) {
    KELVADON_SKIP_UNLESS_RUNS(GetParam());
    uint64_t seed = 11;
    std::vector<double> a = {0.0,
                             -0.0,
                             -708.0,
                             -708.0001,
                             709.79,
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
    for (const Range& r : kRanges) {
        const std::vector<double> more = arguments(r, seed++);
        a.insert(a.end(), more.begin(), more.end());
    }
    // Lengths that end inside a vector, too.
    for (const size_t n : {a.size(), a.size() - 1, size_t{5}, size_t{3}}) {
        const std::vector<double> part(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n));
        const std::vector<double> narrow = exp_of(Isa::sse2, part);
        const std::vector<double> wide = exp_of(GetParam(), part);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(bits(wide[i]), bits(narrow[i])) << "exp(" << part[i] << ")";
    }
}

}  // namespace
}  // namespace kelvadon
