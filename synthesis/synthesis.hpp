#pragma once

#include <cstdint>
#include <cstdio>

#include "field/particle.hpp"
#include "synthesis/geometry.hpp"

namespace kelvadon {

// Where the samples go, one in-phase/quadrature pair per time step, in step
// order. put returns false when the pair could not be stored; the loop then
// stops.
class SampleSink {
public:
    virtual ~SampleSink() = default;
    virtual bool put(float sumi, float sumq) = 0;
};

struct SynthesisResult {
    int32_t steps;        // the step count of the closing line: ittotal, or the step that found the volume empty
    bool stopped_early;   // the sample volume was found empty
    bool sink_failed;     // a pair could not be stored
    int32_t ipstart;      // index of the first particle that has not left the sample volume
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
// may differ from the plain loop's in its last bits (about 1e-13 of it).
SynthesisResult synthesize(const Particle* ptcls, int32_t count, int32_t ittotal, const Geometry& g, FILE* log,
                           SampleSink& sink);
SynthesisResult synthesize_fast(const Particle* ptcls, int32_t count, int32_t ittotal, const Geometry& g,
                                FILE* log, SampleSink& sink);

// The particles that contribute at one step, and where the scan of that step
// leaves ipstart: the first particle whose x is not below 0.
struct StepBand {
    Band contributors;  // every particle in it has a non-zero weight
    int32_t ipstart;
};

// Finds the band of a step for a store sorted by xrange, searching from the
// band of an earlier step (or {{0, 0}, 0}), since bands only move forward.
StepBand find_band(const Particle* ptcls, int32_t count, long double shift, const StepBand& from);

}  // namespace kelvadon
