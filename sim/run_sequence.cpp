/*
 * Takes a run through its target in a fixed order, simulate, simulated, add_after_run and finish,
 * and turns the exception that ends it early into the outcome's words and exception_ptr.
 */
#include "sim/run_sequence.hpp"

#include <new>

#include "io/run_failure.hpp"

namespace kelvadon::sim {

RunOutcome run_scenario(const Scenario& s, RunTarget& target, const RunControl& control) {
    RunOutcome out;
    try {
        out.stats = simulate(s, target.samples(), control);
        target.simulated();
        // The flag may have turned true as the simulation ended; looking here stops the run before
        // its samples are changed.
        if (control.cancel != nullptr && control.cancel->load()) throw Cancelled();
        // Clutter and noise, set by the blood signal's power, go into the
        // samples before the run is made complete.
        if (adds_after_run(s)) out.powers = target.add_after_run(s, out.stats.mean_power);
        target.finish(s, out.powers ? &*out.powers : nullptr);
        return out;
    } catch (const Cancelled&) {
        out.failure = "interrupted";
        out.error = std::current_exception();
    } catch (const SinkFailed&) {
        out.failure = target.sink_failure();
        out.error = std::current_exception();
    } catch (const std::bad_alloc&) {
        out.failure = "cannot allocate memory";
        out.error = std::current_exception();
    } catch (const std::exception& e) {
        out.failure = e.what();
        out.error = std::current_exception();
    }
    return out;
}

SampleSink& FilesTarget::samples() { return files_.samples(); }

FinishPowers FilesTarget::add_after_run(const Scenario& s, double blood_power) {
    return files_.add_after_run(s, blood_power, cancel_);
}

void FilesTarget::finish(const Scenario& s, const FinishPowers* powers) {
    // Asked before anything is closed or written, so a refusal leaves the run unfinished.
    if (may_finish_ && !may_finish_()) throw Cancelled();
    files_.finish(s, version_, powers);
}

std::string FilesTarget::sink_failure() const { return cannot_write(files_.name()).what(); }

}  // namespace kelvadon::sim
