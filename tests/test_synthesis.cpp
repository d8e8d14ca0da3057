#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/capture.hpp"
#include "support/plain_sum.hpp"
#include "field/fast_chunk.hpp"
#include "field/field.hpp"
#include "run/params.hpp"
#include "synthesis/band_sum.hpp"
#include "synthesis/doamp.hpp"
#include "synthesis/synthesis.hpp"

namespace kelvadon {
namespace {

Geometry built_in_geometry(double angle = 30.0) {
    Params p;
    p.angle = angle;
    derive(p);
    return geometry(p);
}

TEST(Window, WeightAndSide) {
    struct Case {
        double x;
        double weight;
        int32_t side;
    };
    for (const Case& c : {Case{0.05, 1.0, 0}, Case{0.0, 0.0, 0}, Case{0.1, 0.0, 0}, Case{-1e-9, 0.0, 1},
                          Case{0.1000001, 0.0, -1}, Case{0.025, 0.5, 0}, Case{0.075, 0.5, 0}, Case{-7.0, 0.0, 1}}) {
        int32_t side = 99;
        EXPECT_DOUBLE_EQ(doamp(c.x, side), c.weight) << c.x;
        EXPECT_EQ(side, c.side) << c.x;
    }
    int32_t side = 99;
    EXPECT_TRUE(std::isnan(doamp(std::nan(""), side)));  // passes both tests
    EXPECT_EQ(side, 0);
}

TEST(Contribution, WorkedExampleAtTimeZero) {
    const Geometry g = built_in_geometry(30.0);
    EXPECT_NEAR(g.k, 397.66995615, 1e-8);
    const float xrange = 0.05f;
    const double x = shifted_x(xrange, field_shift(g.vel, step_time(0, g.dt)));
    EXPECT_EQ(x, 0.05000000074505806);
    int32_t side = 0;
    const double w = doamp(x, side);
    EXPECT_NEAR(w, 0.9999999851, 1e-10);
    const double phase = path_phase(x, 0.0f, g);
    EXPECT_NEAR(phase, 1553.6402204, 1e-7);
    EXPECT_NEAR(accumulate(0.0, std::cos(phase), w), -0.1223459, 1e-7);
    EXPECT_NEAR(accumulate(0.0, std::sin(phase), w), 0.9924875, 1e-7);

    // With the two transducer points together the two paths are one.
    const Geometry same = built_in_geometry(0.0);
    EXPECT_DOUBLE_EQ(path_phase(x, 0.01f, same), 2 * same.k * std::hypot(2.0 - x, 0.01f));
}

TEST(Contribution, PhaseGrowsAtTheDopplerRate) {
    const Geometry g = built_in_geometry(30.0);
    const float xrange = 0.05f + static_cast<float>(g.vel * g.dt * 50);
    const double before = path_phase(shifted_x(xrange, field_shift(g.vel, step_time(50, g.dt))), 0.0f, g);
    const double after = path_phase(shifted_x(xrange, field_shift(g.vel, step_time(51, g.dt))), 0.0f, g);
    EXPECT_NEAR(after - before, 1.387, 0.001);
}

struct VectorSink : SampleSink {
    std::vector<float> values;
    int32_t fail_after = -1;  // pairs accepted before put starts failing
    bool put(float i, float q) override {
        if (fail_after >= 0 && static_cast<int32_t>(values.size() / 2) >= fail_after) return false;
        values.push_back(i);
        values.push_back(q);
        return true;
    }
};

struct Loop {
    SynthesisResult result;
    std::vector<float> samples;
    std::string log;
};

template <typename Synth>
Loop run_loop(Synth synth, const std::vector<Particle>& store, int32_t ittotal, const Geometry& g,
              int32_t fail_after = -1) {
    Loop l{};
    VectorSink sink;
    sink.fail_after = fail_after;
    l.log = capture_output([&](FILE* log) {
        l.result = synth(store.data(), static_cast<int32_t>(store.size()), ittotal, g, log, sink);
    });
    l.samples = sink.values;
    return l;
}

// count particles, sorted, uniform over [from, to) and across +-0.05.
std::vector<Particle> random_store(int32_t count, float from, float to, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> xr(from, to);
    std::uniform_real_distribution<float> yr(-0.05f, 0.05f);
    std::vector<Particle> store(static_cast<size_t>(count));
    for (Particle& p : store) p = {xr(gen), yr(gen), 1.0f};
    std::stable_sort(store.begin(), store.end(), [](const Particle& a, const Particle& b) { return a.xrange < b.xrange; });
    return store;
}

TEST(TimeStepLoop, LogLinesAndFullRun) {
    const Geometry g = built_in_geometry();
    // 201 steps move the field by 0.377 cm: the band is never empty.
    const std::vector<Particle> store = random_store(20000, 0.0f, 0.5f, 1);
    const Loop l = run_loop(synthesize, store, 201, g);
    EXPECT_EQ(l.result.steps, 201);
    EXPECT_FALSE(l.result.stopped_early);
    EXPECT_EQ(l.samples.size(), 2u * 201u);
    const std::string head = "start main loop\nittotal is 201\ntime step 0, time 0.000000 n_in 0\n";
    EXPECT_EQ(l.log.substr(0, head.size()), head);
    EXPECT_NE(l.log.find("\ntime step 100, time 0.003125 n_in "), std::string::npos);
    EXPECT_NE(l.log.find("\ntime step 200, time 0.006250 n_in "), std::string::npos);
    const std::string tail = "\nreturning after 201.000000 time steps\n";
    EXPECT_EQ(l.log.substr(l.log.size() - tail.size()), tail);
    EXPECT_EQ(l.log.find("no more particles"), std::string::npos);
}

TEST(TimeStepLoop, StopsAfterTheFirstEmptyStepWithItsPair) {
    const Geometry g = built_in_geometry();
    // The field ends at 0.2: once it has moved past the band, nothing is left.
    const std::vector<Particle> store = random_store(5000, 0.0f, 0.2f, 2);
    const Loop l = run_loop(synthesize, store, 1000, g);
    ASSERT_TRUE(l.result.stopped_early);
    const int32_t stop = l.result.steps;
    // The last particle leaves when vel * time passes its xrange.
    const double last_x = store.back().xrange;
    EXPECT_NEAR(stop * g.vel * g.dt, last_x, g.vel * g.dt * 1.01);
    EXPECT_EQ(l.samples.size(), 2u * static_cast<size_t>(stop + 1));
    EXPECT_EQ(l.samples[l.samples.size() - 2], 0.0f);
    EXPECT_EQ(l.samples.back(), 0.0f);
    EXPECT_NE(l.samples[l.samples.size() - 4], 0.0f);
    EXPECT_EQ(l.result.ipstart, static_cast<int32_t>(store.size()));
    const std::string tail = "no more particles in sample volume\nipstart is 5000\nreturning after " +
                             std::to_string(stop) + ".000000 time steps\n";
    EXPECT_EQ(l.log.substr(l.log.size() - tail.size()), tail);
}

// A geometry whose field moves by exact binary fractions (vel 1, dt 1/64),
// and a store for it: background particles at m/64 + 1/128, which never meet
// an edge and keep six of them inside at every step, and one particle at
// k/64 for each k in on_edge, which sits exactly on the lower edge (x = 0)
// at step k.
Geometry binary_geometry() {
    Geometry g = built_in_geometry();
    g.vel = 1.0;
    g.dt = 1.0 / 64;
    return g;
}

std::vector<Particle> binary_store(int background, std::initializer_list<int> on_edge) {
    std::vector<Particle> store;
    for (int m = 0; m < background; ++m) store.push_back({static_cast<float>(m / 64.0 + 1 / 128.0), 0.01f, 1.0f});
    for (int k : on_edge) store.push_back({static_cast<float>(k / 64.0), -0.01f, 1.0f});
    std::stable_sort(store.begin(), store.end(), [](const Particle& a, const Particle& b) { return a.xrange < b.xrange; });
    return store;
}

TEST(TimeStepLoop, ParticlesOnTheEdgesNeitherCountNorMoveTheStart) {
    // The particle at 99/64 is on the lower edge at step 99, whose count the
    // line of step 100 shows.
    Geometry g = binary_geometry();
    const std::vector<Particle> store = binary_store(120, {99});
    const Loop l = run_loop(synthesize, store, 101, g);
    EXPECT_NE(l.log.find("time step 100, time 1.562500 n_in 6\n"), std::string::npos) << l.log;

    const auto shift99 = field_shift(g.vel, step_time(99, g.dt));
    const StepBand at99 = find_band(store.data(), static_cast<int32_t>(store.size()), shift99, {{0, 0}, 0});
    EXPECT_EQ(at99.ipstart, 99);  // the edge particle has not left
    EXPECT_EQ(at99.contributors.first, 100);
    EXPECT_EQ(at99.contributors.last, 106);

    // dt = 0.125 - 0.1 puts a particle at 0.125 exactly on the upper edge
    // (x is the double 0.1) at step 1.
    g.dt = 0.125 - 0.1;
    const std::vector<Particle> upper = {{0.06f, 0.0f, 1.0f}, {0.125f, 0.0f, 1.0f}};
    ASSERT_EQ(shifted_x(0.125f, field_shift(g.vel, step_time(1, g.dt))), 0.1);
    const StepBand at1 = find_band(upper.data(), 2, field_shift(g.vel, step_time(1, g.dt)), {{0, 0}, 0});
    EXPECT_EQ(at1.contributors.first, 0);
    EXPECT_EQ(at1.contributors.last, 1);
}

TEST(TimeStepLoop, AParticleOnTheUpperEdgeNeitherCountsNorMovesTheStart) {
    // vel 1 and dt = (0.125 - 0.1) / 64: at step 64 the field has moved by
    // exactly 0.125 - 0.1, and the particle at 0.125 sits on the upper edge
    // (x is the double 0.1, weight 0), while the one at 0.06 is inside from
    // step 0 until after step 150. The plain loop's scan meets the edge
    // particle after the inside one: it must count neither it nor move the
    // start past the inside one.
    Geometry g = built_in_geometry();
    g.vel = 1.0;
    g.dt = (0.125 - 0.1) / 64;
    const std::vector<Particle> store = {{0.06f, 0.01f, 1.0f}, {0.125f, -0.01f, 1.0f}};
    ASSERT_EQ(shifted_x(0.125f, field_shift(g.vel, step_time(64, g.dt))), 0.1);
    const int32_t ittotal = 101;
    const Loop l = run_loop(synthesize, store, ittotal, g);
    EXPECT_FALSE(l.result.stopped_early);
    EXPECT_EQ(l.result.ipstart, 0);  // neither has passed
    // Step 99 (the count the line of step 100 shows): both inside.
    EXPECT_NE(l.log.find("\ntime step 100, time 0.039062 n_in 2\n"), std::string::npos) << l.log;
    // Every pair as a scan of the whole store at each step gives it.
    ASSERT_EQ(l.samples.size(), 2u * ittotal);
    for (int32_t it = 0; it < ittotal; ++it) {
        const long double shift = field_shift(g.vel, step_time(it, g.dt));
        double sumi = 0;
        double sumq = 0;
        int32_t inside = 0;
        for (const Particle& q : store) {
            int32_t side = 0;
            const double x = shifted_x(q.xrange, shift);
            const double w = doamp(x, side);
            if (side != 0 || w == 0) continue;
            ++inside;
            const double phase = path_phase(x, q.yrange, g);
            sumi = accumulate(sumi, std::cos(phase), w);
            sumq = accumulate(sumq, std::sin(phase), w);
        }
        EXPECT_EQ(inside, it < 64 ? 1 : (it == 64 ? 1 : 2)) << "step " << it;
        EXPECT_EQ(l.samples[2 * static_cast<size_t>(it)], static_cast<float>(sumi)) << "step " << it;
        EXPECT_EQ(l.samples[2 * static_cast<size_t>(it) + 1], static_cast<float>(sumq)) << "step " << it;
    }
    // The fast loop's band search decides the same way.
    const Loop fast = run_loop(synthesize_fast, store, ittotal, g);
    EXPECT_EQ(fast.log, l.log);
    EXPECT_EQ(fast.result.ipstart, 0);
}

TEST(TimeStepLoop, AmplitudesTakeNoPart) {
    const Geometry g = built_in_geometry();
    std::vector<Particle> store = random_store(3000, 0.0f, 0.3f, 3);
    const Loop unit = run_loop(synthesize, store, 40, g);
    for (Particle& p : store) p.ampl = 0.0f;
    const Loop zero = run_loop(synthesize, store, 40, g);
    EXPECT_EQ(unit.samples, zero.samples);
}

TEST(TimeStepLoop, AFailedStoreStopsTheLoop) {
    const Geometry g = built_in_geometry();
    const std::vector<Particle> store = random_store(3000, 0.0f, 0.5f, 4);
    for (auto synth : {synthesize, synthesize_fast}) {
        const Loop l = run_loop(synth, store, 300, g, 120);
        EXPECT_TRUE(l.result.sink_failed);
        EXPECT_EQ(l.samples.size(), 240u);
        EXPECT_EQ(l.log.find("returning after"), std::string::npos);
    }
}

TEST(BandSearch, AgreesWithAWindowScanOfTheWholeStore) {
    Geometry g = built_in_geometry();
    g.vel = 1.0;
    g.dt = 1.0 / 256;
    // Many particles on exact binary fractions, so that x meets 0 exactly at
    // many steps, among random ones; 0.1 is met by none of the binary ones.
    std::vector<Particle> store = random_store(2000, 0.0f, 0.5f, 11);
    for (int m = 0; m < 128; ++m) store.push_back({static_cast<float>(m / 256.0), 0.0f, 1.0f});
    std::stable_sort(store.begin(), store.end(), [](const Particle& a, const Particle& b) { return a.xrange < b.xrange; });
    const auto count = static_cast<int32_t>(store.size());
    StepBand band{{0, 0}, 0};
    for (int32_t it = 0; it < 100; ++it) {
        const long double shift = field_shift(g.vel, step_time(it, g.dt));
        band = find_band(store.data(), count, shift, band);
        int32_t passed = 0;
        std::vector<int32_t> inside;
        for (int32_t i = 0; i < count; ++i) {
            int32_t side = 0;
            const double w = doamp(shifted_x(store[static_cast<size_t>(i)].xrange, shift), side);
            passed += side == 1 ? 1 : 0;
            if (side == 0 && w != 0) inside.push_back(i);
        }
        ASSERT_EQ(band.ipstart, passed) << "step " << it;
        ASSERT_EQ(band.contributors.last - band.contributors.first, static_cast<int32_t>(inside.size())) << "step " << it;
        if (!inside.empty()) {
            EXPECT_EQ(band.contributors.first, inside.front());
            EXPECT_EQ(band.contributors.last, inside.back() + 1);
        }
    }
}

// The bands of a run, shared among threads, are those of the one chain
// from step to step, with its stop: forward (the bands only move on),
// backward (the chain's searches from the band before then differ from a
// search of the whole store, and the shared finding must notice), with a
// gap in the store, and a run that stops early or not at all.
TEST(BandSearch, TheRunsBandsAreTheChainsOnAnyNumberOfThreads) {
    std::vector<Particle> store = random_store(3000, 0.0f, 0.3f, 7);
    std::vector<Particle> far = random_store(500, 0.6f, 0.7f, 8);  // a gap of 0.3 cm before these
    store.insert(store.end(), far.begin(), far.end());
    std::stable_sort(store.begin(), store.end(), [](const Particle& a, const Particle& b) { return a.xrange < b.xrange; });
    const auto count = static_cast<int32_t>(store.size());
    struct Case {
        const char* what;
        double vel;
        int32_t ittotal;
        bool through_gaps;
    };
    const Window w = make_window(WindowKind::triangular, 0.0, 0.1, 0.0);
    for (const Case& c : {Case{"forward, to the end", 60.0, 3000, true}, Case{"forward, stops at the gap", 60.0, 3000, false},
                          Case{"forward, not to the end", 60.0, 900, true}, Case{"backward", -20.0, 2500, true}}) {
        SCOPED_TRACE(c.what);
        Geometry g = built_in_geometry();
        g.vel = c.vel;
        std::vector<StepBand> chain;
        bool chain_stops = false;
        StepBand band{{0, 0}, 0};
        for (int32_t it = 0; it < c.ittotal; ++it) {
            band = find_band(store.data(), count, field_shift(g.vel, step_time(it, g.dt)), band, w);
            chain.push_back(band);
            if (band.contributors.first == band.contributors.last && (!c.through_gaps || band.ipstart == count)) {
                chain_stops = true;
                break;
            }
        }
        const int saved = omp_get_max_threads();
        for (const int threads : {1, 2, 5}) {
            omp_set_num_threads(threads);
            std::vector<StepBand> bands;
            const bool stops = step_bands(store.data(), count, c.ittotal, g, w, c.through_gaps, bands);
            EXPECT_EQ(stops, chain_stops) << threads << " threads";
            ASSERT_EQ(bands.size(), chain.size()) << threads << " threads";
            for (size_t i = 0; i < chain.size(); ++i) {
                ASSERT_EQ(bands[i].ipstart, chain[i].ipstart) << "step " << i << ", " << threads << " threads";
                ASSERT_EQ(bands[i].contributors.first, chain[i].contributors.first) << "step " << i;
                ASSERT_EQ(bands[i].contributors.last, chain[i].contributors.last) << "step " << i;
            }
        }
        omp_set_num_threads(saved);
    }
}

TEST(FastLoop, MatchesThePlainLoopForEveryThreadCount) {
    struct Case {
        const char* what;
        std::vector<Particle> store;
        int32_t ittotal;
        Geometry g;
    };
    std::vector<Particle> gap = random_store(4000, 0.0f, 0.2f, 5);
    const std::vector<Particle> far = random_store(4000, 0.35f, 0.6f, 6);
    gap.insert(gap.end(), far.begin(), far.end());
    std::vector<Particle> edges = random_store(3000, 0.0f, 0.3f, 7);
    // Particles whose x comes close to 0 or 0.1 at some step.
    const Geometry g0 = built_in_geometry();
    for (int it : {3, 40, 77}) {
        const auto on_edge = static_cast<float>(g0.vel * step_time(it, g0.dt));
        edges.push_back({on_edge, 0.01f, 1.0f});
        edges.push_back({on_edge + 0.1f, -0.01f, 1.0f});
    }
    std::stable_sort(edges.begin(), edges.end(), [](const Particle& a, const Particle& b) { return a.xrange < b.xrange; });

    const std::vector<Case> cases = {
        {"dense field, full run", random_store(30000, 0.0f, 0.6f, 8), 150, built_in_geometry(30.0)},
        {"band runs past the end of the store, then empties", random_store(6000, 0.0f, 0.25f, 9), 400,
         built_in_geometry(60.0)},
        {"a gap empties the band midway", gap, 400, built_in_geometry(90.0)},
        {"particles near the edges", edges, 160, built_in_geometry(30.0)},
        {"particles exactly on the lower edge", binary_store(200, {20, 57, 99, 100, 131}), 160, binary_geometry()},
        {"empty store", {}, 10, built_in_geometry(30.0)},
        {"angle zero", random_store(2000, 0.0f, 0.2f, 10), 50, built_in_geometry(0.0)},
    };
    const int saved = omp_get_max_threads();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Geometry& g = c.g;
        const Loop plain = run_loop(synthesize, c.store, c.ittotal, g);
        std::vector<float> first_fast;
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            const Loop fast = run_loop(synthesize_fast, c.store, c.ittotal, g);
            EXPECT_EQ(fast.log, plain.log) << threads << " threads";
            EXPECT_EQ(fast.result.steps, plain.result.steps);
            EXPECT_EQ(fast.result.stopped_early, plain.result.stopped_early);
            EXPECT_EQ(fast.result.ipstart, plain.result.ipstart);
            ASSERT_EQ(fast.samples.size(), plain.samples.size());
            if (first_fast.empty()) first_fast = fast.samples;
            EXPECT_EQ(std::memcmp(fast.samples.data(), first_fast.data(), first_fast.size() * sizeof(float)), 0)
                << "samples depend on the thread count";
            EXPECT_EQ(std::memcmp(fast.samples.data(), plain.samples.data(), plain.samples.size() * sizeof(float)), 0)
                << "samples differ from the plain loop's";
        }
    }
    omp_set_num_threads(saved);
}

// Chunks first .. first + count - 1 of the real field, as the run draws and
// sorts them.
std::vector<Particle> real_chunks(int32_t first, int32_t count) {
    Params p;
    derive(p);
    uint64_t state = kFieldSeed;
    rand_from(state);  // the self-test draw
    double xoff = 0;
    for (int32_t j = 0; j < first; ++j) {
        skip_chunk(Params::NCHUNK, state);
        xoff = next_xoff(xoff, p.chunkw);
    }
    std::vector<Particle> chunks(static_cast<size_t>(count) * Params::NCHUNK);
    for (int32_t j = 0; j < count; ++j) {
        Particle* slot = chunks.data() + static_cast<size_t>(j) * Params::NCHUNK;
        fill_chunk_fast(slot, Params::NCHUNK, xoff, p.chunkw, kFieldHalfWidth, state);
        radix_sort_chunk(slot, Params::NCHUNK);
        xoff = next_xoff(xoff, p.chunkw);
    }
    return chunks;
}

TEST(FastLoop, MatchesThePlainLoopOnTheRealField) {
    // The first steps of a real run over its first 1000 chunks, and the last
    // 400 chunks moved to the start, so that the band runs past the last
    // particle and then empties.
    Params p;
    derive(p);
    const std::vector<Particle> head = real_chunks(0, 1000);
    std::vector<Particle> tail = real_chunks(p.nchunks - 400, 400);
    EXPECT_GT(tail.back().xrange, 6.95f);
    for (Particle& q : tail) q.xrange -= 6.85f;
    struct Case {
        const char* what;
        const std::vector<Particle>& store;
        int32_t ittotal;
    };
    for (const Case& c : {Case{"first steps", head, 40}, Case{"end of the field", tail, 80}}) {
        SCOPED_TRACE(c.what);
        const Loop plain = run_loop(synthesize, c.store, c.ittotal, geometry(p));
        const Loop fast = run_loop(synthesize_fast, c.store, c.ittotal, geometry(p));
        EXPECT_EQ(fast.log, plain.log);
        EXPECT_EQ(fast.result.steps, plain.result.steps);
        ASSERT_EQ(fast.samples.size(), plain.samples.size());
        EXPECT_EQ(std::memcmp(fast.samples.data(), plain.samples.data(), plain.samples.size() * sizeof(float)), 0);
    }
}

TEST(FastLoop, StoresThePlainLoopsFloatsWhereTheVectorSumAloneWouldRoundOtherwise) {
    // Step 1609 of the built-in run: its in-phase sum, -256.22 and a bit,
    // lies 2.8e-12 from the point where the rounding to float changes, and
    // the vector sum, 2e-11 away from it, on the other side. Steps either
    // side of it lie far from such points.
    Params p;
    derive(p);
    const Geometry g = geometry(p);
    struct Case {
        int32_t step;
        bool near;  // whether the vector sum alone gives another float
    };
    for (const Case c : {Case{1609, true}, Case{1608, false}, Case{1610, false}}) {
        SCOPED_TRACE("step " + std::to_string(c.step));
        const long double shift = field_shift(g.vel, step_time(c.step, g.dt));
        const auto first = static_cast<int32_t>(static_cast<double>(shift) / p.chunkw) - 2;
        const std::vector<Particle> store = real_chunks(first, 293);
        const StepBand band = find_band(store.data(), static_cast<int32_t>(store.size()), shift, {{0, 0}, 0});
        const Band b = band.contributors;
        ASSERT_GT(b.first, 0);  // the band lies inside the chunks drawn
        ASSERT_LT(b.last, static_cast<int32_t>(store.size()));
        const StepSums plain = test::plain_sum(store.data() + b.first, b.last - b.first, shift, g);
        const StepSums vector = band_sum(store.data() + b.first, b.last - b.first, shift, g, kDoampWindow, false);
        const StepSums stored =
            fast_step_sums(store.data() + b.first, b.last - b.first, shift, g, kDoampWindow, false);
        EXPECT_EQ(static_cast<float>(vector.sumi) != static_cast<float>(plain.sumi), c.near)
            << "the fixture no longer shows a vector sum rounding the other way";
        EXPECT_EQ(static_cast<float>(stored.sumi), static_cast<float>(plain.sumi));
        EXPECT_EQ(static_cast<float>(stored.sumq), static_cast<float>(plain.sumq));
    }
}

}  // namespace
}  // namespace kelvadon
