/*
 * Maps window types to and from their names through one table, and computes the window's values. A
 * new type needs both an entry in kNames and a case in window_values.
 */
#include "spectrum/window.hpp"

#include <array>
#include <cmath>
#include <numbers>
#include <utility>

namespace kelvadon::spectrum {

namespace {

constexpr std::array<std::pair<Window, std::string_view>, 4> kNames{{
    {Window::hann, "hann"},
    {Window::hamming, "hamming"},
    {Window::blackman, "blackman"},
    {Window::rectangular, "rectangular"},
}};

}  // namespace

std::string_view window_name(Window window) {
    for (const auto& [w, name] : kNames) {
        if (w == window) {
            return name;
        }
    }
    // Reached only by a value that has no entry in the table.
    return "unknown";
}

std::optional<Window> window_from_name(std::string_view name) {
    for (const auto& [w, n] : kNames) {
        if (n == name) {
            return w;
        }
    }
    return std::nullopt;
}

std::vector<double> window_values(Window window, std::size_t length) {
    // Starts at 1 throughout, which is already the rectangular window.
    std::vector<double> w(length, 1.0);
    // Dividing by length, not length - 1, makes the window periodic: a Hann window of length 4 is
    // 0, 0.5, 1, 0.5, and the next 0 belongs to the following period.
    const double step = 2.0 * std::numbers::pi / static_cast<double>(length);
    for (std::size_t n = 0; n < length; ++n) {
        const double a = step * static_cast<double>(n);
        switch (window) {
        case Window::hann:
            w[n] = 0.5 - 0.5 * std::cos(a);
            break;
        case Window::hamming:
            w[n] = 0.54 - 0.46 * std::cos(a);
            break;
        case Window::blackman:
            w[n] = 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2.0 * a);
            break;
        case Window::rectangular:
            break;
        }
    }
    return w;
}

}  // namespace kelvadon::spectrum
