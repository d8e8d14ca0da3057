/*
 * Runs shown_arg over a table of inputs and compares the exact text returned: printable characters
 * and well-formed UTF-8 stay, a backslash is doubled, other bytes become \xNN, and text over the
 * limit ends in "...".
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/shown_arg.hpp"

namespace kelvadon {
namespace {

TEST(ShownArg, SafeTextStaysAndEverythingElseIsEscaped) {
    struct Case {
        const char* what;
        std::string text;
        // Counts shown characters, not bytes or output width: at 2, three two-byte characters give
        // two and "...".
        std::size_t max_chars;
        std::string shown;
    };
    // A hex escape takes in every hex digit after it, so the C1 row splits its literal to keep the
    // 2 out of \x9b.
    const std::vector<Case> cases = {
        {"plain", "45.5deg", 80, "45.5deg"},
        {"empty", "", 80, ""},
        {"escape sequence", "nan\x1b[2J", 80, "nan\\x1b[2J"},
        {"line end and tab", "a\nfake: line\r\t", 80, "a\\x0afake: line\\x0d\\x09"},
        {"backslash doubled", "a\\x41", 80, "a\\\\x41"},
        {"DEL", "a\x7f", 80, "a\\x7f"},
        {"valid UTF-8 kept", "30\xc2\xb0 \xe2\x82\xac \xf0\x9f\x99\x82", 80, "30\xc2\xb0 \xe2\x82\xac \xf0\x9f\x99\x82"},
        {"lone continuation byte", "a\x80z", 80, "a\\x80z"},
        {"truncated sequence", "a\xe2\x82", 80, "a\\xe2\\x82"},
        {"overlong form", "\xc0\xaf", 80, "\\xc0\\xaf"},
        {"surrogate", "\xed\xa0\x80", 80, "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", 80, "\\xf4\\x90\\x80\\x80"},
        {"C1 control (CSI)", "a\xc2\x9b" "2J", 80, "a\\xc2\\x9b2J"},
        {"first character past C1 kept", "\xc2\xa0", 80, "\xc2\xa0"},
        {"exactly at the limit", "abcde", 5, "abcde"},
        {"cut at the limit", "abcdef", 5, "abcde..."},
        {"an escape counts as one character", "\x01\x02\x03", 2, "\\x01\\x02..."},
        {"a UTF-8 character counts as one", "\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9..."},
        {"default limit 80", std::string(100000, '9'), 80, std::string(80, '9') + "..."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shown_arg(c.text, c.max_chars), c.shown) << c.what;
    }
    // Only this call omits the limit; the table's last row passes 80 itself.
    EXPECT_EQ(shown_arg(std::string(100000, '9')), std::string(80, '9') + "...");
    // The length 3 keeps the NUL and the b; without it the string would end at "a".
    EXPECT_EQ(shown_arg(std::string("a\0b", 3)), "a\\x00b");
}

}  // namespace
}  // namespace kelvadon
