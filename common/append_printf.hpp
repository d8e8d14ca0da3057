#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace kelvadon {

// Appends printf-style formatted text to out, at whatever length it takes.
[[gnu::format(printf, 2, 3)]] inline void append_printf(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(n > 0 ? n : 0) + 1);
    std::vsnprintf(out.data() + at, out.size() - at, format, again);
    va_end(again);
    out.pop_back();
}

}  // namespace kelvadon
