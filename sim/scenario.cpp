#include "sim/scenario.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <toml++/toml.h>

#include "common/append_printf.hpp"
#include "common/shown_arg.hpp"
#include "sim/number_text.hpp"

namespace kelvadon::sim {

namespace {

enum class Kind { integer, number, text, boolean };

struct KeySpec {
    std::string_view table;
    std::string_view key;
    Kind kind;
};

// Every key a scenario may have, table by table.
constexpr KeySpec kKeys[] = {
    {"run", "steps", Kind::integer},
    {"run", "dt_s", Kind::number},
    {"run", "seed", Kind::integer},
    {"run", "generator", Kind::text},
    {"wave", "frequency_hz", Kind::number},
    {"wave", "speed_cm_s", Kind::number},
    {"transducers", "distance1_cm", Kind::number},
    {"transducers", "distance2_cm", Kind::number},
    {"transducers", "angle_deg", Kind::number},
    {"vessel", "shape", Kind::text},
    {"vessel", "radius_cm", Kind::number},
    {"sample_volume", "start_cm", Kind::number},
    {"sample_volume", "length_cm", Kind::number},
    {"sample_volume", "window", Kind::text},
    {"sample_volume", "sigma_cm", Kind::number},
    {"scatterers", "density_per_cm", Kind::number},
    {"scatterers", "weight_by_amplitude", Kind::boolean},
    {"flow", "profile", Kind::text},
    {"flow", "exponent", Kind::number},
    {"flow", "velocity_cm_s", Kind::number},
    // Written by the program beside each run's samples; read and ignored.
    {"provenance", "program", Kind::text},
    {"provenance", "file", Kind::text},
    {"provenance", "file_number", Kind::integer},
};

constexpr std::string_view kTables[] = {"run",        "wave", "transducers", "vessel", "sample_volume",
                                        "scatterers", "flow", "provenance"};

bool known_table(std::string_view t) { return std::find(std::begin(kTables), std::end(kTables), t) != std::end(kTables); }

const KeySpec* find_key(std::string_view table, std::string_view key) {
    for (const KeySpec& k : kKeys) {
        if (k.table == table && k.key == key) return &k;
    }
    return nullptr;
}

std::string table_list() {
    std::string out;
    for (std::string_view t : kTables) {
        if (!out.empty()) out += ", ";
        out += t;
    }
    return out;
}

std::string keys_of(std::string_view table) {
    std::string out;
    for (const KeySpec& k : kKeys) {
        if (k.table != table) continue;
        if (!out.empty()) out += ", ";
        out += k.key;
    }
    return out;
}

std::string unknown_table(std::string_view t) {
    return "unknown table [" + shown_arg(t) + "]; the tables are " + table_list();
}

// A name outside any table: a key put before its table's header, or a
// table that does not exist.
std::string unknown_table_or_key(std::string_view name) {
    for (const KeySpec& k : kKeys) {
        if (k.key == name) return shown_arg(name) + " belongs in the table [" + std::string(k.table) + "]";
    }
    return unknown_table(name);
}

std::string unknown_key(std::string_view table, std::string_view key) {
    return "unknown key " + shown_arg(std::string(table) + "." + std::string(key)) + "; the keys of [" +
           std::string(table) + "] are " + keys_of(table);
}

// A value as read, before it is checked.
struct Value {
    toml::node_type type = toml::node_type::none;
    int64_t integer = 0;
    double number = 0;
    std::string text;
    bool boolean = false;
};

Value value_of(const toml::node& n) {
    Value v;
    v.type = n.type();
    if (const auto* i = n.as_integer()) v.integer = i->get();
    if (const auto* f = n.as_floating_point()) v.number = f->get();
    if (const auto* s = n.as_string()) v.text = s->get();
    if (const auto* b = n.as_boolean()) v.boolean = b->get();
    return v;
}

std::string a_type(toml::node_type t) {
    switch (t) {
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a float";
        case toml::node_type::string: return "a string";
        case toml::node_type::boolean: return "true or false";
        case toml::node_type::date: return "a date";
        case toml::node_type::time: return "a time";
        case toml::node_type::date_time: return "a date-time";
        case toml::node_type::array: return "an array";
        case toml::node_type::table: return "a table";
        case toml::node_type::none: break;
    }
    return "nothing";
}

// Where a value came from, for messages, and its place in the order in which
// problems are reported: the file's by line, then the --set's in turn.
struct Entry {
    Value value;
    std::string where;
    int64_t rank;
};

struct Problem {
    int64_t rank;
    std::string message;
};

[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw ScenarioError(where.empty() ? what : where + ": " + what);
}

// The line of a node, or of its key when the node has none (a table made by
// a dotted key).
uint32_t line_of(const toml::key& k, const toml::node& n) {
    return n.source().begin.line != 0 ? n.source().begin.line : k.source().begin.line;
}

std::string file_where(const std::string& source, uint32_t line) {
    std::string w = shown_arg(source);
    append_printf(w, ":%u", static_cast<unsigned>(line));
    return w;
}

using Entries = std::map<std::string, Entry, std::less<>>;

// The keys of the file; unknown tables and keys are reported by line.
void read_file_entries(std::string_view text, const std::string& source, Entries& entries) {
    toml::table root;
    try {
        root = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        fail(file_where(source, e.source().begin.line), shown_arg(e.description(), 200));
    }
    std::vector<Problem> problems;
    for (auto&& [tkey, tnode] : root) {
        const uint32_t tline = line_of(tkey, tnode);
        const std::string where = file_where(source, tline);
        if (!known_table(tkey.str())) {
            problems.push_back({tline, where + ": " + unknown_table_or_key(tkey.str())});
            continue;
        }
        const toml::table* table = tnode.as_table();
        if (table == nullptr) {
            problems.push_back({tline, where + ": " + std::string(tkey.str()) + " must be a table, not " +
                                           a_type(tnode.type())});
            continue;
        }
        for (auto&& [key, node] : *table) {
            const uint32_t line = line_of(key, node);
            const KeySpec* spec = find_key(tkey.str(), key.str());
            if (spec == nullptr) {
                problems.push_back({line, file_where(source, line) + ": " + unknown_key(tkey.str(), key.str())});
                continue;
            }
            std::string name = std::string(spec->table) + "." + std::string(spec->key);
            entries[name] = Entry{value_of(node), file_where(source, line), line};
        }
    }
    if (!problems.empty()) {
        throw ScenarioError(std::min_element(problems.begin(), problems.end(), [](const Problem& a, const Problem& b) {
                                return a.rank < b.rank;
                            })->message);
    }
}

// A word a --set may give without quotes, taken as a string: a letter, then
// letters, digits and _ - . (tube, power_law).
bool bare_word(std::string_view text) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.empty() || !letter(text[0])) return false;
    for (const char c : text) {
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-' && c != '.') return false;
    }
    return true;
}

// One --set KEY=VALUE: the value in TOML syntax, or else taken as a string.
void read_set(const std::string& arg, int64_t rank, Entries& entries) {
    const size_t eq = arg.find('=');
    const std::string key = arg.substr(0, eq);
    const std::string where = "--set " + shown_arg(key);
    if (eq == std::string::npos) fail(where, "expected KEY=VALUE, such as transducers.angle_deg=60");
    const size_t dot = key.find('.');
    if (dot == std::string::npos) fail(where, unknown_table_or_key(key));
    const std::string table = key.substr(0, dot);
    if (!known_table(table)) fail(where, unknown_table(table));
    const std::string name = key.substr(dot + 1);
    const KeySpec* spec = find_key(table, name);
    if (spec == nullptr) fail(where, unknown_key(table, name));
    const std::string text = arg.substr(eq + 1);
    if (text.empty()) fail(where, "no value after =");

    Value v;
    try {
        const toml::table t = toml::parse(std::string_view("v = " + text), std::string_view("--set"));
        if (t.size() != 1 || !t.contains("v")) fail(where, "the value " + shown_arg(text) + " is more than one value");
        v = value_of(*t.get("v"));
    } catch (const toml::parse_error& e) {
        if (!bare_word(text)) {
            fail(where, "the value " + shown_arg(text) + " does not read as TOML (" + shown_arg(e.description(), 200) + ")");
        }
        v.type = toml::node_type::string;
        v.text = text;
    }
    entries[key] = Entry{std::move(v), where, rank};
}

// The checks of each value, in the order of the problems' ranks.
class Checker {
public:
    explicit Checker(const Entries& entries) : entries_(entries) {}

    const Entry* find(std::string_view name) const {
        const auto it = entries_.find(name);
        return it == entries_.end() ? nullptr : &it->second;
    }
    bool given(std::string_view name) const { return find(name) != nullptr; }

    void problem(std::string_view name, const std::string& what) {
        const Entry* e = find(name);
        problems_.push_back({e->rank, e->where + ": " + std::string(name) + " " + what});
    }

    void integer(std::string_view name, int64_t& out) {
        const Entry* e = find(name);
        if (e == nullptr) return;
        if (e->value.type != toml::node_type::integer) return problem(name, "must be an integer, not " + a_type(e->value.type));
        out = e->value.integer;
    }

    void number(std::string_view name, double& out) {
        const Entry* e = find(name);
        if (e == nullptr) return;
        if (e->value.type == toml::node_type::integer) {
            out = static_cast<double>(e->value.integer);
        } else if (e->value.type == toml::node_type::floating_point) {
            if (!std::isfinite(e->value.number)) return problem(name, "must be finite, not " + shortest_text(e->value.number));
            out = e->value.number;
        } else {
            return problem(name, "must be a number, not " + a_type(e->value.type));
        }
    }

    void boolean(std::string_view name, bool& out) {
        const Entry* e = find(name);
        if (e == nullptr) return;
        if (e->value.type != toml::node_type::boolean) return problem(name, "must be true or false, not " + a_type(e->value.type));
        out = e->value.boolean;
    }

    void text(std::string_view name) {
        const Entry* e = find(name);
        if (e != nullptr && e->value.type != toml::node_type::string) {
            problem(name, "must be a string, not " + a_type(e->value.type));
        }
    }

    // One of the names, in the order of the enumeration's values.
    template <typename E, size_t N>
    void choice(std::string_view name, const std::string_view (&names)[N], E& out) {
        const Entry* e = find(name);
        if (e == nullptr) return;
        std::string list;
        for (size_t i = 0; i < N; ++i) {
            list += i == 0 ? "" : i + 1 == N ? (N == 2 ? " or " : ", or ") : ", ";
            list += '"';
            list += names[i];
            list += '"';
        }
        if (e->value.type != toml::node_type::string) return problem(name, "must be " + list + ", not " + a_type(e->value.type));
        for (size_t i = 0; i < N; ++i) {
            if (e->value.text == names[i]) {
                out = static_cast<E>(i);
                return;
            }
        }
        problem(name, "must be " + list + ", not \"" + shown_arg(e->value.text) + "\"");
    }

    void positive(std::string_view name, double v) {
        if (given(name) && !(v > 0)) problem(name, "must be greater than 0, not " + shortest_text(v));
    }

    // Throws the first problem, if any.
    void report() {
        if (problems_.empty()) return;
        throw ScenarioError(std::min_element(problems_.begin(), problems_.end(), [](const Problem& a, const Problem& b) {
                                return a.rank < b.rank;
                            })->message);
    }

private:
    const Entries& entries_;
    std::vector<Problem> problems_;
};

// The names of the enumerations' values, in their order.
constexpr std::string_view kGeneratorNames[] = {"builtin", "counter"};
constexpr std::string_view kShapeNames[] = {"strip", "tube"};
constexpr std::string_view kWindowNames[] = {"triangular", "rectangular", "gaussian", "hann"};
constexpr std::string_view kProfileNames[] = {"plug", "parabolic", "power_law"};

}  // namespace

std::string_view name_of(Generator g) { return kGeneratorNames[static_cast<int>(g)]; }
std::string_view name_of(VesselShape v) { return kShapeNames[static_cast<int>(v)]; }
std::string_view name_of(WindowShape w) { return kWindowNames[static_cast<int>(w)]; }
std::string_view name_of(Profile p) { return kProfileNames[static_cast<int>(p)]; }

Scenario parse_scenario(std::string_view toml_text, const std::string& source, const std::vector<std::string>& sets) {
    Entries entries;
    read_file_entries(toml_text, source, entries);
    int64_t rank = int64_t{1} << 40;  // after every line of the file
    for (const std::string& set : sets) read_set(set, rank++, entries);

    Scenario s;
    Checker c(entries);
    c.integer("run.steps", s.steps);
    c.number("run.dt_s", s.dt_s);
    c.integer("run.seed", s.seed);
    c.choice("run.generator", kGeneratorNames, s.generator);
    c.number("wave.frequency_hz", s.frequency_hz);
    c.number("wave.speed_cm_s", s.speed_cm_s);
    c.number("transducers.distance1_cm", s.distance1_cm);
    c.number("transducers.distance2_cm", s.distance2_cm);
    c.number("transducers.angle_deg", s.angle_deg);
    c.choice("vessel.shape", kShapeNames, s.shape);
    c.number("vessel.radius_cm", s.radius_cm);
    c.number("sample_volume.start_cm", s.start_cm);
    c.number("sample_volume.length_cm", s.length_cm);
    c.choice("sample_volume.window", kWindowNames, s.window);
    c.number("sample_volume.sigma_cm", s.sigma_cm);
    c.number("scatterers.density_per_cm", s.density_per_cm);
    c.boolean("scatterers.weight_by_amplitude", s.weight_by_amplitude);
    c.choice("flow.profile", kProfileNames, s.profile);
    c.number("flow.exponent", s.exponent);
    c.number("flow.velocity_cm_s", s.velocity_cm_s);
    c.text("provenance.program");
    c.text("provenance.file");
    int64_t file_number = 0;
    c.integer("provenance.file_number", file_number);
    c.report();

    if (c.given("run.steps") && s.steps < 1) c.problem("run.steps", "must be at least 1, not " + integer_text(s.steps));
    c.positive("run.dt_s", s.dt_s);
    if (c.given("run.seed") && s.seed < 0) {
        c.problem("run.seed", "must be from 0 to 9223372036854775807, not " + integer_text(s.seed));
    }
    c.positive("wave.frequency_hz", s.frequency_hz);
    c.positive("wave.speed_cm_s", s.speed_cm_s);
    c.positive("transducers.distance1_cm", s.distance1_cm);
    c.positive("transducers.distance2_cm", s.distance2_cm);
    c.positive("vessel.radius_cm", s.radius_cm);
    c.positive("sample_volume.length_cm", s.length_cm);
    c.positive("sample_volume.sigma_cm", s.sigma_cm);
    c.positive("scatterers.density_per_cm", s.density_per_cm);
    c.positive("flow.exponent", s.exponent);
    if (c.given("sample_volume.sigma_cm") && s.window != WindowShape::gaussian) {
        c.problem("sample_volume.sigma_cm", "applies only to the gaussian window; the window is \"" +
                                                std::string(name_of(s.window)) + "\"");
    }
    if (c.given("flow.exponent") && s.profile != Profile::power_law) {
        c.problem("flow.exponent",
                  "applies only to the power_law profile; the profile is \"" + std::string(name_of(s.profile)) + "\"");
    }
    c.report();

    if (!c.given("sample_volume.sigma_cm")) s.sigma_cm = s.length_cm / 6;
    const std::string why_not = builtin_cannot_make(s);
    if (!c.given("run.generator")) {
        s.generator = why_not.empty() ? Generator::builtin : Generator::counter;
    } else if (s.generator == Generator::builtin && !why_not.empty()) {
        fail(c.find("run.generator")->where, why_not);
    }
    return s;
}

Scenario load_scenario(const std::optional<std::string>& path, const std::vector<std::string>& sets) {
    if (!path) return parse_scenario("", "", sets);
    const std::string shown = shown_arg(*path);
    FILE* f = std::fopen(path->c_str(), "rb");
    if (f == nullptr) fail(shown, std::string("cannot read the scenario: ") + std::strerror(errno));
    std::string text;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    const int error = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (error != 0) fail(shown, std::string("cannot read the scenario: ") + std::strerror(error));
    return parse_scenario(text, *path, sets);
}

double builtin_field_length(const Scenario& s) {
    // As kelvadon computes its field's length: the speed times the duration,
    // each product kept to a 64-bit significand and rounded once.
    const double ttotal = static_cast<double>(static_cast<long double>(s.steps) * s.dt_s);
    return static_cast<double>(static_cast<long double>(s.velocity_cm_s) * ttotal);
}

double builtin_scatterer_count(const Scenario& s) {
    return std::round(s.density_per_cm * builtin_field_length(s) / 1000) * 1000;
}

std::string builtin_cannot_make(const Scenario& s) {
    const std::string use = "; use run.generator = \"counter\"";
    if (s.shape != VesselShape::strip) return "the builtin generator makes only the strip" + use;
    if (s.profile != Profile::plug) return "the builtin generator makes only plug flow" + use;
    if (!(s.velocity_cm_s > 0)) return "the builtin generator needs flow.velocity_cm_s greater than 0" + use;
    if (s.seed < 0 || s.seed > kBuiltinMaxSeed) return "the builtin generator takes run.seed up to 4294967295" + use;
    if (s.steps > std::numeric_limits<int32_t>::max()) return "the builtin generator runs at most 2147483647 steps" + use;
    const double length = builtin_field_length(s);
    std::string out;
    if (!(s.start_cm >= 0)) {
        return "the builtin field starts at x = 0 cm, so sample_volume.start_cm must not be negative with it, not " +
               shortest_text(s.start_cm) + use;
    }
    if (!(s.start_cm + s.length_cm <= length)) {
        return "the sample volume ends at " + shortest_text(s.start_cm + s.length_cm) +
               " cm, past the end of the builtin field at " + shortest_text(length) +
               " cm (flow.velocity_cm_s * run.steps * run.dt_s)" + use;
    }
    const double count = builtin_scatterer_count(s);
    if (!(count >= 1000)) {
        append_printf(out, "the builtin field of %s cm would hold %.0f scatterers, fewer than its 1000 a chunk",
                      shortest_text(length).c_str(), count);
        return out + use;
    }
    if (!(count <= kBuiltinMaxScatterers)) {
        append_printf(out, "the builtin field would hold %.6g scatterers, more than the 100000000 (1.2 GB) it can hold in memory",
                      count);
        return out + use;
    }
    return out;
}

}  // namespace kelvadon::sim
