/*
 * Builds the report texts of a run and of a sweep as strings, which it hands back without printing
 * them. run_summary goes through the counts, then the warnings and the parts that apply to the
 * scenario, then the powers and the time; a part that does not apply adds no line. The kernel is
 * asked for when the text is made, so it is the one in use at that moment.
 */
#include "sim/program_summary.hpp"

#include "common/append_printf.hpp"
#include "sim/probe_setup.hpp"
#include "synthesis/isa.hpp"

namespace kelvadon::sim {

std::string run_summary(const Scenario& s, const std::string& file, const RunStats& stats,
                        const std::optional<FinishPowers>& powers, const std::string& curve_warning,
                        double seconds) {
    std::string out;
    append_printf(out, "file           %s\n", file.c_str());
    append_printf(out, "steps          %lld\n", static_cast<long long>(stats.steps));
    append_printf(out, "scatterers     %lld\n", static_cast<long long>(stats.scatterers));
    append_printf(out, "contributions  %lld\n", static_cast<long long>(stats.contributions));
    append_printf(out, "kernel         %s\n", isa_name(kernel_isa()));
    // Joined as plain text and not through a format, so a percent sign in the warning, as
    // waveform_warning writes, stays as it is.
    if (!curve_warning.empty()) out += "waveform       warning: " + curve_warning + "\n";
    for (const std::string& line : womersley_summary(s)) out += line + "\n";
    if (s.turbulence_intensity > 0) {
        // Four intensities either side of 1, the same bound check_turbulent_speed uses: an
        // intensity of 0.1 shows 0.6 to 1.4.
        const double spread = 4 * s.turbulence_intensity;
        append_printf(out, "turbulence     %.6g (speeds %.6g to %.6g times their laminae's)\n", s.turbulence_intensity,
                      1 - spread, 1 + spread);
    }
    for (const std::string& line : probe_summary(s)) out += line + "\n";
    if (powers) {
        append_printf(out, "blood_power    %.6g\n", powers->blood);
        append_printf(out, "clutter_power  %.6g\n", powers->clutter);
        append_printf(out, "noise_power    %.6g\n", powers->noise);
    }
    append_printf(out, "seconds        %.2f\n", seconds);
    return out;
}

std::string sweep_run_line(const std::string& file, int64_t run, int64_t runs, const std::string& values,
                           double seconds) {
    std::string out;
    // run counts from 0 and is shown from 1, so run 0 of 12 reads 1/12.
    append_printf(out, "%-14s %lld/%lld %s  %.2f s\n", file.c_str(), static_cast<long long>(run + 1),
                  static_cast<long long>(runs), values.c_str(), seconds);
    return out;
}

std::string sweep_generator_line(const std::string& generator) { return "generator      " + generator + "\n"; }

std::string sweep_summary(const std::string& table, int64_t runs, double seconds) {
    std::string out;
    append_printf(out, "sweep          %s\n", table.c_str());
    append_printf(out, "runs           %lld\n", static_cast<long long>(runs));
    append_printf(out, "kernel         %s\n", isa_name(kernel_isa()));
    append_printf(out, "seconds        %.2f\n", seconds);
    return out;
}

}  // namespace kelvadon::sim
