// The vector time-step sum against the scalar arithmetic of doamp.hpp and
// window.hpp, for every instruction-set build (SKIPPED where this processor
// cannot run it) and every sample-volume window.

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "field/particle.hpp"
#include "support/isa_param.hpp"
#include "support/plain_sum.hpp"
#include "synthesis/band_sum.hpp"
#include "synthesis/band_sum_impl.hpp"
#include "synthesis/doamp.hpp"
#include "synthesis/isa_registry.hpp"
#include "synthesis/synthesis.hpp"
#include "synthesis/window.hpp"

namespace kelvadon {
namespace {

// One instruction set's builds (synthesis/isa_registry.hpp); the tests
// that take one run for each, SKIPPED where this processor lacks it.
using Kernel = detail::KernelSet;
const Kernel& kSse2 = detail::kernels_for(Isa::sse2);

class BandSumIsa : public testing::TestWithParam<Isa> {
protected:
    const Kernel& kernel() const { return detail::kernels_for(GetParam()); }
};
INSTANTIATE_TEST_SUITE_P(, BandSumIsa, testing::ValuesIn(detail::kAllIsas), test::isa_test_name);

// The builds compared with SSE2's, bit for bit.
class BandSumWider : public BandSumIsa {};
INSTANTIATE_TEST_SUITE_P(, BandSumWider, testing::Values(Isa::avx2, Isa::avx512), test::isa_test_name);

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
    long double w2 = 0.0L;
    for (const Particle& p : store) {
        int32_t side = 0;
        const double w = doamp(shifted_x(p.xrange, shift), side);
        w2 += static_cast<long double>(w) * w;
    }
    return Reference{test::plain_sum(store.data(), static_cast<int32_t>(store.size()), shift, g),
                     static_cast<double>(std::sqrt(w2))};
}

uint64_t bits(double v) {
    uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

TEST_P(BandSumIsa, MatchesScalarSum) {
    KELVADON_SKIP_UNLESS_RUNS(GetParam());
    const int32_t sizes[] = {0, 1, 2, 7, 8, 9, 15, 17, 1001, 300007};
    const double angles[] = {0.0, 30.0, 90.0};
    {
        const Kernel& kernel = this->kernel();
        for (const double angle : angles) {
            const Geometry g = geometry(angle);
            for (const int32_t n : sizes) {
                SCOPED_TRACE("angle " + std::to_string(angle) + " n " + std::to_string(n));
                const std::vector<Particle> store = make_store(n, static_cast<uint64_t>(n) + 11);
                const Reference ref = reference(store, kShift, g);
                const StepSums got = kernel.band(store.data(), n, kShift, g, kDoampWindow, false);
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

TEST(BandSum, SameBitsWhateverTheCall) {
    const Geometry g = geometry(30.0);
    for (const int32_t n : {13, 100003}) {
        SCOPED_TRACE("n " + std::to_string(n));
        const std::vector<Particle> store = make_store(n, 7);
        // The same particles at another address, to rule out any dependence
        // on alignment.
        std::vector<Particle> moved(static_cast<size_t>(n) + 1);
        std::memcpy(moved.data() + 1, store.data(), store.size() * sizeof(Particle));

        const StepSums first = band_sum(store.data(), n, kShift, g, kDoampWindow, false);
        const StepSums again = band_sum(store.data(), n, kShift, g, kDoampWindow, false);
        const StepSums elsewhere = band_sum(moved.data() + 1, n, kShift, g, kDoampWindow, false);
        EXPECT_EQ(bits(again.sumi), bits(first.sumi));
        EXPECT_EQ(bits(again.sumq), bits(first.sumq));
        EXPECT_EQ(bits(elsewhere.sumi), bits(first.sumi));
        EXPECT_EQ(bits(elsewhere.sumq), bits(first.sumq));
    }
    // The build band_sum runs is the registry's choice.
    EXPECT_EQ(kernel_isa(), detail::choose_isa(std::getenv("KELVADON_ISA"), detail::cpu_features()));
}

// Every build gives the dispatched build's bits.
TEST_P(BandSumIsa, GivesTheDispatchedBuildsBits) {
    KELVADON_SKIP_UNLESS_RUNS(GetParam());
    const Geometry g = geometry(30.0);
    for (const int32_t n : {13, 100003}) {
        SCOPED_TRACE("n " + std::to_string(n));
        const std::vector<Particle> store = make_store(n, 7);
        const StepSums first = band_sum(store.data(), n, kShift, g, kDoampWindow, false);
        const StepSums got = kernel().band(store.data(), n, kShift, g, kDoampWindow, false);
        EXPECT_EQ(bits(got.sumi), bits(first.sumi));
        EXPECT_EQ(bits(got.sumq), bits(first.sumq));
    }
}

// Error of v against the exact value e, in units of the last place of e
// rounded to double.
double ulp_error(double v, long double e) {
    const double ed = static_cast<double>(e);
    const double ulp = std::nextafter(std::fabs(ed), INFINITY) - std::fabs(ed);
    return static_cast<double>(std::fabs(static_cast<long double>(v) - e) / ulp);
}

// The sines and cosines of angles u in quarter turns by a kernel's own
// routine: s[i] = sin(pi/2 u[i]), c[i] = cos(pi/2 u[i]).
std::pair<std::vector<double>, std::vector<double>> sines_and_cosines(const Kernel& kernel,
                                                                      const std::vector<double>& u) {
    std::vector<double> s(u.size());
    std::vector<double> c(u.size());
    kernel.sincos(u.data(), s.data(), c.data(), static_cast<int32_t>(u.size()));
    return {s, c};
}

// sin(pi/2 u) and cos(pi/2 u) in long double, to about 1e-19: u less its
// nearest integer n is exact, and n mod 4 picks the quadrant.
std::pair<long double, long double> quarter_sincos_reference(double u) {
    const long double n = std::nearbyint(static_cast<long double>(u));
    const long double f = static_cast<long double>(u) - n;
    const long double a = f * (std::numbers::pi_v<long double> / 2);
    const long double s = sinl(a);
    const long double c = cosl(a);
    long double q = std::fmod(n, 4.0L);
    if (q < 0) q += 4;
    switch (static_cast<int>(q)) {
        case 0:
            return {s, c};
        case 1:
            return {c, -s};
        case 2:
            return {-s, -c};
        default:
            return {-c, s};
    }
}

// The worst error of a kernel's sine and cosine over the angles, in ulp.
std::pair<double, double> worst_quarter_errors(const Kernel& kernel, const std::vector<double>& u) {
    const auto [s, c] = sines_and_cosines(kernel, u);
    double worst_s = 0.0;
    double worst_c = 0.0;
    for (size_t i = 0; i < u.size(); ++i) {
        const auto [es, ec] = quarter_sincos_reference(u[i]);
        worst_s = std::fmax(worst_s, ulp_error(s[i], es));
        worst_c = std::fmax(worst_c, ulp_error(c[i], ec));
    }
    return {worst_s, worst_c};
}

// Angles of n random values in [lo, hi), and around each integer and half
// integer of [first, last]: the integer or half itself and values within
// 1e-9 of it (at the integers one of the two results is near zero; at the
// halves the rounding to the nearest integer goes either way).
std::vector<double> quarter_angles(double lo, double hi, int n, int64_t first, int64_t last, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> uniform(lo, hi);
    std::uniform_real_distribution<double> near(-1e-9, 1e-9);
    std::vector<double> u;
    for (int i = 0; i < n; ++i) u.push_back(uniform(rng));
    for (int64_t m = first; m <= last; ++m) {
        for (const double at : {static_cast<double>(m), static_cast<double>(m) + 0.5}) {
            u.push_back(at);
            u.push_back(std::nextafter(at, -INFINITY));
            u.push_back(std::nextafter(at, INFINITY));
            for (int i = 0; i < 20; ++i) u.push_back(at + near(rng));
        }
    }
    return u;
}

TEST_P(BandSumIsa, SineAndCosineWithinTwoAndAHalfUlpOverThePhaseRange) {
    KELVADON_SKIP_UNLESS_RUNS(GetParam());
    // The built-in geometry's phases, 1400 .. 1700 rad, are 891 .. 1083
    // quarter turns.
    const std::vector<double> u = quarter_angles(891.0, 1083.0, 400000, 891, 1083, 3);
    {
        const Kernel& kernel = this->kernel();
        const auto [worst_s, worst_c] = worst_quarter_errors(kernel, u);
        std::printf("%s: max error sin %.3f ulp, cos %.3f ulp over %zu angles\n", isa_name(kernel.isa), worst_s,
                    worst_c, u.size());
        EXPECT_LE(worst_s, 2.5);
        EXPECT_LE(worst_c, 2.5);
    }
}

// Beyond the phases the kernels see: any finite angle, the lanes from 2^51
// on (reduced by whole turns one by one) included.
TEST_P(BandSumIsa, SineAndCosineOverTheirWholeRange) {
    KELVADON_SKIP_UNLESS_RUNS(GetParam());
    constexpr double kLimit = 0x1p51;
    std::vector<double> u = quarter_angles(-1e6, 1e6, 200000, -2000, 2000, 5);
    const std::vector<double> wide = quarter_angles(-kLimit, kLimit, 100000, 0, -1, 6);
    const std::vector<double> far = quarter_angles(-kLimit, kLimit, 0, 1048000, 1049000, 7);
    u.insert(u.end(), wide.begin(), wide.end());
    u.insert(u.end(), far.begin(), far.end());
    const double below = std::nextafter(kLimit, 0.0);
    for (const double x : {0.0, -0.0, 1e-300, -1e-300, 4.9e-324, 0.25, -0.75, below, -below, below - 0.5,
                           kLimit, -kLimit, kLimit + 0.5, kLimit + 1.0, kLimit + 1.5, 0x1p52 + 1.0, -0x1p52 - 3.0,
                           0x1p53, 3.0 * kLimit + 0.5, 1e15 + 1, 1e22, -1e300, 1.7976931348623157e308}) {
        u.push_back(x);
    }

    {
        const Kernel& kernel = this->kernel();
        const auto [worst_s, worst_c] = worst_quarter_errors(kernel, u);
        std::printf("%s: max error sin %.3f ulp, cos %.3f ulp over %zu angles\n", isa_name(kernel.isa),
                    worst_s, worst_c, u.size());
        EXPECT_LE(worst_s, 2.5);
        EXPECT_LE(worst_c, 2.5);

        // Not a number in, not a number out.
        const std::vector<double> odd = {INFINITY, -INFINITY, NAN};
        const auto [os, oc] = sines_and_cosines(kernel, odd);
        for (size_t i = 0; i < odd.size(); ++i) {
            EXPECT_TRUE(std::isnan(os[i])) << odd[i];
            EXPECT_TRUE(std::isnan(oc[i])) << odd[i];
        }
    }
}


// The windows of the tests below: a band of float-exact edges, 0.25 .. 0.375,
// so that particles can sit exactly on them, and kelvadon's own.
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
    {"kelvadon's", kDoampWindow},
};

// A sorted store over 0 .. 0.45 with amplitudes in 0.1 .. 3, and particles
// exactly on the edges of the windows above (x = xrange at step 0) and one
// float step either side of them.
std::vector<Particle> edge_store() {
    std::mt19937_64 rng(21);
    std::uniform_real_distribution<float> ux(0.0f, 0.45f);
    std::uniform_real_distribution<float> uy(-0.05f, 0.05f);
    std::uniform_real_distribution<float> ua(0.1f, 3.0f);
    std::vector<Particle> store;
    for (int i = 0; i < 4000; ++i) store.push_back({ux(rng), uy(rng), ua(rng)});
    for (const float edge : {0.0f, 0.1f, 0.25f, 0.375f}) {
        for (const float x : {std::nextafter(edge, 0.0f), edge, edge, std::nextafter(edge, 1.0f)}) {
            store.push_back({x, uy(rng), ua(rng)});
        }
    }
    std::stable_sort(store.begin(), store.end(),
                     [](const Particle& a, const Particle& b) { return a.xrange < b.xrange; });
    return store;
}

// What the band search must find: the particles with a non-zero weight, by
// window.hpp's weight(), or doamp's for kelvadon's window.
double scalar_weight(const Window& w, double x) {
    int32_t side = 0;
    return is_doamp_window(w) ? doamp(x, side) : weight(w, x);
}

// The sum of every particle's contribution in long double, from weight()
// and the phase formula of path_phase carried out without rounding to
// double; bound is the sum of the error bounds of the vector terms.
struct LongReference {
    long double sumi = 0;
    long double sumq = 0;
    long double bound = 0;
    int32_t count = 0;  // particles with a non-zero weight
};

LongReference long_reference(const std::vector<Particle>& store, long double shift, const Geometry& g,
                             const Window& w, bool by_amplitude) {
    LongReference r;
    const long double c2 = static_cast<long double>(g.dist2) * g.costheta;
    const long double s2 = static_cast<long double>(g.dist2) * g.sintheta;
    for (const Particle& p : store) {
        const double x = shifted_x(p.xrange, shift);
        long double wt = weight(w, x);
        if (scalar_weight(w, x) == 0) continue;
        if (by_amplitude) wt *= p.ampl;
        const long double lx = x;
        const long double y = p.yrange;
        const long double r1 = std::sqrt((g.dist1 - lx) * (g.dist1 - lx) + y * y);
        const long double r2 = std::sqrt((c2 - lx) * (c2 - lx) + (s2 - y) * (s2 - y));
        const long double phase = (r1 + r2) * g.k;
        r.sumi += wt * cosl(phase);
        r.sumq += wt * sinl(phase);
        // A vector term is off by at most: its phase, near 1550 rad, by a
        // few roundings of 1 ulp (2.3e-13 rad) each, 1e-12 rad in all; its
        // weight by a few ulp of the window (1e-15 relative), and by the
        // window's slope (at most about pi / length, 25 per cm here) times
        // the rounding of x (1e-16 cm, the shift being rounded to double).
        r.bound += std::fabs(wt) * 1.1e-12L + 1e-14L;
        ++r.count;
    }
    return r;
}

Geometry windows_geometry() {
    Geometry g = geometry(30.0);
    g.vel = 0.25;  // the field moves 0.0025 cm a step toward -x
    g.dt = 0.01;
    return g;
}

TEST(BandSum, EveryWindowMatchesTheLongDoubleReference) {
    const std::vector<Particle> store = edge_store();
    const auto count = static_cast<int32_t>(store.size());
    const Geometry g = windows_geometry();
    constexpr int32_t kSteps = 30;
    double worst = 0.0;  // the largest error seen, as a fraction of its bound
    for (const WindowCase& c : kWindows) {
        for (const bool by_amplitude : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (by_amplitude ? ", weighted by amplitude" : ""));
            StepBand band{{0, 0}, 0};
            std::vector<float> expected;
            int64_t contributions = 0;
            for (int32_t it = 0; it < kSteps; ++it) {
                SCOPED_TRACE("step " + std::to_string(it));
                const long double shift = field_shift(g.vel, step_time(it, g.dt));
                band = find_band(store.data(), count, shift, band, c.w);
                const LongReference ref = long_reference(store, shift, g, c.w, by_amplitude);
                ASSERT_EQ(band.contributors.last - band.contributors.first, ref.count);
                for (int32_t i = band.contributors.first; i < band.contributors.last; ++i) {
                    ASSERT_NE(scalar_weight(c.w, shifted_x(store[static_cast<size_t>(i)].xrange, shift)), 0.0) << i;
                }
                const StepSums got = band_sum(store.data() + band.contributors.first, ref.count,
                                              static_cast<double>(shift), g, c.w, by_amplitude);
                const auto bound = static_cast<double>(ref.bound);
                EXPECT_NEAR(got.sumi, static_cast<double>(ref.sumi), bound);
                EXPECT_NEAR(got.sumq, static_cast<double>(ref.sumq), bound);
                worst = std::fmax(worst, std::fabs(got.sumi - static_cast<double>(ref.sumi)) / bound);
                worst = std::fmax(worst, std::fabs(got.sumq - static_cast<double>(ref.sumq)) / bound);
                expected.push_back(static_cast<float>(got.sumi));
                expected.push_back(static_cast<float>(got.sumq));
                contributions += ref.count;
            }
            // The entry point is this band path, with any number of threads.
            const int saved = omp_get_max_threads();
            for (const int threads : {1, 3}) {
                omp_set_num_threads(threads);
                struct Collect : SampleSink {
                    std::vector<float> v;
                    bool put(float i, float q) override {
                        v.push_back(i);
                        v.push_back(q);
                        return true;
                    }
                } sink;
                const SynthesisResult r =
                    synthesize_band(store.data(), count, kSteps, g, c.w, by_amplitude, nullptr, sink);
                EXPECT_EQ(r.steps, kSteps);
                EXPECT_EQ(r.contributions, contributions);
                EXPECT_EQ(sink.v, expected) << threads << " threads";
            }
            omp_set_num_threads(saved);
        }
    }
    std::printf("largest error %.3g of its bound\n", worst);
}

TEST(BandSum, KelvadonsWindowCountsTheParticlesDoampCounts) {
    // x about 2e-18: doamp gives it a weight of about 4e-17, window.hpp's
    // double arithmetic 0, and the band is doamp's.
    const std::vector<Particle> store = {{0.25f, 0.0f, 1.0f}, {0.3f, 0.0f, 1.0f}};
    const long double shift = 0.25L - 2e-18L;
    const double x = shifted_x(store[0].xrange, shift);
    int32_t side = 0;
    ASSERT_GT(doamp(x, side), 0.0);
    ASSERT_EQ(weight(kDoampWindow, x), 0.0);
    const StepBand doamps = find_band(store.data(), 2, shift, {{0, 0}, 0});
    const StepBand windows = find_band(store.data(), 2, shift, {{0, 0}, 0}, make_window(WindowKind::triangular, 0.0, 0.1, 0.0));
    EXPECT_EQ(doamps.contributors.first, 0);
    EXPECT_EQ(windows.contributors.first, doamps.contributors.first);
    EXPECT_EQ(windows.contributors.last, doamps.contributors.last);
    EXPECT_EQ(windows.ipstart, doamps.ipstart);
}

TEST_P(BandSumWider, SameBitsAsSse2ForEveryWindow) {
    KELVADON_SKIP_UNLESS_RUNS(GetParam());
    const Geometry g = windows_geometry();
    std::mt19937_64 rng(23);
    std::uniform_real_distribution<float> ux(0.25f, 0.375f);
    std::uniform_real_distribution<float> uy(-0.05f, 0.05f);
    std::uniform_real_distribution<float> ua(0.1f, 3.0f);
    std::vector<Particle> store;
    for (int i = 0; i < 1003; ++i) store.push_back({ux(rng), uy(rng), ua(rng)});
    for (const WindowCase& c : kWindows) {
        if (is_doamp_window(c.w)) continue;  // its band is elsewhere; MatchesScalarSum has it
        for (const bool by_amplitude : {false, true}) {
            for (const int32_t n : {1, 7, 8, 13, 1003}) {
                SCOPED_TRACE(std::string(c.name) + (by_amplitude ? " by amplitude" : "") + " n " + std::to_string(n));
                const StepSums a = kernel().band(store.data(), n, 0.0, g, c.w, by_amplitude);
                const StepSums b = kSse2.band(store.data(), n, 0.0, g, c.w, by_amplitude);
                EXPECT_EQ(bits(a.sumi), bits(b.sumi));
                EXPECT_EQ(bits(a.sumq), bits(b.sumq));
            }
        }
    }
}

// The gaussian window's arguments -(x - centre)^2 / (2 sigma^2): 0 down to
// -18 for a band of six sigmas, and further for narrower ones.
std::vector<double> exp_arguments() {
    std::mt19937_64 rng(29);
    std::uniform_real_distribution<double> ua(-40.0, 0.0);
    std::vector<double> a = {0.0, -0.0, -1e-300, -0.5, -18.0, -700.0, -745.2};
    for (int i = 0; i < 100000; ++i) a.push_back(ua(rng));
    return a;
}

TEST(BandSum, GaussianExponentialWithinOneUlp) {
    const std::vector<double> a = exp_arguments();
    const auto n = static_cast<int32_t>(a.size());
    std::vector<double> from_sse(a.size());
    kSse2.exp(a.data(), from_sse.data(), n);
    double worst = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (from_sse[i] < 1e-300) continue;  // subnormal results: ulp_error's unit is not a double's there
        worst = std::fmax(worst, ulp_error(from_sse[i], expl(a[i])));
    }
    std::printf("sse2: max error of exp %.3f ulp\n", worst);
    EXPECT_LE(worst, 1.0);
}

TEST_P(BandSumWider, GaussianExponentialSameBitsAsSse2) {
    KELVADON_SKIP_UNLESS_RUNS(GetParam());
    const std::vector<double> a = exp_arguments();
    const auto n = static_cast<int32_t>(a.size());
    std::vector<double> from_sse(a.size());
    kSse2.exp(a.data(), from_sse.data(), n);
    std::vector<double> from_wider(a.size());
    kernel().exp(a.data(), from_wider.data(), n);
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(bits(from_wider[i]), bits(from_sse[i])) << "exp(" << a[i] << ")";
}

}  // namespace
}  // namespace kelvadon
