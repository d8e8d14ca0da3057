#include "sim/scenario.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <initializer_list>
#include <map>
#include <numbers>
#include <system_error>
#include <toml++/toml.h>

#include "field/waveform.hpp"
#include "field/womersley.hpp"

#include "common/append_printf.hpp"
#include "common/count_text.hpp"
#include "common/shown_arg.hpp"
#include "common/toml_bounds.hpp"
#include "sim/finish.hpp"
#include "sim/number_text.hpp"
#include "sim/probe_setup.hpp"

namespace kelvadon::sim {

namespace {

enum class Kind { integer, number, text, boolean, pairs };

struct KeyRule {
    std::string_view table;
    std::string_view key;
    Kind kind;
};

// Every key a scenario may have, table by table.
constexpr KeyRule kKeys[] = {
    {"run", "steps", Kind::integer},
    {"run", "dt_s", Kind::number},
    {"run", "seed", Kind::integer},
    {"run", "generator", Kind::text},
    {"wave", "frequency_hz", Kind::number},
    {"wave", "speed_cm_s", Kind::number},
    {"transducers", "distance1_cm", Kind::number},
    {"transducers", "angle1_deg", Kind::number},
    {"transducers", "distance2_cm", Kind::number},
    {"transducers", "angle_deg", Kind::number},
    {"vessel", "shape", Kind::text},
    {"vessel", "radius_cm", Kind::number},
    {"sample_volume", "start_cm", Kind::number},
    {"sample_volume", "length_cm", Kind::number},
    {"sample_volume", "window", Kind::text},
    {"sample_volume", "sigma_cm", Kind::number},
    {"probe", "model", Kind::text},
    {"probe", "beam_waist_cm", Kind::number},
    {"probe", "pulse_cycles", Kind::number},
    {"probe", "gate_length_cm", Kind::number},
    {"probe", "gate_depth_cm", Kind::number},
    {"probe", "attenuation_db_cm_mhz", Kind::number},
    {"scatterers", "density_per_cm", Kind::number},
    {"scatterers", "weight_by_amplitude", Kind::boolean},
    {"flow", "profile", Kind::text},
    {"flow", "exponent", Kind::number},
    {"flow", "kinematic_viscosity_cm2_s", Kind::number},
    {"flow", "turbulence_intensity", Kind::number},
    {"flow", "velocity_cm_s", Kind::number},
    {"flow", "waveform", Kind::text},
    {"flow", "waveform_file", Kind::text},
    {"flow", "waveform_table", Kind::pairs},
    {"flow", "period_s", Kind::number},
    {"flow", "harmonics", Kind::pairs},
    {"noise", "snr_db", Kind::number},
    {"noise", "power", Kind::number},
    {"noise", "seed", Kind::integer},
    {"clutter", "ratio_db", Kind::number},
    {"clutter", "wall_velocity_cm_s", Kind::number},
    {"clutter", "wall_frequency_hz", Kind::number},
    // Written by the program beside each run's samples; read and ignored
    // (but for the name of the file a table was read from, kept as a record).
    {"provenance", "program", Kind::text},
    {"provenance", "file", Kind::text},
    {"provenance", "file_number", Kind::integer},
    {"provenance", "kernel", Kind::text},
    {"provenance", "waveform_file", Kind::text},
    {"result", "blood_power", Kind::number},
    {"result", "clutter_power", Kind::number},
    {"result", "noise_power", Kind::number},
    {"result", "womersley_alpha", Kind::number},
    {"result", "womersley_harmonics", Kind::integer},
    {"result", "womersley_series_error_cm_s", Kind::number},
};

constexpr std::string_view kTables[] = {"run",   "wave",    "transducers", "vessel", "sample_volume", "probe",
                                        "scatterers", "flow", "noise", "clutter", "provenance", "result"};

bool known_table(std::string_view t) { return std::find(std::begin(kTables), std::end(kTables), t) != std::end(kTables); }

const KeyRule* find_key(std::string_view table, std::string_view key) {
    for (const KeyRule& k : kKeys) {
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
    for (const KeyRule& k : kKeys) {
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
    for (const KeyRule& k : kKeys) {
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
    std::vector<Value> items;  // an array's
};

Value value_of(const toml::node& n) {
    Value v;
    v.type = n.type();
    if (const auto* i = n.as_integer()) v.integer = i->get();
    if (const auto* f = n.as_floating_point()) v.number = f->get();
    if (const auto* s = n.as_string()) v.text = s->get();
    if (const auto* b = n.as_boolean()) v.boolean = b->get();
    if (const auto* a = n.as_array()) {
        for (const toml::node& item : *a) v.items.push_back(value_of(item));
    }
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

// A problem that a key's value leads to, named after the key, "FILE:LINE:
// KEY: what", or "--set KEY: what" where its --set names it already.
[[noreturn]] void fail_from(const Entry& e, const std::string& key, const std::string& what) {
    if (e.where == "--set " + key) fail(e.where, what);
    fail(e.where, key + ": " + what);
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
    if (const std::string beyond = toml_beyond_bounds(text); !beyond.empty()) {
        fail(shown_arg(source), "the scenario is not read: " + beyond);
    }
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
            const KeyRule* rule = find_key(tkey.str(), key.str());
            if (rule == nullptr) {
                problems.push_back({line, file_where(source, line) + ": " + unknown_key(tkey.str(), key.str())});
                continue;
            }
            std::string name = std::string(rule->table) + "." + std::string(rule->key);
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

// One --set KEY=VALUE: the value in TOML syntax, or else taken as a string;
// origin, when not empty, names it in messages in place of "--set KEY".
void read_set(const std::string& arg, const std::string& origin, int64_t rank, Entries& entries) {
    const size_t eq = arg.find('=');
    const std::string key = arg.substr(0, eq);
    const std::string where = origin.empty() ? "--set " + shown_arg(key) : origin;
    if (eq == std::string::npos) fail(where, "expected KEY=VALUE, such as transducers.angle_deg=60");
    const size_t dot = key.find('.');
    if (dot == std::string::npos && known_table(key)) {
        fail(where, "[" + key + "] is a table, not a value: give its keys one by one, " + key +
                        ".KEY=VALUE; the keys of [" + key + "] are " + keys_of(key));
    }
    if (dot == std::string::npos) fail(where, unknown_table_or_key(key));
    const std::string table = key.substr(0, dot);
    if (!known_table(table)) fail(where, unknown_table(table));
    const std::string name = key.substr(dot + 1);
    const KeyRule* rule = find_key(table, name);
    if (rule == nullptr) fail(where, unknown_key(table, name));
    const std::string text = arg.substr(eq + 1);
    if (text.empty()) fail(where, "no value after =");

    Value v;
    if (const std::string beyond = toml_beyond_bounds("v = " + text); !beyond.empty()) {
        // The value is parsed as the one line "v = VALUE": not a line of the user's.
        const bool at_line = beyond.rfind("line ", 0) == 0 && beyond.find(": ") != std::string::npos;
        fail(where, "the value " + shown_arg(text) + " is not read: " + (at_line ? beyond.substr(beyond.find(": ") + 2) : beyond));
    }
    try {
        const toml::table t = toml::parse(std::string_view("v = " + text), std::string_view("--set"));
        if (t.size() != 1 || !t.contains("v")) fail(where, "the value " + shown_arg(text) + " is more than one value");
        v = value_of(*t.get("v"));
    } catch (const toml::parse_error& e) {
        if (!bare_word(text)) {
            std::string what = "the value " + shown_arg(text) + " does not read as TOML (" +
                               shown_arg(e.description(), 200) + ")";
            // A path or other text where a string is taken, not quoted: how
            // to quote it.
            if (rule->kind == Kind::text && text[0] != '"' && text[0] != '\'') {
                what += "; text other than a bare word goes in double quotes, as a TOML string";
                if (text.find_first_of("\"'\\") == std::string::npos && shown_arg(text) == text) {
                    what += ": '" + key + "=\"" + text + "\"'";
                }
            }
            fail(where, what);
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

    // An array of [a, b] number pairs (what names them in messages, such
    // as "[time_s, velocity_cm_s]").
    void pairs(std::string_view name, std::string_view what, std::vector<std::pair<double, double>>& out) {
        const Entry* e = find(name);
        if (e == nullptr) return;
        if (e->value.type != toml::node_type::array) {
            return problem(name, "must be an array of " + std::string(what) + " pairs, not " + a_type(e->value.type));
        }
        std::vector<std::pair<double, double>> read;
        for (size_t i = 0; i < e->value.items.size(); ++i) {
            const Value& item = e->value.items[i];
            const std::string item_name = std::string(name) + "[" + std::to_string(i) + "]";
            double v[2] = {0, 0};
            const bool pair = item.type == toml::node_type::array && item.items.size() == 2;
            for (size_t k = 0; pair && k < 2; ++k) {
                const Value& x = item.items[k];
                const std::string number_name = item_name + "[" + std::to_string(k) + "]";
                if (x.type == toml::node_type::integer) {
                    v[k] = static_cast<double>(x.integer);
                } else if (x.type == toml::node_type::floating_point) {
                    if (!std::isfinite(x.number)) {
                        return problem(number_name, "must be finite, not " + shortest_text(x.number), name);
                    }
                    v[k] = x.number;
                } else {
                    return problem(number_name, "must be a number, not " + a_type(x.type), name);
                }
            }
            if (!pair) {
                const std::string was = item.type == toml::node_type::array
                                            ? "an array of " + std::to_string(item.items.size())
                                            : a_type(item.type);
                return problem(item_name, "must be a pair of numbers " + std::string(what) + ", not " + was, name);
            }
            read.emplace_back(v[0], v[1]);
        }
        out = std::move(read);
    }

    // A problem of a part of a value (such as flow.harmonics[2]), where the
    // value entry is.
    void problem(const std::string& shown, const std::string& what, std::string_view entry) {
        const Entry* e = find(entry);
        problems_.push_back({e->rank, e->where + ": " + shown + " " + what});
    }

    // A problem told in full after the value's place; a text that starts by
    // naming the key, "KEY: ...", does not name it again after a --set that
    // names it already.
    void problem_text(std::string_view name, const std::string& text) {
        const Entry* e = find(name);
        const std::string key = std::string(name) + ": ";
        const bool named = e->where == "--set " + std::string(name) && text.rfind(key, 0) == 0;
        problems_.push_back({e->rank, e->where + ": " + (named ? text.substr(key.size()) : text)});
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
constexpr std::string_view kProfileNames[] = {"plug", "parabolic", "power_law", "womersley"};
constexpr std::string_view kWaveformNames[] = {"constant", "table", "harmonics"};
constexpr std::string_view kProbeNames[] = {"point", "beams", "pulsed"};

// The directory part of a path, with its slash ("" for a bare name).
std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string_view trimmed(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
    return t;
}

// The whole field as a number, or false.
bool read_number(std::string_view field, double& out) {
    field = trimmed(field);
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    if (field.empty()) return false;
    const auto r = std::from_chars(field.data(), field.data() + field.size(), out);
    return r.ec == std::errc() && r.ptr == field.data() + field.size();
}

struct TableRows {
    std::vector<std::pair<double, double>> rows;
    std::vector<std::string> labels;  // each row's place, for messages
    std::string name;                 // the table's, for messages
};

// Reads a CSV of time_s,velocity_cm_s rows; returns the problem, or empty.
// Reads a file whole, up to limit bytes and one more to tell; returns the
// problem, or empty.
std::string read_bounded(const std::string& path, size_t limit, std::string& text) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return std::strerror(errno);
    char buf[65536];
    for (size_t n; text.size() <= limit && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    const int error = std::ferror(f) ? errno : 0;
    std::fclose(f);
    return error != 0 ? std::strerror(error) : "";
}

// Reads a CSV of time_s,velocity_cm_s rows (the file at most 1 MiB);
// returns the problem, or empty.
std::string read_table_file(const std::string& path, TableRows& out) {
    const std::string shown = shown_arg(path);
    out.name = "flow.waveform_file: " + shown;
    if (path.find('\0') != std::string::npos) return "flow.waveform_file " + shown + " holds a NUL character";
    std::string whole;
    if (const std::string why = read_bounded(path, kMaxTableBytes, whole); !why.empty()) {
        return "flow.waveform_file: cannot read " + shown + ": " + why;
    }
    if (whole.size() > kMaxTableBytes) return out.name + " is larger than 1 MiB";
    // A UTF-8 byte-order mark, as spreadsheets write it before the first
    // row, is no part of the row.
    const size_t start = whole.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    std::string problem;
    int line = 0;
    bool first = true;
    for (size_t at = start; problem.empty() && at < whole.size();) {
        const size_t end = std::min(whole.find('\n', at), whole.size());
        std::string_view text(whole.data() + at, end - at);
        at = end + 1;
        ++line;
        if (trimmed(text).empty()) continue;
        const std::string where = out.name + ":" + std::to_string(line);
        const size_t comma = text.find(',');
        double t = 0;
        double v = 0;
        const bool ok = comma != std::string_view::npos && text.find(',', comma + 1) == std::string_view::npos &&
                        read_number(text.substr(0, comma), t) && read_number(text.substr(comma + 1), v);
        if (!ok && first && !read_number(text.substr(0, comma), t)) {
            first = false;  // the header
            continue;
        }
        first = false;
        if (!ok) {
            problem = where + ": expected time_s,velocity_cm_s, two numbers, not \"" + shown_arg(text, 60) + "\"";
        } else if (!std::isfinite(t) || !std::isfinite(v)) {
            problem = where + ": the numbers must be finite, not " + shortest_text(std::isfinite(t) ? v : t);
        } else if (out.rows.size() == kMaxTableRows) {
            problem = out.name + " has more than " + std::to_string(kMaxTableRows) + " rows";
        } else {
            out.rows.emplace_back(t, v);
            out.labels.push_back(where);
        }
    }
    return problem;
}

std::string rows_text(size_t n) { return count_text(n, "row"); }

// Closes a table on its period as parse_scenario's comment says, setting
// period_s to its span. Returns the problem, or empty; on_period tells
// whether it is one of period_s's (reported at its line).
std::string close_table(TableRows& t, bool period_given, double& period_s, bool& on_period) {
    on_period = false;
    auto& rows = t.rows;
    for (size_t i = 1; i < rows.size(); ++i) {
        if (!(rows[i].first > rows[i - 1].first)) {
            return t.labels[i] + ": the times must increase, and " + shortest_text(rows[i].first) + " follows " +
                   shortest_text(rows[i - 1].first);
        }
    }
    if (rows.size() < 2) return t.name + " has " + rows_text(rows.size()) + "; a period needs at least 2";
    const double t0 = rows.front().first;
    const double v0 = rows.front().second;
    const double span = rows.back().first - t0;
    const bool repeats = rows.back().second == v0;
    auto must_repeat = [&](const std::string& why) {
        return t.labels.back() + ": " + why + ", so its velocity must be the first row's, " + shortest_text(v0) +
               ", not " + shortest_text(rows.back().second);
    };
    if (!period_given) {
        if (!repeats) return must_repeat("without flow.period_s the last row closes the period");
        if (rows.size() < 3) {
            return t.name + " has 2 rows; without flow.period_s the last one closes the period, and a period "
                            "needs at least 2 rows before it";
        }
        period_s = span;
        return {};
    }
    const double tolerance = 1e-9 * period_s;
    on_period = true;
    if (span > period_s + tolerance) {
        return "flow.period_s " + shortest_text(period_s) + " is shorter than the table, which spans " +
               shortest_text(span) + " s (from " + shortest_text(t0) + " to " + shortest_text(rows.back().first) + ")";
    }
    if (span >= period_s - tolerance) {
        on_period = false;
        if (!repeats) return must_repeat("the last row, one flow.period_s after the first, closes the period");
        if (rows.size() < 3) {
            return t.name + " has 2 rows; the last one closes the period, and a period needs at least 2 rows "
                            "before it";
        }
    } else if (repeats) {
        return "flow.period_s " + shortest_text(period_s) + " differs from the table's span of " + shortest_text(span) +
               " s, and its last row repeats the first row's velocity, as the row that closes the period does; give "
               "period_s = " + shortest_text(span) + " or leave it out";
    } else {
        rows.emplace_back(t0 + period_s, v0);
    }
    period_s = rows.back().first - t0;
    return {};
}

// The centre-line speed's limit: a scatterer may not move farther than the
// sample volume's length in one step. Returns the problem, or empty.
std::string too_fast(const Scenario& s, const std::string& speed_text, double speed) {
    const double step = std::fabs(speed) * s.dt_s;
    if (s.probe != ProbeModel::point) {
        // The stretch of the flow axis where the beams' weight counts.
        const WeightExtent e = probe_extent(s);
        const double length = e.end - e.start;
        if (!e.meets || !(step > length)) return {};
        std::string out = speed_text;
        append_printf(out,
                      " moves a scatterer %.6g cm in one step of %s s (run.dt_s), farther than the %.6g cm along "
                      "the flow over which the probe's weight is not negligible: scatterers would hop over the "
                      "sample volume between steps; at this run.dt_s the speed may be at most %.6g cm/s either way",
                      step, shortest_text(s.dt_s).c_str(), length, length / s.dt_s);
        return out;
    }
    if (!(step > s.length_cm)) return {};
    std::string out = speed_text;
    append_printf(out,
                  " moves a scatterer %.6g cm in one step of %s s (run.dt_s), farther than the sample volume's "
                  "length of %s cm (sample_volume.length_cm): scatterers would hop over the volume between steps; "
                  "at this run.dt_s the speed may be at most %.6g cm/s either way",
                  step, shortest_text(s.dt_s).c_str(), shortest_text(s.length_cm).c_str(), s.length_cm / s.dt_s);
    return out;
}

}  // namespace

std::string_view name_of(Generator g) { return kGeneratorNames[static_cast<int>(g)]; }
std::string_view name_of(VesselShape v) { return kShapeNames[static_cast<int>(v)]; }
std::string_view name_of(WindowKind w) { return kWindowNames[static_cast<int>(w)]; }
std::string_view name_of(Profile p) { return kProfileNames[static_cast<int>(p)]; }
std::string_view name_of(WaveformShape w) { return kWaveformNames[static_cast<int>(w)]; }
std::string_view name_of(ProbeModel p) { return kProbeNames[static_cast<int>(p)]; }

namespace {

// The keys of the waveform that its shape asks for and those it does not
// take.
void check_waveform(Checker& c, const Scenario& s) {
    const std::string is = "; the waveform is \"" + std::string(name_of(s.waveform)) + "\"";
    c.positive("flow.period_s", s.period_s);
    switch (s.waveform) {
        case WaveformShape::constant:
            if (c.given("flow.period_s")) c.problem("flow.period_s", "applies only to the table and harmonics waveforms" + is);
            break;
        case WaveformShape::table: {
            const bool file = c.given("flow.waveform_file");
            const bool table = c.given("flow.waveform_table");
            if (!file && !table) {
                c.problem("flow.waveform", "\"table\" needs flow.waveform_file (a CSV of time_s,velocity_cm_s) or "
                                           "flow.waveform_table");
            } else if (file && table) {
                const bool file_later = c.find("flow.waveform_file")->rank > c.find("flow.waveform_table")->rank;
                c.problem(file_later ? "flow.waveform_file" : "flow.waveform_table",
                          std::string("gives a second table: flow.") + (file_later ? "waveform_table" : "waveform_file") +
                              " gives one already");
            }
            break;
        }
        case WaveformShape::harmonics:
            if (!c.given("flow.harmonics")) {
                c.problem("flow.waveform", "\"harmonics\" needs flow.harmonics, [amplitude_cm_s, phase_deg] pairs");
            } else if (s.harmonics.empty()) {
                c.problem("flow.harmonics", "must hold at least one pair: the first, [a0, 0], is the mean");
            }
            if (!c.given("flow.period_s")) c.problem("flow.waveform", "\"harmonics\" needs flow.period_s");
            break;
    }
    if (s.waveform != WaveformShape::constant && c.given("flow.velocity_cm_s")) {
        c.problem("flow.velocity_cm_s", "applies only to the constant waveform" + is + ", which gives the speed");
    }
    if (s.waveform != WaveformShape::harmonics && c.given("flow.harmonics")) {
        c.problem("flow.harmonics", "applies only to the harmonics waveform" + is);
    }
    for (const char* name : {"flow.waveform_file", "flow.waveform_table"}) {
        if (s.waveform != WaveformShape::table && c.given(name)) c.problem(name, "applies only to the table waveform" + is);
    }
}

// The table waveform's points, from its file or as given, closed on the
// period.
void read_waveform_table(Checker& c, const std::string& source, Scenario& s) {
    if (s.waveform != WaveformShape::table) return;
    TableRows t;
    const char* entry = "flow.waveform_table";
    if (const Entry* file = c.find("flow.waveform_file")) {
        entry = "flow.waveform_file";
        s.waveform_file = file->value.text;
        const bool from_text = file->rank < (int64_t{1} << 40);
        const std::string path =
            !s.waveform_file.empty() && s.waveform_file[0] != '/' && from_text ? directory_of(source) + s.waveform_file
                                                                                : s.waveform_file;
        const std::string problem = read_table_file(path, t);
        if (!problem.empty()) return c.problem_text(entry, problem);
    } else {
        t.rows = s.waveform_table;
        t.name = entry;
        for (size_t i = 0; i < t.rows.size(); ++i) t.labels.push_back(std::string(entry) + "[" + std::to_string(i) + "]");
        if (t.rows.size() > kMaxTableRows) {
            return c.problem_text(entry, t.name + " has more than " + std::to_string(kMaxTableRows) + " rows");
        }
        if (const Entry* record = c.find("provenance.waveform_file")) s.waveform_file = record->value.text;
    }
    bool on_period = false;
    const std::string problem = close_table(t, c.given("flow.period_s"), s.period_s, on_period);
    if (!problem.empty()) return c.problem_text(on_period ? "flow.period_s" : entry, problem);
    s.waveform_table = std::move(t.rows);
}

// The largest alpha sqrt(n) of a harmonic of the womersley profile: its
// Bessel functions grow as e^(0.71 |z|) and would overflow a double near 1000.
constexpr double kMaxWomersleyLambda = 600.0;

// The centre-line speed at its fastest against the step and the volume
// (with the womersley profile, the fastest lamina's); returns it.
double check_speed(Checker& c, const Scenario& s) {
    if (s.waveform == WaveformShape::constant) {
        const std::string problem = too_fast(s, "flow.velocity_cm_s " + shortest_text(s.velocity_cm_s), s.velocity_cm_s);
        if (problem.empty()) return s.velocity_cm_s;
        for (const char* name : {"flow.velocity_cm_s", "run.dt_s", "sample_volume.length_cm"}) {
            if (c.given(name)) fail(c.find(name)->where, problem);
        }
        fail("", problem);
    }
    std::vector<double> times;
    std::vector<double> speeds;
    Waveform w = Waveform::constant(0);
    if (s.waveform == WaveformShape::table) {
        for (const auto& [t, v] : s.waveform_table) {
            times.push_back(t);
            speeds.push_back(v);
        }
        w = Waveform::table(times, speeds);
    } else {
        std::vector<std::pair<double, double>> terms;
        for (size_t n = 1; n < s.harmonics.size(); ++n) {
            terms.emplace_back(s.harmonics[n].first, s.harmonics[n].second * (2 * std::numbers::pi) / 360);
        }
        w = Waveform::harmonics(s.period_s, s.harmonics[0].first, terms);
    }
    double womersley_top = 0;
    if (s.profile == Profile::womersley) {
        // The fastest lamina, which may lie off the axis when the profile
        // reverses near the wall.
        const WomersleyFlow flow(w, s.radius_cm, s.viscosity_cm2_s);
        const double lambda = flow.alpha() * std::sqrt(static_cast<double>(flow.harmonics().size()));
        if (!(lambda <= kMaxWomersleyLambda)) {
            std::string what = "the womersley profile's highest harmonic has alpha sqrt(n) = ";
            append_printf(what, "%.6g (alpha %.6g, %s), more than the %.0f its Bessel functions are computed to; "
                                "a smaller vessel.radius_cm, a larger flow.kinematic_viscosity_cm2_s or fewer harmonics",
                          lambda, flow.alpha(), count_text(flow.harmonics().size(), "harmonic").c_str(),
                          kMaxWomersleyLambda);
            fail_from(*c.find("flow.profile"), "flow.profile", what);
        }
        const double top = std::fabs(flow.max_speed()) >= std::fabs(flow.min_speed()) ? flow.max_speed() : flow.min_speed();
        std::string speed = "the speed of the womersley profile reaches ";
        append_printf(speed, "%.6g cm/s, which", top);
        const std::string problem = too_fast(s, speed, top);
        if (!problem.empty()) fail_from(*c.find("flow.profile"), "flow.profile", problem);
        womersley_top = top;
    }
    const double fastest = std::fabs(w.max_speed()) >= std::fabs(w.min_speed()) ? w.max_speed() : w.min_speed();
    const double duration = static_cast<double>(s.steps) * s.dt_s;
    if (!std::isfinite(fastest) || !std::isfinite(w.displacement(duration)) || !std::isfinite(w.displacement(s.period_s))) {
        fail_from(*c.find("flow.waveform"), "flow.waveform",
                  "the waveform's curve cannot be worked out in double precision (its extremes or the "
                  "distance it moves the flow come out infinite or undefined); its times or speeds are too far apart");
    }
    std::string speed = "the centre-line speed reaches ";
    append_printf(speed, "%.6g cm/s, which", fastest);
    const std::string problem = too_fast(s, speed, fastest);
    if (!problem.empty()) fail_from(*c.find("flow.waveform"), "flow.waveform", problem);
    return std::fabs(womersley_top) > std::fabs(fastest) ? womersley_top : fastest;
}

// With turbulence, the fastest scatterer's speed against the step and the
// volume: its lamina's at the fastest, times 1 + 4 intensity; returns it.
double check_turbulent_speed(const Checker& c, const Scenario& s, double top) {
    if (!(s.turbulence_intensity > 0)) return top;
    const double fastest = top * (1.0 + 4.0 * s.turbulence_intensity);
    std::string speed = "the fastest scatterer's speed, 1 + 4 * flow.turbulence_intensity times its lamina's, reaches ";
    append_printf(speed, "%.6g cm/s, which", fastest);
    const std::string problem = too_fast(s, speed, fastest);
    if (!problem.empty()) fail_from(*c.find("flow.turbulence_intensity"), "flow.turbulence_intensity", problem);
    return fastest;
}

// The place of the first given of names, for a problem that follows from
// several values, or none.
std::string where_of(const Checker& c, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (const Entry* e = c.find(name)) return e->where;
    }
    return {};
}

// The quantities derived from several values, each finite (and exact,
// where it counts), as scenario.hpp lists them.
void check_geometry(const Checker& c, const Scenario& s) {
    const double k = 2 * std::numbers::pi * s.frequency_hz / s.speed_cm_s;
    if (!std::isfinite(k)) {
        fail(where_of(c, {"wave.speed_cm_s", "wave.frequency_hz"}),
             "the wave number 2 pi wave.frequency_hz / wave.speed_cm_s is not finite (" + shortest_text(s.frequency_hz) +
                 " Hz at " + shortest_text(s.speed_cm_s) + " cm/s)");
    }
    // Every distance from a transducer point to a scatterer in the volume
    // is below this.
    const double extent = std::max(std::fabs(s.distance1_cm), std::fabs(s.distance2_cm)) +
                          std::max(std::fabs(s.start_cm), std::fabs(s.start_cm + s.length_cm)) + s.radius_cm;
    if (!(extent <= kMaxExtentCm)) {
        const std::pair<const char*, double> keys[] = {{"transducers.distance1_cm", s.distance1_cm},
                                                       {"transducers.distance2_cm", s.distance2_cm},
                                                       {"sample_volume.start_cm", s.start_cm},
                                                       {"sample_volume.length_cm", s.length_cm},
                                                       {"vessel.radius_cm", s.radius_cm}};
        const auto* widest = std::max_element(std::begin(keys), std::end(keys), [](const auto& a, const auto& b) {
            return std::fabs(a.second) < std::fabs(b.second);
        });
        fail(where_of(c, {widest->first}),
             std::string(widest->first) + " " + shortest_text(widest->second) +
                 " puts the transducer points, the sample volume and the vessel more than 1e150 cm apart, "
                 "beyond what the distances' squares hold");
    }
    if (!std::isfinite(2 * k * extent)) {
        fail(where_of(c, {"wave.speed_cm_s", "wave.frequency_hz"}),
             "the phase over the geometry's " + shortest_text(extent) + " cm at the wave number " + shortest_text(k) +
                 " per cm is not finite");
    }
    if (s.window == WindowKind::gaussian && !std::isfinite(1.0 / (2.0 * s.sigma_cm * s.sigma_cm))) {
        fail(where_of(c, {"sample_volume.sigma_cm"}),
             "sample_volume.sigma_cm " + shortest_text(s.sigma_cm) +
                 " is too small: the gaussian's 1 / (2 sigma^2) is not finite");
    }
}

// The keys of the probe that its model asks for and those it does not take.
void check_probe_keys(Checker& c, const Scenario& s) {
    const std::string is = "; the probe is \"" + std::string(name_of(s.probe)) + "\"";
    c.positive("probe.beam_waist_cm", s.beam_waist_cm);
    c.positive("probe.pulse_cycles", s.pulse_cycles);
    c.positive("probe.gate_length_cm", s.gate_length_cm);
    c.positive("probe.gate_depth_cm", s.gate_depth_cm);
    if (c.given("probe.attenuation_db_cm_mhz") && !(s.attenuation_db_cm_mhz >= 0)) {
        c.problem("probe.attenuation_db_cm_mhz", "must be at least 0, not " + shortest_text(s.attenuation_db_cm_mhz));
    }
    if (s.probe == ProbeModel::point) {
        for (const char* name : {"probe.beam_waist_cm", "probe.pulse_cycles", "probe.gate_length_cm", "probe.gate_depth_cm",
                                 "probe.attenuation_db_cm_mhz"}) {
            if (c.given(name)) c.problem(name, "applies only to the beams and pulsed probes" + is);
        }
        return;
    }
    if (s.probe == ProbeModel::beams) {
        for (const char* name : {"probe.pulse_cycles", "probe.gate_length_cm", "probe.gate_depth_cm"}) {
            if (c.given(name)) c.problem(name, "applies only to the pulsed probe" + is);
        }
    }
    for (const char* name : {"sample_volume.window", "sample_volume.sigma_cm"}) {
        if (c.given(name)) {
            c.problem(name, "applies only to the point probe: with beams the sample volume is where they meet the "
                            "vessel, and sample_volume.start_cm and length_cm only place its centre" + is);
        }
    }
    for (const char* name : {"transducers.distance1_cm", "transducers.angle1_deg"}) {
        if (s.probe == ProbeModel::pulsed && c.given(name)) {
            c.problem(name, "is not used by the pulsed probe, whose one beam comes from the second point" + is);
        }
    }
}

// The first point moved off the flow axis must not land on the second: a
// probe's two elements lie side by side. Their places are compared, not
// their keys, to within a part in 1e9 of their distance from the origin:
// 420 degrees is 60 again, and the cosine and sine of the two angles may
// differ in the last bit.
void check_points_apart(Checker& c, const Scenario& s) {
    if (s.angle1_deg == 0 || s.probe == ProbeModel::pulsed) return;
    const PathGeometry g = path_geometry(transducers(s));
    const double apart = std::hypot(g.p1.x - g.p2.x, g.p1.y - g.p2.y);
    if (apart <= 1e-9 * std::max(s.distance1_cm, s.distance2_cm)) {
        c.problem("transducers.angle1_deg", shortest_text(s.angle1_deg) +
                                                " puts the first transducer point where the second is (x = " +
                                                shortest_text(g.p1.x) + " cm, y = " + shortest_text(g.p1.y) +
                                                " cm); the two must be apart");
    }
}

// A problem of the probe that follows from several values, named after key
// (unless a --set names it already) at the first given of names.
[[noreturn]] void fail_naming(const Checker& c, const std::string& key, std::initializer_list<const char*> names,
                              const std::string& what) {
    const std::string where = where_of(c, names);
    if (where == "--set " + key) fail(where, what);
    fail(where, key + ": " + what);
}

// The beams' aim, waist and loss, and the stretch of the flow axis they weigh.
void check_probe_extent(Checker& c, const Scenario& s) {
    if (s.probe == ProbeModel::point) return;
    const Entry& model = *c.find("probe.model");
    const double xc = s.start_cm + s.length_cm / 2;
    if (centre_depth_cm(s) == 0 || (s.probe == ProbeModel::beams && first_point_depth_cm(s) == 0)) {
        fail_from(model, "probe.model",
                  "a beam aims at the sample volume's centre (x = " + shortest_text(xc) + " cm), and the " +
                      (centre_depth_cm(s) == 0 ? "second" : "first") + " transducer point is at that centre");
    }
    if (const std::string why = waist_problem(s); !why.empty()) {
        fail_naming(c, "probe.beam_waist_cm",
                    {"probe.beam_waist_cm", "wave.frequency_hz", "wave.speed_cm_s", "probe.model"}, why);
    }
    const ProbeWeight p = probe_weight_of(s);
    const double zr = p.beam.zr;
    if (!(zr > 0) || !std::isfinite(zr * zr) || !std::isfinite(1 / (zr * zr)) || !std::isfinite(p.gate_inv_ramp)) {
        fail(where_of(c, {"probe.beam_waist_cm", "probe.pulse_cycles", "probe.gate_length_cm", "probe.model"}),
             "the probe's Rayleigh range pi w0^2 / lambda (" + shortest_text(zr) + " cm) or its gate's slope is "
             "beyond what its weight can be computed with");
    }
    if (const std::string why = loss_problem(s); !why.empty()) {
        fail_naming(c, "probe.attenuation_db_cm_mhz", {"probe.attenuation_db_cm_mhz"}, why);
    }
    const WeightExtent e = weight_extent(p, s.radius_cm);
    if (e.meets && (!std::isfinite(e.start) || !std::isfinite(e.end))) {
        if (const std::string why = divergence_problem(s); !why.empty()) {
            const char* key = c.given("probe.beam_waist_cm") ? "probe.beam_waist_cm" : "probe.model";
            fail_naming(c, key, {key}, why);
        }
        fail_from(model, "probe.model",
                  "the beams do not bound the sample volume along the flow: both run along the vessel, spreading "
                  "as fast as they leave it; aim one across it (transducers.angle_deg)");
    }
    // The noise set against the blood's power has none to go by.
    if (!e.meets && c.given("noise.snr_db")) {
        fail_naming(c, "noise.snr_db", {"noise.snr_db"},
                    "the noise is set against the blood signal's power, and the gate (probe.gate_depth_cm " +
                        shortest_text(s.gate_depth_cm) +
                        " cm) meets no part of the vessel: the record holds no blood signal, and the noise would be "
                        "0; give noise.power for noise of a power of its own");
    }
    // And so is the wall's echo.
    if (!e.meets && c.given("clutter.ratio_db")) {
        fail_naming(c, "clutter.ratio_db", {"clutter.ratio_db"},
                    "the wall's echo is set against the blood signal's power, and the gate (probe.gate_depth_cm " +
                        shortest_text(s.gate_depth_cm) +
                        " cm) meets no part of the vessel: the record holds no blood signal, and the echo would be 0");
    }
}

// The counter field numbers its blocks of 4096 scatterers along the
// stretch the flow moves past the volume (the slowest laminae take 2^13
// times the volume's length to cross it, and their slowest scatterers of
// disturbed flow laid out by D_in 1 / slowest_laid_factor times that, at
// most 1 / (1 - 4 intensity)); the numbers must be exact.
void check_counter_field(const Checker& c, const Scenario& s, double top_speed) {
    const double blocks = 4096.0 / s.density_per_cm;
    if (!std::isfinite(blocks)) {
        fail(where_of(c, {"scatterers.density_per_cm"}),
             "scatterers.density_per_cm " + shortest_text(s.density_per_cm) + " is too small to lay out a field");
    }
    // The band the sum looks at: the window, or the stretch a probe weighs.
    double band = s.length_cm;
    if (s.probe != ProbeModel::point) {
        const WeightExtent e = probe_extent(s);
        if (e.meets) band = e.end - e.start;
    }
    const double stretch =
        std::fabs(top_speed) * static_cast<double>(s.steps) * s.dt_s + band * 8192 / slowest_laid_factor(s.turbulence_intensity);
    if (!(stretch * s.density_per_cm / 4096.0 <= 9007199254740992.0)) {
        fail(where_of(c, {"scatterers.density_per_cm", "run.steps"}),
             "scatterers.density_per_cm " + shortest_text(s.density_per_cm) + " over the " + shortest_text(stretch) +
                 " cm of flow the run sees needs more than 2^53 blocks of 4096 scatterers, more than a field "
                 "numbers exactly");
    }
}

// The wall's swing along the beam, as a phase, and its motion over the
// run, finite.
void check_clutter_swing(const Checker& c, const Scenario& s) {
    if (!s.clutter_ratio_db) return;
    const double w = 2 * std::numbers::pi * s.wall_frequency_hz;
    const double k = 2 * std::numbers::pi * s.frequency_hz / s.speed_cm_s;
    const double swing = k * beam_factor(s) * (s.wall_velocity_cm_s / w);
    if (!std::isfinite(swing) || !std::isfinite(w * static_cast<double>(s.steps) * s.dt_s)) {
        fail(where_of(c, {"clutter.wall_velocity_cm_s", "clutter.wall_frequency_hz", "clutter.ratio_db"}),
             "the wall's swing at clutter.wall_velocity_cm_s " + shortest_text(s.wall_velocity_cm_s) +
                 " and clutter.wall_frequency_hz " + shortest_text(s.wall_frequency_hz) +
                 " is not a finite phase");
    }
}

// The clutter's phase follows the wall along the sum of the unit vectors
// from the sample volume's centre to the transducer points, which a point at
// that centre does not give.
void check_clutter_beam(Checker& c, const Scenario& s) {
    if (!s.clutter_ratio_db || std::isfinite(beam_factor(s))) return;
    const double xc = s.start_cm + s.length_cm / 2;
    const char* which = first_point_depth_cm(s) == 0 ? "first" : "second";
    fail_from(*c.find("clutter.ratio_db"), "clutter.ratio_db",
              std::string("the wall's echo needs the directions from the sample volume's centre to the two "
                          "transducer points, and the ") +
                  which + " point is at that centre (x = " + shortest_text(xc) + " cm)");
}

}  // namespace

Scenario parse_scenario(std::string_view toml_text, const std::string& source, const std::vector<std::string>& sets,
                        const std::vector<std::string>& origins) {
    Entries entries;
    read_file_entries(toml_text, source, entries);
    int64_t rank = int64_t{1} << 40;  // after every line of the file
    for (size_t i = 0; i < sets.size(); ++i) {
        read_set(sets[i], i < origins.size() ? origins[i] : std::string(), rank++, entries);
    }

    Scenario s;
    Checker c(entries);
    c.integer("run.steps", s.steps);
    c.number("run.dt_s", s.dt_s);
    c.integer("run.seed", s.seed);
    c.choice("run.generator", kGeneratorNames, s.generator);
    c.number("wave.frequency_hz", s.frequency_hz);
    c.number("wave.speed_cm_s", s.speed_cm_s);
    c.number("transducers.distance1_cm", s.distance1_cm);
    c.number("transducers.angle1_deg", s.angle1_deg);
    c.number("transducers.distance2_cm", s.distance2_cm);
    c.number("transducers.angle_deg", s.angle_deg);
    c.choice("vessel.shape", kShapeNames, s.shape);
    c.number("vessel.radius_cm", s.radius_cm);
    c.number("sample_volume.start_cm", s.start_cm);
    c.number("sample_volume.length_cm", s.length_cm);
    c.choice("sample_volume.window", kWindowNames, s.window);
    c.number("sample_volume.sigma_cm", s.sigma_cm);
    c.choice("probe.model", kProbeNames, s.probe);
    c.number("probe.beam_waist_cm", s.beam_waist_cm);
    c.number("probe.pulse_cycles", s.pulse_cycles);
    c.number("probe.gate_length_cm", s.gate_length_cm);
    c.number("probe.gate_depth_cm", s.gate_depth_cm);
    c.number("probe.attenuation_db_cm_mhz", s.attenuation_db_cm_mhz);
    c.number("scatterers.density_per_cm", s.density_per_cm);
    c.boolean("scatterers.weight_by_amplitude", s.weight_by_amplitude);
    c.choice("flow.profile", kProfileNames, s.profile);
    c.number("flow.exponent", s.exponent);
    c.number("flow.kinematic_viscosity_cm2_s", s.viscosity_cm2_s);
    c.number("flow.turbulence_intensity", s.turbulence_intensity);
    c.number("flow.velocity_cm_s", s.velocity_cm_s);
    c.choice("flow.waveform", kWaveformNames, s.waveform);
    c.text("flow.waveform_file");
    c.pairs("flow.waveform_table", "[time_s, velocity_cm_s]", s.waveform_table);
    c.number("flow.period_s", s.period_s);
    c.pairs("flow.harmonics", "[amplitude_cm_s, phase_deg]", s.harmonics);
    double snr_db = 0;
    c.number("noise.snr_db", snr_db);
    double noise_power = 0;
    c.number("noise.power", noise_power);
    c.integer("noise.seed", s.noise_seed);
    double ratio_db = 0;
    c.number("clutter.ratio_db", ratio_db);
    c.number("clutter.wall_velocity_cm_s", s.wall_velocity_cm_s);
    c.number("clutter.wall_frequency_hz", s.wall_frequency_hz);
    c.text("provenance.program");
    c.text("provenance.file");
    int64_t file_number = 0;
    c.integer("provenance.file_number", file_number);
    c.text("provenance.kernel");
    c.text("provenance.waveform_file");
    double result = 0;
    for (const char* name : {"result.blood_power", "result.clutter_power", "result.noise_power", "result.womersley_alpha",
                             "result.womersley_series_error_cm_s"}) {
        c.number(name, result);
    }
    int64_t harmonics_used = 0;
    c.integer("result.womersley_harmonics", harmonics_used);
    c.report();
    if (c.given("noise.snr_db")) s.snr_db = snr_db;
    if (c.given("noise.power")) s.noise_power = noise_power;
    if (c.given("clutter.ratio_db")) s.clutter_ratio_db = ratio_db;

    if (c.given("run.steps") && s.steps < 1) c.problem("run.steps", "must be at least 1, not " + integer_text(s.steps));
    if (c.given("run.steps") && s.steps > kMaxSteps) {
        c.problem("run.steps", "must be at most " + integer_text(kMaxSteps) +
                                   " (the sample file's size, 8 bytes a step, must count in 64 bits), not " +
                                   integer_text(s.steps));
    }
    c.positive("run.dt_s", s.dt_s);
    if (c.given("run.dt_s") && s.dt_s > 0 && !(s.dt_s >= kMinDt && s.dt_s <= kMaxDt)) {
        c.problem("run.dt_s", "must be from 1e-12 to 1000 s (a sample rate from 0.001 Hz to 1e12 Hz), not " +
                                  shortest_text(s.dt_s));
    }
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
    if (c.given("flow.exponent") && s.exponent > kMaxExponent) {
        c.problem("flow.exponent", "must be at most 1e12 (beyond, the slowest laminae lie closer to the wall than a "
                                   "double tells apart), not " + shortest_text(s.exponent));
    }
    for (const char* name : {"noise.snr_db", "clutter.ratio_db"}) {
        const double db = std::string_view(name) == "noise.snr_db" ? snr_db : ratio_db;
        if (c.given(name) && !(std::fabs(db) <= kMaxDb)) {
            c.problem(name, "must be from -300 to 300 dB, not " + shortest_text(db));
        }
    }
    if (s.harmonics.size() > kMaxHarmonics) {
        c.problem("flow.harmonics", "has " + std::to_string(s.harmonics.size()) + " pairs; at most " +
                                        std::to_string(kMaxHarmonics) + " are taken");
    }
    if (c.given("sample_volume.sigma_cm") && s.window != WindowKind::gaussian) {
        c.problem("sample_volume.sigma_cm", "applies only to the gaussian window; the window is \"" +
                                                std::string(name_of(s.window)) + "\"");
    }
    if (c.given("flow.exponent") && s.profile != Profile::power_law) {
        c.problem("flow.exponent",
                  "applies only to the power_law profile; the profile is \"" + std::string(name_of(s.profile)) + "\"");
    }
    c.positive("flow.kinematic_viscosity_cm2_s", s.viscosity_cm2_s);
    if (c.given("flow.kinematic_viscosity_cm2_s") && s.profile != Profile::womersley) {
        c.problem("flow.kinematic_viscosity_cm2_s",
                  "applies only to the womersley profile; the profile is \"" + std::string(name_of(s.profile)) + "\"");
    }
    if (c.given("flow.turbulence_intensity") && !(s.turbulence_intensity >= 0 && s.turbulence_intensity < 0.25)) {
        c.problem("flow.turbulence_intensity",
                  "must be at least 0 and below 0.25 (each scatterer's speed factor 1 + intensity * n, n cut at "
                  "+-4, must stay above 0), not " + shortest_text(s.turbulence_intensity));
    }
    if (s.profile == Profile::womersley && s.shape != VesselShape::tube && c.given("flow.profile")) {
        c.problem("flow.profile", "\"womersley\" is the oscillating flow of a round tube, which a strip has no "
                                  "solution of this form for: set vessel.shape = \"tube\"");
    }
    check_probe_keys(c, s);
    check_points_apart(c, s);
    check_waveform(c, s);
    if (c.given("noise.seed") && s.noise_seed < 0) {
        c.problem("noise.seed", "must be from 0 to 9223372036854775807, not " + integer_text(s.noise_seed));
    }
    if (c.given("noise.seed") && !s.snr_db && !s.noise_power) {
        c.problem("noise.seed", "applies only with noise.snr_db or noise.power");
    }
    c.positive("noise.power", noise_power);
    if (c.given("noise.power") && !(noise_power < 1e300)) {
        c.problem("noise.power", "must be below 1e300, not " + shortest_text(noise_power));
    }
    if (s.snr_db && s.noise_power) {
        const bool power_later = c.find("noise.power")->rank > c.find("noise.snr_db")->rank;
        c.problem(power_later ? "noise.power" : "noise.snr_db",
                  std::string("sets the noise a second way: noise.") + (power_later ? "snr_db" : "power") +
                      " sets it already; give one");
    }
    if (c.given("clutter.wall_velocity_cm_s") && !(s.wall_velocity_cm_s >= 0)) {
        c.problem("clutter.wall_velocity_cm_s", "must be at least 0, not " + shortest_text(s.wall_velocity_cm_s));
    }
    c.positive("clutter.wall_frequency_hz", s.wall_frequency_hz);
    for (const char* name : {"clutter.wall_velocity_cm_s", "clutter.wall_frequency_hz"}) {
        if (c.given(name) && !s.clutter_ratio_db) c.problem(name, "applies only with clutter.ratio_db");
    }
    c.report();

    read_waveform_table(c, source, s);
    c.report();

    if (!c.given("sample_volume.sigma_cm")) s.sigma_cm = s.length_cm / 6;
    if (s.probe == ProbeModel::pulsed) {
        if (!c.given("probe.gate_length_cm")) s.gate_length_cm = pulse_length_cm(s);
        if (!c.given("probe.gate_depth_cm")) s.gate_depth_cm = centre_depth_cm(s);
    }
    check_geometry(c, s);
    check_probe_extent(c, s);
    const double top_speed = check_turbulent_speed(c, s, check_speed(c, s));
    check_clutter_beam(c, s);
    check_clutter_swing(c, s);
    const std::string why_not = builtin_cannot_make(s);
    if (!c.given("run.generator")) {
        s.generator = why_not.empty() ? Generator::builtin : Generator::counter;
    } else if (s.generator == Generator::builtin && !why_not.empty()) {
        fail(c.find("run.generator")->where, why_not);
    }
    if (s.generator == Generator::counter) check_counter_field(c, s, top_speed);
    return s;
}

Scenario load_scenario(const std::optional<std::string>& path, const std::vector<std::string>& sets,
                       const std::vector<std::string>& origins) {
    if (!path) return parse_scenario("", "", sets, origins);
    const std::string shown = shown_arg(*path);
    if (path->find('\0') != std::string::npos) fail(shown, "the scenario's path holds a NUL character");
    std::string text;
    if (const std::string why = read_bounded(*path, kMaxTomlBytes, text); !why.empty()) {
        fail(shown, "cannot read the scenario: " + why);
    }
    return parse_scenario(text, *path, sets, origins);
}

double womersley_alpha(const Scenario& s) {
    if (s.waveform == WaveformShape::constant || !(s.period_s > 0)) return 0.0;
    return s.radius_cm * std::sqrt(2 * std::numbers::pi / (s.period_s * s.viscosity_cm2_s));
}

std::optional<WomersleySeries> womersley_series(const Scenario& s) {
    if (s.profile != Profile::womersley || s.waveform != WaveformShape::table) return std::nullopt;
    std::vector<double> times;
    std::vector<double> speeds;
    for (const auto& [t, v] : s.waveform_table) {
        times.push_back(t);
        speeds.push_back(v);
    }
    const TableSeries taken = table_series(Waveform::table(times, speeds));
    return WomersleySeries{taken.harmonics, taken.error, taken.swing, taken.within()};
}

std::vector<std::string> womersley_summary(const Scenario& s) {
    std::vector<std::string> out;
    if (s.profile != Profile::womersley) return out;
    std::string line;
    append_printf(line, "womersley      alpha %.6g", womersley_alpha(s));
    out.push_back(line);
    if (const std::optional<WomersleySeries> series = womersley_series(s)) {
        const double part = series->swing_cm_s > 0 ? 100 * series->error_cm_s / series->swing_cm_s : 0.0;
        line.clear();
        append_printf(line, "womersley      harmonics %d", series->harmonics);
        out.push_back(line);
        line.clear();
        append_printf(line, "womersley      series error %.6g cm/s (%.3g %% of the curve's swing of %.6g cm/s)",
                      series->error_cm_s, part, series->swing_cm_s);
        out.push_back(line);
        if (!series->within) {
            line.clear();
            append_printf(line,
                          "womersley      warning: the table's Fourier series at %d harmonics, the most the profile "
                          "takes, is up to %.6g cm/s from its spline (%.3g %% of its swing, more than 0.5 %%); the run "
                          "follows the series",
                          series->harmonics, series->error_cm_s, part);
            out.push_back(line);
        }
    }
    return out;
}

std::string waveform_warning(const Scenario& s) {
    if (s.waveform != WaveformShape::table || s.waveform_table.size() < 3) return {};
    std::vector<double> times;
    std::vector<double> speeds;
    for (const auto& [t, v] : s.waveform_table) {
        times.push_back(t);
        speeds.push_back(v);
    }
    const Waveform table = Waveform::table(times, speeds);
    const std::vector<Waveform::Excursion> beyond = table.table_excursions(kTableExcursionShare);
    if (beyond.empty()) return {};
    const double lo = table.rows_min_speed();
    const double hi = table.rows_max_speed();
    std::string out;
    append_printf(out,
                  "the waveform table's periodic cubic spline leaves its rows' range (%.6g to %.6g cm/s) by more "
                  "than 5 %% of their swing of %.6g cm/s, to ",
                  lo, hi, hi - lo);
    for (size_t i = 0; i < beyond.size(); ++i) {
        append_printf(out, "%s%.6g cm/s at %.6g s", i == 0 ? "" : ", ", beyond[i].v, beyond[i].t);
    }
    append_printf(out,
                  " (the curve's swing %.6g cm/s); the run follows the curve (more rows where the speed turns keep "
                  "it near them)",
                  table.max_speed() - table.min_speed());
    return out;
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
    if (s.probe != ProbeModel::point) return "the builtin generator has only the point probe" + use;
    if (s.angle1_deg != 0) {
        return "the builtin generator has the first transducer point on the flow axis only (transducers.angle1_deg = 0)" +
               use;
    }
    if (s.shape != VesselShape::strip) return "the builtin generator makes only the strip" + use;
    if (s.profile != Profile::plug) return "the builtin generator makes only plug flow" + use;
    if (s.waveform != WaveformShape::constant) return "the builtin generator makes only a constant waveform" + use;
    if (s.turbulence_intensity > 0) return "the builtin generator makes no disturbed flow (flow.turbulence_intensity)" + use;
    if (!(s.velocity_cm_s > 0)) return "the builtin generator needs flow.velocity_cm_s greater than 0" + use;
    if (s.seed < 0 || s.seed > kBuiltinMaxSeed) return "the builtin generator takes run.seed up to 4294967295" + use;
    if (s.steps > std::numeric_limits<int32_t>::max()) return "the builtin generator runs at most 2147483647 steps" + use;
    const double length = builtin_field_length(s);
    // Its positions are floats.
    if (!(s.radius_cm <= 1e38)) return "the builtin field holds positions as floats, so vessel.radius_cm must be at most 1e38" + use;
    if (!(length <= 1e38)) return "the builtin field of " + shortest_text(length) + " cm would not fit positions held as floats" + use;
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
