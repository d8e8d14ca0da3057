// The transit kernel (synthesis/transit_kernel.hpp) gives the same bits on
// every instruction set: each wider build against the SSE2 build over a
// table of windows x amplitude weighting x span lengths x first steps, on
// steady and on back-and-forth displacements, with scatterers that sit
// exactly on the band's edges at some step. A build this processor cannot
// run is SKIPPED.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "field/flow_field.hpp"
#include "support/isa_param.hpp"
#include "synthesis/isa_registry.hpp"
#include "synthesis/transit.hpp"
#include "synthesis/transit_impl.hpp"
#include "synthesis/window.hpp"

namespace kelvadon {
namespace {

using detail::Span;
using detail::TransitConsts;

constexpr int32_t kPage = kTransitPage;

uint64_t bits(double v) {
    uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// A band of float-exact edges, 0.25 .. 0.375, as in the band kernel's tests.
struct WindowCase {
    const char* name;
    Window w;
};
const WindowCase kWindows[] = {
    {"triangular", make_window(WindowKind::triangular, 0.25, 0.125, 0.0)},
    {"rectangular", make_window(WindowKind::rectangular, 0.25, 0.125, 0.0)},
    {"gaussian", make_window(WindowKind::gaussian, 0.25, 0.125, 0.125 / 6)},
    {"gaussian, wide", make_window(WindowKind::gaussian, 0.25, 0.125, 0.5)},
    {"hann", make_window(WindowKind::hann, 0.25, 0.125, 0.0)},
};

// The centre-line displacement of a page, padded as the engine pads it:
// steady (j / 1024 cm a step, exact in binary, so that x0 - g disp[j] can
// land exactly on an edge), or back and forth.
std::vector<double> displacements(bool steady) {
    std::vector<double> d(static_cast<size_t>(kPage + detail::kTransitPad));
    for (int32_t j = 0; j < kPage; ++j) {
        d[static_cast<size_t>(j)] = steady ? j / 1024.0 : 0.06 * std::sin(j / 17.0) + j * 1e-4;
    }
    std::fill(d.begin() + kPage, d.end(), d[static_cast<size_t>(kPage - 1)]);
    return d;
}

// Scatterers for spans [first, first + length) of the page: most inside the
// band at the span's first step, some outside it for part of the span, and
// (on steady displacements, g = 1) some exactly on an edge at one of its
// steps, and one that never moves.
struct Case {
    std::vector<Scatterer> s;
    std::vector<Span> spans;
};

Case make_case(int32_t first, int32_t length, const std::vector<double>& disp, bool steady, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> inside(0.25, 0.375);
    std::uniform_real_distribution<double> uy(-0.05, 0.05);
    std::uniform_real_distribution<double> uzz(0.0, 0.0025);
    std::uniform_real_distribution<double> ug(0.05, 1.0);
    std::uniform_real_distribution<double> ua(0.1, 3.0);
    std::uniform_int_distribution<int32_t> at(first, first + length - 1);
    Case c;
    const int32_t last = first + length;
    const double d0 = disp[static_cast<size_t>(first)];
    for (int i = 0; i < 12; ++i) {
        Scatterer p{0.0, steady && i % 3 == 0 ? 1.0 : ug(rng), uy(rng), i % 2 == 0 ? 0.0 : uzz(rng), ua(rng)};
        if (steady && i % 3 == 0) {
            // Exactly on the lower or the upper edge at a step of the span.
            const double edge = i % 2 == 0 ? 0.25 : 0.375;
            p.x0 = edge + disp[static_cast<size_t>(at(rng))];
        } else if (i == 1) {
            p.g = 0.0;  // still: the same x at every step
            p.x0 = inside(rng);
        } else {
            p.x0 = inside(rng) + p.g * d0 + (i % 4 == 1 ? 0.05 : 0.0);
        }
        c.spans.push_back({static_cast<int32_t>(c.s.size()), first, last});
        c.s.push_back(p);
    }
    // A span of nothing, and one that is cut short: both kinds the engine
    // can hand on.
    c.spans.push_back({0, first, first});
    c.spans.push_back({1, first, std::max(first + 1, first + length / 2)});
    return c;
}

class TransitIsa : public testing::TestWithParam<Isa> {};
INSTANTIATE_TEST_SUITE_P(, TransitIsa, testing::Values(Isa::avx2, Isa::avx512), test::isa_test_name);

TEST_P(TransitIsa, SameBitsAsSse2OverTheTable) {
    KELVADON_SKIP_UNLESS_RUNS(GetParam());
    const detail::TransitFn wide = detail::kernels_for(GetParam()).transit;
    const detail::TransitFn narrow = detail::kernels_for(Isa::sse2).transit;
    const double theta = 30.0 * std::numbers::pi / 180.0;
    const int32_t lengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 23, 31, 32, 33, 64, 100, 255, kPage};
    const int32_t firsts[] = {0, 1, 3, 8, 13, 100, 200};
    int64_t in_spans = 0;
    int64_t non_zero = 0;
    for (const bool steady : {true, false}) {
        const std::vector<double> disp = displacements(steady);
        for (const WindowCase& wc : kWindows) {
            for (const bool amplitudes : {false, true}) {
                const TransitConsts consts{wc.w, 397.67, 2.0, 2.0 * std::cos(theta), 2.0 * std::sin(theta), amplitudes};
                for (const int32_t length : lengths) {
                    for (int32_t first : firsts) {
                        first = std::min(first, kPage - length);  // the last first step: the page's end
                        SCOPED_TRACE(std::string(wc.name) + (amplitudes ? " by amplitude" : "") +
                                     (steady ? " steady" : " back and forth") + " length " +
                                     std::to_string(length) + " first " + std::to_string(first));
                        const Case c = make_case(first, length, disp, steady,
                                                 static_cast<uint64_t>(length * 1000 + first + (steady ? 0 : 7)));
                        std::vector<double> si[2];
                        std::vector<double> sq[2];
                        for (int b = 0; b < 2; ++b) {
                            si[b].assign(disp.size(), 0.0);
                            sq[b].assign(disp.size(), 0.0);
                            (b == 0 ? narrow : wide)(c.s.data(), c.spans.data(), static_cast<int32_t>(c.spans.size()),
                                                     disp.data(), consts, si[b].data(), sq[b].data());
                        }
                        for (int32_t j = 0; j < kPage; ++j) {
                            const auto k = static_cast<size_t>(j);
                            ASSERT_EQ(bits(si[1][k]), bits(si[0][k])) << "step " << j;
                            ASSERT_EQ(bits(sq[1][k]), bits(sq[0][k])) << "step " << j;
                            // Outside the spans nothing is added: +0 exactly.
                            if (j < first || j >= first + length) {
                                ASSERT_EQ(bits(si[0][k]), bits(0.0)) << "step " << j;
                                ASSERT_EQ(bits(sq[0][k]), bits(0.0)) << "step " << j;
                            } else {
                                ++in_spans;
                                if (si[0][k] != 0.0) ++non_zero;
                            }
                        }
                    }
                }
            }
        }
    }
    // The table reached the band: most of the spans' steps have a sum.
    EXPECT_GT(non_zero, in_spans / 2);
}

// The dispatched transit sum runs the registry's choice of build.
TEST(TransitIsaChoice, TheDispatchedSumIsTheRegistrysChoice) {
    EXPECT_EQ(detail::active_kernels().transit, detail::kernels_for(kernel_isa()).transit);
}

}  // namespace
}  // namespace kelvadon
