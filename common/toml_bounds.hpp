#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The bounds a TOML text must keep before it is given to the parser, which
// follows a dotted key's parts and nested arrays and inline tables by
// recursion: a text beyond them could exhaust the stack.

namespace kelvadon {

inline constexpr std::size_t kMaxTomlBytes = std::size_t{1} << 20;  // 1 MiB
inline constexpr int kMaxTomlDepth = 32;  // dotted parts of a key, nested [ and {

// Empty when the text keeps the bounds; otherwise what it exceeds, as
// "line N: ..." or "it is larger than 1 MiB".
std::string toml_beyond_bounds(std::string_view text);

}  // namespace kelvadon
