#pragma once

#include <cstdio>
#include <string>

// Runs fn with a temporary FILE* and returns what it wrote there.
template <typename Fn>
std::string capture_output(Fn fn) {
    FILE* f = std::tmpfile();
    if (f == nullptr) return "<no temporary file>";
    fn(f);
    std::fflush(f);
    std::string out;
    std::rewind(f);
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
}
