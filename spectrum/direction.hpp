#pragma once

#include <complex>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace kelvadon::spectrum {

// The two directional audio channels of a complex Doppler signal.
struct DirectionChannels {
    std::vector<double> forward;  // real signal of the positive frequencies
    std::vector<double> reverse;  // real signal of the negative frequencies
};

// Splits z into forward and reverse flow: the whole record is transformed,
// the positive-frequency half gives the forward channel and the negative half
// the reverse channel, each as the real part of its inverse transform. A
// forward tone A e^{+j 2 pi f t} comes out as A cos(2 pi f t) on the forward
// channel and nothing on the reverse one, and the other way round. The zero
// frequency and, for an even length, the bin at half the sample rate carry no
// direction and go to neither channel.
DirectionChannels separate_directions(std::span<const std::complex<double>> z);

class Fft;

// The same separation for a record of any length, a block at a time, in
// memory that does not depend on the record's length. With z = I + jQ and
// H the Hilbert transform (the quadrature filter that turns cos into sin),
//     forward = (I - m - H Q) / 2,   reverse = (I - m + H Q) / 2,
// where m is the mean of I over the record, given by the caller. H is a
// linear-phase FIR of 2 * kHalfTaps + 1 taps (the ideal 2 / (pi n) at odd n
// under a Kaiser window, beta 10), applied by overlap-save with FFTs of
// kBlock points. Against the whole-record separation: frequencies more than
// about 0.0016 of the sample rate away from 0 Hz and from half the rate are
// separated to within about 1e-5 of their amplitude; nearer 0 Hz (and half
// the rate) a tone is shared between the channels; within kHalfTaps samples
// of either end of the record the two differ, since the whole-record
// transform treats the record as periodic and this filter treats it as
// silent beyond its ends.
class DirectionFilter {
public:
    static constexpr std::size_t kHalfTaps = 2048;
    static constexpr std::size_t kBlock = 32768;

    // emit(forward, reverse) receives the channels in order, in pieces.
    using Sink = std::function<void(std::span<const double> forward, std::span<const double> reverse)>;

    DirectionFilter(double in_phase_mean, Sink sink);
    ~DirectionFilter();
    DirectionFilter(const DirectionFilter&) = delete;
    DirectionFilter& operator=(const DirectionFilter&) = delete;

    void add(std::span<const std::complex<double>> z);
    // Sends the rest once the record is over.
    void finish();

private:
    void block(std::size_t emit_count);

    double mean_;
    Sink sink_;
    std::vector<std::complex<double>> response_;  // the FIR's transform, kBlock points
    std::unique_ptr<Fft> forward_;
    std::unique_ptr<Fft> backward_;
    std::vector<double> quadrature_;  // kHalfTaps of history, then the samples not yet sent
    std::vector<double> in_phase_;    // the samples not yet sent
    std::vector<std::complex<double>> work_;
    std::vector<double> out_forward_;
    std::vector<double> out_reverse_;
};

}  // namespace kelvadon::spectrum
