#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A TOML file of known tables and keys, overridden by "TABLE.KEY=VALUE"
// settings, read into one entry a key with the place its value came from:
// the file's line, or the setting. Problems are reported the first in the
// order of their places (the file by line, then the settings in turn), named
// after that place and the key: "run.toml:3: run.steps must be at least 1,
// not 0", "--set run.seed: ...".

namespace kelvadon {

// Bad input: what() is the whole message after "error: ".
class KeyedInputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The type of a value as the file gives it.
enum class ValueType { none, integer, floating_point, string, boolean, date, time, date_time, array, table };

// "an integer", "a string", "true or false", ...
std::string a_type(ValueType t);

// A value as read, before it is checked.
struct KeyedValue {
    ValueType type = ValueType::none;
    int64_t integer = 0;
    double number = 0;
    std::string text;
    bool boolean = false;
    std::vector<KeyedValue> items;  // an array's
};

// Where a value came from: a line of the file, or a setting after it.
enum class Origin { file, setting };

// The order in which problems are reported: the file's lines, then the
// settings in the order given.
struct Rank {
    Origin origin = Origin::file;
    int64_t order = 0;  // the line, or the setting's index
    auto operator<=>(const Rank&) const = default;
};

struct Entry {
    KeyedValue value;
    std::string where;  // "FILE:LINE", "--set KEY", or the setting's own name
    Rank rank;
    Origin origin() const { return rank.origin; }
};

using Entries = std::map<std::string, Entry, std::less<>>;

// The known keys: each table's, in the order messages list them.
struct KeyRef {
    std::string_view table;
    std::string_view key;
    bool text = false;  // takes a string: an unquoted setting is told how to quote it
};
struct KeyCatalogue {
    std::span<const std::string_view> tables;
    std::span<const KeyRef> keys;
    std::string_view what;     // what the file is, for messages ("scenario")
    std::string_view example;  // a setting shown as an example, "TABLE.KEY=VALUE"
};

// Reads the file's keys into entries (source names the text in messages);
// unknown tables and keys are reported by line. Throws KeyedInputError.
void read_keyed_file(std::string_view text, const std::string& source, const KeyCatalogue& keys, Entries& entries);

// One setting "TABLE.KEY=VALUE": the value in TOML syntax, or a bare word
// (a letter, then letters, digits and _ - .) taken as a string. It is named
// "--set KEY" in messages, or by origin when that is not empty; order is its
// place among the settings. Throws KeyedInputError.
void read_keyed_setting(const std::string& arg, const std::string& origin, int64_t order, const KeyCatalogue& keys,
                        Entries& entries);

// The checks of the entries' values, each problem kept with its entry's
// rank until report() throws the first.
class KeyedChecks {
public:
    explicit KeyedChecks(const Entries& entries) : entries_(entries) {}

    const Entry* find(std::string_view name) const;
    bool given(std::string_view name) const { return find(name) != nullptr; }

    // "WHERE: NAME what", at the entry's rank.
    void problem(std::string_view name, const std::string& what);
    // A problem of a part of a value (such as flow.harmonics[2]), at the
    // place of the entry.
    void problem(const std::string& shown, const std::string& what, std::string_view entry);
    // A problem told in full after the value's place; a text that starts by
    // naming the key, "KEY: ...", does not name it again after a --set that
    // names it already.
    void problem_text(std::string_view name, const std::string& text);

    // The value of a given entry as the type asked for; a value of another
    // type is a problem. Nothing happens for an entry not given.
    void integer(std::string_view name, int64_t& out);
    void number(std::string_view name, double& out);  // an integer too; finite
    void boolean(std::string_view name, bool& out);
    void text(std::string_view name, std::string* out = nullptr);
    // One of names: out is its index.
    void choice(std::string_view name, std::span<const std::string_view> names, int& out);
    // An array of [a, b] number pairs (what names them in messages, such as
    // "[time_s, velocity_cm_s]").
    void pairs(std::string_view name, std::string_view what, std::vector<std::pair<double, double>>& out);

    void positive(std::string_view name, double v) {
        if (given(name) && !(v > 0)) problem(name, "must be greater than 0, not " + shortest(v));
    }

    // Throws the first problem, if any.
    void report();

private:
    static std::string shortest(double v);
    struct Problem {
        Rank rank;
        std::string message;
    };
    const Entries& entries_;
    std::vector<Problem> problems_;
};

// The message "WHERE: what", or what alone without a place.
[[noreturn]] void fail_at(const std::string& where, const std::string& what);

// A problem that follows from several values: what, at the place of the
// first given of at (no place when none is), named after the key named
// ("KEY: what") unless that is empty or a --set of it names it already.
struct KeyProblem {
    std::string_view named;
    std::vector<std::string_view> at;
    std::string what;
};
[[noreturn]] void fail_at_first(const KeyedChecks& c, const KeyProblem& p);

// A problem that a key's value leads to, named after the key, "FILE:LINE:
// KEY: what", or "--set KEY: what" where its --set names it already.
[[noreturn]] void fail_from(const Entry& e, std::string_view key, const std::string& what);

}  // namespace kelvadon
