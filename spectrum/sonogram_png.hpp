#pragma once

#include <string>

#include "spectrum/raster.hpp"
#include "spectrum/welch.hpp"

namespace kelvadon::spectrum {

inline constexpr int kDefaultPictureWidth = 960;
inline constexpr int kDefaultPictureHeight = 720;
inline constexpr int kMinPictureWidth = 480;
inline constexpr int kMinPictureHeight = 360;

struct PictureOptions {
    int width = kDefaultPictureWidth;
    int height = kDefaultPictureHeight;
    double db_range = 60.0;  // dB shown below the strongest value, in both panels
    std::string title;       // line of text above the plots
};

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// Where the plot areas of a picture of this size go: the sonogram (time to
// the right, frequency up, -rate/2 at the bottom edge and +rate/2 at the top),
// its colour scale, and the averaged spectrum below (frequency to the right,
// dB up).
struct PictureLayout {
    Rect sonogram;
    Rect colour_bar;
    Rect spectrum;
};
PictureLayout picture_layout(int width, int height);

// The colour of a value on the sonogram's scale, 0 (weakest) to 1 (strongest).
Rgb colour_scale(double v);

// Draws the sonogram above the averaged spectrum, with axes labelled in hertz,
// seconds and dB. Throws std::invalid_argument if the size is below the
// minimum or the range is not positive.
Raster draw_picture(const Spectra& spectra, const PictureOptions& options);

// Draws the picture and writes it as a PNG; throws Error on failure.
void write_picture_png(const std::string& path, const Spectra& spectra, const PictureOptions& options);

}  // namespace kelvadon::spectrum
