#pragma once

#include <complex>
#include <cstddef>
#include <span>

namespace kelvadon::spectrum {

// A complex discrete Fourier transform of one fixed length, forward
// (X[k] = sum z[n] e^{-j 2 pi k n / N}) or backward (positive exponent, no
// 1/N). Plans are made without measuring, so the same input gives the same
// output bits from run to run.
class Fft {
public:
    enum class Direction { forward, backward };

    Fft(std::size_t length, Direction direction);
    ~Fft();
    Fft(const Fft&) = delete;
    Fft& operator=(const Fft&) = delete;

    std::size_t length() const { return length_; }

    // Transforms in into out; both must hold length() values (they may be the same).
    void run(std::span<const std::complex<double>> in, std::span<std::complex<double>> out);

private:
    std::size_t length_;
    std::complex<double>* buffer_;
    void* plan_;
};

}  // namespace kelvadon::spectrum
