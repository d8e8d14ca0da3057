#pragma once

#include <complex>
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

}  // namespace kelvadon::spectrum
