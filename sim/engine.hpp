#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>

#include "sim/run_faults.hpp"
#include "sim/scenario.hpp"
#include "synthesis/synthesis.hpp"

// The simulation of a scenario: the field, the steps, the sums.

namespace kelvadon::sim {

struct RunStats {
    int64_t steps = 0;          // pairs handed to the sink
    int64_t scatterers = 0;     // scatterers made
    int64_t contributions = 0;  // scatterer-steps added to the sums
    double mean_power = 0;      // mean |z|^2 of the pairs handed on, as floats
};

struct RunControl {
    // Checked between blocks of work; when it turns true the run ends with
    // Cancelled.
    const std::atomic<bool>* cancel = nullptr;
    // Called now and then, on one thread, with the fraction of the work done.
    std::function<void(double fraction)> progress;
    // When given, the run is one of several processes' that share its work
    // (synthesis/work_share.hpp); only process 0's sink gets the pairs, and
    // only its RunStats count them. Every process must make the call.
    WorkShare* share = nullptr;
};

// Runs a resolved scenario, handing one in-phase/quadrature pair per step to
// sink, in step order; a pair that is not finite ends it with NotFinite
// before it reaches the sink. The pairs depend only on the scenario: the same on
// every run, with any number of threads and of processes.
RunStats simulate(const Scenario& s, SampleSink& sink, const RunControl& control = {});

}  // namespace kelvadon::sim
