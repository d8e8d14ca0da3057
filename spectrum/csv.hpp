#pragma once

#include <string>

#include "spectrum/welch.hpp"

namespace kelvadon::spectrum {

// Power below which a bin is written as this many dB (a bin of exactly no power).
inline constexpr double kFloorDb = -300.0;

// 10 log10(power), never below kFloorDb.
double power_db(double power);

// Writes the averaged spectrum: the header "frequency_hz,power_db", then one
// row per bin from -rate/2 up. Throws Error if the file cannot be written.
void write_spectrum_csv(const std::string& path, const Spectra& spectra);

}  // namespace kelvadon::spectrum
