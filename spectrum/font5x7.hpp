#pragma once

#include <array>
#include <cstdint>

namespace kelvadon::spectrum {

// A small fixed-width bitmap font for the picture's labels: 5 x 7 pixels per
// character, printable ASCII (32 .. 126). Row r of a glyph is a 5-bit mask,
// bit 4 the leftmost pixel.
inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;

using Glyph = std::array<std::uint8_t, kGlyphHeight>;

// The glyph of c; characters outside printable ASCII get a hollow box.
const Glyph& glyph(char c);

}  // namespace kelvadon::spectrum
