#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "field/counter_random.hpp"
#include "field/random.hpp"

namespace kelvadon {
namespace {

TEST(Rand, ReproducesTheReferenceDraws) {
    uint64_t state = seeded_state(3482);
    for (int32_t expected : {427892043, 536720454, 541411036, 1200415079, 1940333330}) {
        EXPECT_EQ(rand_from(state), expected);
    }
    uint64_t one = seeded_state(1);
    EXPECT_EQ(rand_from(one), 262236772);
}

TEST(Rand, StaysInRangeAndUsesTheTopBitsOfTheState) {
    uint64_t state = 3482;
    bool saw_high_bit = false;
    for (int i = 0; i < 1000000; ++i) {
        const uint64_t before = state;
        const int32_t r = rand_from(state);
        ASSERT_GE(r, 0);
        EXPECT_EQ(static_cast<uint64_t>(r), ((before * kRandMultiplier + 1) >> 21) & 0x7FFFFFFF);
        saw_high_bit = saw_high_bit || r >= (1 << 30);
    }
    EXPECT_TRUE(saw_high_bit);
}

TEST(Rand, LeapIsThatManyStepsAtOnce) {
    static_assert(leap(0).a == 1 && leap(0).c == 0);
    static_assert(leap(1).a == kRandMultiplier && leap(1).c == kRandIncrement);
    uint64_t stepped = 3482;
    uint64_t done = 0;
    for (uint64_t n : {0ULL, 1ULL, 2ULL, 3ULL, 4ULL, 7ULL, 64ULL, 1000ULL, 4096ULL, 999983ULL, 3000000ULL}) {
        for (; done < n; ++done) rand_from(stepped);
        EXPECT_EQ(leap(n).from(3482), stepped) << n << " steps";
        EXPECT_EQ(then(leap(n / 3), leap(n - n / 3)).from(3482), stepped) << n << " steps in two";
    }
    // The period is 2^64: a leap by it is no leap, one by half of it is not.
    EXPECT_EQ(leap(0).from(12345), then(leap(1ULL << 63), leap(1ULL << 63)).from(12345));
    EXPECT_NE(leap(1ULL << 63).from(12345), 12345u);
}

// The rejection test of the polar method as the deviate computes it: the
// sum of squares with a 64-bit significand, stored as a double.
bool float_rejects(int32_t r1, int32_t r2) {
    const double p = static_cast<double>(r1) / kRandScale - 1;
    const double q = static_cast<double>(r2) / kRandScale - 1;
    const double s = static_cast<double>(static_cast<long double>(p) * p + static_cast<long double>(q) * q);
    return s >= 1 || s == 0;
}

TEST(Rayleigh, IntegerRejectionAgreesWithTheFloatingPointOneAtTheCircle) {
    // Pairs whose sum of squares falls just inside, on and just outside the
    // point where it rounds to 1.
    int tested = 0;
    int rejected = 0;
    for (uint64_t b = 1; b < (1u << 20); b += 7) {
        const uint64_t target = (1ULL << 62) - 256 - b * b;
        auto a = static_cast<uint64_t>(std::sqrt(static_cast<long double>(target)));
        for (uint64_t da = 0; da < 3; ++da) {
            const uint64_t aa = a - 1 + da;
            if (aa < 1 || aa > (1ULL << 31)) continue;
            const auto r1 = static_cast<int32_t>((1ULL << 31) - aa);
            const auto r2 = static_cast<int32_t>((1ULL << 31) - b);
            ASSERT_EQ(rayleigh_rejects(r1, r2), float_rejects(r1, r2)) << "r1 " << r1 << " r2 " << r2;
            ++tested;
            rejected += rayleigh_rejects(r1, r2) ? 1 : 0;
        }
    }
    EXPECT_GT(rejected, 0);
    EXPECT_LT(rejected, tested);
    // s exactly 1: p = -1, q = -2^-31 * 2^31 ... p = -1 alone already gives 1.
    EXPECT_TRUE(rayleigh_rejects(0, static_cast<int32_t>((1u << 31) - 1)));
    EXPECT_TRUE(float_rejects(0, static_cast<int32_t>((1u << 31) - 1)));
}

// The last values of N below 2^62, where the rejection turns: every pair of
// draws with N = (2^31 - r1)^2 + (2^31 - r2)^2 in [2^62 - 300, 2^62] has its
// N in this table (one pair for each; a search over every r1 finds 234
// pairs, 39 values of N, none of them 2^62 - 257 .. 2^62 - 255). Those from
// 2^62 - 256 on round to s = 1 and are rejected.
TEST(Rayleigh, IntegerRejectionAgreesWithTheFloatingPointOneOnTheLastValuesBelowOne) {
    struct Case {
        int64_t n_minus_2_62;
        int32_t r1;
        int32_t r2;
    };
    const Case cases[] = {
        {-299, 743479630, 522534807},
        {-287, 1532685937, 89885584},
        {-267, 905832474, 395345417},
        {-254, 85076755, 1549015749},
        {-240, 6453008, 1981129156},
        {-239, 786839017, 486058896},
        {-238, 1254546269, 194447843},
        {-231, 1409259035, 130875000},
        {-219, 2053223999, 2069670},
        {-211, 703383686, 558061955},
        {-204, 1631543012, 62899450},
        {-203, 1337397753, 158653122},
        {-198, 212361563, 1216361457},
        {-195, 1021901451, 318617678},
        {-188, 6693088, 1978067602},
        {-183, 24021012, 1827183083},
        {-171, 46846030, 1701380951},
        {-167, 41870469, 1725489384},
        {-152, 684455674, 575467374},
        {-143, 1810468, 2059321167},
        {-135, 1920541036, 12025133},
        {-126, 9510275, 1945602805},
        {-120, 247345778, 1146902770},
        {-108, 785484, 2089406018},
        {-99, 843556810, 441183317},
        {-87, 374301104, 936075507},
        {-86, 1566611115, 80052121},
        {-83, 389063059, 914745618},
        {-78, 1718180393, 43348497},
        {-76, 851588486, 435075476},
        {-71, 1032532896, 312116971},
        {-62, 266655649, 1111060927},
        {-56, 1434930, 2068992130},
        {-44, 2016184210, 4017652},
        {-27, 456876722, 823272849},
        {-22, 343492799, 982450157},
        {-14, 840338245, 443647707},
        {-6, 32106155, 1777532191},
        {-3, 1809665893, 26737274},
    };
    int rejected = 0;
    for (const Case& c : cases) {
        const uint64_t a = (1ULL << 31) - static_cast<uint32_t>(c.r1);
        const uint64_t b = (1ULL << 31) - static_cast<uint32_t>(c.r2);
        ASSERT_EQ(static_cast<int64_t>(a * a + b * b - (1ULL << 62)), c.n_minus_2_62) << c.r1 << " " << c.r2;
        const bool expected = c.n_minus_2_62 >= -256;
        for (const auto& [r1, r2] : {std::pair{c.r1, c.r2}, std::pair{c.r2, c.r1}}) {
            EXPECT_EQ(float_rejects(r1, r2), expected) << "N = 2^62 " << c.n_minus_2_62;
            EXPECT_EQ(rayleigh_rejects(r1, r2), expected) << "N = 2^62 " << c.n_minus_2_62;
        }
        rejected += expected ? 1 : 0;
    }
    EXPECT_EQ(rejected, 36);  // from 2^62 - 254 on; 2^62 - 267 is the last one accepted
}

TEST(Rayleigh, TwoDrawsPerAttemptAndAboutAFifthRejected) {
    uint64_t state = 3482;
    int64_t attempts = 0;
    const int deviates = 200000;
    for (int i = 0; i < deviates; ++i) {
        uint64_t walk = state;
        const int32_t n = skip_rayleigh(walk);
        attempts += n;
        const double value = rayleigh_from(state);
        EXPECT_EQ(state, walk) << "deviate " << i;  // the same draws, two per attempt
        ASSERT_GT(value, 0.0);
    }
    const double rejected = 1.0 - static_cast<double>(deviates) / static_cast<double>(attempts);
    EXPECT_NEAR(rejected, 1.0 - M_PI / 4, 0.005);
}

TEST(Rayleigh, ValueIsTheRadiusOfTheAcceptedPoint) {
    for (uint64_t seed = 1; seed < 200; ++seed) {
        uint64_t copy = seed;
        const int32_t r1 = rand_from(copy);
        const int32_t r2 = rand_from(copy);
        if (float_rejects(r1, r2)) continue;  // the deviate would move on to the next pair
        const double p = r1 / kRandScale - 1;
        const double q = r2 / kRandScale - 1;
        uint64_t state = seed;
        EXPECT_NEAR(rayleigh_from(state), std::sqrt(-2 * std::log(p * p + q * q)), 1e-14) << "seed " << seed;
        EXPECT_EQ(state, copy);
    }
}


// The field's counter-based generator: Philox4x32-10's published answers,
// and the many-at-a-time draws the same words as one at a time, for runs
// of every length about the vector widths, counters that wrap past 2^32,
// and keys with both halves set.
TEST(CounterStream, DrawsArePhiloxAndARunOfThemTheSameWords) {
    struct Known {
        uint64_t seed;  // key: low word, high word
        std::array<uint32_t, 4> counter;
        std::array<uint32_t, 4> words;
    };
    for (const Known& k : {Known{0, {0, 0, 0, 0}, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
                           Known{0xffffffffffffffffu,
                                 {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
                                 {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
                           Known{0x299f31d0a4093822u,
                                 {0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
                                 {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}}}) {
        EXPECT_EQ(CounterStream{k.seed}.draw(k.counter[0], k.counter[1], k.counter[2], k.counter[3]), k.words);
    }
    struct Run {
        uint64_t seed;
        uint32_t first;
        int32_t count;
    };
    for (const Run& r : {Run{3482, 0, 4096}, Run{3482, 0, 0}, Run{1, 7, 1}, Run{0x123456789abcdefu, 0xfffffff0u, 37},
                         Run{0xffffffff00000001u, 100, 15}, Run{42, 4096 - 17, 33}}) {
        const CounterStream stream{r.seed};
        std::vector<uint32_t> w[4];
        for (auto& v : w) v.assign(static_cast<size_t>(r.count) + 1, 0xdeadbeef);
        uint32_t* const out[4] = {w[0].data(), w[1].data(), w[2].data(), w[3].data()};
        stream.draw_run(r.first, r.count, 0x51, 0xa0000001u, 3u << 16, out);
        for (int32_t i = 0; i < r.count; ++i) {
            const auto one = stream.draw(r.first + static_cast<uint32_t>(i), 0x51, 0xa0000001u, 3u << 16);
            for (size_t k = 0; k < 4; ++k) ASSERT_EQ(w[k][static_cast<size_t>(i)], one[k]) << "draw " << i << " word " << k;
        }
        for (const auto& v : w) EXPECT_EQ(v.back(), 0xdeadbeefu) << "written past the run";
    }
}

}  // namespace
}  // namespace kelvadon
