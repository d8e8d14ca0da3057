#pragma once

// Frozen path: part of kelvadon's exact built-in run, whose output stays the
// same byte for byte (docs/design.md, "The frozen path").

#include <cstdint>
#include <vector>
#include <cstdio>

#include "field/particle.hpp"
#include "io/sample_sink.hpp"
#include "synthesis/band_sum.hpp"
#include "synthesis/geometry.hpp"
#include "synthesis/window.hpp"
#include "synthesis/work_share.hpp"

namespace kelvadon {

struct SynthesisResult {
    int32_t steps;        // the step count of the closing line: ittotal, or the step that found the volume empty
    bool stopped_early;   // the sample volume was found empty
    bool sink_failed;     // a pair could not be stored
    int32_t ipstart;      // index of the first particle that has not left the sample volume
    int64_t contributions = 0;  // particle-steps added to the pairs handed to the sink
    bool cancelled = false;     // a shared loop was interrupted while it waited for the others
};

// The time-step loop over steps 0 .. ittotal - 1 of a store of count
// particles sorted by xrange: at each step the weighted phasors of the
// particles inside the sample volume are added up and the pair is handed to
// sink; the progress log goes to log. The loop stops after a step that finds
// the sample volume empty.
//
// synthesize is the plain loop, one particle after another on one thread.
// synthesize_fast gives the same log and the same samples with vector
// arithmetic, spreading the steps over the threads of the process; its
// samples do not depend on the number of threads. It decides which
// particles count exactly as the plain loop does, but works out each
// contribution in double arithmetic and adds them in eight lanes, so a sum
// may differ from the plain loop's in its last bits (about 1e-13 of it);
// where that could make its float differ, it takes the plain loop's sum
// instead (fast_step_sums), so that the samples are the plain loop's.
// synthesize_fast is synthesize_band with kelvadon's window, kDoampWindow.
SynthesisResult synthesize(const Particle* ptcls, int32_t count, int32_t ittotal, const Geometry& g, FILE* log,
                           SampleSink& sink);
SynthesisResult synthesize_fast(const Particle* ptcls, int32_t count, int32_t ittotal, const Geometry& g,
                                FILE* log, SampleSink& sink);

// The fast loop over steps 0 .. steps - 1 with any sample-volume window w
// (window.hpp), each weight multiplied by the particle's ampl when
// weight_by_amplitude is set. The particles that count at a step are those
// with start <= x <= end and a non-zero weight (find_band); the loop stops
// after a step that finds none. The field must move toward -x (g.vel >= 0),
// as the band search assumes. log may be null: no log lines then. The
// samples depend only on the arguments, not on the number of threads; with
// kelvadon's window and without amplitude weighting they are kelvadon's own.
//
// With share, the loop is one of share->size() processes, each holding the
// same store: the steps are shared among them in rounds, and process 0
// gathers the sums, writes the log and alone hands pairs to its sink (the
// others' sinks get nothing); the samples are the same bytes as without
// share. Every process of the job must make the call with the same
// arguments but log and sink.
//
// With through_gaps, a step that finds the band empty ends the loop only
// when every particle has passed its start; while some are still to come,
// the step's pair is 0 and the loop goes on.
SynthesisResult synthesize_band(const Particle* ptcls, int32_t count, int32_t steps, const Geometry& g,
                                const Window& w, bool weight_by_amplitude, FILE* log, SampleSink& sink,
                                WorkShare* share = nullptr, bool through_gaps = false);

// The sums the fast loop stores for one step over the particles p[0 .. n)
// of its band (find_band), the field moved by shift: band_sum's, except
// that with kelvadon's window (and no amplitude weighting) a step where
// either sum lies so near a point where the rounding to float changes that
// band_sum's float could differ from the plain loop's gets the plain loop's
// sums, worked out particle after particle as it works them out. The bound
// used is over 20 standard deviations of the difference between the two.
StepSums fast_step_sums(const Particle* p, int32_t n, long double shift, const Geometry& g, const Window& w,
                        bool weight_by_amplitude);

// The particles that contribute at one step, and where the scan of that step
// leaves ipstart: the first particle whose x is not below the window's start
// (0 for kelvadon).
struct StepBand {
    Band contributors;  // every particle in it has a non-zero weight
    int32_t ipstart;
};

// Finds the band of a step for a store sorted by xrange, searching from the
// band of an earlier step (or {{0, 0}, 0}), since bands only move forward.
// The first form is kelvadon's window, decided exactly as the plain loop
// decides (doamp). The second takes any window: the band is
// w.start <= x <= w.end, trimmed at both ends of the particles that weight()
// gives 0 (on kelvadon's window the first form's decision).
StepBand find_band(const Particle* ptcls, int32_t count, long double shift, const StepBand& from);
StepBand find_band(const Particle* ptcls, int32_t count, long double shift, const StepBand& from, const Window& w);

// The bands of steps 0, 1, ... of the run, each found from the one before
// it (the first from {{0, 0}, 0}), into bands: all ittotal of them, or up to
// and with the first that is empty (and, with through_gaps, past the end of
// the store), which ends the loop; true in that case. The same bands on any
// number of threads, which share the finding.
bool step_bands(const Particle* ptcls, int32_t count, int32_t ittotal, const Geometry& g, const Window& w,
                bool through_gaps, std::vector<StepBand>& bands);

}  // namespace kelvadon
