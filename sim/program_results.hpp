#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/engine.hpp"
#include "sim/finish.hpp"
#include "sim/scenario.hpp"
#include "synthesis/isa.hpp"

// kelvadon-sim's results for a program to read: every value of a run's
// summary (the text on standard output, sim/program_summary.hpp) under a
// name that carries its unit, as JSON (--json FILE) and as the columns a
// sweep's table gives each run. A value that does not apply to the run (the
// Womersley series of another profile, the gate of another probe, the
// powers of a run with neither clutter nor noise) is null, so every run
// has every name. The run's time is left out: the results of the same
// input are the same bytes.

namespace kelvadon::sim {

// What the run gave besides its scenario.
struct RunFacts {
    std::string file;  // the sample file's name
    int32_t fileno = 0;
    RunStats stats;
    std::optional<FinishPowers> powers;
    Isa kernel = Isa::sse2;
};

// The run's values in the order of the summary: "file", "file_number", the
// counts, the kernel, the Womersley, turbulence and probe values, the
// powers, and last "warnings", the summary's warnings (an array).
nlohmann::ordered_json run_results(const Scenario& s, const RunFacts& facts);

// The JSON file's text: run_results, indented, with a final newline.
std::string run_results_json(const Scenario& s, const RunFacts& facts);

// The names of the values a sweep's table adds after its swept keys: every
// one of run_results but the file (the table's first column holds its
// number) and the warnings.
std::vector<std::string> sweep_result_names();

// A run's cells under those names: numbers as in the JSON, strings as they
// are, empty for null.
std::vector<std::string> sweep_result_cells(const Scenario& s, const RunFacts& facts);

// The --json FILE of a run: FILE, or under a sweep FILE with its "NNN"
// replaced by the run's file number as the sample file shows it (001).
std::string json_file_of(const std::string& pattern, int32_t fileno);

// Why --json FILE cannot be used, or empty: a sweep's FILE without NNN (each
// run would replace the one before), or a FILE named as the runs' own files
// are (kelvadon.NNN, its .sigmf-meta and .toml, sweep-NNN.csv), which
// belong to their records.
std::string json_file_problem(const std::string& pattern, bool sweep);

}  // namespace kelvadon::sim
