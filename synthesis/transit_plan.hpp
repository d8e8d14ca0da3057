#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "field/flow_field.hpp"
#include "geometry/probe.hpp"
#include "synthesis/transit.hpp"
#include "synthesis/transit_impl.hpp"
#include "synthesis/window.hpp"

// The plan of the transit sum: what is summed where, fixed by the field and
// the run alone, apart from the loop that runs it (synthesize_transit).
//
//   - Pages: the run's steps, kTransitPage at a time. Each holds the
//     centre-line displacement at its steps (padded past its last step with
//     the last value, for the kernel's vector loads), the stretches of steps
//     over which that displacement is monotone, its range, the range covered
//     at every earlier step, and the blocks of the field it needs (those
//     that hold a scatterer inside the band at some displacement of the
//     page), stratum after stratum.
//   - Items: each page's blocks cut into runs of consecutive blocks, at
//     least kTransitItemBlocks long and at most kTransitMaxItems a page. An
//     item is summed on its own; a page is the sum of its items in order.
//   - Spans: for a drawn block, each scatterer's steps inside the band on
//     each stretch, in the order of the scatterers and of the stretches; the
//     kernel adds them in that order. A scatterer is counted on the page
//     where it is first inside.
//
// Nothing here depends on the thread or process count, so neither do the
// samples.
//
// Where new physics plugs in:
//   - A weight that depends on where a scatterer is across the vessel (a
//     beam's profile, a range gate) is a factor on its amplitude: multiply
//     Scatterer::ampl after the block is drawn and before its spans are
//     found, and run with amplitudes on. The spans do not change.
//   - A speed of its own for each scatterer (the turbulence's factor f on
//     its lamina's) is in Scatterer::g as drawn: the spans and the kernel
//     use only x0 - g * disp[j] (with rings, x0 - f * X_l[j]). The field's
//     blocks_for and ring_blocks reach as far back as each stratum's
//     slowest factor takes a scatterer to cross the band (the slowest
//     factors' strata, above intensity 0.2, picked with no block to spare;
//     the one laid out by place over how far its scatterers move).
//   - A displacement that is not the same multiple of the centre line's for
//     every lamina (oscillating flow whose profile changes over the cycle)
//     needs a displacement sequence per lamina group: a page would hold one
//     disp array for each, stretches for each, and a span would name the
//     array it reads. steps_inside and the kernel already take the array as
//     an argument.

namespace kelvadon {

// A page has at most this many items: a dense field makes its items larger
// instead of more numerous, so the partial sums in hand stay few.
inline constexpr int64_t kTransitMaxItems = 64;

// Steps [first, last) of a page over which its displacement is monotone.
struct TransitStretch {
    int32_t first;
    int32_t last;
};

// Block `block` of stratum `stratum` of the field, and the places of its
// scatterers to draw (TransitBlockRange).
struct TransitBlock {
    int32_t stratum;
    int64_t block;
    double keep_lo = -std::numeric_limits<double>::infinity();
    double keep_hi = std::numeric_limits<double>::infinity();
};

// The blocks first .. first + count - 1 of a stratum, and the places in its
// layout (FlowField::draw_block) of the scatterers that may be inside the
// band during the page: no other is drawn.
struct TransitBlockRange {
    int32_t stratum;
    int64_t first;
    int64_t count;
    double keep_lo = -std::numeric_limits<double>::infinity();
    double keep_hi = std::numeric_limits<double>::infinity();
};

struct TransitPage {
    int64_t index = 0;       // page number within the run
    int64_t first_step = 0;  // the run's step of the page's step 0
    int32_t n = 0;           // steps in the page
    std::vector<double> disp;  // n values, then kTransitPad copies of the last
    std::vector<TransitStretch> stretches;
    double d_lo = 0, d_hi = 0;  // range of disp over the page
    bool any_before = false;    // an earlier page exists
    double before_lo = 0, before_hi = 0;  // range of disp over all earlier pages
    std::vector<TransitBlockRange> blocks;  // those the page needs, stratum after stratum
    int64_t block_count = 0;
    // With rings: ring l's displacement at the page's steps at
    // ring_disp[l * (n + kTransitPad) + j] (padded like disp), its stretches,
    // and the range it covered at all earlier steps.
    std::vector<double> ring_disp;
    std::vector<std::vector<TransitStretch>> ring_stretches;
    std::vector<double> ring_lo, ring_hi;  // ring l's range over the page
    std::vector<double> ring_before_lo, ring_before_hi;
    const double* ring_row(int32_t l) const {
        return ring_disp.data() + static_cast<size_t>(l) * static_cast<size_t>(n + detail::kTransitPad);
    }

    // The page's block number index (0 .. block_count - 1), counting through
    // its ranges.
    TransitBlock block(int64_t index) const;
};

// Blocks [first_block, first_block + blocks) of page `page` of a batch.
struct TransitItem {
    int32_t page;  // within the batch
    int64_t first_block;
    int64_t blocks;
};

// Some consecutive pages and their items, page after page.
struct TransitBatch {
    std::vector<TransitPage> pages;
    std::vector<TransitItem> items;
};

// What a block's spans add to the totals.
struct TransitCounts {
    int64_t scatterers = 0;     // scatterers first inside on this page
    int64_t contributions = 0;  // scatterer-steps
};

// With a probe, where along the flow axis each scatterer's own weight can
// reach the cut (geometry/probe.hpp: kNegligibleWeight of the weight's
// attenuated peak, the levels of cut_levels): the cross-section cut into
// cells, kCellsY across y in [-radius, radius] and, in a tube, kCellsZ in
// |zt| over [0, radius], each with the stretch of the run's window outside
// which no point of the cell reaches the cut (cell_stretch: the bound the
// window itself is narrowed by, over the cell, zt at its least; the cells
// widened by a part in 1e9 for the roundings of the lookup). A scatterer's
// steps inside are those in its cell's stretch: every step at which its
// weight reaches the cut, and a little more. A cell that reaches nowhere
// has a stretch that holds no position (start > end).
class ProbeReach {
public:
    static constexpr int32_t kCellsY = 64;
    static constexpr int32_t kCellsZ = 32;

    // The cells of a vessel of this radius (a tube's when tube), within the
    // window w; the cells are worked out on the threads OpenMP gives,
    // each on its own, so the same on any number of them.
    ProbeReach(const ProbeWeight& p, double radius, bool tube, const Window& w);

    // The cell of a scatterer, from y and zz, with no branch that depends
    // on them.
    int32_t cell(const Scatterer& s) const {
        const auto iy = static_cast<int64_t>((s.y + radius_) * y_scale_);
        const auto iz = static_cast<int64_t>(std::sqrt(s.zz) * z_scale_);
        return static_cast<int32_t>(std::clamp<int64_t>(iz, 0, cells_z_ - 1) * kCellsY +
                                    std::clamp<int64_t>(iy, 0, kCellsY - 1));
    }
    double start(int32_t cell) const { return start_[static_cast<size_t>(cell)]; }
    double end(int32_t cell) const { return end_[static_cast<size_t>(cell)]; }

private:
    double radius_;
    double y_scale_;  // kCellsY / (2 radius)
    double z_scale_;  // cells_z_ / radius
    int32_t cells_z_;
    std::vector<double> start_, end_;
};

class TransitPlan {
public:
    // The plan of run over field; batch_pages pages a batch (what a batch
    // holds changes nothing of the sums).
    TransitPlan(const FlowField& field, const TransitRun& run, int64_t batch_pages);

    int64_t pages() const { return pages_; }
    const FlowField& field() const { return field_; }
    const TransitRun& run() const { return run_; }

    // Plans the next batch of pages into batch (reusing its memory); false,
    // leaving it empty, once every page has been planned. Its tasks on the
    // threads OpenMP gives.
    bool next_batch(TransitBatch& batch);

    // next_batch in three parts, for a caller that spreads the tasks over
    // its own threads: begin_batch plans the pages and gives how many tasks
    // the batch has (false as next_batch); plan_task(batch, i) does task i,
    // each on its own, on any thread, once every task before i has begun
    // (with rings: the terms of each page, then the rows of its rings,
    // which wait for their page's terms); end_batch, once all are done,
    // the rest. The same plan on any number of threads.
    bool begin_batch(TransitBatch& batch, int64_t& tasks);
    void plan_task(TransitBatch& batch, int64_t task);
    void end_batch(TransitBatch& batch);

    // Appends to spans each span of s[0 .. count) inside the band on page,
    // scatterer after scatterer and stretch after stretch, the spans naming
    // their scatterer by its index in s, and adds to counts what they add.
    void spans(const TransitPage& page, const Scatterer* s, int32_t count, std::vector<detail::Span>& spans,
               TransitCounts& counts) const;

    // Whether s, inside the band [start, end] at some step of page, is so
    // for the first time in the run: the displacements at which it is
    // inside lie outside those of all earlier steps.
    bool first_inside(const TransitPage& page, const Scatterer& s, double start, double end) const;
    bool first_inside(const TransitPage& page, const Scatterer& s) const {
        return first_inside(page, s, run_.window.start, run_.window.end);
    }

    // With a probe whose window meets the vessel, each scatterer's own
    // stretch (ProbeReach); null otherwise, when every scatterer's band is
    // the run's window.
    const ProbeReach* reach() const { return reach_.get(); }

    // With rings: as spans, each scatterer moving with its ring (found from
    // its g / f), the ring of each span appended to rings. The spans are
    // those of x0 - f X_l[j], a scatterer of g = f on the ring's
    // displacement.
    void ring_spans(const TransitPage& page, const Scatterer* s, int32_t count, std::vector<detail::Span>& spans,
                    std::vector<int32_t>& rings, TransitCounts& counts) const;

private:
    void plan_page(TransitPage& page, int64_t index);
    void begin_rings(std::vector<TransitPage>& pages, int32_t count);
    int32_t ring_groups() const;
    void ring_terms(std::vector<TransitPage>& pages, int32_t p);
    void ring_rows(std::vector<TransitPage>& pages, int64_t i);
    void ring_ranges_before(std::vector<TransitPage>& pages, int32_t count);
    void plan_blocks(TransitPage& page) const;
    void ring_blocks(const TransitPage& page, int32_t k, int64_t& first, int64_t& last, double& keep_lo,
                     double& keep_hi) const;

    const FlowField& field_;
    TransitRun run_;
    std::unique_ptr<const ProbeReach> reach_;
    int64_t batch_pages_;
    int64_t pages_;
    int64_t next_page_ = 0;
    bool any_before_ = false;
    double before_lo_ = 0, before_hi_ = 0;
    std::vector<double> ring_before_lo_, ring_before_hi_;
    std::vector<std::vector<double>> ring_re_, ring_im_;  // each page's e^(i n w t) - 1
    std::unique_ptr<std::atomic<bool>[]> terms_ready_;     // each page's terms done
};

// The steps [first, last) of the stretch of n steps from first_step of a
// page, over which disp is monotone, at which x0 - g * disp[j] lies in
// [w.start, w.end]; those steps follow one another. The span's scatterer is
// left 0.
detail::Span steps_inside(const Scatterer& s, const double* disp, int32_t first_step, int32_t n, const Window& w);

// Splits steps [0, n) of disp into stretches over which it is monotone: a
// new stretch starts at each step where the direction of motion reverses.
void cut_into_stretches(const double* disp, int32_t n, std::vector<TransitStretch>& stretches);

}  // namespace kelvadon
