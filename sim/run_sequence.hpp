#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "io/sample_sink.hpp"
#include "sim/engine.hpp"
#include "sim/finish.hpp"
#include "sim/outputs.hpp"
#include "sim/scenario.hpp"

// One run of a scenario as kelvadon-sim and the Python module both make it:
// the blood signal, then the clutter and noise set by its power, then the
// run made complete; or, on any failure, the failure in the words
// kelvadon-sim reports it with, for the caller to remove what the run left
// and say so.

namespace kelvadon::sim {

// Where a run's samples go and how the run is made complete.
class RunTarget {
public:
    virtual ~RunTarget() = default;
    // Takes the blood signal's pairs, in step order.
    virtual SampleSink& samples() = 0;
    // Called once the blood signal is complete.
    virtual void simulated() {}
    // Adds the scenario's clutter and noise (adds_after_run) to the pairs
    // taken; blood_power is their mean power. Returns the powers used.
    virtual FinishPowers add_after_run(const Scenario& s, double blood_power) = 0;
    // Makes the run complete (its files written, when it has files); throws
    // Cancelled when it may no longer end complete.
    virtual void finish(const Scenario& s, const FinishPowers* powers) = 0;
    // The failure's words when samples() could not store a pair.
    virtual std::string sink_failure() const = 0;
};

// The run written into its files as it goes: the samples into the sample
// file, the clutter and noise added in it, then the metadata. may_finish,
// when given, is asked last whether the run may still end complete.
class FilesTarget : public RunTarget {
public:
    FilesTarget(RunFiles& files, std::string version, const std::atomic<bool>* cancel,
                std::function<bool()> may_finish = {})
        : files_(files), version_(std::move(version)), cancel_(cancel), may_finish_(std::move(may_finish)) {}
    SampleSink& samples() override;
    FinishPowers add_after_run(const Scenario& s, double blood_power) override;
    void finish(const Scenario& s, const FinishPowers* powers) override;
    std::string sink_failure() const override;

private:
    RunFiles& files_;
    std::string version_;
    const std::atomic<bool>* cancel_;
    std::function<bool()> may_finish_;
};

struct RunOutcome {
    RunStats stats;
    std::optional<FinishPowers> powers;  // of the clutter and noise, when added
    std::string failure;                 // empty when the run is complete
    std::exception_ptr error;            // what ended a run that failed
};

// simulate, the clutter and noise, finish. A failure is caught and worded:
// "interrupted" (Cancelled: control.cancel turned true, or finish said so),
// the target's sink_failure() (SinkFailed), "cannot allocate memory"
// (std::bad_alloc), or the exception's own message.
RunOutcome run_scenario(const Scenario& s, RunTarget& target, const RunControl& control);

}  // namespace kelvadon::sim
