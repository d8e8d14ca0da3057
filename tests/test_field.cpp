#include <gtest/gtest.h>
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <memory>
#include <random>
#include <cmath>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "field/fast_chunk.hpp"
#include "field/field.hpp"
#include "field/random.hpp"
#include "run/params.hpp"
#include "support/capture.hpp"

namespace kelvadon {
namespace {

double real_chunkw() {
    Params p;
    derive(p);
    return p.chunkw;
}

// Chunk 0 of the real field, as drawn (before its sort).
std::vector<Particle> first_chunk() {
    uint64_t state = seeded_state(kFieldSeed);
    rand_from(state);  // the self-test draw
    std::vector<Particle> part(1000);
    fill_chunk(part.data(), 1000, 0.0, real_chunkw(), kFieldHalfWidth, state);
    return part;
}

TEST(Field, FirstParticleDrawn) {
    const Particle first = first_chunk()[0];
    EXPECT_EQ(first.xrange, static_cast<float>(8.697561861481518e-05));
    EXPECT_EQ(first.yrange, static_cast<float>(-0.02478858456015587));
    EXPECT_EQ(first.ampl, static_cast<float>(1.783607840538025));
}

// yrange = r * 0.1 / 2^31 - 0.05 rounded to float once, from the exact value.
float exact_yrange(int32_t r) {
    const __float128 v = static_cast<__float128>(r) * static_cast<__float128>(0.1) / 2147483648.0 -
                         static_cast<__float128>(0.05);
    return static_cast<float>(v);
}

TEST(Field, TransversePositionIsRoundedOnceFromTheExactValue) {
    uint64_t state = kFieldSeed;
    int double_differs = 0;
    const int n = 400000;
    for (int i = 0; i < n; ++i) {
        uint64_t copy = state;
        rand_from(copy);  // xrange's draw comes first
        const int32_t r = rand_from(copy);
        Particle one{};
        fill_chunk(&one, 1, 0.0, 1.0, kFieldHalfWidth, state);
        ASSERT_EQ(one.yrange, exact_yrange(r)) << "draw " << r;
        const auto via_double = static_cast<float>(static_cast<double>(r) * 0.1 / 2147483648.0 - 0.05);
        double_differs += via_double != one.yrange ? 1 : 0;
    }
    // A double intermediate would give another float for about 1.4 % of them.
    EXPECT_NEAR(100.0 * double_differs / n, 1.4, 0.3);
}

TEST(Field, CompareOrdersByPositionAlone) {
    struct Case {
        float a, b;
        int expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Case& c : {Case{1.0f, 2.0f, -1}, Case{2.0f, 1.0f, 1}, Case{1.5f, 1.5f, 0}, Case{nan, 1.0f, 0},
                          Case{1.0f, nan, 0}}) {
        EXPECT_EQ(compar(Particle{c.a, 9.0f, 9.0f}, Particle{c.b, -9.0f, 0.0f}), c.expected) << c.a << " " << c.b;
    }
}

TEST(Field, SortKeepsTheDrawOrderOfEqualPositions) {
    std::vector<Particle> part = {{3, 0, 1}, {1, 1, 1}, {3, 2, 1}, {2, 3, 1}, {1, 4, 1}, {3, 5, 1}};
    sort_chunk(part.data(), static_cast<int32_t>(part.size()));
    std::vector<float> order;
    for (const Particle& p : part) order.push_back(p.yrange);
    EXPECT_EQ(order, (std::vector<float>{1, 4, 3, 0, 2, 5}));
}

TEST(Field, RadixSortGivesTheStableOrder) {
    std::mt19937 gen(5);
    struct Case {
        const char* what;
        std::vector<float> keys;
    };
    std::vector<float> few_values;  // many equal keys, as at the far end of the strip
    std::vector<float> wide;        // keys over many binades, as in the first chunk
    std::uniform_int_distribution<int> pick(0, 40);
    std::uniform_real_distribution<float> spread(0.0f, 1.0f);
    for (int i = 0; i < 1000; ++i) {
        few_values.push_back(6.9596f + static_cast<float>(pick(gen)) * 4.76837158e-7f);
        wide.push_back(std::ldexp(spread(gen), -pick(gen)));
    }
    wide.push_back(0.0f);
    const std::vector<Case> cases = {
        {"equal keys", few_values},
        {"wide range with a zero", wide},
        {"negative and signed zero", {0.5f, -0.0f, 0.0f, -1.0f, 0.25f, -0.0f}},
        {"single", {3.0f}},
    };
    for (const Case& c : cases) {
        std::vector<Particle> radix;
        for (size_t i = 0; i < c.keys.size(); ++i) radix.push_back({c.keys[i], static_cast<float>(i), 1.0f});
        std::vector<Particle> stable = radix;
        radix_sort_chunk(radix.data(), static_cast<int32_t>(radix.size()));
        sort_chunk(stable.data(), static_cast<int32_t>(stable.size()));
        EXPECT_EQ(std::memcmp(radix.data(), stable.data(), radix.size() * sizeof(Particle)), 0) << c.what;
    }
}

TEST(Field, FastChunkIsTheExactChunk) {
    uint64_t exact_state = 987654321;
    uint64_t fast_state = exact_state;
    std::vector<Particle> exact(1000);
    std::vector<Particle> fast(1000);
    for (int j = 0; j < 40; ++j) {
        fill_chunk(exact.data(), 1000, 0.001 * j, 0.000348, kFieldHalfWidth, exact_state);
        fill_chunk_fast(fast.data(), 1000, 0.001 * j, 0.000348, kFieldHalfWidth, fast_state);
        ASSERT_EQ(exact_state, fast_state);
        ASSERT_EQ(std::memcmp(exact.data(), fast.data(), 1000 * sizeof(Particle)), 0) << "chunk " << j;
    }
}

TEST(Field, SkippingAChunkLeavesTheStateFillingWould) {
    uint64_t filled = 12345;
    uint64_t skipped = 12345;
    std::vector<Particle> part(1000);
    for (int j = 0; j < 50; ++j) {
        fill_chunk(part.data(), 1000, 0.0, 1.0, kFieldHalfWidth, filled);
        skip_chunk(1000, skipped);
        ASSERT_EQ(filled, skipped) << "chunk " << j;
    }
}

TEST(Field, WholeFieldUsesTheKnownNumberOfDraws) {
    // Counted with the integer walk that the parallel build also relies on.
    uint64_t state = kFieldSeed;
    int64_t draws = 1;  // the self-test draw
    rand_from(state);
    int64_t attempts = 0;
    for (int64_t i = 0; i < 20000000; ++i) {
        rand_from(state);
        rand_from(state);
        attempts += skip_rayleigh(state);
    }
    draws += 2 * 20000000 + 2 * attempts;
    EXPECT_EQ(attempts, 25468388);
    EXPECT_EQ(draws, 90936777);
}

TEST(Field, SplitWalkFindsTheChunkStartsOfTheWalkInTurn) {
    const int saved = omp_get_max_threads();
    for (const uint64_t seed : std::vector<uint64_t>{kFieldSeed, 1, 0x9E3779B97F4A7C15ULL}) {
        for (int32_t nchunk : {0, 1, 3, 1000}) {
            const int32_t nchunks = nchunk == 1000 ? 40 : 300;
            std::vector<uint64_t> in_turn(static_cast<size_t>(nchunks) + 1);
            chunk_starts(seed, nchunks, nchunk, in_turn.data());
            // Stretches of one pair, of a few, of about a chunk and of
            // more than the whole stream; on one thread and on several.
            for (int32_t stretch : {1, 2, 3, 17, 2048, 1 << 20}) {
                for (int threads : {1, 3}) {
                    omp_set_num_threads(threads);
                    std::vector<uint64_t> split(static_cast<size_t>(nchunks) + 1, 0);
                    chunk_starts_split(seed, nchunks, nchunk, split.data(), stretch);
                    EXPECT_EQ(split, in_turn) << "seed " << seed << ", chunks of " << nchunk << ", stretches of "
                                              << stretch << ", " << threads << " threads";
                }
            }
        }
    }
    omp_set_num_threads(saved);
}

TEST(Field, SlowSplitWalkFindsTheChunkStartsOfTheWholeField) {
    Params p;
    derive(p);
    uint64_t state = kFieldSeed;
    rand_from(state);  // the self-test draw
    std::vector<uint64_t> in_turn(static_cast<size_t>(p.nchunks) + 1);
    std::vector<uint64_t> split(in_turn.size());
    chunk_starts(state, p.nchunks, Params::NCHUNK, in_turn.data());
    chunk_starts_split(state, p.nchunks, Params::NCHUNK, split.data());
    EXPECT_EQ(split, in_turn);
    // Where the field's 90,936,777 draws leave the generator.
    EXPECT_EQ(split.back(), leap(90936777 - 1).from(state));
}

// Runs a field build into a store of nchunks * nchunk particles and keeps
// its log.
struct Built {
    std::vector<Particle> store;
    std::string log;
    uint64_t end_state = 0;  // the generator state after the field's last draw
};

template <typename Builder>
Built build(Builder builder, int32_t nchunks, int32_t nchunk, double xlen) {
    Built b;
    b.store.resize(static_cast<size_t>(nchunks) * static_cast<size_t>(nchunk));
    std::vector<Particle> part(static_cast<size_t>(nchunk));
    b.log = capture_output([&](FILE* log) {
        b.end_state = builder(b.store.data(), part.data(), nchunks, nchunk, xlen, kFieldHalfWidth, kFieldSeed, log);
    });
    return b;
}

TEST(Field, FirstChunkListingAndSelfTestLines) {
    const Built b = build(build_field, 1, 1000, real_chunkw());
    const std::string addr = std::to_string(reinterpret_cast<intptr_t>(b.store.data()));
    const std::string expected_head =
        "test structure\n"
        "structure value is 1.445000\n"
        "test rand\n"
        "427892043 is a random number\n"
        "starting first chunk\n"
        "j is 0, nchunks is 1\n"
        "sorting 0 of 1\n"
        "NCHUNK 1000, ptcls " + addr + ", j=0\n"
        "part[i].xrange 1.60354e-07\tpart[i].yrange -0.0449502\tpart[i].ampl 0.404172\n";
    ASSERT_EQ(b.log.substr(0, expected_head.size()), expected_head);
    EXPECT_NE(b.log.find("sorted and rearranged into ptcls array.\n0: 0.000000 -0.044950\n"), std::string::npos);
}

TEST(Field, StoreIsSortedWithinTheStripAndAmplitudesPositive) {
    const int32_t nchunks = 300;
    const double xlen = real_chunkw() * nchunks;
    const Built b = build(build_field, nchunks, 1000, xlen);
    for (size_t i = 0; i < b.store.size(); ++i) {
        ASSERT_GT(b.store[i].ampl, 0.0f) << i;
        ASSERT_GE(b.store[i].yrange, -0.05f) << i;
        ASSERT_LE(b.store[i].yrange, 0.05f) << i;
        if (i > 0) {
            ASSERT_LE(b.store[i - 1].xrange, b.store[i].xrange) << i;
        }
    }
    EXPECT_GE(b.store.front().xrange, 0.0f);
    EXPECT_LT(b.store.back().xrange, xlen);
    EXPECT_GT(b.store.back().xrange, xlen - 1e-5);
}

TEST(Field, TinyChunksBuildToo) {
    for (int32_t nchunk : {1, 2, 3}) {
        const Built plain = build(build_field, 7, nchunk, 0.01);
        const Built parallel = build(build_field_parallel, 7, nchunk, 0.01);
        EXPECT_NE(plain.log.find("structure value is 1.445000\n"), std::string::npos);
        EXPECT_EQ(std::memcmp(plain.store.data(), parallel.store.data(), plain.store.size() * sizeof(Particle)), 0);
        for (size_t i = 1; i < plain.store.size(); ++i) EXPECT_LE(plain.store[i - 1].xrange, plain.store[i].xrange);
    }
}

TEST(Field, ParallelBuildGivesTheSameStoreAndLog) {
    const int32_t nchunks = 250;
    const double xlen = real_chunkw() * nchunks;
    const Built plain = build(build_field, nchunks, 1000, xlen);
    // The logs differ only in the store's address.
    auto strip = [](const std::string& log, const void* addr) {
        const std::string a = std::to_string(reinterpret_cast<intptr_t>(addr));
        std::string out;
        size_t from = 0;
        for (size_t at = log.find(a); at != std::string::npos; at = log.find(a, from)) {
            out.append(log, from, at - from).append("@");
            from = at + a.size();
        }
        return out.append(log, from, std::string::npos);
    };
    const int saved = omp_get_max_threads();
    for (int threads : {1, 2, 7}) {
        omp_set_num_threads(threads);
        const Built parallel = build(build_field_parallel, nchunks, 1000, xlen);
        EXPECT_EQ(parallel.end_state, plain.end_state) << threads << " threads";
        ASSERT_EQ(plain.store.size(), parallel.store.size());
        EXPECT_EQ(std::memcmp(plain.store.data(), parallel.store.data(), plain.store.size() * sizeof(Particle)), 0)
            << threads << " threads";
        EXPECT_EQ(strip(plain.log, plain.store.data()), strip(parallel.log, parallel.store.data()))
            << threads << " threads";
    }
    omp_set_num_threads(saved);
}

// A build of the parallel field with its own half-width and seed and a null
// log, through build's capture, which must then stay empty.
Built build_with(double half_width, uint32_t seed, int32_t nchunks, double xlen) {
    return build([&](Particle* store, Particle* part, int32_t n, int32_t nchunk, double len, double, uint32_t,
                     FILE*) { return build_field_parallel(store, part, n, nchunk, len, half_width, seed, nullptr); },
                 nchunks, 1000, xlen);
}

TEST(Field, NullLogLeavesTheStoreAndTheSeedChoosesIt) {
    const int32_t nchunks = 120;
    const double xlen = real_chunkw() * nchunks;
    const Built logged = build(build_field_parallel, nchunks, 1000, xlen);
    const int saved = omp_get_max_threads();
    for (const int threads : {1, 3}) {
        omp_set_num_threads(threads);
        const Built quiet = build_with(kFieldHalfWidth, kFieldSeed, nchunks, xlen);
        EXPECT_EQ(quiet.log, "") << threads << " threads";
        EXPECT_EQ(quiet.end_state, logged.end_state) << threads << " threads";
        EXPECT_EQ(std::memcmp(quiet.store.data(), logged.store.data(), logged.store.size() * sizeof(Particle)), 0)
            << threads << " threads";
        const Built other = build_with(kFieldHalfWidth, kFieldSeed + 1, nchunks, xlen);
        EXPECT_NE(other.store[0].xrange, logged.store[0].xrange);
        EXPECT_NE(std::memcmp(other.store.data(), logged.store.data(), logged.store.size() * sizeof(Particle)), 0);
    }
    omp_set_num_threads(saved);
}

// A log whose first write waits until each of the builds writing to such
// logs has made its own first write: those builds are then all under way at
// once, each seeded and its self-test draw taken (and a build in turn
// before its first chunk, since it writes the chunk's header first).
class MeetingLog {
public:
    explicit MeetingLog(std::latch& meeting) : meeting_(meeting) {
        const cookie_io_functions_t io = {nullptr, &MeetingLog::write, nullptr, nullptr};
        file_ = fopencookie(this, "w", io);
    }
    ~MeetingLog() {
        if (file_ != nullptr) std::fclose(file_);
    }
    MeetingLog(const MeetingLog&) = delete;
    MeetingLog& operator=(const MeetingLog&) = delete;
    FILE* file() const { return file_; }
    std::string text() {
        std::fflush(file_);
        return text_;
    }

private:
    static ssize_t write(void* cookie, const char* buf, size_t size) {
        auto* log = static_cast<MeetingLog*>(cookie);
        if (!log->met_) {
            log->met_ = true;
            log->meeting_.arrive_and_wait();
        }
        log->text_.append(buf, size);
        return static_cast<ssize_t>(size);
    }
    std::latch& meeting_;
    FILE* file_ = nullptr;
    bool met_ = false;
    std::string text_;
};

TEST(Field, BuildsOnThreadsOfTheirOwnGoOnAtOnceAndEachGivesItsFieldAlone) {
    using Builder = uint64_t (*)(Particle*, Particle*, int32_t, int32_t, double, double, uint32_t, FILE*);
    const int32_t nchunks = 12;
    const int32_t nchunk = 1000;
    const double xlen = real_chunkw() * nchunks;
    const uint32_t seeds[] = {kFieldSeed, 7, 123456789};
    constexpr size_t kBuilds = std::size(seeds);
    const int saved = omp_get_max_threads();
    for (const auto& [name, builder, threads] : {std::tuple<const char*, Builder, int>{"plain", build_field, 1},
                                                 {"parallel, one thread", build_field_parallel, 1},
                                                 {"parallel, 3 threads", build_field_parallel, 3}}) {
        SCOPED_TRACE(name);
        struct One {
            std::vector<Particle> store, part;
            std::string log;
            uint64_t end_state = 0;
        };
        auto fresh = [&] {
            One o;
            o.store.resize(static_cast<size_t>(nchunks) * nchunk);
            o.part.resize(nchunk);
            return o;
        };
        omp_set_num_threads(threads);
        std::vector<One> alone;
        for (const uint32_t seed : seeds) {
            One o = fresh();
            o.log = capture_output([&](FILE* log) {
                o.end_state = builder(o.store.data(), o.part.data(), nchunks, nchunk, xlen, kFieldHalfWidth, seed, log);
            });
            alone.push_back(std::move(o));
        }
        std::vector<One> together(kBuilds);
        std::latch meeting(static_cast<std::ptrdiff_t>(kBuilds));
        std::vector<std::thread> running;
        for (size_t i = 0; i < kBuilds; ++i) {
            running.emplace_back([&, i] {
                // A new thread starts with the process's OpenMP settings.
                omp_set_num_threads(threads);
                One o = fresh();
                MeetingLog log(meeting);
                o.end_state = builder(o.store.data(), o.part.data(), nchunks, nchunk, xlen, kFieldHalfWidth, seeds[i],
                                      log.file());
                o.log = log.text();
                together[i] = std::move(o);
            });
        }
        for (std::thread& t : running) t.join();
        for (size_t i = 0; i < kBuilds; ++i) {
            const std::string addr_alone = std::to_string(reinterpret_cast<intptr_t>(alone[i].store.data()));
            const std::string addr_together = std::to_string(reinterpret_cast<intptr_t>(together[i].store.data()));
            std::string log = together[i].log;
            for (size_t at; (at = log.find(addr_together)) != std::string::npos;) {
                log.replace(at, addr_together.size(), addr_alone);
            }
            const size_t bytes = alone[i].store.size() * sizeof(Particle);
            EXPECT_EQ(std::memcmp(together[i].store.data(), alone[i].store.data(), bytes), 0) << "seed " << seeds[i];
            EXPECT_EQ(together[i].end_state, alone[i].end_state) << "seed " << seeds[i];
            EXPECT_EQ(log, alone[i].log) << "seed " << seeds[i];
        }
        EXPECT_NE(alone[0].store[0].xrange, alone[1].store[0].xrange);
    }
    omp_set_num_threads(saved);
}

TEST(Field, HalfWidthScalesOnlyTheTransversePositions) {
    // R = 0.05 is kelvadon's formula to the bit: 2 * 0.05 is the double 0.1.
    static_assert(2 * kFieldHalfWidth == 0.1);
    for (const int32_t r : {0, 1, 12345, 1073741824, 2147483646, 2147483647}) {
        const auto literal =
            static_cast<float>(static_cast<long double>(r) * 0.1 / 2147483648.0L - static_cast<long double>(0.05));
        EXPECT_EQ(draw_yrange(r, 0.05), literal) << r;
    }
    const int32_t nchunks = 40;
    const double xlen = real_chunkw() * nchunks;
    const Built base = build_with(0.05, kFieldSeed, nchunks, xlen);
    for (const double half_width : {0.2, 0.0123}) {
        SCOPED_TRACE("R " + std::to_string(half_width));
        const Built wide = build_with(half_width, kFieldSeed, nchunks, xlen);
        const double scale = half_width / 0.05;
        float lo = 1.0f;
        float hi = -1.0f;
        for (size_t i = 0; i < base.store.size(); ++i) {
            const Particle& a = base.store[i];
            const Particle& b = wide.store[i];
            ASSERT_EQ(b.xrange, a.xrange) << i;
            ASSERT_EQ(b.ampl, a.ampl) << i;
            // Each float is within half an ulp (6e-8 relative) of its exact
            // value, and the exact values are in the ratio of the widths.
            ASSERT_NEAR(b.yrange, static_cast<double>(a.yrange) * scale, 1.2e-7 * half_width) << i;
            ASSERT_GE(b.yrange, static_cast<float>(-half_width)) << i;
            ASSERT_LE(b.yrange, static_cast<float>(half_width)) << i;
            lo = std::fmin(lo, b.yrange);
            hi = std::fmax(hi, b.yrange);
        }
        // 40,000 uniform draws come within 1e-3 of the width of both edges.
        EXPECT_LT(lo, -0.999 * half_width);
        EXPECT_GT(hi, 0.999 * half_width);
    }
}

TEST(Field, ParallelBuildOfTheRealChunksIsTheExactBuild) {
    // The first 1000 chunks of the strip (1,000,000 particles) on every
    // thread, and the plain build.
    const int32_t nchunks = 1000;
    const double xlen = real_chunkw() * nchunks;
    const int64_t total = static_cast<int64_t>(nchunks) * Params::NCHUNK;
    std::vector<Particle> plain(static_cast<size_t>(total));
    std::vector<Particle> parallel(static_cast<size_t>(total));
    std::vector<Particle> part(Params::NCHUNK);
    FILE* null = std::fopen("/dev/null", "w");
    ASSERT_NE(null, nullptr);
    build_field(plain.data(), part.data(), nchunks, Params::NCHUNK, xlen, kFieldHalfWidth, kFieldSeed, null);
    build_field_parallel(parallel.data(), part.data(), nchunks, Params::NCHUNK, xlen, kFieldHalfWidth, kFieldSeed,
                         null);
    std::fclose(null);
    EXPECT_EQ(std::memcmp(plain.data(), parallel.data(), static_cast<size_t>(total) * sizeof(Particle)), 0);
    EXPECT_GE(plain.front().xrange, 0.0f);
    EXPECT_LT(plain.back().xrange, xlen);
    EXPECT_GT(plain.back().xrange, xlen - 1e-5);
}

// Distance of v from the middle between float(v) and its nearer neighbour,
// relative to v.
double distance_from_a_midpoint(double v) {
    const auto f = static_cast<float>(v);
    const double other = v > f ? std::nextafter(f, INFINITY) : std::nextafter(f, 0.0f);
    return std::fabs(v - (static_cast<double>(f) + other) / 2) / v;
}

TEST(Field, AmplitudesWhoseRoundingIsInDoubtAreTheExactOnes) {
    // Generator states whose next particle has an amplitude within 2^-44 of
    // the middle between two floats, where the quick chunk leaves the
    // rounding to the exact arithmetic (found by searching the field's draws
    // and, for the last rows, other states). On the rows marked true the
    // quick arithmetic alone would round to the other float: without the
    // exact fallback they would differ.
    struct Case {
        uint64_t state;
        bool quick_alone_differs;
    };
    const Case cases[] = {
        {9065559628110911327ULL, false},  // particle 1158069 of the field, 0.46085999906064029
        {3679313970496126527ULL, false},  // particle 2636116 of the field, 0.69817140698436697
        {465185089929181641ULL, false},  // particle 3868580 of the field, 1.0662320256233089
        {11403737049549460697ULL, false},  // particle 4497598 of the field, 1.3348589539528106
        {274224274557291769ULL, false},  // particle 5837829 of the field, 1.6325866580009469
        {18065624144037583503ULL, false},  // particle 6655034 of the field, 0.9337393343448358
        {3203598523233414775ULL, false},  // particle 7272763 of the field, 0.79064741730688115
        {11501698873359663397ULL, false},  // particle 8528340 of the field, 0.43068177998067508
        {7810800585353797941ULL, false},  // particle 10089204 of the field, 1.3166348338127138
        {3033609076590839425ULL, false},  // particle 11342029 of the field, 0.93354383110996297
        {15599318996604880587ULL, false},  // particle 12581902 of the field, 0.7639347016811403
        {2462511666748670419ULL, false},  // particle 12765355 of the field, 1.6425059437752414
        {14048301448260030904ULL, true},   // 2.5877474546432491; the vector arithmetic gives 2.5877474546432495
        {966298084662759455ULL, true},   // 0.40746964514255524; the vector arithmetic gives 0.40746964514255529
        {14272243040191115104ULL, true},   // 0.3781764954328537; the vector arithmetic gives 0.37817649543285364
    };
    int would_differ = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        uint64_t copy = c.state;
        const ParticleDraws d = particle_draws(copy);
        const double exact = rayleigh_value(d.r1, d.r2);
        EXPECT_LT(distance_from_a_midpoint(exact), 0x1p-43);  // about one amplitude in 500,000
        // The particle alone (the other lane of its pair holds padding), and
        // as the first of a chunk.
        for (const int32_t nchunk : {1, 2, 7}) {
            uint64_t exact_state = c.state;
            uint64_t fast_state = c.state;
            std::vector<Particle> plain(static_cast<size_t>(nchunk));
            std::vector<Particle> quick(static_cast<size_t>(nchunk));
            fill_chunk(plain.data(), nchunk, 0.5, 0.000348, kFieldHalfWidth, exact_state);
            fill_chunk_fast(quick.data(), nchunk, 0.5, 0.000348, kFieldHalfWidth, fast_state);
            EXPECT_EQ(exact_state, fast_state);
            EXPECT_EQ(plain[0].ampl, static_cast<float>(exact));
            EXPECT_EQ(std::memcmp(plain.data(), quick.data(), plain.size() * sizeof(Particle)), 0)
                << nchunk << " particles";
        }
        would_differ += c.quick_alone_differs ? 1 : 0;
    }
    EXPECT_EQ(would_differ, 3);
}

}  // namespace
}  // namespace kelvadon
