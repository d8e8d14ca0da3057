#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/scenario.hpp"

// A sweep: one scenario run for every combination of the values of one or
// more keys, each run its own numbered sample file with its sidecar, and a
// table sweep-NNN.csv of which file holds which combination.
//
//   --sweep KEY=V1,V2,...      the values in TOML syntax, as --set takes them
//   --sweep KEY=FROM:TO:STEP   FROM, FROM + STEP, ... up to TO (TO itself when
//                              the steps land on it within rounding); all three
//                              integers give integers
//
// The combinations go in order with the first --sweep's values changing
// slowest; each applies its values after the file and the --set overrides.

namespace kelvadon::sim {

// The most runs a sweep may make.
inline constexpr int64_t kMaxSweepRuns = 100000;

struct SweepAxis {
    std::string key;                  // TABLE.KEY
    std::vector<std::string> values;  // each in TOML syntax (or a bare word)
};

// Reads one --sweep argument, KEY=V1,V2,... or KEY=FROM:TO:STEP. Throws
// ScenarioError ("--sweep KEY: ...") for an empty list or value, a step of 0
// or one that leads away from TO, or more than kMaxSweepRuns values.
SweepAxis parse_sweep_axis(const std::string& arg);

class Sweep {
public:
    Sweep() = default;
    explicit Sweep(std::vector<SweepAxis> axes) : axes_(std::move(axes)) {}

    const std::vector<SweepAxis>& axes() const { return axes_; }
    bool empty() const { return axes_.empty(); }
    // The number of combinations.
    int64_t runs() const;
    // The index of the value of each axis in combination i.
    std::vector<size_t> digits(int64_t i) const;
    // The --set arguments of combination i ("KEY=VALUE", one per axis).
    std::vector<std::string> sets(int64_t i) const;
    // "KEY=VALUE KEY=VALUE", for messages and the summary.
    std::string describe(int64_t i) const;

private:
    std::vector<SweepAxis> axes_;
};

// Reads the --sweep arguments and checks every combination against the
// scenario file and the --set overrides, returning the resolved scenario of
// each, in combination order. Throws ScenarioError, "--sweep KEY: ...", for
// a bad --sweep (an unknown key, a value of the wrong type or out of range, a
// key swept twice or also given with --set, more than kMaxSweepRuns runs, a
// combination that does not make a valid scenario); the scenario file's and
// the --set's own errors keep their messages.
//
// Without run.generator (given, or swept), every run takes one generator so
// that all draw the same field: the builtin one where it makes every run,
// else the counter one. When that takes a run from the builtin generator,
// generator (when not null) gets a line that says so and why, for the
// summary; it is left as it is otherwise.
std::vector<Scenario> sweep_scenarios(const std::optional<std::string>& file, const std::vector<std::string>& sets,
                                      const Sweep& sweep, std::string* generator = nullptr);

// The text of the sweep table: a header "file,KEY,..." and one line per run
// in combination order, the file number then the values (strings without
// their quotes), CSV-quoted where they need it. files[i] is the file number
// of combination i.
// More columns after the swept keys: their names, and each run's cells in
// combination order (written CSV-quoted where they need it).
struct SweepColumns {
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> rows;
};
std::string sweep_csv(const Sweep& sweep, const std::vector<int32_t>& files, const SweepColumns& more = {});

// Claims the next free sweep-NNN.csv in the directory dir (AT_FDCWD: the
// current one) exclusively, as the sample files are claimed, and writes text
// into it; returns its name. Throws RunFailure (cannot open / cannot write
// file NAME); a file it could not write whole is removed.
std::string write_sweep_csv(const std::string& text, int dir);

}  // namespace kelvadon::sim
