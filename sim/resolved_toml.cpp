// The text of the two files written beside a run's samples: the resolved
// scenario (TOML) and the SigMF metadata (JSON).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <type_traits>
#include <variant>
#include <utility>
#include <vector>

#include "common/append_printf.hpp"
#include "sim/finish.hpp"
#include "sim/number_text.hpp"
#include "sim/outputs.hpp"
#include "sim/scenario.hpp"
#include "sim/scenario_schema.hpp"

namespace kelvadon::sim {

namespace {

// A string quoted for TOML and JSON alike: both take \" \\ and \uXXXX.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and pass for a control
        // character; as unsigned it is 195 and is copied, which keeps UTF-8 sequences whole.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            append_printf(out, "\\u%04x", static_cast<unsigned>(u));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// An array of number pairs, one pair a line when there are many.
std::string pairs_text(const Pairs& v) {
    // Up to 4 pairs share a line; 5 or more take a line apiece, with a comma after the last as
    // well, which a TOML array allows. JSON does not, so this text suits the TOML file alone.
    const bool long_form = v.size() > 4;
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        out += long_form ? "\n  " : i == 0 ? "" : " ";
        out += '[';
        out += toml_float_text(v[i].first);
        out += ", ";
        out += toml_float_text(v[i].second);
        out += ']';
        if (i + 1 < v.size() || long_form) out += ",";
    }
    out += long_form ? "\n]" : "]";
    return out;
}

// Gathers the TOML text in order, with a blank line before a table's header unless the text is
// still empty. Keys and values are written as given, so a value must already be in TOML form.
class TomlText {
public:
    void table(std::string_view name) {
        if (!text_.empty()) text_ += '\n';
        text_ += '[';
        text_ += name;
        text_ += "]\n";
    }
    void comment(const std::string& c) { text_ += "# " + c + "\n"; }
    void line(std::string_view key, const std::string& value) { text_ += std::string(key) + " = " + value + "\n"; }
    // Moves the text out, so it is the last call on the object.
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

// Writes the rows of one part, a table header before the first key written
// of each table.
template <typename Value>
void write_part(TomlText& t, Part part, const Value& value_of) {
    // Starts empty for each part. The header is repeated whenever the table changes, and TOML
    // refuses a table defined twice, so the schema must keep the rows of a table together and
    // within one part.
    std::string_view table;
    for (const KeySpec& row : scenario_schema()) {
        if (row.part != part) continue;
        std::string line;
        // Asked before the header is written, so a table whose rows are all left out gets no
        // header.
        if (!value_of(row, line)) continue;
        if (row.table() != table) {
            table = row.table();
            t.table(table);
        }
        // Splits the comment at its newlines, one comment line apiece; without a newline, find
        // gives npos and min makes it the end. An empty comment writes nothing.
        for (size_t at = 0; at < row.comment.size();) {
            const size_t end = std::min(row.comment.find('\n', at), row.comment.size());
            t.comment(std::string(row.comment.substr(at, end - at)));
            at = end + 1;
        }
        t.line(row.key(), line);
    }
}

}  // namespace

std::string resolved_toml(const Scenario& s, const std::string& program_version, int32_t fileno,
                          const std::string& sample_file, const FinishPowers* powers, const char* kernel) {
    TomlText t;
    t.comment("The scenario of the kelvadon-sim run that wrote " + sample_file + ", every key with the value used.");
    t.comment("Written last: a sample file without it is a run that did not finish.");
    t.comment("kelvadon-sim " + sample_file + ".toml makes the same samples again.");
    // The alpha stays 0 and the series absent unless the profile is womersley, whose values are
    // worked out just below.
    Record record{s, program_version, fileno, sample_file, powers, kernel, 0.0, std::nullopt};
    if (s.profile == Profile::womersley) {
        record.womersley_alpha = womersley_alpha(s);
        record.series = womersley_series(s);
    }
    // A row's record function gives one of several types. The monostate means that the value does
    // not apply to this run, and returning false makes write_part leave the row out.
    const auto recorded = [&](const KeySpec& row, std::string& line) {
        const Recorded v = row.record(record);
        if (const auto* i = std::get_if<int64_t>(&v)) line = integer_text(*i);
        if (const auto* d = std::get_if<double>(&v)) line = toml_float_text(*d);
        if (const auto* text = std::get_if<std::string>(&v)) line = quoted(*text);
        return !std::holds_alternative<std::monostate>(v);
    };
    const auto scenario_value = [&](const KeySpec& row, std::string& line) {
        if (!written(row, s)) return false;
        std::visit(
            [&](auto m) {
                // The schema row holds a pointer to a member of Scenario, and the member's type
                // picks the text form at compile time. A row without a member must be kept out of
                // this branch, as s.*m would not compile for it.
                if constexpr (!std::is_same_v<decltype(m), std::monostate>) {
                    using T = std::remove_cvref_t<decltype(s.*m)>;
                    const T& v = s.*m;
                    if constexpr (std::is_same_v<T, int64_t>) {
                        line = integer_text(v);
                    } else if constexpr (std::is_same_v<T, double>) {
                        line = toml_float_text(v);
                    } else if constexpr (std::is_same_v<T, std::optional<double>>) {
                        // Read without a check: written() must already have turned away a row
                        // whose optional is empty.
                        line = toml_float_text(*v);
                    } else if constexpr (std::is_same_v<T, bool>) {
                        line = v ? "true" : "false";
                    } else if constexpr (std::is_same_v<T, std::string>) {
                        line = quoted(v);
                    } else if constexpr (std::is_same_v<T, Pairs>) {
                        line = pairs_text(v);
                    } else {
                        // The types left over are the enumerations, written by the name that
                        // name_of has for them.
                        line = quoted(name_of(v));
                    }
                }
            },
            row.member);
        return true;
    };
    // The three parts follow one another in the file, and the first and last take their values
    // from record, the middle one from s itself.
    write_part(t, Part::provenance, recorded);
    write_part(t, Part::scenario, scenario_value);
    write_part(t, Part::result, recorded);
    return t.take();
}

std::string sigmf_meta(const Scenario& s, const std::string& program_version, const std::string& sample_file) {
    // The carrier in plain digits when it is a whole number of hertz.
    std::string carrier;
    // Below 1e15 a double holds whole numbers exactly, so 2000000 is written with all its digits.
    // A fraction or a larger value takes the shortest text instead.
    if (s.frequency_hz == std::floor(s.frequency_hz) && s.frequency_hz < 1e15) {
        append_printf(carrier, "%.0f", s.frequency_hz);
    } else {
        carrier = shortest_text(s.frequency_hz);
    }
    const std::string wave = s.probe == ProbeModel::pulsed
                                 ? " Hz pulsed wave, one sample a pulse at the pulse repetition frequency"
                                 : " Hz continuous wave";
    const std::string description = "Quadrature Doppler signal of a " + carrier + wave +
                                    ", at baseband (in-phase, quadrature); the scenario is in " + sample_file + ".toml";
    std::string j = "{\n";
    j += "  \"global\": {\n";
    j += "    \"core:datatype\": \"cf32_le\",\n";
    // One complex sample is taken per step, so the rate is the step's inverse: a dt_s of 0.001
    // gives 1000.
    j += "    \"core:sample_rate\": " + shortest_text(1 / s.dt_s) + ",\n";
    j += "    \"core:version\": \"1.0.0\",\n";
    j += "    \"core:dataset\": " + quoted(sample_file) + ",\n";
    j += "    \"core:description\": " + quoted(description) + ",\n";
    j += "    \"core:recorder\": " + quoted("kelvadon-sim " + program_version) + "\n";
    j += "  },\n";
    j += "  \"captures\": [\n";
    j += "    {\n";
    j += "      \"core:sample_start\": 0\n";
    j += "    }\n";
    j += "  ],\n";
    j += "  \"annotations\": []\n";
    j += "}\n";
    return j;
}

}  // namespace kelvadon::sim
