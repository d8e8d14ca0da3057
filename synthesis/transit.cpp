#include "synthesis/transit.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <omp.h>

#include "common/parallel_failure.hpp"
#include "synthesis/isa_registry.hpp"
#include "synthesis/transit_impl.hpp"
#include "synthesis/transit_plan.hpp"

namespace kelvadon {

namespace {

// Pages in hand at a time: their items are summed in parallel, then the
// pages are added up and written in order.
constexpr int32_t kBatchPages = 8;

struct ItemResult {
    std::vector<double> si;
    std::vector<double> sq;
    int64_t scatterers = 0;
    int64_t contributions = 0;
};

// Each item's sums as values to gather: its scatterers and contributions,
// then the in-phase and the quadrature sum at each step of its page.
int64_t packed_size(const TransitItem& item, const std::vector<TransitPage>& page) {
    return 2 + 2 * int64_t{page[static_cast<size_t>(item.page)].n};
}

// Gathers on process 0 the results of the items every process summed
// (item it on process it % size), into results.
bool gather_items(WorkShare& share, const std::vector<TransitItem>& items, const std::vector<TransitPage>& page,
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


// One item's sums: its blocks drawn, only the scatterers that may be inside
// during its page, and each one's steps inside the band (its own stretch
// of it, with a probe) summed into the item's partial sums of its page.
// With rings, each span on its ring's displacement, the scatterers moving
// as g = f (their own factor) on it. stop is looked at between blocks (the
// item's sums are then not used).
struct ItemSummer {
    const FlowField& field;
    const TransitRun& run;
    const TransitPlan& plan;
    detail::TransitFn kernel;
    const detail::TransitConsts& consts;

    struct Scratch {
        std::vector<Scatterer> scatterers;
        std::vector<detail::Span> spans;
        std::vector<int32_t> rings;
        void reserve() {
            scatterers.reserve(FlowField::kBlockScatterers);
            spans.reserve(FlowField::kBlockScatterers);
        }
    };

    template <class Stop>
    void operator()(const TransitItem& item, const TransitPage& pg, ItemResult& r, Scratch& sc, const Stop& stop) const {
        r.si.assign(static_cast<size_t>(pg.n + detail::kTransitPad), 0.0);
        r.sq.assign(static_cast<size_t>(pg.n + detail::kTransitPad), 0.0);
        TransitCounts counts;
        for (int64_t b = item.first_block; b < item.first_block + item.blocks; ++b) {
            // A dense field's items hold many blocks: a stop is seen
            // between any two.
            if (stop()) return;
            const TransitBlock ref = pg.block(b);
            sc.scatterers.clear();
            sc.spans.clear();
            field.draw_block(ref.stratum, ref.block, run.amplitudes, sc.scatterers, ref.keep_lo, ref.keep_hi);
            if (run.rings != nullptr) {
                sc.rings.clear();
                plan.ring_spans(pg, sc.scatterers.data(), static_cast<int32_t>(sc.scatterers.size()), sc.spans,
                                sc.rings, counts);
                for (Scatterer& p : sc.scatterers) p.g = p.f;
                for (size_t k = 0; k < sc.spans.size(); ++k) {
                    kernel(sc.scatterers.data(), &sc.spans[k], 1, pg.ring_row(sc.rings[k]), consts, r.si.data(),
                           r.sq.data());
                }
                continue;
            }
            plan.spans(pg, sc.scatterers.data(), static_cast<int32_t>(sc.scatterers.size()), sc.spans, counts);
            kernel(sc.scatterers.data(), sc.spans.data(), static_cast<int32_t>(sc.spans.size()), pg.disp.data(),
                   consts, r.si.data(), r.sq.data());
        }
        r.scatterers = counts.scatterers;
        r.contributions = counts.contributions;
    }
};

// Adds up the pages of a batch in order, each the sum of its items in
// order, and hands their pairs to sink; false when the sink fails.
bool hand_on_batch(const TransitBatch& batch, const std::vector<ItemResult>& results, SampleSink& sink,
                   TransitTotals& totals) {
    const std::vector<TransitPage>& page = batch.pages;
    const std::vector<TransitItem>& items = batch.items;
    size_t it = 0;
    std::vector<double> si;
    std::vector<double> sq;
    for (int32_t p = 0; p < static_cast<int32_t>(page.size()); ++p) {
        const int32_t n = page[static_cast<size_t>(p)].n;
        si.assign(static_cast<size_t>(n), 0.0);
        sq.assign(static_cast<size_t>(n), 0.0);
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
                return false;
            }
            ++totals.steps;
        }
    }
    return true;
}

// Batches in hand at a time on one process: planned, being summed, or done
// and waiting for the ones before them to be handed on.
constexpr int32_t kBatchesInHand = 4;

// One process alone: the items of every batch taken by the threads one
// after another in the run's order, the next batches planned (by whichever
// thread comes to need them) while the earlier ones are summed, and each
// batch handed on, on the first thread, as soon as all its items are done.
// No thread waits for another at the end of a batch: a thread that the
// system holds up holds up only its own item, until the batches in hand
// are all planned. The sums are those of the batch after batch loop (each
// item's on its own, the pages added up in order).
TransitTotals transit_in_turn(TransitPlan& plan, const ItemSummer& summer, SampleSink& sink,
                              const std::atomic<bool>* cancel, const std::function<void(double)>& progress) {
    TransitTotals totals;
    struct Slot {
        TransitBatch batch;
        std::vector<ItemResult> results;
        int64_t first = 0;  // the run's number of the batch's first item
        int64_t count = 0;  // and how many it has
        std::atomic<int64_t> done{0};
        // The batch's planning tasks (TransitPlan::plan_task): how many,
        // taken, done.
        int64_t tasks = 0;
        std::atomic<int64_t> task_next{0};
        std::atomic<int64_t> task_done{0};
    };
    std::vector<Slot> slots(kBatchesInHand);
    // Under `planning`: the batches planned (published to the others by
    // `items_planned`, the run's items in them), whether the plan is over
    // and the batch whose planning tasks are under way (`building`, one at
    // a time); `handed` (batches handed on) is the first thread's.
    std::mutex planning;
    int64_t planned = 0;
    std::atomic<Slot*> building{nullptr};
    std::atomic<int64_t> items_planned{0};
    std::atomic<bool> plan_over{false};
    std::atomic<int64_t> handed{0};
    std::atomic<int64_t> claimed{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> cancelled{false};
    const int64_t pages = plan.pages();
    ParallelFailure failure;
    auto stop = [&] {
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) cancelled.store(true);
        return cancelled.load(std::memory_order_relaxed) || stopped.load(std::memory_order_relaxed) ||
               failure.failed();
    };
    // A planned batch's items made the next ones of the run (under
    // `planning`).
    auto publish = [&](Slot& slot) {
        slot.results.resize(slot.batch.items.size());
        slot.first = items_planned.load(std::memory_order_relaxed);
        slot.count = static_cast<int64_t>(slot.batch.items.size());
        slot.done.store(0, std::memory_order_relaxed);
        ++planned;
        items_planned.store(slot.first + slot.count, std::memory_order_release);
    };
    // A step of the planning: a task of the batch under way, or the next
    // batch begun when a slot is free (and, without tasks, planned whole);
    // false when there was nothing to do.
    auto plan_step = [&] {
        if (Slot* b = building.load(std::memory_order_acquire)) {
            const int64_t t = b->task_next.fetch_add(1, std::memory_order_acq_rel);
            if (t >= b->tasks) return false;
            plan.plan_task(b->batch, t);
            if (b->task_done.fetch_add(1, std::memory_order_acq_rel) + 1 == b->tasks) {
                plan.end_batch(b->batch);
                const std::lock_guard<std::mutex> lock(planning);
                publish(*b);
                building.store(nullptr, std::memory_order_release);
            }
            return true;
        }
        const std::unique_lock<std::mutex> lock(planning, std::try_to_lock);
        if (!lock.owns_lock() || plan_over.load(std::memory_order_relaxed) ||
            building.load(std::memory_order_relaxed) != nullptr ||
            planned - handed.load(std::memory_order_acquire) >= kBatchesInHand) {
            return false;
        }
        Slot& slot = slots[static_cast<size_t>(planned % kBatchesInHand)];
        int64_t tasks = 0;
        if (!plan.begin_batch(slot.batch, tasks)) {
            plan_over.store(true, std::memory_order_release);
            return false;
        }
        if (tasks == 0) {
            plan.end_batch(slot.batch);
            publish(slot);
            return true;
        }
        slot.tasks = tasks;
        slot.task_done.store(0, std::memory_order_relaxed);
        slot.task_next.store(0, std::memory_order_release);
        building.store(&slot, std::memory_order_release);
        return true;
    };
    // The first thread hands on every batch whose items are all done, in
    // order.
    auto hand_on_ready = [&] {
        for (;;) {
            const int64_t b = handed.load(std::memory_order_relaxed);
            Slot& slot = slots[static_cast<size_t>(b % kBatchesInHand)];
            int64_t planned_now = 0;
            {
                const std::lock_guard<std::mutex> lock(planning);
                planned_now = planned;
            }
            if (b >= planned_now) return;
            if (slot.done.load(std::memory_order_acquire) != static_cast<int64_t>(slot.batch.items.size())) return;
            if (!stop()) {
                if (!hand_on_batch(slot.batch, slot.results, sink, totals)) stopped.store(true);
                if (progress && !stopped.load()) {
                    progress(static_cast<double>(slot.batch.pages.back().index + 1) / static_cast<double>(pages));
                }
            }
            handed.store(b + 1, std::memory_order_release);
        }
    };
#pragma omp parallel
    {
        ItemSummer::Scratch scratch;
        failure.guard([&] { scratch.reserve(); });
        const bool first_thread = omp_get_thread_num() == 0;
        for (;;) {
            const int64_t g = claimed.fetch_add(1, std::memory_order_relaxed);
            // Wait for item g to be planned, planning it if need be.
            bool have = false;
            while (!stop()) {
                if (g < items_planned.load(std::memory_order_acquire)) {
                    have = true;
                    break;
                }
                bool more = false;
                if (!failure.guard([&] { more = plan_step(); })) break;
                if (more) continue;
                if (plan_over.load(std::memory_order_acquire) && building.load(std::memory_order_acquire) == nullptr &&
                    g >= items_planned.load(std::memory_order_acquire)) {
                    break;
                }
                if (first_thread) failure.guard(hand_on_ready);
                std::this_thread::yield();
            }
            if (!have) break;
            // The batch that holds item g: one of those in hand, which stays
            // as it is until g is done.
            Slot* slot = nullptr;
            {
                const std::lock_guard<std::mutex> lock(planning);
                for (Slot& s : slots) {
                    if (g >= s.first && g < s.first + s.count) slot = &s;
                }
            }
            if (slot == nullptr) break;  // not reached: item g is planned and not yet done
            const auto it = static_cast<size_t>(g - slot->first);
            const TransitItem& item = slot->batch.items[it];
            if (!stop()) {
                failure.guard([&] {
                    summer(item, slot->batch.pages[static_cast<size_t>(item.page)], slot->results[it], scratch, stop);
                });
            }
            slot->done.fetch_add(1, std::memory_order_acq_rel);
            if (first_thread) failure.guard(hand_on_ready);
        }
        if (first_thread) {
            // The last batches' items are still being summed by the others.
            for (;;) {
                failure.guard(hand_on_ready);
                int64_t planned_now = 0;
                {
                    const std::lock_guard<std::mutex> lock(planning);
                    planned_now = planned;
                }
                if (handed.load() >= planned_now || stop()) break;
                std::this_thread::yield();
            }
        }
    }
    failure.rethrow();
    totals.cancelled = cancelled.load();
    return totals;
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
    // The registry's build (synthesis/isa.hpp); a refused KELVADON_ISA
    // throws IsaError here, before any thread starts.
    const detail::TransitFn kernel = detail::active_kernels().transit;
    const detail::TransitConsts consts{run.window, run.k, run.c1, run.c2, run.s2, run.amplitudes, run.probe, run.s1};
    TransitPlan plan(field, run, int64_t{kBatchPages} * procs);
    const int64_t pages = plan.pages();
    auto stop_asked = [&] { return cancel != nullptr && cancel->load(std::memory_order_relaxed); };
    const ItemSummer summer{field, run, plan, kernel, consts};
    if (share == nullptr) return transit_in_turn(plan, summer, sink, cancel, progress);

    TransitBatch batch;
    while (plan.next_batch(batch)) {
        const std::vector<TransitPage>& page = batch.pages;
        const std::vector<TransitItem>& items = batch.items;
        std::vector<ItemResult> results(items.size());
        std::vector<size_t> mine;
        for (size_t it = 0; it < items.size(); ++it) {
            if (static_cast<int>(it % static_cast<size_t>(procs)) == me) mine.push_back(it);
        }
        // What the threads could not do (memory refused) is thrown after
        // them, as for the rest of the run.
        ParallelFailure failure;
        // One item: its blocks drawn and each scatterer's steps inside the
        // window summed into the item's partial sums of its page.
        // With rings, each span on its ring's displacement, the scatterers
        // moving as g = f (their own factor) on it.
        auto sum_ring_block = [&](const TransitPage& pg, std::vector<Scatterer>& scatterers,
                                  std::vector<detail::Span>& spans, std::vector<int32_t>& rings, TransitCounts& counts,
                                  ItemResult& r) {
            rings.clear();
            plan.ring_spans(pg, scatterers.data(), static_cast<int32_t>(scatterers.size()), spans, rings, counts);
            for (Scatterer& p : scatterers) p.g = p.f;
            for (size_t k = 0; k < spans.size(); ++k) {
                kernel(scatterers.data(), &spans[k], 1, pg.ring_row(rings[k]), consts, r.si.data(), r.sq.data());
            }
        };
        auto sum_item = [&](size_t it, std::vector<Scatterer>& scatterers, std::vector<detail::Span>& spans,
                            std::vector<int32_t>& rings) {
            const TransitItem& item = items[it];
            const TransitPage& pg = page[static_cast<size_t>(item.page)];
            ItemResult& r = results[it];
            r.si.assign(static_cast<size_t>(pg.n + detail::kTransitPad), 0.0);
            r.sq.assign(static_cast<size_t>(pg.n + detail::kTransitPad), 0.0);
            TransitCounts counts;
            for (int64_t b = item.first_block; b < item.first_block + item.blocks; ++b) {
                // A dense field's items hold many blocks: a stop is seen
                // between any two (the item's sums are then not used).
                if (stop_asked() || failure.failed()) return;
                const TransitBlock ref = pg.block(b);
                scatterers.clear();
                spans.clear();
                field.draw_block(ref.stratum, ref.block, run.amplitudes, scatterers, ref.keep_lo, ref.keep_hi);
                if (run.rings != nullptr) {
                    sum_ring_block(pg, scatterers, spans, rings, counts, r);
                    continue;
                }
                plan.spans(pg, scatterers.data(), static_cast<int32_t>(scatterers.size()), spans, counts);
                kernel(scatterers.data(), spans.data(), static_cast<int32_t>(spans.size()), pg.disp.data(), consts,
                       r.si.data(), r.sq.data());
            }
            r.scatterers = counts.scatterers;
            r.contributions = counts.contributions;
        };
#pragma omp parallel
        {
            std::vector<Scatterer> scatterers;
            std::vector<detail::Span> spans;
            std::vector<int32_t> rings;
            failure.guard([&] {
                scatterers.reserve(FlowField::kBlockScatterers);
                spans.reserve(FlowField::kBlockScatterers);
            });
#pragma omp for schedule(dynamic, 1)
            for (size_t m = 0; m < mine.size(); ++m) {
                if (stop_asked() || failure.failed()) continue;
                failure.guard([&] { sum_item(mine[m], scatterers, spans, rings); });
            }
        }
        failure.rethrow();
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
        if (!hand_on_batch(batch, results, sink, totals)) return totals;
        if (progress) progress(static_cast<double>(page.back().index + 1) / static_cast<double>(pages));
    }
    return totals;
}

}  // namespace kelvadon
