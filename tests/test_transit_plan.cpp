// The plan of the transit sum on tiny fields: the monotone stretches of a
// page, each scatterer's steps inside the band against a step-by-step test,
// the blocks a page needs, its items, and the rule that counts a scatterer
// once, on the page where it is first inside.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "field/counter_random.hpp"
#include "field/flow_field.hpp"
#include "field/turn_sincos.hpp"
#include "field/waveform.hpp"
#include "field/womersley.hpp"
#include "support/ring_motion.hpp"
#include "synthesis/transit.hpp"
#include "synthesis/transit_plan.hpp"
#include "synthesis/window.hpp"

namespace kelvadon {
namespace {

constexpr double kDt = 3.125e-5;

bool inside(double x, const Window& w) { return !(x < w.start) && !(w.end < x); }

std::vector<std::pair<int32_t, int32_t>> pairs(const std::vector<TransitStretch>& s) {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (const TransitStretch& t : s) out.emplace_back(t.first, t.last);
    return out;
}

TEST(TransitStretches, CutWhereTheMotionReverses) {
    struct Case {
        const char* name;
        std::vector<double> disp;
        std::vector<std::pair<int32_t, int32_t>> stretches;
    };
    const std::vector<Case> cases = {
        {"one step", {0.5}, {{0, 1}}},
        {"rising", {0, 1, 2, 3}, {{0, 4}}},
        {"still", {5, 5, 5}, {{0, 3}}},
        {"up then down: the turning step ends the first", {0, 1, 2, 1, 0}, {{0, 3}, {3, 5}}},
        {"still, down, still, up", {2, 2, 1, 1, 3}, {{0, 4}, {4, 5}}},
        {"down, up, down", {3, 2, 4, 5, 1}, {{0, 2}, {2, 4}, {4, 5}}},
        {"a pause at the turn belongs to the first", {0, 1, 1, 1, 0}, {{0, 4}, {4, 5}}},
    };
    for (const Case& c : cases) {
        std::vector<TransitStretch> got;
        cut_into_stretches(c.disp.data(), static_cast<int32_t>(c.disp.size()), got);
        EXPECT_EQ(pairs(got), c.stretches) << c.name;
    }
}

// Each scatterer's steps inside, stretch by stretch, are exactly the steps
// at which its position x0 - g * disp[j] lies in the band, edges included.
TEST(TransitSpans, StepsInsideAreThoseAStepByStepTestFinds) {
    const Window w = make_window(WindowKind::triangular, 0.0, 0.1, 0.0);
    constexpr int32_t n = 256;
    struct Motion {
        const char* name;
        double (*disp)(int32_t j);
    };
    const std::vector<Motion> motions = {
        {"steady forward", [](int32_t j) { return 0.0019 * j; }},
        {"steady backward", [](int32_t j) { return -0.0019 * j; }},
        {"accelerating", [](int32_t j) { return 1e-5 * j * j; }},
        {"forward and back", [](int32_t j) { return 0.3 * std::sin(2 * std::numbers::pi * j / n); }},
        {"still", [](int32_t) { return 0.07; }},
        {"steps of exactly a hundredth", [](int32_t j) { return 0.01 * j; }},
    };
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> ux(-0.4, 0.6);
    std::uniform_real_distribution<double> ug(0.0, 1.0);
    for (const Motion& m : motions) {
        std::vector<double> disp(n);
        for (int32_t j = 0; j < n; ++j) disp[static_cast<size_t>(j)] = m.disp(j);
        std::vector<TransitStretch> stretches;
        cut_into_stretches(disp.data(), n, stretches);
        for (int i = 0; i < 2000; ++i) {
            // Some scatterers sit where a step puts them on an edge.
            const double g = i % 4 == 0 ? 1.0 : ug(rng);
            const double x0 = i % 4 == 0 ? (i % 8 == 0 ? w.end : w.start) + disp[static_cast<size_t>(i % n)] : ux(rng);
            const Scatterer s{x0, g, 0.0, 0.0, 1.0};
            std::vector<bool> want(n);
            for (int32_t j = 0; j < n; ++j) want[static_cast<size_t>(j)] = inside(x0 - g * disp[static_cast<size_t>(j)], w);
            std::vector<bool> got(n);
            for (const TransitStretch& st : stretches) {
                const detail::Span sp = steps_inside(s, disp.data(), st.first, st.last - st.first, w);
                ASSERT_LE(st.first, sp.first);
                ASSERT_LE(sp.first, sp.last);
                ASSERT_LE(sp.last, st.last);
                for (int32_t j = sp.first; j < sp.last; ++j) got[static_cast<size_t>(j)] = true;
            }
            ASSERT_EQ(got, want) << m.name << ", x0 " << x0 << ", g " << g;
        }
    }
}

// A tiny field and a run through it.
struct TinyRun {
    FlowFieldSetup setup;
    Waveform wave = Waveform::constant(60.0);
    TransitRun run;

    TinyRun(VesselShape shape, FlowProfile profile, double density, int64_t steps) {
        run.steps = steps;
        run.dt = kDt;
        run.velocity = 60.0;
        run.window = make_window(WindowKind::triangular, 0.0, 0.1, 0.0);
        setup.shape = shape;
        setup.profile = profile;
        setup.density = density;
        setup.seed = 11;
    }
    // Centre-line speed v(t) = a0 + a1 cos(2 pi t / period).
    void pulsing(double period, double a0, double a1) {
        wave = Waveform::harmonics(period, a0, {{a1, 0.0}});
        run.waveform = &wave;
    }
    FlowField field() {
        setup.band_start = run.window.start;
        setup.band_end = run.window.end;
        transit_displacement_range(run, setup.displacement_min, setup.displacement_max);
        return FlowField(setup);
    }
};

// A scatterer on the centre line of a flow that swings back and forth by
// 0.2 cm every page: in at the start, out, back in as the flow returns, out
// the other way and in again, three spans in the order of the steps,
// counted on the first page and never again.
TEST(TransitSpans, AScattererThatLeavesAndComesBackIsCountedOnce) {
    TinyRun t(VesselShape::strip, FlowProfile::plug, 1e3, 2 * kTransitPage);
    const double period = kTransitPage * kDt;
    t.pulsing(period, 0.0, 0.2 * 2 * std::numbers::pi / period);
    const FlowField field = t.field();
    TransitPlan plan(field, t.run, 8);
    TransitBatch batch;
    ASSERT_TRUE(plan.next_batch(batch));
    ASSERT_EQ(batch.pages.size(), 2u);
    const Scatterer s{0.05, 1.0, 0.0, 0.0, 1.0};
    for (const TransitPage& page : batch.pages) {
        SCOPED_TRACE("page " + std::to_string(page.index));
        EXPECT_EQ(page.stretches.size(), 3u);
        std::vector<detail::Span> spans;
        TransitCounts counts;
        plan.spans(page, &s, 1, spans, counts);
        ASSERT_EQ(spans.size(), 3u);
        EXPECT_EQ(spans[0].first, 0);
        EXPECT_EQ(spans[2].last, page.n);
        int64_t steps = 0;
        for (size_t i = 0; i < spans.size(); ++i) {
            if (i > 0) {
                EXPECT_LT(spans[i - 1].last, spans[i].first);  // out between
            }
            for (int32_t j = spans[i].first; j < spans[i].last; ++j) {
                EXPECT_TRUE(inside(s.x0 - s.g * page.disp[static_cast<size_t>(j)], t.run.window)) << j;
            }
            steps += spans[i].last - spans[i].first;
        }
        EXPECT_EQ(counts.contributions, steps);
        EXPECT_EQ(counts.scatterers, page.index == 0 ? 1 : 0);
    }
    EXPECT_FALSE(plan.next_batch(batch));
    EXPECT_TRUE(batch.pages.empty());
}

struct FieldCase {
    const char* name;
    VesselShape shape;
    FlowProfile profile;
    double density;
    double a0, a1;  // the centre-line speed, a0 + a1 cos(2 pi t / 0.016 s)
    // The womersley profile's rings (alpha 6, in a tube) and the turbulence
    // intensity.
    int32_t rings = 0;
    double turbulence = 0;
    double band = 0.1;  // the band's length, cm
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class TransitPlanOfAField : public testing::TestWithParam<FieldCase> {};

// Over a whole run, the pages' blocks hold every scatterer that is inside
// at one of their steps (the blocks beside them none), the spans count the
// steps inside exactly, and the first-inside rule counts each scatterer
// that is ever inside once. With rings, each scatterer moves on the ring of
// its place across the tube (found here from y and zt), at its own factor.
TEST_P(TransitPlanOfAField, PagesFindEveryScattererAndCountItOnce) {
    const FieldCase& c = GetParam();
    TinyRun t(c.shape, c.profile, c.density, 5 * kTransitPage + 77);
    if (c.a1 != 0) t.pulsing(0.016, c.a0, c.a1);
    t.setup.turbulence = c.turbulence;
    t.run.window = make_window(WindowKind::triangular, 0.0, c.band, 0.0);
    std::unique_ptr<WomersleyFlow> flow;
    std::unique_ptr<WomersleyRings> rings;
    std::unique_ptr<test::RingMotion> motion;
    if (c.rings > 0) {
        const double radius = t.setup.radius;
        flow = std::make_unique<WomersleyFlow>(t.wave, radius, radius * radius * 2 * std::numbers::pi / (0.016 * 36.0));
        rings = std::make_unique<WomersleyRings>(*flow, c.rings);
        t.run.rings = rings.get();
        t.setup.rings = c.rings;
        motion = std::make_unique<test::RingMotion>(*rings, t.run);
    }
    const FlowField field = t.field();
    // A scatterer's ring, from its place across the tube alone; its position
    // at step j: x0 - f X_l(j) on its ring, x0 - g D(j) otherwise.
    const double m = c.rings;
    auto ring_at = [&](const Scatterer& s) {
        const double q = std::sqrt(s.y * s.y + s.zz) / t.setup.radius;
        return static_cast<int32_t>(std::min(std::floor(q * m), m - 1));
    };
    auto position = [&](const Scatterer& s, int32_t l, const TransitPage& page, int32_t j) {
        if (c.rings == 0) return s.x0 - s.g * page.disp[static_cast<size_t>(j)];
        return s.x0 - s.f * motion->x[static_cast<size_t>(l * motion->steps + page.first_step + j)];
    };
    TransitPlan plan(field, t.run, 3);
    TransitBatch batch;
    std::set<std::tuple<int32_t, int64_t, int32_t>> ever_inside;
    int64_t counted = 0;
    int64_t pages = 0;
    std::vector<Scatterer> drawn;
    std::vector<detail::Span> spans;
    std::vector<int32_t> span_rings;
    while (plan.next_batch(batch)) {
        for (const TransitPage& page : batch.pages) {
            ++pages;
            std::set<std::pair<int32_t, int64_t>> listed;
            for (int64_t b = 0; b < page.block_count; ++b) {
                const TransitBlock blk = page.block(b);
                EXPECT_TRUE(listed.insert({blk.stratum, blk.block}).second) << "listed twice";
            }
            for (int32_t k = 0; k < static_cast<int32_t>(field.strata().size()); ++k) {
                const Stratum& st = field.strata()[static_cast<size_t>(k)];
                int64_t first = 0;
                int64_t last = -1;
                // The range of each ring's X_l over the page.
                std::vector<double> x_lo(static_cast<size_t>(c.rings)), x_hi(static_cast<size_t>(c.rings));
                if (c.rings == 0) {
                    field.blocks_for(k, page.d_lo, page.d_hi, first, last);
                } else {
                    // A ring l scatterer of factor f, at x0 = end + g_l f D_in,
                    // is inside while X_l lies in [g_l D_in, g_l D_in +
                    // length / f]; looked for here over twice that reach at
                    // the least factor, on every ring whose middle lies in
                    // the stratum.
                    const double reach = 2 * (t.run.window.end - t.run.window.start) / (1 - 4 * c.turbulence);
                    double in_lo = INFINITY;
                    double in_hi = -INFINITY;
                    for (int32_t l = 0; l < c.rings; ++l) {
                        const auto at = static_cast<size_t>(l);
                        x_lo[at] = x_hi[at] = motion->x[static_cast<size_t>(l * motion->steps + page.first_step)];
                        for (int32_t j = 0; j < page.n; ++j) {
                            const double x = motion->x[static_cast<size_t>(l * motion->steps + page.first_step + j)];
                            x_lo[at] = std::min(x_lo[at], x);
                            x_hi[at] = std::max(x_hi[at], x);
                        }
                        const double q = (l + 0.5) / m;
                        if (q < st.q_lo || q > st.q_hi) continue;
                        const double g = 1 - q * q;
                        in_lo = std::min(in_lo, (x_lo[at] - reach) / g);
                        in_hi = std::max(in_hi, x_hi[at] / g);
                    }
                    first = static_cast<int64_t>(std::floor(in_lo / st.span));
                    last = static_cast<int64_t>(std::floor(in_hi / st.span));
                }
                // The slow stratum's page needs all its blocks; the others', a
                // few blocks beside them are looked at as well.
                const bool whole = st.by_position && !st.by_place;
                const int64_t from = whole ? 0 : first - 2;
                const int64_t to = whole ? st.blocks - 1 : last + 2;
                for (int64_t b = from; b <= to; ++b) {
                    drawn.clear();
                    field.draw_block(k, b, false, drawn);
                    int64_t steps_inside_here = 0;
                    for (int32_t i = 0; i < static_cast<int32_t>(drawn.size()); ++i) {
                        const Scatterer& s = drawn[static_cast<size_t>(i)];
                        const int32_t l = c.rings > 0 ? ring_at(s) : 0;
                        // Nowhere near the band over the page (x is monotone in disp).
                        const double near =
                            c.rings > 0 ? s.x0 - s.f * x_hi[static_cast<size_t>(l)] : s.x0 - s.g * page.d_hi;
                        const double far =
                            c.rings > 0 ? s.x0 - s.f * x_lo[static_cast<size_t>(l)] : s.x0 - s.g * page.d_lo;
                        if (t.run.window.end < near || far < t.run.window.start) continue;
                        bool in = false;
                        for (int32_t j = 0; j < page.n; ++j) {
                            if (inside(position(s, l, page, j), t.run.window)) {
                                in = true;
                                ++steps_inside_here;
                            }
                        }
                        if (in) ever_inside.insert({k, b, i});
                    }
                    if (listed.count({k, b}) == 0) {
                        EXPECT_EQ(steps_inside_here, 0) << "page " << page.index << " misses block " << b
                                                        << " of stratum " << k;
                        continue;
                    }
                    spans.clear();
                    span_rings.clear();
                    TransitCounts counts;
                    if (c.rings > 0) {
                        plan.ring_spans(page, drawn.data(), static_cast<int32_t>(drawn.size()), spans, span_rings,
                                        counts);
                        EXPECT_EQ(span_rings.size(), spans.size());
                    } else {
                        plan.spans(page, drawn.data(), static_cast<int32_t>(drawn.size()), spans, counts);
                    }
                    // Every step of a span inside, and as many as there are:
                    // the spans are exactly the steps inside.
                    int64_t last_scatterer = -1;
                    for (size_t k_span = 0; k_span < spans.size(); ++k_span) {
                        const detail::Span& sp = spans[k_span];
                        EXPECT_LE(last_scatterer, sp.scatterer);  // scatterer after scatterer
                        last_scatterer = sp.scatterer;
                        const Scatterer& s = drawn[static_cast<size_t>(sp.scatterer)];
                        const int32_t l = c.rings > 0 ? ring_at(s) : 0;
                        if (c.rings > 0 && span_rings[k_span] != l) {
                            ADD_FAILURE()
                                << "a scatterer of ring " << l << " (q " << std::sqrt(s.y * s.y + s.zz) / t.setup.radius
                                << ", f " << s.f << ") moves on ring " << span_rings[k_span];
                            break;
                        }
                        for (int32_t j = sp.first; j < sp.last; ++j) {
                            if (!inside(position(s, l, page, j), t.run.window)) {
                                ADD_FAILURE() << "step " << j << " of a span is outside";
                                break;
                            }
                        }
                    }
                    EXPECT_EQ(counts.contributions, steps_inside_here);
                    counted += counts.scatterers;
                }
            }
        }
    }
    EXPECT_EQ(pages, plan.pages());
    EXPECT_GT(ever_inside.size(), 100u);
    EXPECT_EQ(counted, static_cast<int64_t>(ever_inside.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Fields, TransitPlanOfAField,
    testing::Values(FieldCase{"plug strip, steady", VesselShape::strip, FlowProfile::plug, 2e3, 60.0, 0.0},
                    FieldCase{"parabolic tube, steady", VesselShape::tube, FlowProfile::parabolic, 2e3, 60.0, 0.0},
                    FieldCase{"parabolic strip, reversing", VesselShape::strip, FlowProfile::parabolic, 2e3, 10.0,
                              80.0},
                    FieldCase{"power-law tube, swinging back and forth", VesselShape::tube, FlowProfile::power_law, 2e3,
                              0.0, 120.0},
                    // The womersley profile's rings, turbulent and dense (a
                    // block about a tenth of a cm of D_in), the layer near the
                    // wall running back while the axis runs on, through a
                    // band of 0.5 cm: few rings, so that each ring's reach
                    // differs from the next one's by more than a block.
                    FieldCase{"womersley rings, turbulent, dense", VesselShape::tube, FlowProfile::parabolic, 1e5, 30.0,
                              60.0, 16, 0.1, 0.5}),
    [](const testing::TestParamInfo<FieldCase>& i) { return std::to_string(i.index); });

// A page's items are its blocks once each, in order, in runs of at least
// kTransitItemBlocks (a page of few blocks: one item) and at most
// kTransitMaxItems a page; and neither pages nor items depend on how many
// pages a batch holds (processes sharing a run plan longer batches).
TEST(TransitItems, CoverEachPageOnceInAFixedOrderWhateverTheBatch) {
    struct Case {
        const char* name;
        FlowProfile profile;
        double density;
    };
    for (const Case& c : {Case{"few blocks", FlowProfile::parabolic, 2e3}, Case{"dense", FlowProfile::plug, 1e7}}) {
        SCOPED_TRACE(c.name);
        TinyRun t(VesselShape::tube, c.profile, c.density, 9 * kTransitPage + 5);
        t.pulsing(0.01, 20.0, 50.0);
        const FlowField field = t.field();
        using PagePlan = std::tuple<int64_t, std::vector<double>, std::vector<std::pair<int32_t, int32_t>>,
                                    std::vector<std::tuple<int32_t, int64_t, int64_t>>, std::vector<std::pair<int64_t, int64_t>>>;
        int64_t capped = 0;  // pages with more blocks than the least items can hold
        auto plan_with = [&](int64_t batch_pages) {
            TransitPlan plan(field, t.run, batch_pages);
            TransitBatch batch;
            std::vector<PagePlan> out;
            while (plan.next_batch(batch)) {
                for (int32_t p = 0; p < static_cast<int32_t>(batch.pages.size()); ++p) {
                    const TransitPage& pg = batch.pages[static_cast<size_t>(p)];
                    std::vector<std::tuple<int32_t, int64_t, int64_t>> blocks;
                    for (const TransitBlockRange& r : pg.blocks) blocks.emplace_back(r.stratum, r.first, r.count);
                    std::vector<std::pair<int64_t, int64_t>> items;
                    for (const TransitItem& it : batch.items) {
                        if (it.page == p) items.emplace_back(it.first_block, it.blocks);
                    }
                    out.emplace_back(pg.first_step, pg.disp, pairs(pg.stretches), blocks, items);
                    // The items in order, end to end over the page's blocks.
                    int64_t at = 0;
                    for (size_t i = 0; i < items.size(); ++i) {
                        EXPECT_EQ(items[i].first, at);
                        EXPECT_LE(items[i].second, items[0].second);  // all as long as the first, the last maybe less
                        if (i + 1 < items.size()) {
                            EXPECT_EQ(items[i].second, items[0].second);
                        }
                        at += items[i].second;
                    }
                    EXPECT_GE(items.empty() ? 0 : items[0].second, std::min<int64_t>(kTransitItemBlocks, pg.block_count));
                    EXPECT_EQ(at, pg.block_count);
                    EXPECT_LE(static_cast<int64_t>(items.size()), kTransitMaxItems);
                    if (pg.block_count > kTransitItemBlocks * kTransitMaxItems) {
                        EXPECT_GT(static_cast<int64_t>(items.size()), kTransitMaxItems / 2);
                        ++capped;
                    }
                }
            }
            return out;
        };
        const std::vector<PagePlan> one = plan_with(1);
        ASSERT_EQ(one.size(), 10u);
        EXPECT_EQ(std::get<0>(one.back()), 9 * kTransitPage);
        EXPECT_EQ(std::get<1>(one.back()).size(), size_t{5 + detail::kTransitPad});
        EXPECT_EQ(plan_with(3), one);
        EXPECT_EQ(plan_with(8), one);
        EXPECT_EQ(plan_with(64), one);
        EXPECT_EQ(capped > 0, c.density > 1e6);
    }
}

}  // namespace
}  // namespace kelvadon

namespace kelvadon {
namespace {

TEST(TurnSinCos, IsWithinTwoUlpOfTheCosineAndSineOfTheTurn) {
    // Every 2999th word of the generator's 2^32, and those at and about each
    // quarter and eighth of the turn, against long double.
    std::vector<uint32_t> words;
    for (uint64_t w = 0; w < (uint64_t{1} << 32); w += 2999) words.push_back(static_cast<uint32_t>(w));
    for (uint64_t e = 0; e <= 8; ++e) {
        for (int64_t d = -3; d <= 3; ++d) {
            const int64_t w = static_cast<int64_t>(e << 29) + d;
            if (w >= 0 && w < (int64_t{1} << 32)) words.push_back(static_cast<uint32_t>(w));
        }
    }
    double worst = 0;
    for (const uint32_t w : words) {
        const double u = open_unit(w);
        double c = 0;
        double s = 0;
        turn_sincos(u, c, s);
        // The turn reduced exactly to the nearest quarter j and the rest r
        // (4u has 33 bits), so that the long double angle (pi / 2) r is
        // accurate near the quarters' zeros too.
        const long double q = 4.0L * u;
        const long double j = std::nearbyint(q);
        const long double a = std::numbers::pi_v<long double> / 2 * (q - j);
        const long double ca = std::cos(a);
        const long double sa = std::sin(a);
        const int quarter = static_cast<int>(j) & 3;
        const long double exact[2] = {quarter == 0 ? ca : quarter == 1 ? -sa : quarter == 2 ? -ca : sa,
                                      quarter == 0 ? sa : quarter == 1 ? ca : quarter == 2 ? -sa : -ca};
        const double got[2] = {c, s};
        for (int k = 0; k < 2; ++k) {
            const double ulp = std::nextafter(std::fabs(static_cast<double>(exact[k])), 2.0) -
                               std::fabs(static_cast<double>(exact[k]));
            const double err = static_cast<double>(std::fabs(static_cast<long double>(got[k]) - exact[k])) / ulp;
            worst = std::max(worst, err);
            ASSERT_LE(err, 2.0) << "word " << w << (k == 0 ? " cos" : " sin");
        }
    }
    std::printf("turn_sincos: %zu words, worst %.3f ulp\n", words.size(), worst);
}

TEST(FlowFieldBlocks, DrawnInPartAreThoseOfTheWholeBlockInTheirPlaces) {
    // Of a block drawn with a range of places kept, every scatterer is the
    // whole block's, bit for bit and in order, and those kept are the
    // whole block's whose place (D_in = (x0 - end) / g, or x0 laid out by
    // position) lies in the range, but for a hair at its edges; a block
    // whose places all miss the range gives none. Plug, parabolic and
    // disturbed (the slow factors laid out apart) flow, and rings.
    struct Case {
        const char* name;
        VesselShape shape;
        FlowProfile profile;
        double turbulence;
        int32_t rings;
    };
    for (const Case& c : {Case{"plug strip", VesselShape::strip, FlowProfile::plug, 0.0, 0},
                          Case{"parabolic tube", VesselShape::tube, FlowProfile::parabolic, 0.0, 0},
                          Case{"parabolic tube, I 0.22", VesselShape::tube, FlowProfile::parabolic, 0.22, 0},
                          Case{"rings, I 0.1", VesselShape::tube, FlowProfile::parabolic, 0.1, 64}}) {
        SCOPED_TRACE(c.name);
        FlowFieldSetup setup;
        setup.shape = c.shape;
        setup.profile = c.profile;
        setup.density = 3e5;
        setup.seed = 5;
        setup.turbulence = c.turbulence;
        setup.rings = c.rings;
        setup.displacement_max = 2.0;
        const FlowField field(setup);
        int64_t kept_total = 0;
        for (int32_t k = 0; k < static_cast<int32_t>(field.strata().size()); ++k) {
            const Stratum& st = field.strata()[static_cast<size_t>(k)];
            const int64_t b = st.by_position && !st.by_place ? 0 : 3;
            std::vector<Scatterer> whole;
            field.draw_block(k, b, true, whole);
            ASSERT_EQ(whole.size(), static_cast<size_t>(FlowField::kBlockScatterers));
            const double origin = st.by_position ? st.origin : 0.0;
            auto place = [&](const Scatterer& s) {
                return st.by_position ? s.x0 : (s.x0 - setup.band_end) / s.g;
            };
            const double lo = origin + (static_cast<double>(b) + 0.3) * st.span;
            const double hi = origin + (static_cast<double>(b) + 0.45) * st.span;
            const double hair = 1e-9 * (std::fabs(lo) + std::fabs(hi));
            std::vector<Scatterer> part;
            field.draw_block(k, b, true, part, lo, hi);
            size_t at = 0;
            for (const Scatterer& s : whole) {
                const bool kept = at < part.size() && std::memcmp(&part[at], &s, sizeof s) == 0;
                const double x = place(s);
                if (x > lo + hair && x < hi - hair) {
                    EXPECT_TRUE(kept) << "place " << x;
                }
                if (x < lo - hair || x > hi + hair) {
                    EXPECT_FALSE(kept) << "place " << x;
                }
                at += kept ? 1 : 0;
            }
            EXPECT_EQ(at, part.size()) << "a scatterer kept that the whole block does not hold";
            EXPECT_GT(part.size(), 0u);
            kept_total += static_cast<int64_t>(part.size());
            std::vector<Scatterer> none;
            field.draw_block(k, b, true, none, origin + (static_cast<double>(b) + 1.01) * st.span,
                             origin + (static_cast<double>(b) + 3) * st.span);
            EXPECT_TRUE(none.empty());
        }
        EXPECT_GT(kept_total, 0);
    }
}

}  // namespace
}  // namespace kelvadon
