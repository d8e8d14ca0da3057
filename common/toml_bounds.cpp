#include "common/toml_bounds.hpp"

#include <cctype>

namespace kelvadon {

namespace {

bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string toml_beyond_bounds(std::string_view text) {
    if (text.size() > kMaxTomlBytes) return "it is larger than 1 MiB";
    // Outside strings and comments: the depth of [ and { (reset by no line
    // end: arrays span lines), and the dots of one line that join the parts
    // of keys (a dot between two digits is a number's).
    int depth = 0;
    int dots = 0;
    std::size_t line = 1;
    auto at = [&](const char* what) { return "line " + std::to_string(line) + ": " + what; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            dots = 0;
        } else if (c == '#') {
            while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        } else if (c == '"' || c == '\'') {
            const bool multi = text.substr(i, 3) == std::string_view(c == '"' ? "\"\"\"" : "'''");
            const std::string_view close = multi ? text.substr(i, 3) : text.substr(i, 1);
            std::size_t j = i + close.size();
            for (; j < text.size(); ++j) {
                if (c == '"' && text[j] == '\\') {
                    ++j;
                    continue;
                }
                if (text[j] == '\n') {
                    ++line;
                    if (!multi) break;  // the parser reports the open string
                }
                if (text.substr(j, close.size()) == close) break;
            }
            i = j + close.size() - 1;
            if (i >= text.size()) break;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxTomlDepth) return at("arrays and tables nest more than 32 deep");
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        } else if (c == '.' && !(i > 0 && is_digit(text[i - 1]) && i + 1 < text.size() && is_digit(text[i + 1]))) {
            if (++dots >= kMaxTomlDepth) return at("a key has more than 32 dotted parts");
        }
    }
    return {};
}

}  // namespace kelvadon
