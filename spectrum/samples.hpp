#pragma once

#include <complex>
#include <string>
#include <vector>

namespace kelvadon::spectrum {

// Reads a sample file: little-endian float32 pairs, in-phase first, then
// quadrature, no header. Returns z = I + jQ per time step. Throws Error when
// the file is missing or unreadable, empty, not a whole number of pairs, or
// holds a value that is not finite.
std::vector<std::complex<double>> read_samples(const std::string& path);

}  // namespace kelvadon::spectrum
