/*
 * Wraps an FFTW plan bound to one buffer it owns: run copies the input in, transforms in place and
 * copies the result out, so callers may pass one array for both, but calls on the same object must
 * not overlap.
 */
#include "spectrum/fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>

namespace kelvadon::spectrum {

Fft::Fft(std::size_t length, Direction direction) : length_(length), buffer_(nullptr), plan_(nullptr) {
    if (length == 0 || length > static_cast<std::size_t>(INT_MAX)) {
        throw std::invalid_argument("Fft: length out of range");
    }
    buffer_ = static_cast<std::complex<double>*>(fftw_malloc(sizeof(std::complex<double>) * length));
    if (buffer_ == nullptr) {
        throw std::bad_alloc();
    }
    auto* data = reinterpret_cast<fftw_complex*>(buffer_);
    // FFTW_ESTIMATE plans without touching the array, so the buffer may still be uninitialised.
    plan_ = fftw_plan_dft_1d(static_cast<int>(length), data, data,
                             direction == Direction::forward ? FFTW_FORWARD : FFTW_BACKWARD, FFTW_ESTIMATE);
    if (plan_ == nullptr) {
        // The destructor does not run when a constructor throws, so the buffer has to be freed
        // here.
        fftw_free(buffer_);
        throw std::runtime_error("Fft: no plan for this length");
    }
}

Fft::~Fft() {
    fftw_destroy_plan(static_cast<fftw_plan>(plan_));
    fftw_free(buffer_);
}

void Fft::run(std::span<const std::complex<double>> in, std::span<std::complex<double>> out) {
    if (in.size() != length_ || out.size() != length_) {
        throw std::invalid_argument("Fft: wrong buffer length");
    }
    std::copy(in.begin(), in.end(), buffer_);
    fftw_execute(static_cast<fftw_plan>(plan_));
    std::copy(buffer_, buffer_ + length_, out.begin());
}

}  // namespace kelvadon::spectrum
