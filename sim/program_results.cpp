/*
 * Turns a finished run and its scenario into one flat JSON object, and reuses that object for the
 * columns of a sweep's table. run_results sets the same keys in the same order for every scenario,
 * with null where a value does not apply, so that names taken from a default scenario line up with
 * the cells of a real run. The remaining functions deal with the --json name: one puts the run's
 * number in, the other gives the reason a name is refused, or an empty string.
 */
#include "sim/program_results.hpp"

#include <cmath>
#include <cstdio>

#include "common/shown_arg.hpp"
#include "geometry/transducers.hpp"
#include "sim/probe_setup.hpp"

namespace kelvadon::sim {

namespace {

using Json = nlohmann::ordered_json;

// The summary's lines put their value after a label of 15 columns; a
// warning's value starts "warning: ".
void add_warnings(Json& warnings, const std::vector<std::string>& lines) {
    constexpr size_t kLabel = 15;
    const std::string mark = "warning: ";
    for (const std::string& line : lines) {
        // The size test must come first, since compare throws std::out_of_range when its start
        // lies past the end of the line. Lines without the mark are dropped.
        if (line.size() > kLabel && line.compare(kLabel, mark.size(), mark) == 0) {
            warnings.push_back(line.substr(kLabel + mark.size()));
        }
    }
}

const char* probe_model_name(ProbeModel m) {
    switch (m) {
        case ProbeModel::beams: return "beams";
        case ProbeModel::pulsed: return "pulsed";
        case ProbeModel::point: break;
    }
    return "point";
}

}  // namespace

Json run_results(const Scenario& s, const RunFacts& f) {
    Json j;
    j["file"] = f.file;
    j["file_number"] = f.fileno;
    j["steps"] = f.stats.steps;
    j["scatterers"] = f.stats.scatterers;
    j["contributions"] = f.stats.contributions;
    j["kernel"] = isa_name(f.kernel);
    Json warnings = Json::array();
    const std::string curve_warning = waveform_warning(s);
    if (!curve_warning.empty()) warnings.push_back(curve_warning);

    // Setting null first fixes each key's presence and place, as an ordered object keeps a key
    // where it was first inserted. The alpha can be set while the other four stay null, when
    // womersley_series gives nothing.
    j["womersley_alpha"] = nullptr;
    j["womersley_harmonics"] = nullptr;
    j["womersley_series_error_cm_s"] = nullptr;
    j["womersley_series_error_percent"] = nullptr;
    j["womersley_swing_cm_s"] = nullptr;
    if (s.profile == Profile::womersley) {
        j["womersley_alpha"] = womersley_alpha(s);
        if (const std::optional<WomersleySeries> series = womersley_series(s)) {
            j["womersley_harmonics"] = series->harmonics;
            j["womersley_series_error_cm_s"] = series->error_cm_s;
            // The error as a share of the swing: 0.5 cm/s on a swing of 50 cm/s is 1 percent. A
            // swing of zero gives 0 instead of a division by zero.
            j["womersley_series_error_percent"] =
                series->swing_cm_s > 0 ? 100 * series->error_cm_s / series->swing_cm_s : 0.0;
            j["womersley_swing_cm_s"] = series->swing_cm_s;
        }
        add_warnings(warnings, womersley_summary(s));
    }

    j["turbulence_intensity"] = nullptr;
    j["turbulence_speed_factor_min"] = nullptr;
    j["turbulence_speed_factor_max"] = nullptr;
    if (s.turbulence_intensity > 0) {
        // The factors lie four intensities either side of 1: an intensity of 0.1 gives 0.6 and
        // 1.4.
        const double spread = 4 * s.turbulence_intensity;
        j["turbulence_intensity"] = s.turbulence_intensity;
        j["turbulence_speed_factor_min"] = 1 - spread;
        j["turbulence_speed_factor_max"] = 1 + spread;
    }

    j["probe_model"] = probe_model_name(s.probe);
    j["probe_waist_cm"] = nullptr;
    j["probe_gate_length_cm"] = nullptr;
    j["probe_gate_depth_cm"] = nullptr;
    j["probe_doppler_angle_deg"] = nullptr;
    j["probe_doppler_factor"] = nullptr;
    j["probe_prf_hz"] = nullptr;
    j["probe_nyquist_velocity_cm_s"] = nullptr;
    if (s.probe != ProbeModel::point) j["probe_waist_cm"] = s.beam_waist_cm;
    if (s.probe == ProbeModel::pulsed) {
        // One pulse goes with each time step, so a step of 0.0001 s is a PRF of 10000 Hz.
        const double prf = 1 / s.dt_s;
        const double lambda = s.speed_cm_s / s.frequency_hz;
        const double factor = pulsed_doppler_factor(s);
        j["probe_gate_length_cm"] = s.gate_length_cm;
        j["probe_gate_depth_cm"] = s.gate_depth_cm;
        j["probe_doppler_angle_deg"] = pulsed_doppler_angle_deg(s);
        j["probe_doppler_factor"] = factor;
        j["probe_prf_hz"] = prf;
        // As the beam nears a right angle to the flow the factor goes to zero and the quotient
        // grows without bound, so below the limit the key stays null. The factor's sign only tells
        // the direction, hence the magnitude: 10000 Hz, a wavelength of 0.03 cm and a factor of -1
        // give 150 cm/s.
        if (std::fabs(factor) >= kLeastDopplerFactor) {
            j["probe_nyquist_velocity_cm_s"] = std::fabs(prf / 2 * lambda / factor);
        }
    }
    add_warnings(warnings, probe_summary(s));

    j["blood_power"] = nullptr;
    j["clutter_power"] = nullptr;
    j["noise_power"] = nullptr;
    if (f.powers) {
        j["blood_power"] = f.powers->blood;
        j["clutter_power"] = f.powers->clutter;
        j["noise_power"] = f.powers->noise;
    }
    // Stored last because the sections above add to the array; it is moved from here and must not
    // be used afterwards.
    j["warnings"] = std::move(warnings);
    return j;
}

std::string run_results_json(const Scenario& s, const RunFacts& facts) { return run_results(s, facts).dump(2) + "\n"; }

std::vector<std::string> sweep_result_names() {
    std::vector<std::string> out;
    const Json j = run_results(Scenario{}, RunFacts{});
    for (const auto& [name, value] : j.get_ref<const Json::object_t&>()) {
        // The keys left out here must be the ones sweep_result_cells leaves out, or the cells
        // shift against their names.
        if (name != "file" && name != "file_number" && name != "warnings") out.push_back(name);
    }
    return out;
}

std::vector<std::string> sweep_result_cells(const Scenario& s, const RunFacts& facts) {
    std::vector<std::string> out;
    const Json j = run_results(s, facts);
    for (const auto& [name, value] : j.get_ref<const Json::object_t&>()) {
        if (name == "file" || name == "file_number" || name == "warnings") continue;
        // Null becomes an empty cell, and a string is taken as it is because dump would put it in
        // quotes.
        out.push_back(value.is_null() ? std::string() : value.is_string() ? value.get<std::string>() : value.dump());
    }
    return out;
}

// Only the first NNN is replaced, wherever it stands in the path. The number is padded to three
// digits but not cut: 7 turns "run-NNN.json" into "run-007.json", and 1234 gives "run-1234.json".
std::string json_file_of(const std::string& pattern, int32_t fileno) {
    const size_t at = pattern.find("NNN");
    if (at == std::string::npos) return pattern;
    char number[16];
    std::snprintf(number, sizeof number, "%03d", static_cast<int>(fileno));
    std::string out = pattern;
    return out.replace(at, 3, number);
}

std::string json_file_problem(const std::string& pattern, bool sweep) {
    if (pattern.empty()) return "--json needs a file name";
    // Without NNN json_file_of returns the same name for every run, so each would write over the
    // one before.
    if (sweep && pattern.find("NNN") == std::string::npos) {
        return "--json " + shown_arg(pattern) + ": a sweep writes one file a run; put NNN in the name for the run's file "
               "number (--json run-NNN.json)";
    }
    // Only the last part of the path is compared with the reserved names, so "out/kelvadon.007" is
    // refused whatever its directory.
    const size_t slash = pattern.find_last_of('/');
    const std::string base = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    if (base.empty()) return "--json " + shown_arg(pattern) + " names a directory, not a file";
    // True when one or more digits or NNN groups start at from and exactly rest follows. NNN
    // counts as digits because the name is checked before the number goes in: in
    // "kelvadon.NNN.toml" the scan runs from 9 to 12 and ".toml" is left. "kelvadon.12a" stops at
    // the "a" and matches none of the endings.
    auto digits_then = [](const std::string& text, size_t from, const std::string& rest) {
        size_t end = from;
        while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text.compare(end, 3, "NNN") == 0)) {
            end += text.compare(end, 3, "NNN") == 0 ? 3 : 1;
        }
        return end > from && text.compare(end, std::string::npos, rest) == 0;
    };
    const std::string sample = "kelvadon.";
    if (base.rfind(sample, 0) == 0) {
        for (const char* rest : {"", ".toml", ".sigmf-meta"}) {
            if (digits_then(base, sample.size(), rest)) {
                return "--json " + shown_arg(pattern) + " is named as a run's own files are (kelvadon.NNN, its .sigmf-meta "
                       "and .toml); choose another name for the output";
            }
        }
    }
    if (base.rfind("sweep-", 0) == 0 && digits_then(base, 6, ".csv")) {
        return "--json " + shown_arg(pattern) + " is named as a sweep's table is (sweep-NNN.csv); choose another name for "
               "the output";
    }
    return {};
}

}  // namespace kelvadon::sim
