#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "field/flow_field.hpp"
#include "geometry/probe.hpp"
#include "field/waveform.hpp"
#include "field/womersley.hpp"
#include "synthesis/synthesis.hpp"
#include "synthesis/window.hpp"
#include "synthesis/work_share.hpp"

// The time-step sum of a field whose laminae move at different speeds: each
// scatterer is followed through its transit of the sample volume, and its
// contributions are added to the steps it is inside for.
//
// The work is cut into pages of kTransitPage steps, and the scatterers a
// page needs into items of kTransitItemBlocks blocks of the field (more in
// a field so dense that a page would have over 64 items), in a fixed order:
// each item's contributions are summed on their own and the items of a page
// added in order. All of it is fixed by the scenario alone, so the samples
// are the same with any number of threads, and a page's items could as well
// be summed by different processes. Memory grows neither with the length of
// the run nor with the density of the field: a few pages and at most 64
// partial sums a page are in hand at a time.

namespace kelvadon {

inline constexpr int32_t kTransitPage = 256;
inline constexpr int32_t kTransitItemBlocks = 8;

struct TransitRun {
    int64_t steps = 0;
    double dt = 0;          // s
    double velocity = 0;    // centre-line speed, cm/s; the field moves toward -x
    const Waveform* waveform = nullptr;  // when given, the centre-line speed over time instead
    Window window;
    double k = 0;           // wave number, rad/cm
    double c1 = 0;          // first transducer point (c1, s1, 0)
    double s1 = 0;
    double c2 = 0;          // second transducer point (c2, s2, 0)
    double s2 = 0;
    bool amplitudes = false;  // weight each contribution by the scatterer's amplitude
    // When given (with a field of as many rings), each ring of the tube
    // moves by its own displacement, g_l times the centre line's and its
    // deviation, instead of g times the centre line's.
    const WomersleyRings* rings = nullptr;
    // A probe of beams or pulsed wave (geometry/probe.hpp): each contribution
    // its weight, the window then only the band where that weight is not
    // negligible; null for the point model.
    const ProbeWeight* probe = nullptr;
    // With a probe: each scatterer's steps only those inside its own stretch
    // of the window, where its weight can reach the cut (transit_plan.hpp's
    // ProbeReach), not the whole window. For a window that meets the vessel
    // (weight_extent's meets).
    bool probe_reach = false;
};

// The centre-line displacement at step j: velocity * (j * dt), or the
// waveform's at j * dt.
double transit_displacement(const TransitRun& run, int64_t j);

// The least and greatest displacement over the run's steps, for the field.
void transit_displacement_range(const TransitRun& run, double& lo, double& hi);

struct TransitTotals {
    int64_t steps = 0;          // pairs handed to the sink
    int64_t scatterers = 0;     // scatterers that were inside the band at some step
    int64_t contributions = 0;  // scatterer-steps added
    bool cancelled = false;
    bool sink_failed = false;
};

// Runs the steps, handing one pair per step to sink in order. cancel, when
// given, is looked at between items; progress, when given, is called on one
// thread with the fraction of pages done.
//
// With share, the run is one of share->size() processes that each sum their
// share of the items; process 0 gathers the others' results, adds the pages
// up exactly as one process does and alone hands pairs to its sink (and
// counts steps, scatterers and contributions); the others' sinks get
// nothing. The samples are the same bytes as without share, and on every
// instruction set (synthesis/isa.hpp); a refused KELVADON_ISA throws
// IsaError before the first step. Every process
// of the job must make the call, with the same field and run.
TransitTotals synthesize_transit(const FlowField& field, const TransitRun& run, SampleSink& sink,
                                 const std::atomic<bool>* cancel = nullptr,
                                 const std::function<void(double)>& progress = {}, WorkShare* share = nullptr);

}  // namespace kelvadon
