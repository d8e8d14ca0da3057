/*
 * Merges a TOML text and single "TABLE.KEY=VALUE" strings into one flat map keyed "TABLE.KEY",
 * then checks typed values out of that map. Both readers look names up in the same catalogue,
 * convert values through value_of and store a place text and a rank beside each value. Storing
 * replaces what the key held, so the file has to be read before the settings that override it.
 * KeyedChecks refers to that map without copying it and gathers problems instead of throwing.
 * Values it hands out count as checked only once report() has returned.
 */
#include "io/keyed_toml.hpp"

#include <algorithm>
#include <cmath>
#include <toml++/toml.h>

#include "common/append_printf.hpp"
#include "common/number_text.hpp"
#include "common/shown_arg.hpp"
#include "common/toml_bounds.hpp"

namespace kelvadon {

namespace {

bool known_table(const KeyCatalogue& c, std::string_view t) {
    return std::find(c.tables.begin(), c.tables.end(), t) != c.tables.end();
}

// The result points into the catalogue's own array, so it lives as long as that array does. It is
// null when the pair is not listed.
const KeyRef* find_key(const KeyCatalogue& c, std::string_view table, std::string_view key) {
    for (const KeyRef& k : c.keys) {
        if (k.table == table && k.key == key) return &k;
    }
    return nullptr;
}

std::string table_list(const KeyCatalogue& c) {
    std::string out;
    for (std::string_view t : c.tables) {
        if (!out.empty()) out += ", ";
        out += t;
    }
    return out;
}

std::string keys_of(const KeyCatalogue& c, std::string_view table) {
    std::string out;
    for (const KeyRef& k : c.keys) {
        if (k.table != table) continue;
        if (!out.empty()) out += ", ";
        out += k.key;
    }
    return out;
}

std::string unknown_table(const KeyCatalogue& c, std::string_view t) {
    return "unknown table [" + shown_arg(t) + "]; the tables are " + table_list(c);
}

// A name outside any table: a key put before its table's header, or a
// table that does not exist.
std::string unknown_table_or_key(const KeyCatalogue& c, std::string_view name) {
    // The first key of that name in catalogue order decides, so a name that two tables share is
    // placed in the earlier one. With run.steps listed, a stray steps gives "steps belongs in the
    // table [run]".
    for (const KeyRef& k : c.keys) {
        if (k.key == name) return shown_arg(name) + " belongs in the table [" + std::string(k.table) + "]";
    }
    return unknown_table(c, name);
}

std::string unknown_key(const KeyCatalogue& c, std::string_view table, std::string_view key) {
    return "unknown key " + shown_arg(std::string(table) + "." + std::string(key)) + "; the keys of [" +
           std::string(table) + "] are " + keys_of(c, table);
}

// Maps the parser's types to the header's own enum, which keeps toml++ out of the header. There is
// no default label, so a compiler can warn when an enumerator is not handled.
ValueType type_of(toml::node_type t) {
    switch (t) {
        case toml::node_type::integer: return ValueType::integer;
        case toml::node_type::floating_point: return ValueType::floating_point;
        case toml::node_type::string: return ValueType::string;
        case toml::node_type::boolean: return ValueType::boolean;
        case toml::node_type::date: return ValueType::date;
        case toml::node_type::time: return ValueType::time;
        case toml::node_type::date_time: return ValueType::date_time;
        case toml::node_type::array: return ValueType::array;
        case toml::node_type::table: return ValueType::table;
        case toml::node_type::none: break;
    }
    return ValueType::none;
}

// The as_ calls return null for a node of another type, so at most one of these fields is filled.
// Dates, times and tables keep only their type, which is enough to say in a message what was
// found.
KeyedValue value_of(const toml::node& n) {
    KeyedValue v;
    v.type = type_of(n.type());
    if (const auto* i = n.as_integer()) v.integer = i->get();
    if (const auto* f = n.as_floating_point()) v.number = f->get();
    if (const auto* s = n.as_string()) v.text = s->get();
    if (const auto* b = n.as_boolean()) v.boolean = b->get();
    // Arrays are copied recursively: [[0, 1.5]] becomes one item that is itself an array, holding
    // an integer and a float. KeyedChecks::pairs relies on this nesting.
    if (const auto* a = n.as_array()) {
        for (const toml::node& item : *a) v.items.push_back(value_of(item));
    }
    return v;
}

// The line of a node, or of its key when the node has none (a table made by
// a dotted key).
uint32_t line_of(const toml::key& k, const toml::node& n) {
    // toml++ counts lines from 1, so 0 means that the node has no position.
    return n.source().begin.line != 0 ? n.source().begin.line : k.source().begin.line;
}

std::string file_where(const std::string& source, uint32_t line) {
    std::string w = shown_arg(source);
    append_printf(w, ":%u", static_cast<unsigned>(line));
    return w;
}

// The message already carries its place; line is kept apart only to find the earliest problem.
struct LineProblem {
    uint32_t line;
    std::string message;
};

// A word a setting may give without quotes, taken as a string: a letter,
// then letters, digits and _ - . (tube, power_law).
bool bare_word(std::string_view text) {
    // Plain character ranges do not depend on the locale, and bytes outside ASCII fail them.
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.empty() || !letter(text[0])) return false;
    for (const char c : text) {
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

std::string a_type(ValueType t) {
    switch (t) {
        case ValueType::integer: return "an integer";
        case ValueType::floating_point: return "a float";
        case ValueType::string: return "a string";
        case ValueType::boolean: return "true or false";
        case ValueType::date: return "a date";
        case ValueType::time: return "a time";
        case ValueType::date_time: return "a date-time";
        case ValueType::array: return "an array";
        case ValueType::table: return "a table";
        case ValueType::none: break;
    }
    return "nothing";
}

// Does not return, and callers rely on that: read_keyed_setting uses its rule after a null check
// that ends here.
void fail_at(const std::string& where, const std::string& what) {
    throw KeyedInputError(where.empty() ? what : where + ": " + what);
}

void fail_from(const Entry& e, std::string_view key, const std::string& what) {
    // With key run.seed, the place "--set run.seed" gives "--set run.seed: what", while
    // "run.toml:3" gives "run.toml:3: run.seed: what". A setting placed by its own origin text
    // does not match either, so the key is named there too.
    if (e.where == "--set " + std::string(key)) fail_at(e.where, what);
    fail_at(e.where, std::string(key) + ": " + what);
}

void fail_at_first(const KeyedChecks& c, const KeyProblem& p) {
    std::string where;
    // The order of p.at decides the place, not the rank of the entries. When none is given, where
    // stays empty and fail_at leaves the place out.
    for (const std::string_view name : p.at) {
        if (const Entry* e = c.find(name)) {
            where = e->where;
            break;
        }
    }
    if (p.named.empty() || where == "--set " + std::string(p.named)) fail_at(where, p.what);
    fail_at(where, std::string(p.named) + ": " + p.what);
}

void read_keyed_file(std::string_view text, const std::string& source, const KeyCatalogue& keys, Entries& entries) {
    toml::table root;
    // The bounds are checked on the raw text first, so text beyond them does not reach the parser.
    if (const std::string beyond = toml_beyond_bounds(text); !beyond.empty()) {
        fail_at(shown_arg(source), "the " + std::string(keys.what) + " is not read: " + beyond);
    }
    try {
        root = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        // Parser errors are turned into KeyedInputError, so callers have one type to catch for bad
        // input.
        fail_at(file_where(source, e.source().begin.line), shown_arg(e.description(), 200));
    }
    std::vector<LineProblem> problems;
    for (auto&& [tkey, tnode] : root) {
        const uint32_t tline = line_of(tkey, tnode);
        const std::string where = file_where(source, tline);
        if (!known_table(keys, tkey.str())) {
            problems.push_back({tline, where + ": " + unknown_table_or_key(keys, tkey.str())});
            continue;
        }
        const toml::table* table = tnode.as_table();
        // Reached by a known table name used as something else: run = 5 gives "run must be a
        // table, not an integer", and [[run]] is reported as an array.
        if (table == nullptr) {
            problems.push_back({tline, where + ": " + std::string(tkey.str()) + " must be a table, not " +
                                           a_type(type_of(tnode.type()))});
            continue;
        }
        for (auto&& [key, node] : *table) {
            const uint32_t line = line_of(key, node);
            const KeyRef* rule = find_key(keys, tkey.str(), key.str());
            if (rule == nullptr) {
                problems.push_back({line, file_where(source, line) + ": " + unknown_key(keys, tkey.str(), key.str())});
                continue;
            }
            // The same "TABLE.KEY" form that read_keyed_setting stores under, so a later setting
            // replaces this entry.
            std::string name = std::string(rule->table) + "." + std::string(rule->key);
            // Good keys are stored even when others are bad, so entries may be partly filled when
            // this function throws.
            entries[name] = Entry{value_of(node), file_where(source, line), Rank{Origin::file, line}};
        }
    }
    if (!problems.empty()) {
        // On equal lines min_element keeps the first one met, which is the first in key order.
        throw KeyedInputError(
            std::min_element(problems.begin(), problems.end(), [](const LineProblem& a, const LineProblem& b) {
                return a.line < b.line;
            })->message);
    }
}

void read_keyed_setting(const std::string& arg, const std::string& origin, int64_t order, const KeyCatalogue& keys,
                        Entries& entries) {
    // Only the first = splits, so a value may contain more of them. Without any, substr(0, npos)
    // takes the whole argument, which lets where name it in the message that follows.
    const size_t eq = arg.find('=');
    const std::string key = arg.substr(0, eq);
    const std::string where = origin.empty() ? "--set " + shown_arg(key) : origin;
    if (eq == std::string::npos) fail_at(where, "expected KEY=VALUE, such as " + std::string(keys.example));
    const size_t dot = key.find('.');
    // A table name alone gets its own message here; unknown_table_or_key would call it an unknown
    // table.
    if (dot == std::string::npos && known_table(keys, key)) {
        fail_at(where, "[" + key + "] is a table, not a value: give its keys one by one, " + key +
                           ".KEY=VALUE; the keys of [" + key + "] are " + keys_of(keys, key));
    }
    if (dot == std::string::npos) fail_at(where, unknown_table_or_key(keys, key));
    // Split at the first dot: a.b.c is looked up as key b.c in table a. The table is tested before
    // the key so that the message can list the right names.
    const std::string table = key.substr(0, dot);
    if (!known_table(keys, table)) fail_at(where, unknown_table(keys, table));
    const std::string name = key.substr(dot + 1);
    const KeyRef* rule = find_key(keys, table, name);
    if (rule == nullptr) fail_at(where, unknown_key(keys, table, name));
    const std::string text = arg.substr(eq + 1);
    // An empty string is still possible as run.name="", since the text is then the two quote
    // characters.
    if (text.empty()) fail_at(where, "no value after =");

    KeyedValue v;
    if (const std::string beyond = toml_beyond_bounds("v = " + text); !beyond.empty()) {
        // The value is parsed as the one line "v = VALUE": not a line of the user's.
        const bool at_line = beyond.rfind("line ", 0) == 0 && beyond.find(": ") != std::string::npos;
        fail_at(where, "the value " + shown_arg(text) + " is not read: " +
                           (at_line ? beyond.substr(beyond.find(": ") + 2) : beyond));
    }
    try {
        const toml::table t = toml::parse(std::string_view("v = " + text), std::string_view("--set"));
        // A line break in the value could add keys of its own: "1", a new line and "w = 2" parse
        // into a table of two. The KeyedInputError thrown here is not a parse_error, so the
        // handler below does not catch it.
        if (t.size() != 1 || !t.contains("v")) fail_at(where, "the value " + shown_arg(text) + " is more than one value");
        v = value_of(*t.get("v"));
    } catch (const toml::parse_error& e) {
        // Bare words are tried only after TOML has refused the text, so true stays a boolean and
        // inf a float, while tube becomes a string.
        if (!bare_word(text)) {
            std::string what = "the value " + shown_arg(text) + " does not read as TOML (" +
                               shown_arg(e.description(), 200) + ")";
            // A path or other text where a string is taken, not quoted: how
            // to quote it.
            if (rule->text && text[0] != '"' && text[0] != '\'') {
                what += "; text other than a bare word goes in double quotes, as a TOML string";
                // The ready-made example is shown only when the text can stand unchanged inside
                // both pairs of quotes. For key run.out and text /tmp/a it reads
                // 'run.out="/tmp/a"'.
                if (text.find_first_of("\"'\\") == std::string::npos && shown_arg(text) == text) {
                    what += ": '" + key + "=\"" + text + "\"'";
                }
            }
            fail_at(where, what);
        }
        // The parse threw before v was assigned, so its other fields still have their defaults.
        v.type = ValueType::string;
        v.text = text;
    }
    // The last call for a key wins, whatever its order value; order only ranks problems.
    entries[key] = Entry{std::move(v), where, Rank{Origin::setting, order}};
}

std::string KeyedChecks::shortest(double v) { return shortest_text(v); }

// The map's transparent comparison takes a string_view without building a string. The pointer
// stays valid while the entry is in the map.
const Entry* KeyedChecks::find(std::string_view name) const {
    const auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

// The name must have an entry, since the place and rank are read from it; the checks below look it
// up first.
void KeyedChecks::problem(std::string_view name, const std::string& what) {
    const Entry* e = find(name);
    problems_.push_back({e->rank, e->where + ": " + std::string(name) + " " + what});
}

// shown may be a part such as flow.harmonics[2], which has no entry, so entry names the key that
// supplies place and rank.
void KeyedChecks::problem(const std::string& shown, const std::string& what, std::string_view entry) {
    const Entry* e = find(entry);
    problems_.push_back({e->rank, e->where + ": " + shown + " " + what});
}

void KeyedChecks::problem_text(std::string_view name, const std::string& text) {
    const Entry* e = find(name);
    const std::string key = std::string(name) + ": ";
    // At "--set run.seed", the text "run.seed: too big" loses its prefix; at a file line it is
    // kept whole.
    const bool named = e->where == "--set " + std::string(name) && text.rfind(key, 0) == 0;
    problems_.push_back({e->rank, e->where + ": " + (named ? text.substr(key.size()) : text)});
}

// As in the other typed checks, out is left alone when the entry is absent or wrong, so a default
// set by the caller stays. A float such as 3.0 is not taken as an integer.
void KeyedChecks::integer(std::string_view name, int64_t& out) {
    const Entry* e = find(name);
    if (e == nullptr) return;
    if (e->value.type != ValueType::integer) return problem(name, "must be an integer, not " + a_type(e->value.type));
    out = e->value.integer;
}

void KeyedChecks::number(std::string_view name, double& out) {
    const Entry* e = find(name);
    if (e == nullptr) return;
    if (e->value.type == ValueType::integer) {
        // Integers beyond 2^53 in size may be rounded here.
        out = static_cast<double>(e->value.integer);
    } else if (e->value.type == ValueType::floating_point) {
        // TOML has inf and nan as floats, so they arrive here as ordinary values.
        if (!std::isfinite(e->value.number)) return problem(name, "must be finite, not " + shortest_text(e->value.number));
        out = e->value.number;
    } else {
        return problem(name, "must be a number, not " + a_type(e->value.type));
    }
}

void KeyedChecks::boolean(std::string_view name, bool& out) {
    const Entry* e = find(name);
    if (e == nullptr) return;
    if (e->value.type != ValueType::boolean) return problem(name, "must be true or false, not " + a_type(e->value.type));
    out = e->value.boolean;
}

void KeyedChecks::text(std::string_view name, std::string* out) {
    const Entry* e = find(name);
    if (e == nullptr) return;
    if (e->value.type != ValueType::string) return problem(name, "must be a string, not " + a_type(e->value.type));
    // A null out asks for the type check alone.
    if (out != nullptr) *out = e->value.text;
}

void KeyedChecks::choice(std::string_view name, std::span<const std::string_view> names, int& out) {
    const Entry* e = find(name);
    if (e == nullptr) return;
    const size_t n = names.size();
    std::string list;
    for (size_t i = 0; i < n; ++i) {
        // Two names read "a" or "b", three read "a", "b", or "c". The list is built before the
        // type check because both messages use it.
        list += i == 0 ? "" : i + 1 == n ? (n == 2 ? " or " : ", or ") : ", ";
        list += '"';
        list += names[i];
        list += '"';
    }
    if (e->value.type != ValueType::string) return problem(name, "must be " + list + ", not " + a_type(e->value.type));
    for (size_t i = 0; i < n; ++i) {
        // The match is exact, including case. The index follows the order of names, so reordering
        // them changes what out means.
        if (e->value.text == names[i]) {
            out = static_cast<int>(i);
            return;
        }
    }
    problem(name, "must be " + list + ", not \"" + shown_arg(e->value.text) + "\"");
}

void KeyedChecks::pairs(std::string_view name, std::string_view what, std::vector<std::pair<double, double>>& out) {
    const Entry* e = find(name);
    if (e == nullptr) return;
    if (e->value.type != ValueType::array) {
        return problem(name, "must be an array of " + std::string(what) + " pairs, not " + a_type(e->value.type));
    }
    // Filled apart from out, so a bad item leaves the caller's vector as it was. The first bad
    // item ends the check.
    std::vector<std::pair<double, double>> read;
    for (size_t i = 0; i < e->value.items.size(); ++i) {
        const KeyedValue& item = e->value.items[i];
        const std::string item_name = std::string(name) + "[" + std::to_string(i) + "]";
        double v[2] = {0, 0};
        const bool pair = item.type == ValueType::array && item.items.size() == 2;
        // An item of the wrong shape skips this loop and is reported after it, so items[k] is read
        // only when there are exactly two.
        for (size_t k = 0; pair && k < 2; ++k) {
            const KeyedValue& x = item.items[k];
            const std::string number_name = item_name + "[" + std::to_string(k) + "]";
            if (x.type == ValueType::integer) {
                v[k] = static_cast<double>(x.integer);
            } else if (x.type == ValueType::floating_point) {
                if (!std::isfinite(x.number)) {
                    return problem(number_name, "must be finite, not " + shortest_text(x.number), name);
                }
                v[k] = x.number;
            } else {
                return problem(number_name, "must be a number, not " + a_type(x.type), name);
            }
        }
        if (!pair) {
            // For [1, 2, 3] this gives "an array of 3"; an item that is no array is named by its
            // type.
            const std::string was =
                item.type == ValueType::array ? "an array of " + std::to_string(item.items.size()) : a_type(item.type);
            return problem(item_name, "must be a pair of numbers " + std::string(what) + ", not " + was, name);
        }
        read.emplace_back(v[0], v[1]);
    }
    out = std::move(read);
}

void KeyedChecks::report() {
    if (problems_.empty()) return;
    throw KeyedInputError(std::min_element(problems_.begin(), problems_.end(), [](const Problem& a, const Problem& b) {
                              return a.rank < b.rank;
                          })->message);
}

}  // namespace kelvadon
