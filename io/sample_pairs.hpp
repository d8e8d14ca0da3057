#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The bytes of a sample file: one pair per time step, the in-phase then the
// quadrature value, each a little-endian IEEE 754 32-bit float, no header.
// These put and take the bytes whatever the host's byte order.

namespace kelvadon {

inline constexpr std::size_t kPairBytes = 8;

// Writes value as four little-endian bytes at p.
inline void put_little_endian_float(float value, unsigned char* p) {
    static_assert(sizeof(float) == 4, "samples are 32-bit floats");
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    for (int b = 0; b < 4; ++b) p[b] = static_cast<unsigned char>(bits >> (8 * b));
}

// The float of four little-endian bytes at p.
inline float little_endian_float(const unsigned char* p) {
    const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                               (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace kelvadon
