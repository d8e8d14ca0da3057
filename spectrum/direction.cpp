#include "spectrum/direction.hpp"

#include <algorithm>

#include "spectrum/fft.hpp"

namespace kelvadon::spectrum {

DirectionChannels separate_directions(std::span<const std::complex<double>> z) {
    const std::size_t n = z.size();
    DirectionChannels out;
    out.forward.assign(n, 0.0);
    out.reverse.assign(n, 0.0);
    if (n < 2) {
        return out;
    }
    std::vector<std::complex<double>> spectrum(n);
    Fft forward(n, Fft::Direction::forward);
    forward.run(z, spectrum);

    // Bins 1 .. (n-1)/2 are positive frequencies, n - (n-1)/2 .. n-1 negative.
    const std::size_t half = (n - 1) / 2;
    std::vector<std::complex<double>> part(n);
    Fft backward(n, Fft::Direction::backward);
    const double scale = 1.0 / static_cast<double>(n);

    for (int pass = 0; pass < 2; ++pass) {
        std::fill(part.begin(), part.end(), std::complex<double>{});
        for (std::size_t k = 1; k <= half; ++k) {
            const std::size_t bin = pass == 0 ? k : n - k;
            part[bin] = spectrum[bin];
        }
        backward.run(part, part);
        std::vector<double>& channel = pass == 0 ? out.forward : out.reverse;
        for (std::size_t i = 0; i < n; ++i) {
            channel[i] = part[i].real() * scale;
        }
    }
    return out;
}

}  // namespace kelvadon::spectrum
