// The text of the two files written beside a run's samples: the resolved
// scenario (TOML) and the SigMF metadata (JSON).

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/append_printf.hpp"
#include "sim/finish.hpp"
#include "sim/number_text.hpp"
#include "sim/outputs.hpp"
#include "sim/scenario.hpp"

namespace kelvadon::sim {

namespace {

// A string quoted for TOML and JSON alike: both take \" \\ and \uXXXX.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, the bytes of UTF-8 text from 0x80 up are negative and would pass
        // for control characters; as unsigned they go through unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            append_printf(out, "\\u%04x", static_cast<unsigned>(u));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Builds a TOML document from top to bottom. A key belongs to the table header written last, so
// the order of the calls decides what each line means.
class TomlText {
public:
    void table(const char* name) {
        // A blank line goes before each header but one that opens the text; resolved_toml's first
        // table follows comments and so gets one.
        if (!text_.empty()) text_ += '\n';
        append_printf(text_, "[%s]\n", name);
    }
    void integer(const char* key, int64_t v) { line(key, integer_text(v)); }
    void number(const char* key, double v) { line(key, toml_float_text(v)); }
    void text(const char* key, std::string_view v) { line(key, quoted(v)); }
    void boolean(const char* key, bool v) { line(key, v ? "true" : "false"); }
    void comment(const std::string& c) { text_ += "# " + c + "\n"; }
    // An array of number pairs, one pair a line when there are many.
    void pairs(const char* key, const std::vector<std::pair<double, double>>& v) {
        // Up to four pairs stay on one line, [[a, b], [c, d]]. From five on, each pair has its own
        // line.
        const bool long_form = v.size() > 4;
        std::string out = "[";
        for (size_t i = 0; i < v.size(); ++i) {
            out += long_form ? "\n  " : i == 0 ? "" : " ";
            out += '[';
            out += toml_float_text(v[i].first);
            out += ", ";
            out += toml_float_text(v[i].second);
            out += ']';
            // In the long form the last pair has a comma as well, which TOML allows in an array.
            if (i + 1 < v.size() || long_form) out += ",";
        }
        out += long_form ? "\n]" : "]";
        line(key, out);
    }
    // Moves the text out, so this is the last call to make on the object.
    std::string take() { return std::move(text_); }

private:
    // The key is written bare and the value as it comes, so callers pass keys of plain letters,
    // digits and underscores, and values already in TOML syntax.
    void line(const char* key, const std::string& value) { text_ += std::string(key) + " = " + value + "\n"; }
    std::string text_;
};

}  // namespace

// Writes a scenario that parse_scenario reads back. Each key written here must therefore stand in
// kKeys of scenario.cpp, or reading the file ends in an unknown key, and a key that parse_scenario
// refuses for the chosen model, window, profile or waveform has to be left out. powers and kernel
// may be null, and their lines are then omitted.
std::string resolved_toml(const Scenario& s, const std::string& program_version, int32_t fileno,
                          const std::string& sample_file, const FinishPowers* powers, const char* kernel) {
    TomlText t;
    t.comment("The scenario of the kelvadon-sim run that wrote " + sample_file + ", every key with the value used.");
    t.comment("Written last: a sample file without it is a run that did not finish.");
    t.comment("kelvadon-sim " + sample_file + ".toml makes the same samples again.");
    t.table("provenance");
    t.text("program", "kelvadon-sim " + program_version);
    t.text("file", sample_file);
    t.integer("file_number", fileno);
    if (kernel != nullptr) t.text("kernel", kernel);
    // The name goes under [provenance] because parse_scenario refuses flow.waveform_file beside
    // flow.waveform_table. Reading this file takes the points from the table and keeps the name as
    // a record.
    if (s.waveform == WaveformShape::table && !s.waveform_file.empty()) {
        t.comment("flow.waveform_table was read from this file; the table below is what was used.");
        t.text("waveform_file", s.waveform_file);
    }

    t.table("run");
    t.integer("steps", s.steps);
    t.number("dt_s", s.dt_s);
    t.integer("seed", s.seed);
    t.text("generator", name_of(s.generator));

    t.table("wave");
    t.number("frequency_hz", s.frequency_hz);
    t.number("speed_cm_s", s.speed_cm_s);

    t.table("transducers");
    // The pulsed probe has one beam, from the second point, and check_probe_keys refuses the first
    // point's keys with it.
    if (s.probe != ProbeModel::pulsed) {
        t.number("distance1_cm", s.distance1_cm);
        // Off the flow axis only: on it, the table is as it always was.
        if (s.angle1_deg != 0) t.number("angle1_deg", s.angle1_deg);
    }
    t.number("distance2_cm", s.distance2_cm);
    t.number("angle_deg", s.angle_deg);

    t.table("vessel");
    t.text("shape", name_of(s.shape));
    t.number("radius_cm", s.radius_cm);

    t.table("sample_volume");
    t.number("start_cm", s.start_cm);
    t.number("length_cm", s.length_cm);
    // The window belongs to the point probe and sigma_cm to its gaussian window; given in another
    // case, either is refused on reading.
    if (s.probe == ProbeModel::point) {
        t.text("window", name_of(s.window));
        if (s.window == WindowKind::gaussian) t.number("sigma_cm", s.sigma_cm);
    } else {
        // Only for a probe of beams: the point model's files keep their bytes.
        t.table("probe");
        t.text("model", name_of(s.probe));
        t.number("beam_waist_cm", s.beam_waist_cm);
        if (s.probe == ProbeModel::pulsed) {
            t.number("pulse_cycles", s.pulse_cycles);
            t.number("gate_length_cm", s.gate_length_cm);
            t.number("gate_depth_cm", s.gate_depth_cm);
        }
        t.number("attenuation_db_cm_mhz", s.attenuation_db_cm_mhz);
    }

    t.table("scatterers");
    t.number("density_per_cm", s.density_per_cm);
    t.boolean("weight_by_amplitude", s.weight_by_amplitude);

    t.table("flow");
    t.text("profile", name_of(s.profile));
    if (s.profile == Profile::power_law) t.number("exponent", s.exponent);
    if (s.profile == Profile::womersley) t.number("kinematic_viscosity_cm2_s", s.viscosity_cm2_s);
    // Only for disturbed flow: every other file keeps its bytes.
    if (s.turbulence_intensity > 0) t.number("turbulence_intensity", s.turbulence_intensity);
    // A constant waveform takes a velocity and no period, the other two a period and no velocity.
    // Writing both would make the file unreadable.
    if (s.waveform == WaveformShape::constant) {
        t.number("velocity_cm_s", s.velocity_cm_s);
        t.text("waveform", name_of(s.waveform));
    } else {
        t.text("waveform", name_of(s.waveform));
        t.number("period_s", s.period_s);
        if (s.waveform == WaveformShape::table) t.pairs("waveform_table", s.waveform_table);
        if (s.waveform == WaveformShape::harmonics) t.pairs("harmonics", s.harmonics);
    }

    // parse_scenario refuses a scenario with both of these set, so one that came through it writes
    // a single noise level here.
    if (s.snr_db || s.noise_power) {
        t.table("noise");
        if (s.snr_db) t.number("snr_db", *s.snr_db);
        if (s.noise_power) t.number("power", *s.noise_power);
        t.integer("seed", s.noise_seed);
    }
    if (s.clutter_ratio_db) {
        t.table("clutter");
        t.number("ratio_db", *s.clutter_ratio_db);
        t.number("wall_velocity_cm_s", s.wall_velocity_cm_s);
        t.number("wall_frequency_hz", s.wall_frequency_hz);
    }
    const bool womersley = s.profile == Profile::womersley;
    // The header is written when at least one of the two blocks below has something to put under
    // it.
    if (powers != nullptr || womersley) t.table("result");
    if (powers != nullptr) {
        t.comment("The mean powers (|I + jQ|^2) of the blood signal, the clutter and the noise added to it after the run;");
        t.comment("written for information and not read.");
        t.number("blood_power", powers->blood);
        t.number("clutter_power", powers->clutter);
        t.number("noise_power", powers->noise);
    }
    if (womersley) {
        t.comment("The Womersley number of the waveform's fundamental, radius * sqrt(2 pi / (period * viscosity));");
        t.comment("0 for a steady flow; for information and not read.");
        t.number("womersley_alpha", womersley_alpha(s));
        // Empty for a waveform given as harmonics, which is not fitted from a table, so these two
        // lines appear for a table waveform alone.
        if (const std::optional<WomersleySeries> series = womersley_series(s)) {
            t.comment("The harmonics of the table's Fourier series that the profile follows, and the greatest difference");
            t.comment("between that series and the table's spline, cm/s; for information and not read.");
            t.integer("womersley_harmonics", series->harmonics);
            t.number("womersley_series_error_cm_s", series->error_cm_s);
        }
    }
    return t.take();
}

std::string sigmf_meta(const Scenario& s, const std::string& program_version, const std::string& sample_file) {
    // The carrier in plain digits when it is a whole number of hertz.
    std::string carrier;
    // Below 1e15 a double holds whole numbers exactly, so %.0f prints the carrier's true digits:
    // 5e6 becomes 5000000.
    if (s.frequency_hz == std::floor(s.frequency_hz) && s.frequency_hz < 1e15) {
        append_printf(carrier, "%.0f", s.frequency_hz);
    } else {
        carrier = shortest_text(s.frequency_hz);
    }
    const std::string wave = s.probe == ProbeModel::pulsed
                                 ? " Hz pulsed wave, one sample a pulse at the pulse repetition frequency"
                                 : " Hz continuous wave";
    const std::string description = "Quadrature Doppler signal of a " + carrier + wave +
                                    ", at baseband (in-phase, quadrature); the scenario is in " + sample_file + ".toml";
    std::string j = "{\n";
    j += "  \"global\": {\n";
    j += "    \"core:datatype\": \"cf32_le\",\n";
    // One sample is written a step, so the rate is 1 / dt_s: a dt_s of 1e-4 gives 10000 Hz. For a
    // pulsed probe this is the pulse repetition frequency.
    j += "    \"core:sample_rate\": " + shortest_text(1 / s.dt_s) + ",\n";
    j += "    \"core:version\": \"1.0.0\",\n";
    j += "    \"core:dataset\": " + quoted(sample_file) + ",\n";
    j += "    \"core:description\": " + quoted(description) + ",\n";
    j += "    \"core:recorder\": " + quoted("kelvadon-sim " + program_version) + "\n";
    j += "  },\n";
    // The whole file is one capture that starts at its first sample.
    j += "  \"captures\": [\n";
    j += "    {\n";
    j += "      \"core:sample_start\": 0\n";
    j += "    }\n";
    j += "  ],\n";
    j += "  \"annotations\": []\n";
    j += "}\n";
    return j;
}

}  // namespace kelvadon::sim
