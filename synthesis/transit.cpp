#include "synthesis/transit.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <new>
#include <utility>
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

// At most this many items a page: a dense field makes its items larger
// instead of more numerous, so the partial sums in hand stay few.
constexpr int64_t kMaxItemsPerPage = 64;

// The blocks first .. first + count - 1 of a stratum.
struct BlockRange {
    int32_t stratum;
    int64_t first;
    int64_t count;
};

struct Item {
    int32_t page;         // within the batch
    int64_t first_block;  // into the page's blocks, stratum after stratum
    int64_t blocks;
};

struct ItemResult {
    std::vector<double> si;
    std::vector<double> sq;
    int64_t scatterers = 0;
    int64_t contributions = 0;
};

// The steps [first, last) of a stretch of the page over which disp is
// monotone at which x0 - g * disp[j] lies in [start, end]; those steps
// follow one another.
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

// One page of steps: the centre-line displacement at each (padded with the
// last), the stretches over which it is monotone, its range, and the range
// it covered at all earlier steps.
struct Page {
    int64_t first_step = 0;
    int32_t n = 0;
    std::vector<double> disp;
    std::vector<std::pair<int32_t, int32_t>> stretches;
    double d_lo = 0, d_hi = 0;
    bool any_before = false;
    double before_lo = 0, before_hi = 0;
    std::vector<BlockRange> blocks;  // those the page needs, stratum after stratum
    int64_t block_count = 0;
};

// The page's block number index, counting through its ranges.
BlockRef block_at(const Page& page, int64_t index) {
    for (const BlockRange& r : page.blocks) {
        if (index < r.count) return {r.stratum, r.first + index};
        index -= r.count;
    }
    return {0, 0};  // not reached: index < block_count
}

void cut_into_stretches(Page& page) {
    page.stretches.clear();
    int32_t a = 0;
    int dir = 0;  // +1 rising, -1 falling, 0 not known yet
    for (int32_t j = 1; j < page.n; ++j) {
        const double step = page.disp[static_cast<size_t>(j)] - page.disp[static_cast<size_t>(j - 1)];
        const int here = step > 0 ? 1 : step < 0 ? -1 : 0;
        if (here != 0 && dir != 0 && here != dir) {
            page.stretches.emplace_back(a, j);
            a = j;
            dir = 0;
        }
        if (here != 0 && dir == 0) dir = here;
    }
    page.stretches.emplace_back(a, page.n);
}

// Each item's sums as values to gather: its scatterers and contributions,
// then the in-phase and the quadrature sum at each step of its page.
int64_t packed_size(const Item& item, const std::vector<Page>& page) {
    return 2 + 2 * int64_t{page[static_cast<size_t>(item.page)].n};
}

// Gathers on process 0 the results of the items every process summed
// (item it on process it % size), into results.
bool gather_items(WorkShare& share, const std::vector<Item>& items, const std::vector<Page>& page,
                  std::vector<ItemResult>& results) {
    const auto procs = static_cast<size_t>(share.size());
    const auto me = static_cast<size_t>(share.rank());
    std::vector<int64_t> counts(procs, 0);
    for (size_t it = 0; it < items.size(); ++it) counts[it % procs] += packed_size(items[it], page);
    std::vector<double> part;
    part.reserve(static_cast<size_t>(counts[me]));
    for (size_t it = me; it < items.size(); it += procs) {
        const ItemResult& r = results[it];
        const auto n = static_cast<size_t>(page[static_cast<size_t>(items[it].page)].n);
        part.push_back(static_cast<double>(r.scatterers));
        part.push_back(static_cast<double>(r.contributions));
        part.insert(part.end(), r.si.begin(), r.si.begin() + static_cast<std::ptrdiff_t>(n));
        part.insert(part.end(), r.sq.begin(), r.sq.begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::vector<double> all;
    if (me == 0) {
        int64_t total = 0;
        for (const int64_t c : counts) total += c;
        all.resize(static_cast<size_t>(total));
    }
    if (!share.gather(part.data(), static_cast<int64_t>(part.size()), all.data(), counts)) return false;
    if (me != 0) return true;
    std::vector<size_t> at(procs, 0);
    for (size_t r = 1; r < procs; ++r) at[r] = at[r - 1] + static_cast<size_t>(counts[r - 1]);
    for (size_t it = 0; it < items.size(); ++it) {
        const size_t from = it % procs;
        if (from == 0) continue;  // summed here
        ItemResult& r = results[it];
        const auto n = static_cast<size_t>(page[static_cast<size_t>(items[it].page)].n);
        const double* v = all.data() + at[from];
        r.scatterers = static_cast<int64_t>(v[0]);
        r.contributions = static_cast<int64_t>(v[1]);
        r.si.assign(v + 2, v + 2 + n);
        r.sq.assign(v + 2 + n, v + 2 + 2 * n);
        at[from] += 2 + 2 * n;
    }
    return true;
}

}  // namespace

double transit_displacement(const TransitRun& run, int64_t j) {
    const double t = static_cast<double>(j) * run.dt;
    if (run.waveform == nullptr || run.waveform->is_constant()) return run.velocity * t;
    return run.waveform->displacement(t);
}

void transit_displacement_range(const TransitRun& run, double& lo, double& hi) {
    lo = hi = transit_displacement(run, 0);
    if (run.waveform == nullptr || run.waveform->is_constant()) {
        const double d = transit_displacement(run, std::max<int64_t>(run.steps - 1, 0));
        lo = std::min(lo, d);
        hi = std::max(hi, d);
        return;
    }
    for (int64_t j = 1; j < run.steps; ++j) {
        const double d = transit_displacement(run, j);
        lo = std::min(lo, d);
        hi = std::max(hi, d);
    }
}

const char* transit_isa() { return choice().isa; }

TransitTotals synthesize_transit(const FlowField& field, const TransitRun& run, SampleSink& sink,
                                 const std::atomic<bool>* cancel, const std::function<void(double)>& progress,
                                 WorkShare* share) {
    TransitTotals totals;
    // Shared among processes, item it of a batch is summed by process
    // it % procs, and process 0 adds up the pages; the batches are longer,
    // so that every process has enough items (what a batch holds does not
    // change the sums).
    const int procs = share != nullptr ? share->size() : 1;
    const int me = share != nullptr ? share->rank() : 0;
    const int64_t batch_pages = int64_t{kBatchPages} * procs;
    const detail::TransitFn kernel = choice().fn;
    const detail::TransitConsts consts{run.window, run.k, run.dist1, run.c2, run.s2, run.amplitudes};
    const int64_t pages = (run.steps + kTransitPage - 1) / kTransitPage;
    const auto strata = static_cast<int32_t>(field.strata().size());
    auto stop_asked = [&] { return cancel != nullptr && cancel->load(std::memory_order_relaxed); };

    bool any_before = false;
    double before_lo = 0;
    double before_hi = 0;
    for (int64_t batch = 0; batch < pages; batch += batch_pages) {
        const auto in_batch = static_cast<int32_t>(std::min<int64_t>(batch_pages, pages - batch));
        // Each page's displacements and the blocks it needs, cut into items.
        std::vector<Page> page(static_cast<size_t>(in_batch));
        std::vector<Item> items;
        for (int32_t p = 0; p < in_batch; ++p) {
            Page& pg = page[static_cast<size_t>(p)];
            pg.first_step = (batch + p) * kTransitPage;
            pg.n = static_cast<int32_t>(std::min<int64_t>(kTransitPage, run.steps - pg.first_step));
            pg.disp.resize(static_cast<size_t>(pg.n + detail::kTransitPad));
            for (int32_t j = 0; j < pg.n; ++j) pg.disp[static_cast<size_t>(j)] = transit_displacement(run, pg.first_step + j);
            std::fill(pg.disp.begin() + pg.n, pg.disp.end(), pg.disp[static_cast<size_t>(pg.n - 1)]);
            cut_into_stretches(pg);
            const auto [lo, hi] = std::minmax_element(pg.disp.begin(), pg.disp.begin() + pg.n);
            pg.d_lo = *lo;
            pg.d_hi = *hi;
            pg.any_before = any_before;
            pg.before_lo = before_lo;
            pg.before_hi = before_hi;
            before_lo = any_before ? std::min(before_lo, pg.d_lo) : pg.d_lo;
            before_hi = any_before ? std::max(before_hi, pg.d_hi) : pg.d_hi;
            any_before = true;
            for (int32_t k = 0; k < strata; ++k) {
                int64_t first = 0;
                int64_t last = -1;
                field.blocks_for(k, pg.d_lo, pg.d_hi, first, last);
                if (last >= first) {
                    pg.blocks.push_back({k, first, last - first + 1});
                    pg.block_count += last - first + 1;
                }
            }
            const int64_t per_item =
                std::max<int64_t>(kTransitItemBlocks, (pg.block_count + kMaxItemsPerPage - 1) / kMaxItemsPerPage);
            for (int64_t at = 0; at < pg.block_count; at += per_item) {
                items.push_back({p, at, std::min(per_item, pg.block_count - at)});
            }
        }
        const double length = run.window.end - run.window.start;

        std::vector<ItemResult> results(items.size());
        std::vector<size_t> mine;
        for (size_t it = 0; it < items.size(); ++it) {
            if (static_cast<int>(it % static_cast<size_t>(procs)) == me) mine.push_back(it);
        }
        // One item: its blocks drawn and each scatterer's steps inside the
        // window summed into the item's partial sums of its page.
        auto sum_item = [&](size_t it, std::vector<Scatterer>& scatterers, std::vector<detail::Span>& spans) {
            const Item& item = items[it];
            const Page& pg = page[static_cast<size_t>(item.page)];
            ItemResult& r = results[it];
            r.si.assign(static_cast<size_t>(pg.n + detail::kTransitPad), 0.0);
            r.sq.assign(static_cast<size_t>(pg.n + detail::kTransitPad), 0.0);
            for (int64_t b = item.first_block; b < item.first_block + item.blocks; ++b) {
                const BlockRef ref = block_at(pg, b);
                scatterers.clear();
                spans.clear();
                field.draw_block(ref.stratum, ref.block, run.amplitudes, scatterers);
                for (size_t i = 0; i < scatterers.size(); ++i) {
                    const Scatterer& s = scatterers[i];
                    bool first_span = true;
                    for (const auto& [a, e] : pg.stretches) {
                        detail::Span sp = steps_inside(s, pg.disp.data(), a, e - a, run.window);
                        if (sp.first == sp.last) continue;
                        sp.scatterer = static_cast<int32_t>(i);
                        spans.push_back(sp);
                        r.contributions += sp.last - sp.first;
                        // Counted once: on the page where it is first
                        // inside, the displacements at which it is inside
                        // lying outside those of all earlier steps.
                        if (first_span) {
                            first_span = false;
                            bool seen = false;
                            if (pg.any_before) {
                                if (s.g > 0) {
                                    const double in_lo = (s.x0 - run.window.end) / s.g;
                                    const double in_hi = in_lo + length / s.g;
                                    seen = in_hi >= pg.before_lo && in_lo <= pg.before_hi;
                                } else {
                                    seen = true;  // it never moves: inside from the first step
                                }
                            }
                            if (!seen) ++r.scatterers;
                        }
                    }
                }
                kernel(scatterers.data(), spans.data(), static_cast<int32_t>(spans.size()), pg.disp.data(), consts,
                       r.si.data(), r.sq.data());
            }
        };
        // Memory refused inside the threads is reported after them, as for
        // the rest of the run: an exception must not leave a parallel region.
        std::atomic<bool> out_of_memory{false};
#pragma omp parallel
        {
            std::vector<Scatterer> scatterers;
            std::vector<detail::Span> spans;
            try {
                scatterers.reserve(FlowField::kBlockScatterers);
                spans.reserve(FlowField::kBlockScatterers);
            } catch (const std::bad_alloc&) {
                out_of_memory.store(true);
            }
#pragma omp for schedule(dynamic, 1)
            for (size_t m = 0; m < mine.size(); ++m) {
                if (stop_asked() || out_of_memory.load(std::memory_order_relaxed)) continue;
                try {
                    sum_item(mine[m], scatterers, spans);
                } catch (const std::bad_alloc&) {
                    out_of_memory.store(true);
                }
            }
        }
        if (out_of_memory.load()) throw std::bad_alloc();
        if (stop_asked()) {
            totals.cancelled = true;
            return totals;
        }
        if (share != nullptr) {
            if (!gather_items(*share, items, page, results)) {
                totals.cancelled = true;
                return totals;
            }
            if (me != 0) continue;
        }

        // The pages in order, each the sum of its items in order.
        size_t it = 0;
        for (int32_t p = 0; p < in_batch; ++p) {
            const int32_t n = page[static_cast<size_t>(p)].n;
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
