#include "spectrum/report.hpp"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "spectrum/csv.hpp"

namespace kelvadon::spectrum {

namespace {

// printf-style formatting into a std::string (in the C locale the program runs in).
[[gnu::format(printf, 2, 3)]] void add(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(n > 0 ? n : 0) + 1);
    std::vsnprintf(out.data() + at, out.size() - at, format, again);
    va_end(again);
    out.pop_back();
}

// dB to two decimals, without a "-0.00" for a value just below zero.
double shown_db(double power) {
    const double db = std::round(power_db(power) * 100.0) / 100.0;
    return db == 0.0 ? 0.0 : db;
}

}  // namespace

std::string summary_text(const std::string& name, std::span<const std::complex<double>> z, const Spectra& s,
                         const WelchOptions& options) {
    const Moments m = spectrum_moments(s);
    const double power = signal_power(z);
    std::string out;
    add(out, "file               %s\n", name.c_str());
    add(out, "samples            %zu\n", z.size());
    add(out, "sample rate        %.10g Hz\n", s.rate);
    add(out, "duration           %.6f s\n", static_cast<double>(z.size()) / s.rate);
    add(out, "signal power       %.6g (%.2f dB)\n", power, shown_db(power));
    add(out, "spectrum           %zu segments of %zu samples, hop %zu, %s window, bin width %.6g Hz\n", s.segments,
        s.bins, s.hop, std::string(window_name(options.window)).c_str(), s.bin_width());
    add(out, "peak frequency     %.1f Hz\n", m.peak_hz);
    add(out, "mean frequency     %.1f Hz\n", m.mean_hz);
    add(out, "rms bandwidth      %.1f Hz\n", m.rms_bandwidth_hz);
    add(out, "forward power      %.6g (%.2f dB), f > 0\n", m.forward_power, shown_db(m.forward_power));
    add(out, "reverse power      %.6g (%.2f dB), f < 0\n", m.reverse_power, shown_db(m.reverse_power));
    if (m.forward_power > 0.0 && m.reverse_power > 0.0) {
        add(out, "forward / reverse  %.2f dB\n", power_db(m.forward_power) - power_db(m.reverse_power));
    } else {
        add(out, "forward / reverse  %s\n", m.forward_power > 0.0   ? "all forward"
                                            : m.reverse_power > 0.0 ? "all reverse"
                                                                    : "no power");
    }
    return out;
}

}  // namespace kelvadon::spectrum
