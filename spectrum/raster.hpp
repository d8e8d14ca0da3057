#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvadon::spectrum {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// An 8-bit RGB picture with the few drawing operations the plots need.
// Coordinates are pixels, x to the right and y down from the top left corner;
// anything drawn outside the picture is clipped.
class Raster {
public:
    Raster(int width, int height, Rgb background);

    int width() const { return width_; }
    int height() const { return height_; }
    Rgb pixel(int x, int y) const;

    void set(int x, int y, Rgb colour);
    void fill(int x, int y, int w, int h, Rgb colour);
    void line(int x0, int y0, int x1, int y1, Rgb colour);

    // Text in the built-in font, each font pixel drawn as scale x scale.
    // (x, y) is the top left corner of the first character; with upright
    // false the text runs upward (turned a quarter turn anticlockwise) and
    // (x, y) is the bottom left corner of its first character.
    void text(int x, int y, std::string_view s, int scale, Rgb colour, bool upright = true);

    // Writes the picture to path as an 8-bit RGB PNG; throws Error on
    // failure, naming the file as name.
    void write_png(const std::string& path, const std::string& name) const;

private:
    int width_;
    int height_;
    std::vector<Rgb> pixels_;
};

// Width in pixels of s in the built-in font at this scale.
int text_width(std::string_view s, int scale);
// Height in pixels of one line of text at this scale.
int text_height(int scale);

}  // namespace kelvadon::spectrum
