#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace kelvadon::spectrum {

enum class Window { hann, hamming, blackman, rectangular };

// The window's name as the command line spells it ("hann", ...).
std::string_view window_name(Window window);

// The window called name, if there is one.
std::optional<Window> window_from_name(std::string_view name);

// Periodic window of the given length (the form that tiles with overlap):
// w[n] for n = 0 .. length-1 with period length.
std::vector<double> window_values(Window window, std::size_t length);

}  // namespace kelvadon::spectrum
