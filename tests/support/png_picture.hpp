#pragma once

// An 8-bit RGB picture read back with libpng, for the tests that look at
// what a figure shows.

#include <gtest/gtest.h>
#include <png.h>

#include <cstddef>
#include <filesystem>
#include <vector>

#include "spectrum/figure.hpp"

namespace kelvadon {

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<png_byte> rgb;
    spectrum::Rgb at(int x, int y) const {
        const std::size_t i = 3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x));
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

// The picture at path; a failure of the test (and an empty picture) where
// it cannot be read.
inline Picture read_png(const std::filesystem::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Picture p;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
        ADD_FAILURE() << path << ": " << image.message;
        return p;
    }
    image.format = PNG_FORMAT_RGB;
    p.rgb.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr) == 0) ADD_FAILURE() << image.message;
    p.width = static_cast<int>(image.width);
    p.height = static_cast<int>(image.height);
    return p;
}

}  // namespace kelvadon
