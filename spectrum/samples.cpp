#include "spectrum/samples.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "spectrum/error.hpp"

namespace kelvadon::spectrum {

namespace {

constexpr std::size_t kPairBytes = 8;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Assembles a float32 from four little-endian bytes, whatever the host's order.
float little_endian_float(const unsigned char* p) {
    const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                               (static_cast<std::uint32_t>(p[2]) << 16) |
                               (static_cast<std::uint32_t>(p[3]) << 24);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::vector<unsigned char> read_all(const std::string& path) {
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        throw Error("cannot open " + path + ": " + std::strerror(errno));
    }
    std::vector<unsigned char> bytes;
    unsigned char chunk[1 << 16];
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (got < sizeof chunk) {
            break;
        }
    }
    if (std::ferror(file.get())) {
        throw Error("cannot read " + path + ": " + std::strerror(errno));
    }
    return bytes;
}

}  // namespace

std::vector<std::complex<double>> read_samples(const std::string& path) {
    const std::vector<unsigned char> bytes = read_all(path);
    if (bytes.empty()) {
        throw Error(path + " is empty: it holds no samples");
    }
    if (bytes.size() % kPairBytes != 0) {
        throw Error(path + " holds " + std::to_string(bytes.size()) +
                    " bytes, not a whole number of 8-byte I/Q pairs");
    }
    const std::size_t count = bytes.size() / kPairBytes;
    std::vector<std::complex<double>> z(count);
    for (std::size_t n = 0; n < count; ++n) {
        const float i = little_endian_float(&bytes[n * kPairBytes]);
        const float q = little_endian_float(&bytes[n * kPairBytes + 4]);
        if (!std::isfinite(i) || !std::isfinite(q)) {
            throw Error(path + ": sample " + std::to_string(n) + " (pair at byte " +
                        std::to_string(n * kPairBytes) + ") is not a finite number");
        }
        z[n] = {static_cast<double>(i), static_cast<double>(q)};
    }
    return z;
}

}  // namespace kelvadon::spectrum
