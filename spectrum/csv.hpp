#pragma once

#include <optional>
#include <string>

#include "spectrum/welch.hpp"

namespace kelvadon::spectrum {

// dB written for a bin of exactly no power.
inline constexpr double kFloorDb = -300.0;

// 10 log10(power) for any power above zero, however small (a tone of
// amplitude 1e-20 is at -400 dB); kFloorDb for no power at all.
double power_db(double power);

// Writes the averaged spectrum to path: the header "frequency_hz,power_db",
// then one row per bin from -rate/2 up. With a velocity scale (cm/s per Hz)
// each row also gives the bin's velocity, under the header velocity_cm_s.
// Messages name the file as name. Throws Error if it cannot be written.
void write_spectrum_csv(const std::string& path, const std::string& name, const Spectra& spectra,
                        std::optional<double> cm_s_per_hz = std::nullopt);

// Writes text to path, messages naming the file as name. Throws Error if it
// cannot be written.
void write_text_file(const std::string& path, const std::string& name, const std::string& text);

}  // namespace kelvadon::spectrum
