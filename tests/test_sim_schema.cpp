// The schema of a scenario's keys against what follows from it: every key of
// the schema in the resolved scenario a run writes (for some scenario, as
// its settings allow), read back to the same scenario, and in the README's
// key table with the default it really has.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/number_text.hpp"
#include "sim/finish.hpp"
#include "sim/scenario.hpp"
#include "sim/scenario_schema.hpp"

namespace {

namespace ks = kelvadon::sim;

// The "table.key" names a resolved scenario's text writes.
std::set<std::string> names_in(const std::string& toml) {
    std::set<std::string> out;
    std::istringstream in(toml);
    std::string line;
    std::string table;
    while (std::getline(in, line)) {
        // A line starting with a space or "]" is taken as the rest of a value spread over several
        // lines, so an array's rows and its closing bracket count neither as keys nor as a table
        // header.
        if (line.empty() || line[0] == '#' || line[0] == ' ' || line[0] == ']') continue;
        if (line[0] == '[') {
            table = line.substr(1, line.find(']') - 1);
            continue;
        }
        // Only the first " = " splits the line: under [flow], "period_s = 1" gives
        // "flow.period_s", whatever the value holds.
        const size_t eq = line.find(" = ");
        if (eq != std::string::npos) out.insert(table + "." + line.substr(0, eq));
    }
    return out;
}

// Scenarios that between them take every key: each setting a key applies to.
const std::vector<std::vector<std::string>> kCovering = {
    {},
    {"transducers.angle1_deg=120", "sample_volume.window=\"gaussian\"", "run.generator=\"counter\""},
    {"probe.model=\"beams\"", "probe.attenuation_db_cm_mhz=0.5"},
    {"probe.model=\"pulsed\"", "run.generator=\"counter\""},
    {"flow.profile=\"power_law\"", "vessel.shape=\"tube\"", "noise.snr_db=10", "clutter.ratio_db=20"},
    {"flow.profile=\"womersley\"", "vessel.shape=\"tube\"", "flow.waveform=\"table\"",
     "flow.waveform_table=[[0, 10], [0.5, 30], [1, 10]]", "noise.power=0.01", "flow.turbulence_intensity=0.1"},
    {"flow.waveform=\"harmonics\"", "flow.period_s=1", "flow.harmonics=[[30, 0], [10, 45]]"},
};

TEST(SimSchema, EveryKeyIsWrittenInTheResolvedScenarioAndReadsBack) {
    std::vector<ks::Scenario> scenarios;
    for (const std::vector<std::string>& sets : kCovering) scenarios.push_back(ks::parse_scenario("", "s.toml", sets));
    // A table read from a file, which the record names.
    scenarios.push_back(ks::load_scenario(std::string(KELVADON_EXAMPLES_DIR "/carotid_pulsatile.toml"), {}));
    // The union over all scenarios; it can be judged only after the loop, since a key that depends
    // on a setting is missing from some of the texts.
    std::set<std::string> written;
    for (const ks::Scenario& s : scenarios) {
        const ks::FinishPowers powers{1.5, 0.25, 0.125};
        const std::string toml = ks::resolved_toml(s, "1.0", 7, "kelvadon.007", &powers, "scalar");
        const std::set<std::string> names = names_in(toml);
        written.insert(names.begin(), names.end());
        for (const ks::KeySpec& row : ks::scenario_schema()) {
            if (row.part == ks::Part::scenario) {
                // Comparing the two truth values tests both directions: a key left out although it
                // applies fails, and so does one written where the schema says it does not apply.
                // Rows of other parts are checked only through the union below.
                EXPECT_EQ(names.count(std::string(row.name)) == 1, ks::written(row, s)) << row.name << "\n" << toml;
            }
        }
        // The text is read back whole, with the run's own record in it, so the parser has to
        // accept those entries and still arrive at an equal scenario.
        EXPECT_EQ(ks::parse_scenario(toml, "kelvadon.007.toml", {}), s) << toml;
    }
    for (const ks::KeySpec& row : ks::scenario_schema()) {
        if (row.written == ks::Written::never) {
            EXPECT_EQ(written.count(std::string(row.name)), 0u) << row.name;
        } else {
            // A new key that applies only under a setting no entry of kCovering makes fails here
            // until a scenario with that setting is added there.
            EXPECT_EQ(written.count(std::string(row.name)), 1u) << row.name << " is in no resolved scenario";
        }
    }
}

// The README's key table: "| `table.key` | default | meaning |".
std::map<std::string, std::string> readme_keys() {
    // If the file cannot be opened the loop ends at once and the map stays empty, which the test
    // below reports as a missing key.
    std::ifstream in(KELVADON_SOURCE_DIR "/README.md");
    std::map<std::string, std::string> out;
    std::string line;
    bool in_table = false;
    while (std::getline(in, line)) {
        if (line == "| key | default | meaning |") in_table = true;
        if (line.empty()) in_table = false;
        if (!in_table || line.rfind("| `", 0) != 0) continue;
        // In "| `run.seed` | `1` | ..." the name starts at 3 and this finds 11, so the name is 8
        // characters long and the default starts at 15. The default keeps its backquotes.
        const size_t end = line.find("` | ");
        if (end == std::string::npos) continue;
        const std::string name = line.substr(3, end - 3);
        // Rows whose first cell has no dot, or has a space, are not "table.key" names and are
        // passed over.
        if (name.find('.') == std::string::npos || name.find(' ') != std::string::npos) continue;
        const size_t after = end + 4;
        out[name] = line.substr(after, line.find(" | ", after) - after);
    }
    return out;
}

TEST(SimSchema, TheReadmeKeyTableHasEveryKeyWithItsDefault) {
    const std::map<std::string, std::string> readme = readme_keys();
    std::set<std::string> schema;
    const ks::Scenario defaults;
    for (const ks::KeySpec& row : ks::scenario_schema()) {
        if (row.part != ks::Part::scenario) continue;
        schema.insert(std::string(row.name));
        const auto it = readme.find(std::string(row.name));
        // This has to be an ASSERT, as the next check dereferences the iterator.
        ASSERT_NE(it, readme.end()) << row.name << " is not in the README's key table";
        EXPECT_EQ(it->second, row.default_text) << row.name;
        // A default written as a value is the value the scenario has.
        const std::string& text = row.default_text.front() == '`' ? std::string(row.default_text) : std::string();
        // A default described in words has no backquotes and was already compared as text above;
        // there is no value to parse.
        if (text.empty()) continue;
        const std::string value = text.substr(1, text.size() - 2);
        // The row's member is a variant of pointers to members, so the type held picks the
        // comparison. The branches are "if constexpr" because each one compiles only for its own
        // types.
        std::visit(
            [&](auto m) {
                using M = decltype(m);
                if constexpr (std::is_same_v<M, double ks::Scenario::*>) {
                    EXPECT_EQ(std::stod(value), defaults.*m) << row.name;
                } else if constexpr (std::is_same_v<M, int64_t ks::Scenario::*>) {
                    EXPECT_EQ(std::stoll(value), defaults.*m) << row.name;
                } else if constexpr (std::is_same_v<M, bool ks::Scenario::*>) {
                    EXPECT_EQ(value, defaults.*m ? "true" : "false") << row.name;
                } else if constexpr (std::is_same_v<M, std::monostate> || std::is_same_v<M, std::string ks::Scenario::*> ||
                                     std::is_same_v<M, ks::Pairs ks::Scenario::*> ||
                                     std::is_same_v<M, std::optional<double> ks::Scenario::*>) {
                    ADD_FAILURE() << row.name << ": a default in code quotes for a key without one";
                } else {
                    // What remains is the choices, shown in the README as quoted names. A new
                    // member type without a branch above lands here and needs a name_of to
                    // compile.
                    EXPECT_EQ(value, "\"" + std::string(ks::name_of(defaults.*m)) + "\"") << row.name;
                }
            },
            row.member);
    }
    // The other direction: a key dropped from the schema or renamed must leave the README too.
    for (const auto& [name, text] : readme) {
        EXPECT_EQ(schema.count(name), 1u) << name << " is in the README's key table but not in the schema";
    }
}

// Every key is one row, a table's rows stand together, a choice has its
// names, and only the record's keys are written from the record.
TEST(SimSchema, RowsNameDistinctKeysInTablesOfTheirOwn) {
    std::set<std::string> names;
    std::vector<std::string> tables;
    for (const ks::KeySpec& row : ks::scenario_schema()) {
        EXPECT_TRUE(names.insert(std::string(row.name)).second) << row.name << " twice";
        // One entry is kept for each run of rows with the same table. Rows in the order flow, run,
        // flow would reach the third with "flow" already listed, and the count of 1 fails.
        if (tables.empty() || tables.back() != row.table()) {
            // A table's rows stand together.
            EXPECT_EQ(std::count(tables.begin(), tables.end(), std::string(row.table())), 0) << row.name;
            tables.emplace_back(row.table());
        }
        // Addresses are compared, so the lookup must return the schema's own row and not a copy.
        EXPECT_EQ(ks::schema_row(row.name), &row);
        EXPECT_EQ(row.kind == ks::KeyKind::choice, !row.names.empty()) << row.name;
        EXPECT_EQ(row.part == ks::Part::scenario, row.record == nullptr) << row.name;
    }
}

}  // namespace
