#include "synthesis/synthesis.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/ordered_blocks.hpp"
#include "synthesis/band_sum.hpp"
#include "synthesis/doamp.hpp"

namespace kelvadon {

namespace {

void loop_start(FILE* log, int32_t ittotal) {
    std::fputs("start main loop\n", log);
    std::fflush(log);
    std::fprintf(log, "ittotal is %ld\n", static_cast<long>(ittotal));
}

void step_line(FILE* log, int32_t it, double time, int32_t n_in) {
    if (it % 100 != 0) return;
    std::fprintf(log, "time step %ld, time %lf n_in %d\n", static_cast<long>(it), time, n_in);
    std::fflush(log);
}

void loop_end(FILE* log, const SynthesisResult& r) {
    if (r.sink_failed) return;
    if (r.stopped_early) {
        std::fputs("no more particles in sample volume\n", log);
        std::fprintf(log, "ipstart is %ld\n", static_cast<long>(r.ipstart));
    }
    std::fprintf(log, "returning after %lf time steps\n", static_cast<double>(r.steps));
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
            const double phase = path_phase(x, ptcls[i].yrange, g);
            sumi = accumulate(sumi, std::cos(phase), w);
            sumq = accumulate(sumq, std::sin(phase), w);
        }
        if (!sink.put(static_cast<float>(sumi), static_cast<float>(sumq))) {
            r.sink_failed = true;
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

StepBand find_band(const Particle* ptcls, int32_t count, long double shift, const StepBand& from) {
    auto x_of = [&](int32_t i) { return shifted_x(ptcls[i].xrange, shift); };
    auto weight = [&](int32_t i) {
        int32_t side = 0;
        return doamp(x_of(i), side);
    };
    // The store is sorted and x is a non-decreasing function of xrange, so
    // the particles that have passed, those inside and those still to come
    // follow one another, and inside the band the zero weights (particles on
    // an edge) can only stand at its two ends.
    auto search = [&](int32_t first, auto pred) {
        int32_t lo = first;
        int32_t hi = count;
        while (lo < hi) {
            const int32_t mid = lo + (hi - lo) / 2;
            if (pred(mid)) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo;
    };
    const int32_t start = search(from.ipstart, [&](int32_t i) { return x_of(i) < 0.0; });
    const int32_t end = search(std::max(start, from.contributors.last), [&](int32_t i) { return !(x_of(i) > kBand); });
    int32_t first = start;
    while (first < end && weight(first) == 0) ++first;
    int32_t last = end;
    while (last > first && weight(last - 1) == 0) --last;
    return StepBand{{first, last}, start};
}

SynthesisResult synthesize_fast(const Particle* ptcls, int32_t count, int32_t ittotal, const Geometry& g,
                                FILE* log, SampleSink& sink) {
    SynthesisResult r{0, false, false, 0};
    loop_start(log, ittotal);

    // The bands of all steps first: they are cheap to find, they tell where
    // the loop stops, and with them every step can be summed on its own.
    std::vector<StepBand> bands;
    bands.reserve(static_cast<size_t>(std::max(ittotal, 0)));
    StepBand band{{0, 0}, 0};
    for (int32_t it = 0; it < ittotal; ++it) {
        band = find_band(ptcls, count, field_shift(g.vel, step_time(it, g.dt)), band);
        bands.push_back(band);
        if (band.contributors.first == band.contributors.last) {
            r.stopped_early = true;
            break;
        }
    }
    const auto steps = static_cast<int32_t>(bands.size());

    // Each step is summed by one thread; the pairs and log lines are written
    // in step order, a hundred steps at a time.
    std::vector<StepSums> sums(bands.size());
    bool failed = false;
    ordered_blocks(
        steps, 100,
        [&](int32_t it) {
            const Band b = bands[static_cast<size_t>(it)].contributors;
            sums[static_cast<size_t>(it)] = band_sum(ptcls + b.first, b.last - b.first,
                                                     static_cast<double>(field_shift(g.vel, step_time(it, g.dt))), g);
        },
        [&](int32_t begin, int32_t end) {
            for (int32_t it = begin; it < end; ++it) {
                const Band previous = it == 0 ? Band{0, 0} : bands[static_cast<size_t>(it - 1)].contributors;
                step_line(log, it, step_time(it, g.dt), previous.last - previous.first);
                const StepSums& s = sums[static_cast<size_t>(it)];
                if (!sink.put(static_cast<float>(s.sumi), static_cast<float>(s.sumq))) {
                    failed = true;
                    return false;
                }
                r.steps = it + 1;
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
