/*
 * Turns the figures of an analysed record into text: the summary and the warnings about its
 * spectrum's edges. Both functions return strings and print nothing. summary_text derives the
 * moments from the spectra and takes the rest from the Record, whose optional fields decide which
 * lines appear. The edge counts in the Record drive the aliasing text in both functions, which
 * share the small formatters at the top so that a frequency or a share reads the same in each.
 */
#include "spectrum/report.hpp"

#include <cmath>
#include <cstdio>

#include "common/append_printf.hpp"
#include "common/count_text.hpp"
#include "spectrum/csv.hpp"

namespace kelvadon::spectrum {

namespace {

// dB to two decimals, without a "-0.00" for a value just below zero.
double shown_db(double power) {
    // Rounding comes before the test for zero: -0.003 becomes -0.3, rounds to -0.0, compares equal
    // to 0.0 and is returned as plain 0.0. A test on the unrounded value would miss it.
    const double db = std::round(power_db(power) * 100.0) / 100.0;
    return db == 0.0 ? 0.0 : db;
}

// "+-2500 Hz (PRF / 2)", the edge where a shift aliases.
std::string nyquist_text(const Record& r, double rate) {
    std::string out;
    // A rate of 5000 gives "+-2500 Hz". The PRF is named only when a Nyquist velocity is known,
    // which marks the record of a pulsed probe.
    append_printf(out, "+-%.10g Hz (%s)", rate / 2, r.nyquist_cm_s ? "PRF / 2" : "half the sample rate");
    return out;
}

std::string band_text(const std::pair<double, double>& band) {
    std::string out;
    append_printf(out, "%.10g Hz to %.10g Hz", band.first + 0.0, band.second);  // no "-0"
    return out;
}

std::string share_text(std::size_t count, std::size_t segments) {
    std::string out;
    append_printf(out, "%zu of %zu segments", count, segments);
    return out;
}

}  // namespace

// The two warnings are decided separately, so the result may hold neither, one or both. Each path
// through a warning ends it with its own newline.
std::string edge_warnings(const Record& r, const Spectra& s) {
    std::string out;
    if (r.segments_at_nyquist > 0) {
        out += "warning: the record aliases: its spectrum reaches " + nyquist_text(r, s.rate) + " in " +
               share_text(r.segments_at_nyquist, s.segments);
        // A band with no power at its edges holds the whole spectrum. At a rate of 5000 Hz, a
        // shift of 3000 Hz wraps to -2000 Hz, but a band from -1000 to 4000 Hz shows it at 3000
        // Hz.
        if (r.band && r.segments_at_band_edge == 0) {
            out += "; the band shown, " + band_text(*r.band) + ", unwraps it (the traces are taken on it)\n";
        } else {
            out += ", where a faster shift shows wrapped to the other side, in the traces and the indices too";
            // The hint about --baseline is for a record without a band; with one set, the warning
            // below tells what is wrong with its edges.
            out += r.band ? "\n" : " (--baseline F moves the band)\n";
        }
    }
    if (r.band && r.segments_at_band_edge > 0) {
        out += "warning: power reaches the edges of the band shown, " + band_text(*r.band) + ", in " +
               share_text(r.segments_at_band_edge, s.segments) +
               ": a shift beyond them shows wrapped or cut off, in the traces too\n";
    }
    return out;
}

std::string summary_text(const Record& record, const Spectra& s, const WelchOptions& options) {
    // The moments come from the spectra, while the signal power below comes from the Record, where
    // it is a mean over the samples.
    const Moments m = spectrum_moments(s);
    const double power = record.power;
    std::string out;
    append_printf(out, "file               %s\n", record.name.c_str());
    append_printf(out, "samples            %llu\n", static_cast<unsigned long long>(record.samples));
    if (record.rate_source.empty()) {
        append_printf(out, "sample rate        %.10g Hz\n", s.rate);
    } else {
        append_printf(out, "sample rate        %.10g Hz, from %s\n", s.rate, record.rate_source.c_str());
    }
    // The duration counts every sample, including a filter's fade-in that the power leaves out:
    // 10000 samples at 5000 Hz give 2.000000 s.
    append_printf(out, "duration           %.6f s\n", static_cast<double>(record.samples) / s.rate);
    if (record.clutter_hz) {
        append_printf(out, "clutter filter     high-pass at %.10g Hz (4th-order Butterworth), before everything below\n",
                      *record.clutter_hz);
    }
    // The line is left open here, because the clause about the filter may follow; the newline
    // comes after both branches.
    append_printf(out, "signal power       %.6g (%.2f dB)", power, shown_db(power));
    if (record.clutter_hz && record.fade_samples > 0) {
        append_printf(out, ", after the filter, from sample %zu on (its fade-in left out)", record.fade_samples);
    } else if (record.clutter_hz) {
        append_printf(out, ", after the filter");
    }
    out += '\n';
    // "%s" needs a terminated C string, so the window's name goes through a std::string, which
    // lives until the call returns.
    append_printf(out, "spectrum           %s of %zu samples, hop %zu, %s window, bin width %.6g Hz\n",
        kelvadon::count_text(s.segments, "segment").c_str(), s.bins, s.hop,
        std::string(window_name(options.window)).c_str(), s.bin_width());
    append_printf(out, "peak frequency     %.1f Hz\n", m.peak_hz);
    append_printf(out, "mean frequency     %.1f Hz\n", m.mean_hz);
    append_printf(out, "rms bandwidth      %.1f Hz\n", m.rms_bandwidth_hz);
    append_printf(out, "forward power      %.6g (%.2f dB), f > 0\n", m.forward_power, shown_db(m.forward_power));
    append_printf(out, "reverse power      %.6g (%.2f dB), f < 0\n", m.reverse_power, shown_db(m.reverse_power));
    // A ratio of powers is a difference in decibels. It is taken only when both sides are above
    // zero, since the logarithm of zero is not finite; otherwise words stand in for the number.
    if (m.forward_power > 0.0 && m.reverse_power > 0.0) {
        append_printf(out, "forward / reverse  %.2f dB\n", power_db(m.forward_power) - power_db(m.reverse_power));
    } else {
        append_printf(out, "forward / reverse  %s\n", m.forward_power > 0.0   ? "all forward"
                                            : m.reverse_power > 0.0 ? "all reverse"
                                                                    : "no power");
    }
    if (record.cm_s_per_khz) {
        append_printf(out, "velocity scale     %.6g cm/s per kHz\n", *record.cm_s_per_khz);
    }
    if (record.nyquist_cm_s) {
        append_printf(out, "Nyquist velocity   %.6g cm/s, at PRF / 2 = %.10g Hz\n", *record.nyquist_cm_s, s.rate / 2);
    }
    // The same conditions as in edge_warnings choose the wording here, so a change to one belongs
    // in the other too, or the summary and the warnings will disagree.
    if (record.segments_at_nyquist > 0) {
        out += "aliasing           the spectrum reaches " + nyquist_text(record, s.rate) + " in " +
               share_text(record.segments_at_nyquist, s.segments);
        if (record.band && record.segments_at_band_edge == 0) {
            out += "; the band shown, " + band_text(*record.band) + ", unwraps it\n";
        } else {
            out += ": a faster shift shows wrapped\n";
        }
    }
    if (record.band && record.segments_at_band_edge > 0) {
        out += "band edges         power reaches the edges of the band shown, " + band_text(*record.band) + ", in " +
               share_text(record.segments_at_band_edge, s.segments) + "\n";
    }
    return out;
}

}  // namespace kelvadon::spectrum
