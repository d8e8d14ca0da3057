#pragma once

#include <string>
#include <string_view>

namespace kelvadon {

// A count and its noun as a message or a summary prints them, the noun
// singular for one: "1 sample", "0 samples", "2 samples".
inline std::string count_text(unsigned long long n, std::string_view noun) {
    std::string out = std::to_string(n);
    out += ' ';
    out += noun;
    if (n != 1) out += 's';
    return out;
}

}  // namespace kelvadon
