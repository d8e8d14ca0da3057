#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The CSV of a table waveform: one period's time_s,velocity_cm_s rows, a
// first line that does not start with a number taken as a header, blank
// lines skipped, a UTF-8 byte-order mark at the start dropped, at most
// kMaxTableRows rows in at most kMaxTableBytes bytes.

namespace kelvadon {

inline constexpr std::size_t kMaxTableRows = 1000;
inline constexpr std::size_t kMaxTableBytes = std::size_t{1} << 20;

// The rows of a table, each with its place for messages ("NAME:LINE" of a
// file, "NAME[i]" of an inline table), and the table's name.
struct TableRows {
    std::vector<std::pair<double, double>> rows;
    std::vector<std::string> labels;
    std::string name;
};

// Reads the rows of a CSV's whole text into out (out.name set, naming the
// file in messages); returns the problem, or empty.
std::string read_waveform_csv(std::string_view whole, TableRows& out);

}  // namespace kelvadon
