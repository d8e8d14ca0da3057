#pragma once

#include <charconv>
#include <cstdint>
#include <string>

// Numbers as the programs write them in their files and messages.

namespace kelvadon {

// The shortest text that reads back as exactly v ("0.1", "1e+07", "60").
inline std::string shortest_text(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// The same, always in the form of a TOML float: "60.0", not "60", which
// would read as an integer. (Infinities and NaN are never written: every
// value of a scenario is finite.)
inline std::string toml_float_text(double v) {
    std::string t = shortest_text(v);
    if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
    return t;
}

inline std::string integer_text(int64_t v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

}  // namespace kelvadon::sim
