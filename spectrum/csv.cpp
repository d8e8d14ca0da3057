/*
 * Writes results out through C stdio and turns a failed open, write or close into an Error that
 * carries the caller's display name and the system's reason. Both writers clear errno, stop at the
 * first failure, keep its errno across the close and only then throw, so the stream is closed on
 * either outcome.
 */
#include "spectrum/csv.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "spectrum/error.hpp"

namespace kelvadon::spectrum {

double power_db(double power) {
    // The negated test sends NaN to the floor as well as zero and negative powers, so log10 is
    // given only positive values; a power of 0.5 gives -3.0103.
    if (!(power > 0.0)) {
        return kFloorDb;
    }
    return 10.0 * std::log10(power);
}

void write_spectrum_csv(const std::string& path, const std::string& name, const Spectra& spectra,
                        std::optional<double> cm_s_per_hz) {
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        throw Error("cannot write " + name + ": " + std::strerror(errno));
    }
    bool ok = std::fputs(cm_s_per_hz ? "frequency_hz,power_db,velocity_cm_s\n" : "frequency_hz,power_db\n", f) >= 0;
    // Testing ok first ends the loop at the first failed row.
    for (std::size_t b = 0; ok && b < spectra.bins; ++b) {
        const double hz = spectra.frequency(b);
        if (cm_s_per_hz) {
            ok = std::fprintf(f, "%.10g,%.4f,%.4f\n", hz, power_db(spectra.average[b]), hz * *cm_s_per_hz) > 0;
        } else {
            ok = std::fprintf(f, "%.10g,%.4f\n", hz, power_db(spectra.average[b])) > 0;
        }
    }
    const int saved = errno;
    // fclose comes first in the condition so that it runs even after a failed row; it also reports
    // buffered data that could not be written out.
    if (std::fclose(f) != 0 || !ok) {
        throw Error("cannot write " + name + ": " + std::strerror(saved != 0 ? saved : errno));
    }
}

void write_text_file(const std::string& path, const std::string& name, const std::string& text) {
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        throw Error("cannot write " + name + ": " + std::strerror(errno));
    }
    // Flushing here brings out a write error before errno is saved. Empty text passes, as 0 of 0
    // bytes are written, and leaves an empty file.
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
    const int saved = errno;
    if (std::fclose(f) != 0 || !ok) {
        throw Error("cannot write " + name + ": " + std::strerror(saved != 0 ? saved : errno != 0 ? errno : EIO));
    }
}

}  // namespace kelvadon::spectrum
