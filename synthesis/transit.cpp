#include "synthesis/transit.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "synthesis/band_sum_impl.hpp"
#include "synthesis/transit_impl.hpp"

namespace kelvadon {

namespace {

struct Choice {
    detail::TransitFn fn;
    const char* isa;
};

const Choice& choice() {
    static const Choice c = detail::cpu_has_avx2_fma() ? Choice{&detail::transit_avx2, "avx2"}
                                                       : Choice{&detail::transit_sse2, "sse2"};
    return c;
}

// Pages in hand at a time: their items are summed in parallel, then the
// pages are added up and written in order.
constexpr int32_t kBatchPages = 8;

struct BlockRef {
    int32_t stratum;
    int64_t block;
};

struct Item {
    int32_t page;        // within the batch
    size_t first_block;  // into the page's block list
    size_t blocks;
};

struct ItemResult {
    std::vector<double> si;
    std::vector<double> sq;
    int64_t scatterers = 0;
    int64_t contributions = 0;
};

// The steps [first, last) of the page at which x0 - g * disp[j] lies in
// [start, end]. disp is monotone over the page, so those steps follow one
// another.
detail::StepRange steps_inside(const Scatterer& s, const double* disp, int32_t n, const Window& w) {
    auto x_at = [&](int32_t j) { return s.x0 - s.g * disp[j]; };
    auto inside = [&](double x) { return !(x < w.start) && !(w.end < x); };
    const double x_first = x_at(0);
    const double x_last = x_at(n - 1);
    if (x_first == x_last) return inside(x_first) ? detail::StepRange{0, n} : detail::StepRange{0, 0};
    // First step at which pred holds, pred being false then true along the
    // page: from the step a straight line through the page's displacements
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
        const int32_t first = search(w.end, [&](double x) { return !(w.end < x); });
        const int32_t last = search(w.start, [&](double x) { return x < w.start; });
        return {first, std::max(first, last)};
    }
    const int32_t first = search(w.start, [&](double x) { return !(x < w.start); });
    const int32_t last = search(w.end, [&](double x) { return w.end < x; });
    return {first, std::max(first, last)};
}

}  // namespace

double transit_displacement(const TransitRun& run, int64_t j) {
    return run.velocity * (static_cast<double>(j) * run.dt);
}

void transit_displacement_range(const TransitRun& run, double& lo, double& hi) {
    const double a = transit_displacement(run, 0);
    const double b = transit_displacement(run, std::max<int64_t>(run.steps - 1, 0));
    lo = std::min(a, b);
    hi = std::max(a, b);
}

const char* transit_isa() { return choice().isa; }

TransitTotals synthesize_transit(const FlowField& field, const TransitRun& run, SampleSink& sink,
                                 const std::atomic<bool>* cancel, const std::function<void(double)>& progress) {
    TransitTotals totals;
    const detail::TransitFn kernel = choice().fn;
    const detail::TransitConsts consts{run.window, run.k, run.dist1, run.c2, run.s2, run.amplitudes};
    const int64_t pages = (run.steps + kTransitPage - 1) / kTransitPage;
    const auto strata = static_cast<int32_t>(field.strata().size());
    auto stop_asked = [&] { return cancel != nullptr && cancel->load(std::memory_order_relaxed); };

    for (int64_t batch = 0; batch < pages; batch += kBatchPages) {
        const auto in_batch = static_cast<int32_t>(std::min<int64_t>(kBatchPages, pages - batch));
        // Each page's displacements (padded with the last one) and the
        // blocks it needs, cut into items.
        std::vector<std::vector<double>> disp(static_cast<size_t>(in_batch));
        std::vector<std::vector<BlockRef>> blocks(static_cast<size_t>(in_batch));
        std::vector<double> before(static_cast<size_t>(in_batch));
        std::vector<Item> items;
        for (int32_t p = 0; p < in_batch; ++p) {
            const int64_t j0 = (batch + p) * kTransitPage;
            const auto n = static_cast<int32_t>(std::min<int64_t>(kTransitPage, run.steps - j0));
            std::vector<double>& d = disp[static_cast<size_t>(p)];
            d.resize(static_cast<size_t>(n + detail::kTransitPad));
            for (int32_t j = 0; j < n; ++j) d[static_cast<size_t>(j)] = transit_displacement(run, j0 + j);
            std::fill(d.begin() + n, d.end(), d[static_cast<size_t>(n - 1)]);
            before[static_cast<size_t>(p)] = j0 > 0 ? transit_displacement(run, j0 - 1) : 0.0;
            const double d_lo = std::min(d.front(), d[static_cast<size_t>(n - 1)]);
            const double d_hi = std::max(d.front(), d[static_cast<size_t>(n - 1)]);
            std::vector<BlockRef>& list = blocks[static_cast<size_t>(p)];
            for (int32_t k = 0; k < strata; ++k) {
                int64_t first = 0;
                int64_t last = -1;
                field.blocks_for(k, d_lo, d_hi, first, last);
                for (int64_t b = first; b <= last; ++b) list.push_back({k, b});
            }
            for (size_t at = 0; at < list.size(); at += kTransitItemBlocks) {
                items.push_back({p, at, std::min<size_t>(kTransitItemBlocks, list.size() - at)});
            }
        }

        std::vector<ItemResult> results(items.size());
#pragma omp parallel
        {
            std::vector<Scatterer> scatterers;
            std::vector<detail::StepRange> ranges;
            scatterers.reserve(FlowField::kBlockScatterers);
            ranges.reserve(FlowField::kBlockScatterers);
#pragma omp for schedule(dynamic, 1)
            for (size_t it = 0; it < items.size(); ++it) {
                if (stop_asked()) continue;
                const Item& item = items[it];
                const auto p = static_cast<size_t>(item.page);
                const int64_t j0 = (batch + item.page) * kTransitPage;
                const auto n = static_cast<int32_t>(disp[p].size()) - detail::kTransitPad;
                ItemResult& r = results[it];
                r.si.assign(static_cast<size_t>(n + detail::kTransitPad), 0.0);
                r.sq.assign(static_cast<size_t>(n + detail::kTransitPad), 0.0);
                for (size_t b = item.first_block; b < item.first_block + item.blocks; ++b) {
                    const BlockRef ref = blocks[p][b];
                    scatterers.clear();
                    field.draw_block(ref.stratum, ref.block, run.amplitudes, scatterers);
                    ranges.resize(scatterers.size());
                    for (size_t i = 0; i < scatterers.size(); ++i) {
                        const Scatterer& s = scatterers[i];
                        const detail::StepRange sr = steps_inside(s, disp[p].data(), n, run.window);
                        ranges[i] = sr;
                        if (sr.first == sr.last) continue;
                        r.contributions += sr.last - sr.first;
                        // Counted once, on the page of its first step inside.
                        const double x_before = s.x0 - s.g * before[p];
                        const bool was_inside = j0 > 0 && sr.first == 0 && !(x_before < run.window.start) &&
                                                !(run.window.end < x_before);
                        if (!was_inside) ++r.scatterers;
                    }
                    kernel(scatterers.data(), ranges.data(), static_cast<int32_t>(scatterers.size()),
                           disp[p].data(), consts, r.si.data(), r.sq.data());
                }
            }
        }
        if (stop_asked()) {
            totals.cancelled = true;
            return totals;
        }

        // The pages in order, each the sum of its items in order.
        size_t it = 0;
        for (int32_t p = 0; p < in_batch; ++p) {
            const auto n = static_cast<int32_t>(disp[static_cast<size_t>(p)].size()) - detail::kTransitPad;
            std::vector<double> si(static_cast<size_t>(n), 0.0);
            std::vector<double> sq(static_cast<size_t>(n), 0.0);
            for (; it < items.size() && items[it].page == p; ++it) {
                const ItemResult& r = results[it];
                for (int32_t j = 0; j < n; ++j) {
                    si[static_cast<size_t>(j)] += r.si[static_cast<size_t>(j)];
                    sq[static_cast<size_t>(j)] += r.sq[static_cast<size_t>(j)];
                }
                totals.scatterers += r.scatterers;
                totals.contributions += r.contributions;
            }
            for (int32_t j = 0; j < n; ++j) {
                if (!sink.put(static_cast<float>(si[static_cast<size_t>(j)]), static_cast<float>(sq[static_cast<size_t>(j)]))) {
                    totals.sink_failed = true;
                    return totals;
                }
                ++totals.steps;
            }
        }
        if (progress) progress(static_cast<double>(batch + in_batch) / static_cast<double>(pages));
    }
    return totals;
}

}  // namespace kelvadon
