/*
 * Walks the text once, a character at a time, copying, doubling or escaping each. A multi-byte
 * character passes only if its decoder accepts it whole; otherwise just its first byte is escaped
 * and the scan resumes at the next byte.
 */
#include "common/shown_arg.hpp"

#include <cstdint>
#include <cstdio>

namespace kelvadon {

namespace {

// Length of the well-formed UTF-8 character at s[i] (2 to 4 bytes) whose code
// point is not a C1 control, or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t n = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07u;
    } else {
        return 0;
    }
    // Must precede the loop, which reads up to s[i + n - 1]; a character cut off by the end of the
    // text gives 0.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0u) != 0x80u) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3Fu);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;  // overlong, surrogate
    // For example C2 9B decodes to 0x9B, so it comes out as \xc2\x9b.
    if (cp < 0xA0) return 0;                                                          // C1 controls
    return n;
}

}  // namespace

std::string shown_arg(std::string_view text, std::size_t max_chars) {
    std::string out;
    std::size_t shown = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Tested only while input remains, so a text of exactly max_chars characters gets no dots.
        // An escape such as \x1b counts as one character, so the result can be longer than
        // max_chars.
        if (shown == max_chars) {
            out += "...";
            break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
            ++i;
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else if (const std::size_t n = c >= 0x80 ? utf8_length(text, i) : 0; n > 0) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
            ++i;
        }
        ++shown;
    }
    return out;
}

}  // namespace kelvadon
