#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>

// The number after the label on its line of kelvadon-spectrum's summary
// ("mean frequency  7000.0 Hz").
inline double summary_value(const std::string& out, const std::string& label) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(label, 0) == 0) return std::strtod(line.c_str() + label.size(), nullptr);
    }
    ADD_FAILURE() << "no line '" << label << "' in\n" << out;
    return std::numeric_limits<double>::quiet_NaN();
}
