// Frozen path: part of kelvadon's exact built-in run, whose output stays the
// same byte for byte (docs/design.md, "The frozen path").

#include "synthesis/synthesis.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/ordered_blocks.hpp"
#include "synthesis/band_sum.hpp"
#include "synthesis/isa.hpp"
#include "synthesis/doamp.hpp"

namespace kelvadon {

namespace {
constexpr int32_t kStepBlock = 400;
}  // namespace


namespace {

void loop_start(FILE* log, int32_t ittotal) {
    if (log == nullptr) return;
    std::fputs("start main loop\n", log);
    std::fflush(log);
    std::fprintf(log, "ittotal is %ld\n", static_cast<long>(ittotal));
}

void step_line(FILE* log, int32_t it, double time, int32_t n_in) {
    if (log == nullptr || it % 100 != 0) return;
    std::fprintf(log, "time step %ld, time %lf n_in %d\n", static_cast<long>(it), time, n_in);
    std::fflush(log);
}

void loop_end(FILE* log, const SynthesisResult& r) {
    if (log == nullptr || r.sink_failed) return;
    if (r.stopped_early) {
        std::fputs("no more particles in sample volume\n", log);
        std::fprintf(log, "ipstart is %ld\n", static_cast<long>(r.ipstart));
    }
    std::fprintf(log, "returning after %lf time steps\n", static_cast<double>(r.steps));
}

}  // namespace

namespace {

// One particle's contribution, added to both sums in the plain loop's
// arithmetic.
void add_contribution(double& sumi, double& sumq, double x, float yrange, double w, const Geometry& g) {
    const double phase = path_phase(x, yrange, g);
    sumi = accumulate(sumi, std::cos(phase), w);
    sumq = accumulate(sumq, std::sin(phase), w);
}

}  // namespace

SynthesisResult synthesize(const Particle* ptcls, int32_t count, int32_t ittotal, const Geometry& g, FILE* log,
                           SampleSink& sink) {
    SynthesisResult r{0, false, false, 0};
    int32_t side = 0;
    loop_start(log, ittotal);
    int32_t n_in = 0;
    int32_t it = 0;
    for (; it < ittotal; ++it) {
        const double time = step_time(it, g.dt);
        const long double shift = field_shift(g.vel, time);
        double sumi = 0;
        double sumq = 0;
        step_line(log, it, time, n_in);
        n_in = 0;
        for (int32_t i = r.ipstart; i < count; ++i) {
            const double x = shifted_x(ptcls[i].xrange, shift);
            const double w = doamp(x, side);
            if (side == 1) {
                side = 0;
                ++r.ipstart;
                continue;
            }
            if (side == -1) {
                side = 0;
                break;
            }
            if (w == 0) continue;
            ++n_in;
            ++r.contributions;
            add_contribution(sumi, sumq, x, ptcls[i].yrange, w, g);
        }
        if (!sink.put(static_cast<float>(sumi), static_cast<float>(sumq))) {
            r.sink_failed = true;
            r.contributions -= n_in;
            break;
        }
        if (n_in == 0) {
            r.stopped_early = true;
            break;
        }
    }
    r.steps = it;
    loop_end(log, r);
    return r;
}

namespace {

// The band of a step: the particles from the first whose x is not below lo
// to the last whose x is not above hi, less those at its two ends whose
// weight(x) is 0.
template <class Weight>
StepBand search_band(const Particle* ptcls, int32_t count, long double shift, const StepBand& from, double lo,
                     double hi, Weight weight) {
    auto x_of = [&](int32_t i) { return shifted_x(ptcls[i].xrange, shift); };
    // The store is sorted and x is a non-decreasing function of xrange, so
    // the particles that have passed, those inside and those still to come
    // follow one another, and inside the band the zero weights (particles on
    // an edge, every window being largest inside and falling toward its
    // edges) can only stand at its two ends.
    auto search = [&](int32_t first, auto pred) {
        int32_t lo_i = first;
        int32_t hi_i = count;
        while (lo_i < hi_i) {
            const int32_t mid = lo_i + (hi_i - lo_i) / 2;
            if (pred(mid)) {
                lo_i = mid + 1;
            } else {
                hi_i = mid;
            }
        }
        return lo_i;
    };
    const int32_t start = search(from.ipstart, [&](int32_t i) { return x_of(i) < lo; });
    const int32_t end = search(std::max(start, from.contributors.last), [&](int32_t i) { return !(x_of(i) > hi); });
    int32_t first = start;
    while (first < end && weight(x_of(first)) == 0) ++first;
    int32_t last = end;
    while (last > first && weight(x_of(last - 1)) == 0) --last;
    return StepBand{{first, last}, start};
}

}  // namespace

StepBand find_band(const Particle* ptcls, int32_t count, long double shift, const StepBand& from) {
    return search_band(ptcls, count, shift, from, 0.0, kBand, [](double x) {
        int32_t side = 0;
        return doamp(x, side);
    });
}

StepBand find_band(const Particle* ptcls, int32_t count, long double shift, const StepBand& from, const Window& w) {
    if (is_doamp_window(w)) return find_band(ptcls, count, shift, from);
    return search_band(ptcls, count, shift, from, w.start, w.end, [&w](double x) { return weight(w, x); });
}

namespace {

// The sums of one step over its band [first, last) in the plain loop's
// arithmetic, particle after particle: with kelvadon's window exactly the
// plain loop's sums (a band holds just the particles it adds).
StepSums plain_band_sum(const Particle* p, int32_t n, long double shift, const Geometry& g) {
    double sumi = 0;
    double sumq = 0;
    int32_t side = 0;
    for (int32_t i = 0; i < n; ++i) {
        const double x = shifted_x(p[i].xrange, shift);
        add_contribution(sumi, sumq, x, p[i].yrange, doamp(x, side), g);
    }
    return StepSums{sumi, sumq};
}

// Whether some value within bound of v rounds to another float than v does.
bool near_float_boundary(double v, double bound) {
    const float f = static_cast<float>(v);
    if (!std::isfinite(f)) return true;
    // The doubles halfway to the neighbouring floats are where the rounding
    // changes (those halfway points are exact in double).
    const double below = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, -INFINITY))) / 2;
    const double above = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, INFINITY))) / 2;
    return v - below <= bound || above - v <= bound;
}

// How far the vector sum of n contributions may be from the plain loop's.
// Two things part them, each a random walk over the terms: every term's
// phase is rounded differently (under an ulp of the phase each time, about
// 2^-52 * phase), and the additions round in another order (half an ulp of
// the running sum each, which stays within about |sum| + sqrt(n) for
// weights of at most 1). Their standard deviations are estimated as
// 0.25 ulp(phase) sqrt(n) and 0.6 * 2^-53 sqrt(n) (|sum| + sqrt(n)); on
// kelvadon's run that estimate is twice the standard deviation measured
// between the two loops, and the largest deviation among its 7424 sums was
// 4.3 measured standard deviations. The bound is 10 times the estimate.
double vector_sum_bound(int32_t n, double sum, double phase) {
    constexpr double kEps = 0x1p-53;
    const double root = std::sqrt(static_cast<double>(n));
    const double by_phase = 0.25 * (2 * kEps * std::fabs(phase)) * root;
    const double by_order = 0.6 * kEps * root * (std::fabs(sum) + root);
    return 10.0 * std::sqrt(by_phase * by_phase + by_order * by_order);
}

// Whether the vector sums fast of a step could be stored as other floats
// than the plain loop's: only kelvadon's window without amplitudes has a
// plain loop to follow.
bool needs_plain_sums(const Particle* p, int32_t n, long double shift, const Geometry& g, const Window& w,
                      bool weight_by_amplitude, const StepSums& fast) {
    if (n == 0 || weight_by_amplitude || !is_doamp_window(w)) return false;
    // The phases of a band differ little (the band is 0.1 cm long, the
    // paths centimetres): the larger of those at its ends, and a tenth more,
    // bounds them.
    auto phase_at = [&](int32_t i) { return path_phase(shifted_x(p[i].xrange, shift), p[i].yrange, g); };
    const double phase = 1.1 * std::fmax(std::fabs(phase_at(0)), std::fabs(phase_at(n - 1)));
    return near_float_boundary(fast.sumi, vector_sum_bound(n, fast.sumi, phase)) ||
           near_float_boundary(fast.sumq, vector_sum_bound(n, fast.sumq, phase));
}

}  // namespace

StepSums fast_step_sums(const Particle* p, int32_t n, long double shift, const Geometry& g, const Window& w,
                        bool weight_by_amplitude) {
    const StepSums fast = band_sum(p, n, shift, g, w, weight_by_amplitude);
    return needs_plain_sums(p, n, shift, g, w, weight_by_amplitude, fast) ? plain_band_sum(p, n, shift, g) : fast;
}

namespace {

// Steps a process sums in one round of a shared band loop.
constexpr int64_t kShareRoundSteps = 256;

// The steps of a band loop shared among processes: in rounds of up to
// kShareRoundSteps steps a process, each process sums a stretch of steps
// of its own (the stretches follow one another in process order), and
// process 0 gathers the sums and hands the pairs on in step order.
void shared_steps(const Particle* ptcls, const Geometry& g, const Window& w, bool weight_by_amplitude,
                  const std::vector<StepBand>& bands, FILE* log, SampleSink& sink, WorkShare& share,
                  SynthesisResult& r) {
    const auto steps = static_cast<int64_t>(bands.size());
    const int procs = share.size();
    const int me = share.rank();
    std::vector<int64_t> counts(static_cast<size_t>(procs));
    std::vector<double> part;
    std::vector<double> all;
    for (int64_t begin = 0; begin < steps;) {
        const int64_t round = std::min(steps - begin, kShareRoundSteps * procs);
        auto first_of = [&](int p) { return begin + round * p / procs; };
        const int64_t lo = first_of(me);
        const int64_t hi = first_of(me + 1);
        part.assign(static_cast<size_t>(2 * (hi - lo)), 0.0);
#pragma omp parallel for schedule(dynamic, 8)
        for (int64_t it = lo; it < hi; ++it) {
            const Band b = bands[static_cast<size_t>(it)].contributors;
            const auto step = static_cast<int32_t>(it);
            const StepSums sums =
                fast_step_sums(ptcls + b.first, b.last - b.first, field_shift(g.vel, step_time(step, g.dt)), g, w,
                               weight_by_amplitude);
            part[static_cast<size_t>(2 * (it - lo))] = sums.sumi;
            part[static_cast<size_t>(2 * (it - lo) + 1)] = sums.sumq;
        }
        for (int p = 0; p < procs; ++p) counts[static_cast<size_t>(p)] = 2 * (first_of(p + 1) - first_of(p));
        if (me == 0) all.resize(static_cast<size_t>(2 * round));
        if (!share.gather(part.data(), static_cast<int64_t>(part.size()), all.data(), counts)) {
            r.cancelled = true;
            return;
        }
        for (int64_t it = begin; it < begin + round; ++it) {
            const auto step = static_cast<int32_t>(it);
            if (me == 0) {
                const Band previous = it == 0 ? Band{0, 0} : bands[static_cast<size_t>(it - 1)].contributors;
                step_line(log, step, step_time(step, g.dt), previous.last - previous.first);
                const size_t at = static_cast<size_t>(2 * (it - begin));
                if (!sink.put(static_cast<float>(all[at]), static_cast<float>(all[at + 1]))) {
                    r.sink_failed = true;
                    return;
                }
            }
            r.steps = step + 1;
            const Band b = bands[static_cast<size_t>(it)].contributors;
            r.contributions += b.last - b.first;
        }
        begin += round;
    }
}

}  // namespace

bool step_bands(const Particle* ptcls, int32_t count, int32_t ittotal, const Geometry& g, const Window& w,
                bool through_gaps, std::vector<StepBand>& bands) {
    bands.clear();
    auto band_at = [&](int32_t it, const StepBand& from) {
        return find_band(ptcls, count, field_shift(g.vel, step_time(it, g.dt)), from, w);
    };
    auto stops = [&](const StepBand& b) {
        return b.contributors.first == b.contributors.last && (!through_gaps || b.ipstart == count);
    };
    auto same = [](const StepBand& a, const StepBand& b) {
        return a.ipstart == b.ipstart && a.contributors.first == b.contributors.first &&
               a.contributors.last == b.contributors.last;
    };
    // Each band from the one before, stretch by stretch of kBandStretch
    // steps. On several threads the stretches of a round are found side by
    // side, each but the round's first from a search of the whole store;
    // then, in order, each such first band is found again from the last band
    // before it, and a stretch whose first band comes out otherwise is found
    // again from there. So the bands are the chain's own, on any number of
    // threads (where the bands only move forward, as in kelvadon's run, no
    // stretch is found again).
    constexpr int32_t kBandStretch = 128;
    const int threads = omp_get_max_threads();
    const int32_t round_steps = kBandStretch * (threads > 1 ? 4 * threads : 1);
    StepBand last{{0, 0}, 0};
    for (int32_t begin = 0; begin < ittotal; begin += round_steps) {
        const int32_t end = std::min(ittotal, begin + round_steps);
        bands.resize(static_cast<size_t>(end));
        const int32_t stretches = (end - begin + kBandStretch - 1) / kBandStretch;
        auto find_stretch = [&](int32_t s, StepBand from) {
            const int32_t first = begin + s * kBandStretch;
            const int32_t past = std::min(end, first + kBandStretch);
            for (int32_t it = first; it < past; ++it) {
                from = band_at(it, from);
                bands[static_cast<size_t>(it)] = from;
            }
        };
        if (stretches == 1) {
            find_stretch(0, last);
        } else {
#pragma omp parallel for schedule(dynamic, 1)
            for (int32_t s = 0; s < stretches; ++s) find_stretch(s, s == 0 ? last : StepBand{{0, 0}, 0});
            for (int32_t s = 1; s < stretches; ++s) {
                const int32_t first = begin + s * kBandStretch;
                const StepBand& before = bands[static_cast<size_t>(first - 1)];
                if (!same(band_at(first, before), bands[static_cast<size_t>(first)])) find_stretch(s, before);
            }
        }
        for (int32_t it = begin; it < end; ++it) {
            if (stops(bands[static_cast<size_t>(it)])) {
                bands.resize(static_cast<size_t>(it) + 1);
                return true;
            }
        }
        last = bands.back();
    }
    return false;
}

SynthesisResult synthesize_fast(const Particle* ptcls, int32_t count, int32_t ittotal, const Geometry& g,
                                FILE* log, SampleSink& sink) {
    return synthesize_band(ptcls, count, ittotal, g, kDoampWindow, false, log, sink);
}

SynthesisResult synthesize_band(const Particle* ptcls, int32_t count, int32_t ittotal, const Geometry& g,
                                const Window& w, bool weight_by_amplitude, FILE* log, SampleSink& sink,
                                WorkShare* share, bool through_gaps) {
    // The kernel's instruction set before anything is logged or any thread
    // starts: a refused KELVADON_ISA throws IsaError here.
    kernel_isa();
    SynthesisResult r{0, false, false, 0};
    loop_start(log, ittotal);

    // The bands of all steps first: they are cheap to find, they tell where
    // the loop stops, and with them every step can be summed on its own.
    std::vector<StepBand> bands;
    r.stopped_early = step_bands(ptcls, count, ittotal, g, w, through_gaps, bands);
    const auto steps = static_cast<int32_t>(bands.size());

    if (share != nullptr) {
        shared_steps(ptcls, g, w, weight_by_amplitude, bands, log, sink, *share, r);
        if (r.sink_failed || r.cancelled) {
            r.stopped_early = false;
            return r;
        }
        if (r.stopped_early) r.steps = steps - 1;
        if (steps > 0) r.ipstart = bands.back().ipstart;
        loop_end(log, r);
        return r;
    }

    // Each step is summed by one thread; the pairs and log lines are written
    // in step order, kStepBlock steps at a time: blocks of a few hundred keep
    // the threads busy to the end of each block (at most one step each is
    // left over), while the log still comes out as the run goes. A step that
    // needs the plain loop's sums (a few in a run, each some hundred times
    // the work of its vector sum) gets them as its block is written, on the
    // writing thread, while the others go on with the next block.
    std::vector<StepSums> sums(bands.size());
    std::vector<char> plain(bands.size(), 0);
    bool failed = false;
    auto step_shift = [&](int32_t it) { return field_shift(g.vel, step_time(it, g.dt)); };
    ordered_blocks(
        steps, kStepBlock,
        [&](int32_t it) {
            const Band b = bands[static_cast<size_t>(it)].contributors;
            const auto at = static_cast<size_t>(it);
            const long double shift = step_shift(it);
            sums[at] = band_sum(ptcls + b.first, b.last - b.first, shift, g, w, weight_by_amplitude);
            plain[at] = needs_plain_sums(ptcls + b.first, b.last - b.first, shift, g, w, weight_by_amplitude, sums[at]);
        },
        [&](int32_t begin, int32_t end) {
            for (int32_t it = begin; it < end; ++it) {
                const auto at = static_cast<size_t>(it);
                if (plain[at] != 0) {
                    const Band b = bands[at].contributors;
                    sums[at] = plain_band_sum(ptcls + b.first, b.last - b.first, step_shift(it), g);
                }
                const Band previous = it == 0 ? Band{0, 0} : bands[static_cast<size_t>(it - 1)].contributors;
                step_line(log, it, step_time(it, g.dt), previous.last - previous.first);
                const StepSums& s = sums[static_cast<size_t>(it)];
                if (!sink.put(static_cast<float>(s.sumi), static_cast<float>(s.sumq))) {
                    failed = true;
                    return false;
                }
                r.steps = it + 1;
                const Band b = bands[static_cast<size_t>(it)].contributors;
                r.contributions += b.last - b.first;
            }
            return true;
        });
    r.sink_failed = failed;
    if (r.sink_failed) r.stopped_early = false;
    if (r.stopped_early) r.steps = steps - 1;
    if (steps > 0) r.ipstart = bands.back().ipstart;
    loop_end(log, r);
    return r;
}

}  // namespace kelvadon
