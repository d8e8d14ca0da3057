/*
 * Turns the text of a table waveform into rows in one pass, line by line, stopping at the first
 * problem. Each line is split at its single comma and both halves must be whole numbers; a row
 * that passes is stored together with its label, so the two vectors grow in step. Rows stored
 * before a problem stay in the output, so look at the returned text first.
 */
#include "field/waveform_csv.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "common/number_text.hpp"
#include "common/shown_arg.hpp"

namespace kelvadon {

namespace {

std::string_view trimmed(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
    return t;
}

// The whole field as a number, or false.
bool read_number(std::string_view field, double& out) {
    // std::from_chars takes neither leading blanks nor a plus sign, so both go first.
    field = trimmed(field);
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    if (field.empty()) return false;
    const auto r = std::from_chars(field.data(), field.data() + field.size(), out);
    // The end pointer check refuses "1.5x", where the parse stops early; an out-of-range number
    // fails through ec.
    return r.ec == std::errc() && r.ptr == field.data() + field.size();
}

}  // namespace

std::string read_waveform_csv(std::string_view whole, TableRows& out) {
    if (whole.size() > kMaxTableBytes) return out.name + " is larger than 1 MiB";
    // A UTF-8 byte-order mark, as spreadsheets write it before the first
    // row, is no part of the row.
    const size_t start = whole.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    std::string problem;
    int line = 0;
    bool first = true;
    for (size_t at = start; problem.empty() && at < whole.size();) {
        // Without a closing newline the search gives npos, cut here to the text's size, so the
        // last line is still read.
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
        // A first line "1,abc" is a problem, not a header, because its first field is a number.
        if (!ok && first && !read_number(text.substr(0, comma), t)) {
            first = false;  // the header
            continue;
        }
        first = false;
        if (!ok) {
            problem = where + ": expected time_s,velocity_cm_s, two numbers, not \"" + shown_arg(text, 60) + "\"";
        } else if (!std::isfinite(t) || !std::isfinite(v)) {
            // std::from_chars accepts inf and nan, hence this separate test.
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

}  // namespace kelvadon
