#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "field/waveform.hpp"

// The carotid speed table of the examples (examples/carotid_pulsatile.csv:
// a header, then time_s,velocity_cm_s rows) as the spline the simulator
// makes of it.
inline kelvadon::Waveform carotid_waveform() {
    std::ifstream in(std::string(KELVADON_EXAMPLES_DIR) + "/carotid_pulsatile.csv");
    std::string line;
    std::getline(in, line);
    std::vector<double> t;
    std::vector<double> v;
    while (std::getline(in, line)) {
        const auto comma = line.find(',');
        t.push_back(std::stod(line.substr(0, comma)));
        v.push_back(std::stod(line.substr(comma + 1)));
    }
    return kelvadon::Waveform::table(t, v);
}
