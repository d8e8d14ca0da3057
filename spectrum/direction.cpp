/*
 * Splits a complex signal into its positive- and negative-frequency parts, either whole with one
 * transform or as a stream. The streaming class queues samples in add, filters the imaginary part
 * in fixed blocks and passes both channels to the sink; finish pads with zeros and drains the
 * rest. Until that padding, the imaginary queue is kHalfTaps samples longer than the real one,
 * which lines the two up in each block.
 */
#include "spectrum/direction.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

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
        // The inverse transform runs in place, so part still holds the previous pass's samples.
        std::fill(part.begin(), part.end(), std::complex<double>{});
        for (std::size_t k = 1; k <= half; ++k) {
            // With n = 8, half is 3: pass 0 keeps bins 1, 2, 3 and pass 1 keeps 7, 6, 5, leaving
            // out 0 and 4.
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

DirectionFilter::DirectionFilter(double in_phase_mean, Sink sink)
    : mean_(in_phase_mean), sink_(std::move(sink)),
      forward_(std::make_unique<Fft>(kBlock, Fft::Direction::forward)),
      backward_(std::make_unique<Fft>(kBlock, Fft::Direction::backward)) {
    // Taps h[n], n = -M .. M, placed circularly for the overlap-save product.
    const auto m = static_cast<double>(kHalfTaps);
    const double beta = 10.0;
    const double norm = std::cyl_bessel_i(0.0, beta);
    std::vector<std::complex<double>> taps(kBlock);
    for (std::size_t n = 1; n <= kHalfTaps; n += 2) {
        const double x = static_cast<double>(n) / m;
        const double w = std::cyl_bessel_i(0.0, beta * std::sqrt(1.0 - x * x)) / norm;
        const double h = 2.0 / (std::numbers::pi * static_cast<double>(n)) * w;
        taps[n] = h;
        // Index kBlock - n stands for tap -n, which centres the filter on zero so that it adds no
        // delay.
        taps[kBlock - n] = -h;
    }
    response_.resize(kBlock);
    forward_->run(taps, response_);
    const double scale = 1.0 / static_cast<double>(kBlock);
    for (auto& r : response_) {
        r *= scale;
    }
    // Before the record: silence.
    quadrature_.assign(kHalfTaps, 0.0);
    work_.resize(kBlock);
}

DirectionFilter::~DirectionFilter() = default;

void DirectionFilter::add(std::span<const std::complex<double>> z) {
    // A block yields 32768 - 4096 = 28672 outputs free of wrap-around. The first runs after 30720
    // samples and leaves 2048 real ones waiting for later neighbours.
    constexpr std::size_t step = kBlock - 2 * kHalfTaps;
    for (const auto& v : z) {
        quadrature_.push_back(v.imag());
        in_phase_.push_back(v.real());
        if (quadrature_.size() == kBlock) {
            block(step);
        }
    }
}

void DirectionFilter::finish() {
    constexpr std::size_t step = kBlock - 2 * kHalfTaps;
    // Up to 30719 samples can be waiting, so two blocks may be needed: 30000 go out as 28672 and
    // 1328.
    while (!in_phase_.empty()) {
        const std::size_t count = std::min(step, in_phase_.size());
        quadrature_.resize(kBlock, 0.0);  // silence after the record
        block(count);
    }
}

// Filters the kBlock quadrature samples held and sends the first emit_count
// samples after the history.
void DirectionFilter::block(std::size_t emit_count) {
    for (std::size_t i = 0; i < kBlock; ++i) {
        work_[i] = {quadrature_[i], 0.0};
    }
    forward_->run(work_, work_);
    for (std::size_t k = 0; k < kBlock; ++k) {
        work_[k] *= response_[k];
    }
    backward_->run(work_, work_);
    out_forward_.resize(emit_count);
    out_reverse_.resize(emit_count);
    for (std::size_t i = 0; i < emit_count; ++i) {
        // For a forward tone I = cos and Q = sin, hq is -cos, so forward gets cos and reverse 0.
        const double hq = work_[kHalfTaps + i].real();
        const double in_phase = in_phase_[i] - mean_;
        out_forward_[i] = 0.5 * (in_phase - hq);
        out_reverse_[i] = 0.5 * (in_phase + hq);
    }
    // The spans view buffers that the next block overwrites, so the sink must use or copy them
    // before returning.
    sink_(out_forward_, out_reverse_);
    quadrature_.erase(quadrature_.begin(), quadrature_.begin() + static_cast<std::ptrdiff_t>(emit_count));
    in_phase_.erase(in_phase_.begin(), in_phase_.begin() + static_cast<std::ptrdiff_t>(emit_count));
}

}  // namespace kelvadon::spectrum
