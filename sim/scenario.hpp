#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "field/waveform_csv.hpp"
#include "sim/scenario_values.hpp"

// Reading a scenario of kelvadon-sim (the values, the ranges beyond "finite"
// and "greater than 0" that they keep, and ScenarioError are in
// sim/scenario_values.hpp; every key's kind, range and default in
// sim/scenario_schema.hpp), and what follows from one.

namespace kelvadon::sim {

// Reads a scenario from TOML text (source names the text in messages: the
// file's path as given), then applies the --set overrides in order
// ("table.key=value", the value in TOML syntax, a bare word taken as a
// string), checks every value and resolves the defaults that depend on
// others. Throws ScenarioError.
//
// A flow.waveform_file is read here, into waveform_table: a relative path
// given in the text is taken from the directory of source, one given by a
// --set from the current directory. Its lines are time_s,velocity_cm_s (a
// first line that does not start with a number is a header), blank lines
// skipped, a UTF-8 byte-order mark at the start dropped, at most
// kMaxTableRows rows and kMaxTableBytes bytes. The rows of a table (the
// file's or waveform_table's) are points of one period, their times
// increasing:
//   - without period_s the last row closes the period: it is the first row
//     again one period later, with the first row's velocity (3 rows at least);
//   - with period_s, a last row at first + period_s closes it likewise, and
//     a last row that repeats the first row's velocity is taken as closing
//     it, so it must then be there; otherwise the rows end before first +
//     period_s (2 rows at least) and the curve closes on the first row one
//     period later.
// The resolved waveform_table always ends with its closing row, and period_s
// is the time from its first row to its last.
// (kMaxTableRows and kMaxTableBytes are the CSV's, field/waveform_csv.hpp.)
//
// Messages name an override "--set KEY", as kelvadon-sim's command line gives
// it, or by origins[i] for sets[i] when the caller passes one that is not
// empty: its own name for where the value came from (the Python module's
// keyword run__steps, say).
Scenario parse_scenario(std::string_view toml_text, const std::string& source,
                        const std::vector<std::string>& sets, const std::vector<std::string>& origins = {});

// The same from a file, or from the defaults alone when path is empty.
Scenario load_scenario(const std::optional<std::string>& path, const std::vector<std::string>& sets,
                       const std::vector<std::string>& origins = {});

// The builtin generator's field: the strip from x = 0 to velocity * steps *
// dt_s, with round(density * length / 1000) chunks of 1000 scatterers, held
// in memory at 12 bytes a scatterer, at most kBuiltinMaxScatterers of them.
inline constexpr double kBuiltinMaxScatterers = 100'000'000.0;
inline constexpr int64_t kBuiltinMaxSeed = 4294967295;
double builtin_field_length(const Scenario& s);
double builtin_scatterer_count(const Scenario& s);

// The Womersley number of the waveform's fundamental, radius * sqrt(2 pi /
// (period * viscosity)); 0 for a constant waveform.
double womersley_alpha(const Scenario& s);

// What the womersley profile makes of a table waveform (WomersleySeries).
std::optional<WomersleySeries> womersley_series(const Scenario& s);

// kelvadon-sim's summary lines of a womersley run, each labelled
// "womersley" in the summary's column: alpha, and for a table the series'
// harmonics and difference, with a warning line when that is more than
// 0.5 % of the swing. None for another profile.
std::vector<std::string> womersley_summary(const Scenario& s);

// A table waveform's periodic cubic spline may overshoot its rows where they
// turn sharply, into reverse flow from all-forward rows: the warning (its
// text after "warning: ") when the curve leaves the rows' range by more
// than kTableExcursionShare of their swing, naming each turning point
// beyond that and its time. Empty for another waveform or a curve within.
inline constexpr double kTableExcursionShare = 0.05;
std::string waveform_warning(const Scenario& s);

// Why the builtin generator cannot make this scenario, or empty when it can:
// it makes the strip with plug flow, from a field held in memory.
std::string builtin_cannot_make(const Scenario& s);

// The resolved scenario as TOML, every key with the value used (numbers
// written so that they read back exactly, a table's points inline), and a
// [provenance] table with the program version, the run's sample file and the
// file a table was read from, and, when kernel is given, the name of the
// instruction set whose kernels made the samples (synthesis/isa.hpp). When
// powers are given, a [result] table with them, for information. Reading it
// back gives the same scenario.
struct FinishPowers;
std::string resolved_toml(const Scenario& s, const std::string& program_version, int32_t fileno,
                          const std::string& sample_file, const FinishPowers* powers = nullptr,
                          const char* kernel = nullptr);

}  // namespace kelvadon::sim
