#include "synthesis/transit_plan.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kelvadon {

TransitBlock TransitPage::block(int64_t at) const {
    for (const TransitBlockRange& r : blocks) {
        if (at < r.count) return {r.stratum, r.first + at};
        at -= r.count;
    }
    return {0, 0};  // not reached: at < block_count
}

detail::Span steps_inside(const Scatterer& s, const double* disp, int32_t first_step, int32_t n, const Window& w) {
    auto x_at = [&](int32_t j) { return s.x0 - s.g * disp[first_step + j]; };
    auto inside = [&](double x) { return !(x < w.start) && !(w.end < x); };
    auto span = [&](int32_t a, int32_t b) { return detail::Span{0, first_step + a, first_step + std::max(a, b)}; };
    const double x_first = x_at(0);
    const double x_last = x_at(n - 1);
    if (x_first == x_last) return inside(x_first) ? span(0, n) : span(0, 0);
    // First step at which pred holds, pred being false then true along the
    // stretch: from the step a straight line through its displacements
    // gives, walked to the exact one (usually no step or one).
    const double slope = (x_last - x_first) / (n > 1 ? n - 1 : 1);
    auto search = [&](double edge, auto pred) {
        const double guess = std::ceil((edge - x_first) / slope);
        auto j = static_cast<int32_t>(std::clamp(guess, 0.0, static_cast<double>(n)));
        while (j > 0 && pred(x_at(j - 1))) --j;
        while (j < n && !pred(x_at(j))) ++j;
        return j;
    };
    if (x_last < x_first) {  // moving toward -x: in at the upper edge, out at the lower
        return span(search(w.end, [&](double x) { return !(w.end < x); }),
                    search(w.start, [&](double x) { return x < w.start; }));
    }
    return span(search(w.start, [&](double x) { return !(x < w.start); }),
                search(w.end, [&](double x) { return w.end < x; }));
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

TransitPlan::TransitPlan(const FlowField& field, const TransitRun& run, int64_t batch_pages)
    : field_(field),
      run_(run),
      batch_pages_(std::max<int64_t>(batch_pages, 1)),
      pages_((run.steps + kTransitPage - 1) / kTransitPage) {}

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
    pg.blocks.clear();
    pg.block_count = 0;
    const auto strata = static_cast<int32_t>(field_.strata().size());
    for (int32_t k = 0; k < strata; ++k) {
        int64_t first = 0;
        int64_t last = -1;
        field_.blocks_for(k, pg.d_lo, pg.d_hi, first, last);
        if (last >= first) {
            pg.blocks.push_back({k, first, last - first + 1});
            pg.block_count += last - first + 1;
        }
    }
}

bool TransitPlan::next_batch(TransitBatch& batch) {
    const int64_t count = std::min(batch_pages_, pages_ - next_page_);
    batch.pages.resize(static_cast<size_t>(std::max<int64_t>(count, 0)));
    batch.items.clear();
    if (count <= 0) return false;
    for (int32_t p = 0; p < static_cast<int32_t>(count); ++p) {
        TransitPage& pg = batch.pages[static_cast<size_t>(p)];
        plan_page(pg, next_page_ + p);
        const int64_t per_item =
            std::max<int64_t>(kTransitItemBlocks, (pg.block_count + kTransitMaxItems - 1) / kTransitMaxItems);
        for (int64_t at = 0; at < pg.block_count; at += per_item) {
            batch.items.push_back({p, at, std::min(per_item, pg.block_count - at)});
        }
    }
    next_page_ += count;
    return true;
}

bool TransitPlan::first_inside(const TransitPage& page, const Scatterer& s) const {
    if (!page.any_before) return true;
    if (!(s.g > 0)) return false;  // it never moves: inside from the first step
    const double length = run_.window.end - run_.window.start;
    const double in_lo = (s.x0 - run_.window.end) / s.g;
    const double in_hi = in_lo + length / s.g;
    return !(in_hi >= page.before_lo && in_lo <= page.before_hi);
}

void TransitPlan::spans(const TransitPage& page, const Scatterer* s, int32_t count, std::vector<detail::Span>& out,
                        TransitCounts& counts) const {
    for (int32_t i = 0; i < count; ++i) {
        bool first_span = true;
        for (const TransitStretch& st : page.stretches) {
            detail::Span sp = steps_inside(s[i], page.disp.data(), st.first, st.last - st.first, run_.window);
            if (sp.first == sp.last) continue;
            sp.scatterer = i;
            out.push_back(sp);
            counts.contributions += sp.last - sp.first;
            if (first_span) {
                first_span = false;
                if (first_inside(page, s[i])) ++counts.scatterers;
            }
        }
    }
}

}  // namespace kelvadon
