/*
 * Draws into a row-by-row pixel array and encodes it as PNG. fill(), line() and text() all end in
 * set(), which holds the one bounds check, so they may be given coordinates outside the picture;
 * pixel() has no such check and needs a position inside. write_png() hands libpng pointers
 * straight into the array, without copying the rows.
 */
#include "spectrum/raster.hpp"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "spectrum/error.hpp"
#include "spectrum/font5x7.hpp"

namespace kelvadon::spectrum {

namespace {

constexpr int kAdvance = kGlyphWidth + 1;  // one blank column between characters

}  // namespace

// Each character takes kAdvance columns, and the blank one after the last is taken off. Without
// the empty check, no characters would give -scale.
int text_width(std::string_view s, int scale) {
    return s.empty() ? 0 : (static_cast<int>(s.size()) * kAdvance - 1) * scale;
}

int text_height(int scale) { return kGlyphHeight * scale; }

Raster::Raster(int width, int height, Rgb background)
    : width_(width), height_(height),
      pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), background) {}

Rgb Raster::pixel(int x, int y) const {
    return pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)];
}

void Raster::set(int x, int y, Rgb colour) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) {
        return;
    }
    pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)] = colour;
}

void Raster::fill(int x, int y, int w, int h, Rgb colour) {
    for (int j = y; j < y + h; ++j) {
        for (int i = x; i < x + w; ++i) {
            set(i, j, colour);
        }
    }
}

// Bresenham's algorithm: err tracks how far the pixel is from the true line, and one pass may step
// in x, y or both. From (0, 0) to (2, 1), err starts at 2 - 1 = 1 and the pixels set are (0, 0),
// (1, 1) and (2, 1). Both ends are drawn, so equal ends give one pixel.
void Raster::line(int x0, int y0, int x1, int y1, Rgb colour) {
    const int dx = std::abs(x1 - x0);
    const int dy = -std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1;
    const int sy = y0 < y1 ? 1 : -1;
    int err = dx + dy;
    for (;;) {
        set(x0, y0, colour);
        if (x0 == x1 && y0 == y1) {
            break;
        }
        const int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
}

void Raster::text(int x, int y, std::string_view s, int scale, Rgb colour, bool upright) {
    for (std::size_t n = 0; n < s.size(); ++n) {
        const Glyph& g = glyph(s[n]);
        const int along = static_cast<int>(n) * kAdvance;
        for (int r = 0; r < kGlyphHeight; ++r) {
            for (int c = 0; c < kGlyphWidth; ++c) {
                // The leftmost glyph column is the highest of the kGlyphWidth bits, so column 0 is
                // tested by shifting right kGlyphWidth - 1 places.
                if (((g[static_cast<std::size_t>(r)] >> (kGlyphWidth - 1 - c)) & 1) == 0) {
                    continue;
                }
                if (upright) {
                    fill(x + (along + c) * scale, y + r * scale, scale, scale, colour);
                } else {
                    // Column c of the glyph runs up the picture, row r to the right.
                    fill(x + r * scale, y - (along + c + 1) * scale, scale, scale, colour);
                }
            }
        }
    }
}

void Raster::write_png(const std::string& path, const std::string& name) const {
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        throw Error("cannot write " + name + ": " + std::strerror(errno));
    }
    // libpng's own messages would go to standard error beside ours; keep
    // the error's text for our one line instead, and drop the warnings.
    std::string png_message;
    png_structp png = png_create_write_struct(
        PNG_LIBPNG_VER_STRING, &png_message,
        [](png_structp p, png_const_charp message) {
            *static_cast<std::string*>(png_get_error_ptr(p)) = message;
            // libpng requires that an error handler not return, so this jumps to the setjmp below.
            png_longjmp(p, 1);
        },
        [](png_structp, png_const_charp) {});
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        std::fclose(f);
        throw Error("cannot write " + name + ": out of memory");
    }
    // Built before setjmp, so that a longjmp does not skip the vector's destructor.
    std::vector<png_bytep> rows(static_cast<std::size_t>(height_));
    for (int y = 0; y < height_; ++y) {
        // Rgb is three packed bytes; libpng only reads the rows.
        rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(
            reinterpret_cast<const png_byte*>(&pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_)]));
    }
    volatile bool failed = false;  // set after the longjmp back
    // setjmp returns 0 at first; a libpng error comes back here with 1, so success and failure
    // share the clean-up below.
    if (setjmp(png_jmpbuf(png)) != 0) {
        failed = true;
    } else {
        png_init_io(png, f);
        png_set_IHDR(png, info, static_cast<png_uint_32>(width_), static_cast<png_uint_32>(height_), 8,
                     PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_compression_level(png, 9);
        png_set_rows(png, info, rows.data());
        png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    }
    png_destroy_write_struct(&png, &info);
    // fclose() writes out what is still buffered, so a full disk may show up only here.
    const bool closed = std::fclose(f) == 0;
    if (failed || !closed) {
        const std::string why = failed ? png_message : std::strerror(errno);
        throw Error("cannot write " + name + ": " + (why.empty() ? "PNG encoding failed" : why));
    }
}

static_assert(sizeof(Rgb) == 3, "Rgb is three packed bytes, as a PNG row holds them");

}  // namespace kelvadon::spectrum
