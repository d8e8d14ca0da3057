#include "spectrum/csv.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "spectrum/error.hpp"

namespace kelvadon::spectrum {

double power_db(double power) {
    if (!(power > 0.0)) {
        return kFloorDb;
    }
    const double db = 10.0 * std::log10(power);
    return db < kFloorDb ? kFloorDb : db;
}

void write_spectrum_csv(const std::string& path, const Spectra& spectra) {
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        throw Error("cannot write " + path + ": " + std::strerror(errno));
    }
    bool ok = std::fputs("frequency_hz,power_db\n", f) >= 0;
    for (std::size_t b = 0; ok && b < spectra.bins; ++b) {
        ok = std::fprintf(f, "%.10g,%.4f\n", spectra.frequency(b), power_db(spectra.average[b])) > 0;
    }
    const int saved = errno;
    if (std::fclose(f) != 0 || !ok) {
        throw Error("cannot write " + path + ": " + std::strerror(saved != 0 ? saved : errno));
    }
}

}  // namespace kelvadon::spectrum
