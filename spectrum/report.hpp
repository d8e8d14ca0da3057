#pragma once

#include <complex>
#include <span>
#include <string>

#include "spectrum/moments.hpp"
#include "spectrum/welch.hpp"

namespace kelvadon::spectrum {

// The summary printed for a file, one quantity a line, with units.
std::string summary_text(const std::string& name, std::span<const std::complex<double>> z, const Spectra& spectra,
                         const WelchOptions& options);

}  // namespace kelvadon::spectrum
