#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "field/random.hpp"

namespace kelvadon {
namespace {

TEST(Rand, ReproducesTheReferenceDraws) {
    srand(3482);
    for (int32_t expected : {427892043, 536720454, 541411036, 1200415079, 1940333330}) EXPECT_EQ(rand(), expected);

    next = 1;  // the state before any seeding
    const int32_t unseeded = rand();
    srand(1);
    EXPECT_EQ(rand(), unseeded);
    EXPECT_EQ(unseeded, 262236772);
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

}  // namespace
}  // namespace kelvadon
