#include "synthesis/transit_plan.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <thread>
#include <tuple>
#include <utility>

namespace kelvadon {

TransitBlock TransitPage::block(int64_t at) const {
    for (const TransitBlockRange& r : blocks) {
        if (at < r.count) return {r.stratum, r.first + at, r.keep_lo, r.keep_hi};
        at -= r.count;
    }
    return {0, 0};  // not reached: at < block_count
}

namespace {

// The edges of the band a scatterer's steps inside are found against: the
// run's window, or with a probe the scatterer's own stretch.
struct SpanBand {
    double start;
    double end;
};

// steps_inside's steps [in, past) of the stretch, counted from its first.
// (Inline in the loops over scatterers: a span handed back from a call is
// put together in memory and read back whole, which stalls.)
inline std::pair<int32_t, int32_t> inside_steps(const Scatterer& s, const double* disp, int32_t first_step, int32_t n,
                                                const SpanBand& w) {
    auto x_at = [&](int32_t j) { return s.x0 - s.g * disp[first_step + j]; };
    const double x_first = x_at(0);
    const double x_last = x_at(n - 1);
    if (!(x_first != x_last)) {  // still (or NaN: never inside)
        const bool in = !(x_first < w.start) && !(w.end < x_first);
        return {0, in ? n : 0};
    }
    // First step at which pred holds, pred being false then true along the
    // stretch: from the step a straight line through its ends gives, walked
    // to the exact one (usually no step or one).
    const double slope = (x_last - x_first) / (n - 1);
    auto search = [&](double edge, auto pred) {
        const double guess = std::ceil((edge - x_first) / slope);
        auto j = static_cast<int32_t>(std::clamp(guess, 0.0, static_cast<double>(n)));
        while (j > 0 && pred(x_at(j - 1))) --j;
        while (j < n && !pred(x_at(j))) ++j;
        return j;
    };
    int32_t in = 0;
    int32_t past = 0;
    if (x_last < x_first) {  // moving toward -x: in at the upper edge, out at the lower
        in = search(w.end, [&](double x) { return !(w.end < x); });
        past = search(w.start, [&](double x) { return x < w.start; });
    } else {
        in = search(w.start, [&](double x) { return !(x < w.start); });
        past = search(w.end, [&](double x) { return w.end < x; });
    }
    return {in, std::max(in, past)};
}

// The steps [in, past) of inside_steps over n steps of d, where a straight
// line through the ends of the stretch is right about both edges, which it
// almost always is; false where it is not, or where the scatterer does not
// move. per_x is about (n - 1) / (x_last - x_first), steps per cm of the
// scatterer's motion. It tests the positions at the steps each side of each
// edge, and takes no branch that depends on where the scatterer is (those
// are the branches the processor guesses wrong).
[[gnu::always_inline]] inline bool inside_steps_quick(const Scatterer& s, const double* d, int32_t n, const SpanBand& w, double per_x,
                               int32_t& in, int32_t& past) {
    const double x_first = s.x0 - s.g * d[0];
    const double x_last = s.x0 - s.g * d[n - 1];
    auto x_at = [&](int32_t j) { return s.x0 - s.g * d[j]; };
    // The guess, rounded up and clamped as integers: a guess out of the
    // 64-bit range (or NaN) converts to the least value.
    auto guess = [&](double edge) {
        const auto j = static_cast<int64_t>((edge - x_first) * per_x) + 1;
        return static_cast<int32_t>(std::clamp<int64_t>(j, 0, n));
    };
    // pred fails at the step before j and holds at j (before the first
    // step it fails, past the last it holds).
    auto exact = [&](int32_t j, auto pred) {
        const bool before = pred(x_at(std::max(j - 1, 0))) & (j > 0);
        const bool here = pred(x_at(std::min(j, n - 1))) | (j >= n);
        return !before & here;
    };
    bool ok = false;
    if (x_last < x_first) {  // moving toward -x: in at the upper edge, out at the lower
        in = guess(w.end);
        past = guess(w.start);
        ok = exact(in, [&](double x) { return !(w.end < x); }) & exact(past, [&](double x) { return x < w.start; });
    } else if (x_first < x_last) {
        in = guess(w.start);
        past = guess(w.end);
        ok = exact(in, [&](double x) { return !(x < w.start); }) & exact(past, [&](double x) { return w.end < x; });
    }
    past = std::max(in, past);
    return ok;
}

}  // namespace

detail::Span steps_inside(const Scatterer& s, const double* disp, int32_t first_step, int32_t n, const Window& w) {
    const auto [in, past] = inside_steps(s, disp, first_step, n, SpanBand{w.start, w.end});
    return {0, first_step + in, first_step + past};
}

void cut_into_stretches(const double* disp, int32_t n, std::vector<TransitStretch>& stretches) {
    stretches.clear();
    int32_t a = 0;
    int dir = 0;  // +1 rising, -1 falling, 0 not known yet
    for (int32_t j = 1; j < n; ++j) {
        const double step = disp[j] - disp[j - 1];
        const int here = step > 0 ? 1 : step < 0 ? -1 : 0;
        if (here != 0 && dir != 0 && here != dir) {
            stretches.push_back({a, j});
            a = j;
            dir = 0;
        }
        if (here != 0 && dir == 0) dir = here;
    }
    stretches.push_back({a, n});
}

ProbeReach::ProbeReach(const ProbeWeight& p, double radius, bool tube, const Window& w)
    : radius_(radius),
      y_scale_(kCellsY / (2 * radius)),
      z_scale_((tube ? kCellsZ : 1) / radius),
      cells_z_(tube ? kCellsZ : 1) {
    const double levels = cut_levels(p, radius);
    const int32_t cells = kCellsY * cells_z_;
    start_.assign(static_cast<size_t>(cells), 0.0);
    end_.assign(static_cast<size_t>(cells), 0.0);
    // Each cell widened by a part in 1e9 of the radius and of its own size:
    // a scatterer the lookup's roundings put in a neighbour's cell is still
    // inside its own.
    constexpr double kPad = 1e-9;
    const double dy = 2 * radius / kCellsY;
    const double dz = radius / cells_z_;
#pragma omp parallel for schedule(dynamic, 1)
    for (int32_t c = 0; c < cells; ++c) {
        const int32_t iy = c % kCellsY;
        const int32_t iz = c / kCellsY;
        const double y_mid = -radius + dy * (iy + 0.5);
        const double y_half = 0.5 * dy * (1 + 2 * kPad) + kPad * radius;
        const double zt_lo = tube ? std::max(0.0, dz * iz * (1 - kPad) - kPad * radius) : 0.0;
        AxisStretch x = cell_stretch(p, radius, levels, {w.start, w.end}, y_mid, y_half, zt_lo);
        if (!(x.lo <= x.hi)) x = {w.end + 1, w.start - 1};  // reaches nowhere: holds no position
        start_[static_cast<size_t>(c)] = x.lo;
        end_[static_cast<size_t>(c)] = x.hi;
    }
}

TransitPlan::TransitPlan(const FlowField& field, const TransitRun& run, int64_t batch_pages)
    : field_(field),
      run_(run),
      batch_pages_(std::max<int64_t>(batch_pages, 1)),
      pages_((run.steps + kTransitPage - 1) / kTransitPage),
      terms_ready_(new std::atomic<bool>[static_cast<size_t>(batch_pages_)]) {
    if (run.probe != nullptr && run.probe_reach && std::isfinite(run.window.start) && std::isfinite(run.window.end) &&
        field.setup().radius > 0) {
        reach_ = std::make_unique<const ProbeReach>(*run.probe, field.setup().radius,
                                                    field.setup().shape == VesselShape::tube, run.window);
    }
}

void TransitPlan::plan_page(TransitPage& pg, int64_t index) {
    pg.index = index;
    pg.first_step = index * kTransitPage;
    pg.n = static_cast<int32_t>(std::min<int64_t>(kTransitPage, run_.steps - pg.first_step));
    pg.disp.resize(static_cast<size_t>(pg.n + detail::kTransitPad));
    for (int32_t j = 0; j < pg.n; ++j) pg.disp[static_cast<size_t>(j)] = transit_displacement(run_, pg.first_step + j);
    std::fill(pg.disp.begin() + pg.n, pg.disp.end(), pg.disp[static_cast<size_t>(pg.n - 1)]);
    cut_into_stretches(pg.disp.data(), pg.n, pg.stretches);
    const auto [lo, hi] = std::minmax_element(pg.disp.begin(), pg.disp.begin() + pg.n);
    pg.d_lo = *lo;
    pg.d_hi = *hi;
    pg.any_before = any_before_;
    pg.before_lo = before_lo_;
    pg.before_hi = before_hi_;
    before_lo_ = any_before_ ? std::min(before_lo_, pg.d_lo) : pg.d_lo;
    before_hi_ = any_before_ ? std::max(before_hi_, pg.d_hi) : pg.d_hi;
    any_before_ = true;
}

void TransitPlan::plan_blocks(TransitPage& pg) const {
    pg.blocks.clear();
    pg.block_count = 0;
    const auto strata = static_cast<int32_t>(field_.strata().size());
    const Window& w = run_.window;
    const double length = w.end - w.start;
    for (int32_t k = 0; k < strata; ++k) {
        const Stratum& st = field_.strata()[static_cast<size_t>(k)];
        int64_t first = 0;
        int64_t last = -1;
        double keep_lo = 0;
        double keep_hi = 0;
        if (run_.rings != nullptr) {
            ring_blocks(pg, k, first, last, keep_lo, keep_hi);
        } else {
            field_.blocks_for(k, pg.d_lo, pg.d_hi, first, last);
            if (st.by_position) {
                // x0 - g D inside for some D of the page, g at most g_hi f_hi.
                const double reach = st.g_hi * st.f_hi;
                keep_lo = w.start + std::min(0.0, reach * pg.d_lo);
                keep_hi = w.end + std::max(0.0, reach * pg.d_hi);
            } else {
                // Inside at displacements [D_in, D_in + length / g], g at
                // least g_lo f_lo.
                keep_lo = pg.d_lo - length / (st.g_lo * st.f_lo);
                keep_hi = pg.d_hi;
            }
        }
        // Widened far beyond the roundings of a scatterer's place, of its
        // x0 and of its positions (some units in the last place of each).
        const double scale = std::fabs(keep_lo) + std::fabs(keep_hi) + std::fabs(w.start) + std::fabs(w.end) +
                             (st.by_position ? 0.0 : length / (st.g_lo * st.f_lo));
        keep_lo -= 1e-9 * scale;
        keep_hi += 1e-9 * scale;
        if (last >= first) {
            pg.blocks.push_back({k, first, last - first + 1, keep_lo, keep_hi});
            pg.block_count += last - first + 1;
        }
    }
}

// Each ring's displacement at the steps of pages [0, count), g_l D + dev_l
// (each rounded once), its stretches and the ranges before, as tasks: the
// terms of each page's steps, then each group of rings of each page (each
// row on its own, so the same on any number of threads), then the ranges
// before, page after page (ring_ranges_before).
void TransitPlan::begin_rings(std::vector<TransitPage>& pages, int32_t count) {
    const WomersleyRings& r = *run_.rings;
    const int32_t m = r.rings();
    ring_re_.resize(static_cast<size_t>(count));
    ring_im_.resize(static_cast<size_t>(count));
    for (int32_t p = 0; p < count; ++p) {
        TransitPage& pg = pages[static_cast<size_t>(p)];
        const auto stride = static_cast<size_t>(pg.n + detail::kTransitPad);
        pg.ring_disp.resize(static_cast<size_t>(m) * stride);
        pg.ring_stretches.resize(static_cast<size_t>(m));
        pg.ring_lo.resize(static_cast<size_t>(m));
        pg.ring_hi.resize(static_cast<size_t>(m));
    }
    for (int32_t p = 0; p < count; ++p) terms_ready_[static_cast<size_t>(p)].store(false, std::memory_order_relaxed);
}

int32_t TransitPlan::ring_groups() const {
    constexpr int32_t kGroup = WomersleyRings::kDeviationRings;
    return (run_.rings->rings() + kGroup - 1) / kGroup;
}

void TransitPlan::ring_terms(std::vector<TransitPage>& pages, int32_t p) {
    const TransitPage& pg = pages[static_cast<size_t>(p)];
    run_.rings->step_terms(pg.first_step, pg.n, run_.dt, ring_re_[static_cast<size_t>(p)],
                           ring_im_[static_cast<size_t>(p)]);
    terms_ready_[static_cast<size_t>(p)].store(true, std::memory_order_release);
}

// The rows of group i of the batch's rings, page i / groups, in groups of
// kDeviationRings rings, each group's terms read once.
void TransitPlan::ring_rows(std::vector<TransitPage>& pages, int64_t i) {
    const WomersleyRings& r = *run_.rings;
    const int32_t m = r.rings();
    constexpr int32_t kGroup = WomersleyRings::kDeviationRings;
    const int32_t groups = ring_groups();
    const auto p = static_cast<size_t>(i / groups);
    // The page's terms, from the task before (begun already, if not done).
    while (!terms_ready_[p].load(std::memory_order_acquire)) std::this_thread::yield();
    const auto l0 = static_cast<int32_t>(i % groups) * kGroup;
    const int32_t in_group = std::min(kGroup, m - l0);
    TransitPage& pg = pages[p];
    const auto stride = static_cast<size_t>(pg.n + detail::kTransitPad);
    double* group_rows[kGroup];
    for (int32_t c = 0; c < in_group; ++c) group_rows[c] = pg.ring_disp.data() + static_cast<size_t>(l0 + c) * stride;
    r.deviations(l0, in_group, pg.n, ring_re_[p].data(), ring_im_[p].data(), group_rows);
    for (int32_t l = l0; l < l0 + in_group; ++l) {
        const auto at = static_cast<size_t>(l);
        double* row = group_rows[l - l0];
        const double g = r.g(l);
        double lo = 0;
        double hi = 0;
        for (int32_t j = 0; j < pg.n; ++j) {
            row[j] = g * pg.disp[static_cast<size_t>(j)] + row[j];
            lo = j == 0 ? row[j] : std::min(lo, row[j]);
            hi = j == 0 ? row[j] : std::max(hi, row[j]);
        }
        std::fill(row + pg.n, row + stride, row[pg.n - 1]);
        pg.ring_lo[at] = lo;
        pg.ring_hi[at] = hi;
        cut_into_stretches(row, pg.n, pg.ring_stretches[at]);
    }
}

void TransitPlan::ring_ranges_before(std::vector<TransitPage>& pages, int32_t count) {
    const auto m = static_cast<size_t>(run_.rings->rings());
    ring_before_lo_.resize(m);
    ring_before_hi_.resize(m);
    for (int32_t p = 0; p < count; ++p) {
        TransitPage& pg = pages[static_cast<size_t>(p)];
        pg.ring_before_lo = ring_before_lo_;
        pg.ring_before_hi = ring_before_hi_;
        for (size_t at = 0; at < m; ++at) {
            ring_before_lo_[at] = pg.any_before ? std::min(ring_before_lo_[at], pg.ring_lo[at]) : pg.ring_lo[at];
            ring_before_hi_[at] = pg.any_before ? std::max(ring_before_hi_[at], pg.ring_hi[at]) : pg.ring_hi[at];
        }
    }
}

// The blocks of stratum k that hold a scatterer inside during the page: a
// ring l scatterer of factor f is inside while X_l lies in [g_l D_in,
// g_l D_in + length / f], so over the page's range of X_l its D_in lies in
// [(lo - length / f_lo) / g_l, hi / g_l].
void TransitPlan::ring_blocks(const TransitPage& pg, int32_t k, int64_t& first, int64_t& last, double& keep_lo,
                              double& keep_hi) const {
    const Stratum& st = field_.strata()[static_cast<size_t>(k)];
    const WomersleyRings& r = *run_.rings;
    if (st.by_place) {
        // x0 - f X_l inside for some X_l of the page, of any ring, f at
        // most f_hi.
        const double lo = *std::min_element(pg.ring_lo.begin(), pg.ring_lo.end());
        const double hi = *std::max_element(pg.ring_hi.begin(), pg.ring_hi.end());
        keep_lo = run_.window.start + std::min(0.0, st.f_hi * lo);
        keep_hi = run_.window.end + std::max(0.0, st.f_hi * hi);
        field_.blocks_for_place(k, keep_lo, keep_hi, first, last);
        return;
    }
    const double length = (run_.window.end - run_.window.start) / st.f_lo;
    const auto l_first = static_cast<int32_t>(std::lround(st.q_lo * r.rings()));
    const auto l_last = static_cast<int32_t>(std::lround(st.q_hi * r.rings())) - 1;
    double in_lo = 0;
    double in_hi = 0;
    for (int32_t l = l_first; l <= l_last; ++l) {
        const auto at = static_cast<size_t>(l);
        const double lo = (pg.ring_lo[at] - length) / r.g(l);
        const double hi = pg.ring_hi[at] / r.g(l);
        in_lo = l == l_first ? lo : std::min(in_lo, lo);
        in_hi = l == l_first ? hi : std::max(in_hi, hi);
    }
    keep_lo = in_lo;
    keep_hi = in_hi;
    field_.blocks_for_entry(k, in_lo, in_hi, first, last);
}

void TransitPlan::ring_spans(const TransitPage& page, const Scatterer* s, int32_t count, std::vector<detail::Span>& out,
                             std::vector<int32_t>& rings, TransitCounts& counts) const {
    const ProbeReach* reach = reach_.get();
    for (int32_t i = 0; i < count; ++i) {
        Scatterer p = s[i];
        SpanBand w{run_.window.start, run_.window.end};
        if (reach != nullptr) {
            const int32_t c = reach->cell(p);
            w = {reach->start(c), reach->end(c)};
        }
        const int32_t l = run_.rings->ring_of(p.g / p.f);
        p.g = p.f;
        // Beyond the band at every step of the page, from its ring's range
        // alone (each position x0 - f X lies between those at the range's
        // ends, rounding being monotone): no span.
        const auto ring_at = static_cast<size_t>(l);
        if (p.x0 - p.f * page.ring_hi[ring_at] > w.end || p.x0 - p.f * page.ring_lo[ring_at] < w.start) continue;
        const double* row = page.ring_row(l);
        bool first_span = true;
        for (const TransitStretch& st : page.ring_stretches[static_cast<size_t>(l)]) {
            const int32_t n = st.last - st.first;
            int32_t in = 0;
            int32_t past = 0;
            const double* d = row + st.first;
            if (n < 2 ||
                !inside_steps_quick(p, d, n, w, static_cast<double>(n - 1) / (d[0] - d[n - 1]) / p.f, in, past)) {
                std::tie(in, past) = inside_steps(p, row, st.first, n, w);
            }
            if (in == past) continue;
            out.push_back({i, st.first + in, st.first + past});
            rings.push_back(l);
            counts.contributions += past - in;
            if (first_span) {
                first_span = false;
                // Inside where f X_l lies in [x0 - end, x0 - start]; seen
                // before when that meets the range of the earlier steps.
                const auto at = static_cast<size_t>(l);
                const bool seen = page.any_before && (p.x0 - w.start) / p.f >= page.ring_before_lo[at] &&
                                  (p.x0 - w.end) / p.f <= page.ring_before_hi[at];
                if (!seen) ++counts.scatterers;
            }
        }
    }
}

bool TransitPlan::begin_batch(TransitBatch& batch, int64_t& tasks) {
    const int64_t count = std::min(batch_pages_, pages_ - next_page_);
    batch.pages.resize(static_cast<size_t>(std::max<int64_t>(count, 0)));
    batch.items.clear();
    tasks = 0;
    if (count <= 0) return false;
    for (int32_t p = 0; p < static_cast<int32_t>(count); ++p) {
        plan_page(batch.pages[static_cast<size_t>(p)], next_page_ + p);
    }
    if (run_.rings != nullptr) {
        begin_rings(batch.pages, static_cast<int32_t>(count));
        tasks = count + count * ring_groups();
    }
    next_page_ += count;
    return true;
}

void TransitPlan::plan_task(TransitBatch& batch, int64_t task) {
    const auto count = static_cast<int64_t>(batch.pages.size());
    if (task < count) {
        ring_terms(batch.pages, static_cast<int32_t>(task));
    } else {
        ring_rows(batch.pages, task - count);
    }
}

void TransitPlan::end_batch(TransitBatch& batch) {
    const auto count = static_cast<int32_t>(batch.pages.size());
    if (run_.rings != nullptr) ring_ranges_before(batch.pages, count);
    for (int32_t p = 0; p < count; ++p) {
        TransitPage& pg = batch.pages[static_cast<size_t>(p)];
        plan_blocks(pg);
        const int64_t per_item =
            std::max<int64_t>(kTransitItemBlocks, (pg.block_count + kTransitMaxItems - 1) / kTransitMaxItems);
        for (int64_t at = 0; at < pg.block_count; at += per_item) {
            batch.items.push_back({p, at, std::min(per_item, pg.block_count - at)});
        }
    }
}

bool TransitPlan::next_batch(TransitBatch& batch) {
    int64_t tasks = 0;
    if (!begin_batch(batch, tasks)) return false;
    const auto count = static_cast<int64_t>(batch.pages.size());
#pragma omp parallel
    {
        // The terms of every page, then the rows.
#pragma omp for schedule(static)
        for (int64_t i = 0; i < std::min(count, tasks); ++i) plan_task(batch, i);
#pragma omp for schedule(static)
        for (int64_t i = count; i < tasks; ++i) plan_task(batch, i);
    }
    end_batch(batch);
    return true;
}

bool TransitPlan::first_inside(const TransitPage& page, const Scatterer& s, double start, double end) const {
    if (!page.any_before) return true;
    if (!(s.g > 0)) return false;  // it never moves: inside from the first step
    const double length = end - start;
    const double in_lo = (s.x0 - end) / s.g;
    const double in_hi = in_lo + length / s.g;
    return !(in_hi >= page.before_lo && in_lo <= page.before_hi);
}

void TransitPlan::spans(const TransitPage& page, const Scatterer* s, int32_t count, std::vector<detail::Span>& out,
                        TransitCounts& counts) const {
    const ProbeReach* reach = reach_.get();
    // The band of scatterer p: the window, or its own stretch of it.
    auto band_of = [&](const Scatterer& p) {
        if (reach == nullptr) return SpanBand{run_.window.start, run_.window.end};
        const int32_t c = reach->cell(p);
        return SpanBand{reach->start(c), reach->end(c)};
    };
    const double* disp = page.disp.data();
    if (page.stretches.size() != 1) {
        for (int32_t i = 0; i < count; ++i) {
            const Scatterer& p = s[i];
            const SpanBand w = band_of(p);
            bool first_span = true;
            for (const TransitStretch& st : page.stretches) {
                const auto [in, past] = inside_steps(p, disp, st.first, st.last - st.first, w);
                if (in == past) continue;
                out.push_back({i, st.first + in, st.first + past});
                counts.contributions += past - in;
                if (first_span) {
                    first_span = false;
                    if (first_inside(page, p, w.start, w.end)) ++counts.scatterers;
                }
            }
        }
        return;
    }
    // One stretch, the page of almost every run: the same spans, found
    // with no branch that depends on where a scatterer is (those are the
    // ones the processor guesses wrong), written whether empty or not and
    // kept only when not.
    const TransitStretch st = page.stretches.front();
    const int32_t n = st.last - st.first;
    const double* d = disp + st.first;
    // Steps per cm of displacement, negated: x moves by -g times it.
    const double per_d = static_cast<double>(n - 1) / (d[0] - d[n - 1]);
    // Whether a scatterer's displacements inside lie outside all earlier
    // ones, decided from 1 / g where that leaves no doubt (the rule's own
    // quotients lie within a few units in the last place of these), else
    // as first_inside decides.
    auto fresh = [&](const Scatterer& p, const SpanBand& w, double r) {
        if (!page.any_before) return true;
        const double in_lo = (p.x0 - w.end) * r;
        const double in_hi = in_lo + (w.end - w.start) * r;
        const double margin =
            1e-12 * (std::fabs(in_lo) + std::fabs(in_hi) + std::fabs(page.before_lo) + std::fabs(page.before_hi));
        const bool seen_surely = (in_hi - margin >= page.before_lo) & (in_lo + margin <= page.before_hi);
        const bool fresh_surely = (in_hi + margin < page.before_lo) | (in_lo - margin > page.before_hi);
        if ((seen_surely | fresh_surely) & (p.g > 0) & (margin < 1e300)) return fresh_surely;
        return first_inside(page, p, w.start, w.end);
    };
    size_t k = out.size();
    out.resize(k + static_cast<size_t>(count));
    detail::Span* o = out.data();
    int64_t contributions = 0;
    int64_t scatterers = 0;
    for (int32_t i = 0; i < count; ++i) {
        const Scatterer& p = s[i];
        const SpanBand w = band_of(p);
        int32_t in = 0;
        int32_t past = 0;
        const double r = 1.0 / p.g;
        if (!inside_steps_quick(p, d, n, w, per_d * r, in, past)) {
            std::tie(in, past) = inside_steps(p, disp, st.first, n, w);
        }
        o[k] = {i, st.first + in, st.first + past};
        const bool some = in != past;
        k += static_cast<size_t>(some);
        contributions += past - in;
        if (some && fresh(p, w, r)) ++scatterers;
    }
    out.resize(k);
    counts.contributions += contributions;
    counts.scatterers += scatterers;
}

}  // namespace kelvadon
