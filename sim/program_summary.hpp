#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/engine.hpp"
#include "sim/finish.hpp"
#include "sim/scenario.hpp"

// What kelvadon-sim prints on standard output: a run's summary, a line for
// each run of a sweep and the sweep's summary. Each line is a name padded to
// 15 columns and its value.

namespace kelvadon::sim {

// The summary of a run of s into the sample file named file, which took
// seconds; powers: those of the clutter and noise added, when any;
// curve_warning: the waveform's warning (waveform_warning), or empty.
std::string run_summary(const Scenario& s, const std::string& file, const RunStats& stats,
                        const std::optional<FinishPowers>& powers, const std::string& curve_warning,
                        double seconds);

// The line of run `run` (from 0) of a sweep of `runs`, whose swept values
// are described by `values`, into the sample file named file.
std::string sweep_run_line(const std::string& file, int64_t run, int64_t runs, const std::string& values,
                           double seconds);

// The line that says which generator a sweep chose for all its runs.
std::string sweep_generator_line(const std::string& generator);

// The summary of a sweep of `runs` whose table is the file named table.
std::string sweep_summary(const std::string& table, int64_t runs, double seconds);

}  // namespace kelvadon::sim
