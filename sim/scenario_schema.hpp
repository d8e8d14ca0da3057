#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/scenario_keys.hpp"
#include "io/keyed_toml.hpp"
#include "sim/scenario_values.hpp"

// Every key a scenario may have, one row a key: where its value is held, its
// kind, unit, range, default, the settings it applies to, the names of its
// choices and its line of help. The reading of a scenario (which keys there
// are, their binding to the values, their simple ranges and the settings they
// apply to), the resolved scenario written beside a run, kelvadon-sim's
// --help and the README's key table all follow the rows; what a key means
// for the run (the checks across keys, the defaults that follow from others)
// is the physics' own.
//
// Adding a key: its name in common/scenario_keys.hpp, a member of Scenario,
// a row in sim/scenario_schema.cpp, its line of the README's key table, and
// its physics.

namespace kelvadon::sim {

struct FinishPowers;

using Pairs = std::vector<std::pair<double, double>>;

enum class KeyKind { integer, number, boolean, text, choice, pairs };

// Where a key's value is held in a Scenario: none for the keys a run writes
// for the record ([provenance], [result]), which are read and ignored.
using Member = std::variant<std::monostate, int64_t Scenario::*, double Scenario::*, std::optional<double> Scenario::*,
                            bool Scenario::*, std::string Scenario::*, Pairs Scenario::*, Generator Scenario::*,
                            VesselShape Scenario::*, WindowKind Scenario::*, ProbeModel Scenario::*,
                            Profile Scenario::*, WaveformShape Scenario::*>;

// A key's range beyond "finite": greater than 0 first when positive; then
// its bounds, said as one range ("from LO to HI UNIT (why)", "at least LO
// and below HI (why)") or, apart, each bound on its own ("at least LO",
// "at most HI (why)"). An integer's bounds are ilo, ihi; a number's lo, hi.
enum class Bound { none, at_least, at_most, below };
struct Range {
    bool positive = false;
    Bound low = Bound::none;
    Bound high = Bound::none;
    double lo = 0;
    double hi = 0;
    int64_t ilo = 0;
    int64_t ihi = 0;
    bool apart = false;
    const char* why = nullptr;
    std::size_t max_pairs = 0;  // pairs: at most so many, when not 0
};

// What a key applies to: the settings of another key it is taken with; any
// other is a problem, "applies only to the gaussian window; the window is
// "hann"" (the choices named by mask, bit i for choice i, and note said
// after them), or instead a text of its own, followed by what the setting
// is. The noise and clutter keys apply only with the noise and the clutter.
enum class Selector { none, window, probe, profile, waveform, noise, clutter };
struct Applies {
    Selector on = Selector::none;
    unsigned mask = 0;
    const char* note = nullptr;
    const char* instead = nullptr;
};

// When the resolved scenario writes a key: whenever it applies; when it
// applies and is not its default (so that older files keep their bytes);
// when given (the optional ones); never (a file's name, which the record
// keeps instead).
enum class Written { applies, not_default, given, never };

// Which part of the resolved scenario holds the key: the scenario, or the
// tables the run writes for the record, first and last.
enum class Part { scenario, provenance, result };

// The values a run writes for the record.
struct Record {
    const Scenario& scenario;
    std::string_view program_version;
    int32_t fileno = 0;
    std::string_view sample_file;
    const FinishPowers* powers = nullptr;
    const char* kernel = nullptr;
    double womersley_alpha = 0;
    std::optional<WomersleySeries> series;
};
using Recorded = std::variant<std::monostate, int64_t, double, std::string>;  // none: not written

struct KeySpec {
    std::string_view name{};  // "table.key"
    Member member{};
    KeyKind kind = KeyKind::number;
    std::string_view unit{};                  // of the value, as the README gives it
    Range range{};
    std::string_view default_text{};          // as --help and the README's key table give it
    std::array<Applies, 2> applies{};
    std::span<const std::string_view> names{};  // a choice's, in the order of its enumeration
    std::string_view help{};                  // said after the default in --help
    Written written = Written::applies;
    Part part = Part::scenario;
    std::string_view pair_names{};            // pairs: "[time_s, velocity_cm_s]"
    Recorded (*record)(const Record&) = nullptr;
    std::string_view comment{};               // written before the key in the resolved scenario

    std::string_view table() const { return keys::table_of(name); }
    std::string_view key() const { return keys::key_of(name); }
};

// The rows, table by table in the order the tables are written and listed.
std::span<const KeySpec> scenario_schema();

// The tables, in that order, and the catalogue the keyed reader takes.
std::span<const std::string_view> scenario_tables();
const KeyCatalogue& scenario_catalogue();

// The row of a name; nullptr when there is none.
const KeySpec* schema_row(std::string_view name);

// Binds every given key to its value in s (a value of the wrong kind is a
// problem) and, in a second pass, checks every given key's range and the
// settings it applies to, in the rows' order.
void bind_keys(KeyedChecks& c, Scenario& s);
void check_key_ranges(KeyedChecks& c, const Scenario& s);

// Whether a key applies to the scenario's settings.
bool applies(const KeySpec& row, const Scenario& s);

// The key's value in s as the resolved scenario writes it, or none when it is
// not written there.
bool written(const KeySpec& row, const Scenario& s);

// kelvadon-sim --help's block of keys: a table a paragraph, "[run]  steps =
// 3712, ...", each key with its default (a choice with its names) and help.
std::string keys_help();

}  // namespace kelvadon::sim
