#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

// The cells of a CSV text without quoted fields, a row a line.
inline std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> cells;
        size_t from = 0;
        for (size_t comma; (comma = line.find(',', from)) != std::string::npos; from = comma + 1) {
            cells.push_back(line.substr(from, comma - from));
        }
        cells.push_back(line.substr(from));
        rows.push_back(std::move(cells));
    }
    return rows;
}

// The text of the first n columns of each line of such a CSV.
inline std::string leading_columns(const std::string& text, size_t n) {
    std::string out;
    for (const std::vector<std::string>& row : csv_rows(text)) {
        for (size_t i = 0; i < n && i < row.size(); ++i) out += (i == 0 ? "" : ",") + row[i];
        out += "\n";
    }
    return out;
}
