#pragma once

#include <complex>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

// Sample files as kelvadon writes them: little-endian float32 pairs, in-phase
// first, no header.

// Little-endian float32 bytes of v, appended to bytes.
inline void put_float(std::string& bytes, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 4; ++i) {
        bytes += static_cast<char>((bits >> (8 * i)) & 0xffu);
    }
}

// The bytes of a sample file holding z.
inline std::string pairs(const std::vector<std::complex<double>>& z) {
    std::string bytes;
    bytes.reserve(8 * z.size());
    for (const auto& v : z) {
        put_float(bytes, static_cast<float>(v.real()));
        put_float(bytes, static_cast<float>(v.imag()));
    }
    return bytes;
}

// Sum of complex tones {hz, amplitude} (A e^{+j 2 pi f t}, forward for f > 0),
// n samples at the given rate.
inline std::vector<std::complex<double>> tones(std::size_t n, std::initializer_list<std::pair<double, double>> list,
                                               double rate = 32000.0) {
    std::vector<std::complex<double>> z(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        for (const auto& [hz, amplitude] : list) {
            z[i] += std::polar(amplitude, 2.0 * std::numbers::pi * hz * t);
        }
    }
    return z;
}

// The pairs of a sample file's bytes.
inline std::vector<std::complex<float>> pairs_of(const std::string& bytes) {
    std::vector<std::complex<float>> z(bytes.size() / 8);
    for (std::size_t i = 0; i < z.size(); ++i) {
        float v[2];
        for (int c = 0; c < 2; ++c) {
            std::uint32_t bits = 0;
            for (int b = 0; b < 4; ++b) {
                bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[8 * i + 4 * c + b])) << (8 * b);
            }
            std::memcpy(&v[c], &bits, sizeof bits);
        }
        z[i] = {v[0], v[1]};
    }
    return z;
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}
