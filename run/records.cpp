// Frozen path: part of kelvadon's exact built-in run, whose output stays the
// same byte for byte (docs/design.md, "The frozen path").

#include "run/records.hpp"

#include "common/append_printf.hpp"

namespace kelvadon {

namespace {

// The text with each "\n" stored as CR LF.
std::string with_crlf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

std::string run_record_header() { return with_crlf("file\tittotal\tdt\t\tf0\tttotal\t\ttau0\tangle\n"); }

std::string info_header() {
    std::string text = "<<Atod Information>>\n";
    text += "File #   Samples   Sample Rate    ";
    text += "Date    # Chan    Key";
    text += "   gain1   gain2   gain3   gain4\n";
    return with_crlf(text);
}

std::string run_record_text(const Params& p, int32_t fileno) {
    std::string text;
    append_printf(text, "%ld\t%ld\t%lg\t%lg\t%lf\t%lf\t%lf\n", static_cast<long>(fileno),
                  static_cast<long>(p.ittotal), p.dt, p.f0, p.ttotal, p.tau0, p.angle);
    return with_crlf(text);
}

// Expects derive() to have set ittotal. The integer division drops a partial block: 300 steps in
// blocks of 128 count as 2.
std::string info_record_text(const Params& p, int32_t fileno) {
    std::string text;
    // Blocks per second: 1 / (128 * 3.125e-05) = 250.
    const double rate = static_cast<double>(1 / (static_cast<long double>(p.blocklen) * p.dt));
    append_printf(text, "%03d\t%d\t%lf\tDec 27 2000  2   QZ 0 0 0 0\n", fileno, p.ittotal / p.blocklen, rate);
    return with_crlf(text);
}

}  // namespace kelvadon
