/*
 * Reads the TOML file beside a sample file into a Sidecar, and turns probe geometry into velocity
 * per hertz of Doppler shift. read_sidecar checks what kind of file it is, reads it up to a byte
 * bound, parses it and looks up keys through SidecarKeys, whose errors carry the file and line. It
 * hands the same number lookup to doppler_geometry, which builds a geometry only from a complete
 * set of values. cm_s_per_hz later works from that geometry by way of doppler_factor.
 */
#include "spectrum/sidecar.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <numbers>
#include <cstdio>
#include <cstring>
#include <string>
#include <toml++/toml.h>

#include "common/scenario_keys.hpp"
#include "common/shown_arg.hpp"
#include "common/toml_bounds.hpp"
#include "geometry/transducers.hpp"
#include "spectrum/error.hpp"

namespace kelvadon::spectrum {

double doppler_factor(const DopplerGeometry& g) {
    // One beam goes out and comes back, so its direction cosine counts twice. With distance2 10,
    // angle 60 and the volume's centre at 1, dx is 4, dy is 8.66, the distance is 9.54 and the
    // result is 0.839. A centre exactly on the transducer point gives 0/0, a NaN that cm_s_per_hz
    // turns into no value.
    if (g.pulsed) {
        const double a = g.angle_deg * std::numbers::pi / 180.0;
        const double dx = g.distance2_cm * std::cos(a) - (g.start_cm + 0.5 * g.length_cm);
        const double dy = g.distance2_cm * std::sin(a);
        return 2 * dx / std::hypot(dx, dy);
    }
    Transducers t;
    t.frequency_hz = g.frequency_hz;
    t.speed_cm_s = g.speed_cm_s;
    t.distance1_cm = g.distance1_cm;
    t.angle1_deg = g.angle1_deg;
    t.distance2_cm = g.distance2_cm;
    t.angle2_deg = g.angle_deg;
    return doppler_directions(t, g.start_cm + 0.5 * g.length_cm).ux;
}

std::optional<double> cm_s_per_hz(const DopplerGeometry& g) {
    const double k = doppler_factor(g);
    const double lambda = g.speed_cm_s / g.frequency_hz;
    // The divisions come before the tests because a zero k only makes an infinity or NaN here,
    // which the tests reject. At 154000 cm/s and 5 MHz lambda is 0.0308 cm, so k = 1 gives 0.0308
    // cm/s per Hz. A negative k is kept, and the result is then negative.
    const double scale = lambda / k;
    // The negated comparisons also catch NaN. The test of lambda is needed on its own: a speed of
    // 0 gives a scale of 0, which is finite and would otherwise pass.
    if (!std::isfinite(k) || !(std::fabs(k) >= kLeastDopplerFactor) || !std::isfinite(scale) || !(lambda > 0.0)) {
        return std::nullopt;
    }
    return scale;
}

std::optional<DopplerGeometry> doppler_geometry(bool pulsed, const ScenarioNumber& number) {
    const auto frequency = number(keys::wave_frequency_hz);
    const auto speed = number(keys::wave_speed_cm_s);
    // The 0.0 stands in for a pulsed probe's first distance so that the test for missing values
    // below passes without a lookup.
    const auto d1 = pulsed ? std::optional<double>(0.0) : number(keys::transducers_distance1_cm);
    const auto a1 = pulsed ? std::nullopt : number(keys::transducers_angle1_deg);
    const auto d2 = number(keys::transducers_distance2_cm);
    const auto angle = number(keys::transducers_angle_deg);
    const auto start = number(keys::sample_volume_start_cm);
    const auto length = number(keys::sample_volume_length_cm);
    // All lookups are done by now, so a number() that throws on a malformed value does so even
    // when another key is missing. angle1 is left out of the test because it has a default.
    if (!(frequency && speed && d1 && d2 && angle && start && length)) return std::nullopt;
    return DopplerGeometry{*frequency, *speed, *d1, *d2, *angle, *start, *length, pulsed, a1.value_or(0.0)};
}

namespace {

std::string at_line(const std::string& name, const toml::source_region& where) {
    return name + ":" + std::to_string(where.begin.line);
}

// A sidecar's tables and keys by a key's name, "table.key".
class SidecarKeys {
public:
    SidecarKeys(const toml::table& doc, const std::string& file) : doc_(doc), file_(file) {}

    // The table of the key's name, if it is there.
    const toml::table* table(std::string_view name) const {
        // A missing table gives null, but a name that exists as something else throws: a top-level
        // `wave = 3` is an error at its own line, not an absent [wave].
        const std::string t(keys::table_of(name));
        const toml::node* node = doc_.get(t);
        if (node == nullptr) return nullptr;
        if (!node->is_table()) throw Error(at_line(file_, node->source()) + ": [" + t + "] must be a table");
        return node->as_table();
    }

    // Null covers both a missing table and a missing key, so callers treat the two alike.
    const toml::node* node(std::string_view name) const {
        const toml::table* t = table(name);
        return t == nullptr ? nullptr : t->get(keys::key_of(name));
    }

    // "FILE:LINE: [table] key what", at the key's line.
    [[noreturn]] void fail(std::string_view name, const std::string& what) const {
        // node(name) is dereferenced for its line, so fail() may be called only for a key already
        // found.
        throw Error(at_line(file_, node(name)->source()) + ": [" + std::string(keys::table_of(name)) + "] " +
                    std::string(keys::key_of(name)) + " " + what);
    }

    std::optional<double> number(std::string_view name) const {
        const toml::node* n = node(name);
        if (n == nullptr) return std::nullopt;
        // Integers and floats both count as numbers, so 60 and 60.0 are read alike. TOML also has
        // inf and nan as floats, hence the test for finiteness.
        const std::optional<double> v = n->is_number() ? n->value<double>() : std::nullopt;
        if (!v || !std::isfinite(*v)) fail(name, "must be a number");
        return v;
    }

private:
    // Both are references, so the document and the file name must outlive this object.
    const toml::table& doc_;
    const std::string& file_;
};

}  // namespace

std::optional<Sidecar> read_sidecar(const std::string& sample_path) {
    const std::string path = sample_path + ".toml";
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        // Only a missing file means there is no sidecar; any other failure, such as a directory
        // that may not be searched, is an error.
        if (errno == ENOENT) return std::nullopt;
        throw Error("cannot read the sidecar " + shown_arg(path, kShownPathChars) + ": " + std::strerror(errno));
    }
    Sidecar s;
    s.name = shown_arg(path, kShownPathChars);
    s.path = path;
    // Tested before the open, because opening a named pipe for reading would wait for a writer.
    if (!S_ISREG(st.st_mode)) {
        throw Error("cannot read the sidecar " + s.name + ": it is not a regular file");
    }
    // Read whole, within the bounds the parser is safe in.
    std::string text;
    {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) throw Error("cannot read the sidecar " + s.name + ": " + std::strerror(errno));
        char buf[65536];
        // Reading stops once the text is longer than the bound, so a huge file costs at most one
        // buffer beyond it in memory.
        for (size_t n; text.size() <= kMaxTomlBytes && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        // errno is saved before fclose, which may change it.
        const int error = std::ferror(f) ? errno : 0;
        std::fclose(f);
        if (error != 0) throw Error("cannot read the sidecar " + s.name + ": " + std::strerror(error));
    }
    if (const std::string beyond = toml_beyond_bounds(text); !beyond.empty()) {
        throw Error("cannot read the sidecar " + s.name + ": " + beyond);
    }
    toml::table doc;
    try {
        doc = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        const std::string what(e.description());
        // A file that cannot be opened is reported by the parser too, at line 0.
        if (e.source().begin.line == 0) {
            throw Error("cannot read the sidecar " + s.name + ": " + shown_arg(what));
        }
        throw Error(at_line(s.name, e.source()) + ": " + shown_arg(what));
    }
    const SidecarKeys sidecar(doc, s.name);
    // The tables a sidecar has are tables, whichever keys are read of them.
    for (const std::string_view name : {keys::run_dt_s, keys::wave_frequency_hz, keys::transducers_angle_deg,
                                        keys::sample_volume_start_cm, keys::flow_velocity_cm_s, keys::provenance_kernel}) {
        sidecar.table(name);
    }

    s.dt_s = sidecar.number(keys::run_dt_s);
    // number() has returned a value here, so the key exists as fail() requires.
    if (s.dt_s && !(*s.dt_s > 0.0)) sidecar.fail(keys::run_dt_s, "must be above 0 s");
    if (const toml::node* node = sidecar.node(keys::run_steps)) {
        // A float is refused even when it is whole: 1000.0 does not pass, 1000 does.
        if (!node->is_integer()) sidecar.fail(keys::run_steps, "must be a whole number");
        s.steps = node->value<long long>();
    }
    s.velocity_cm_s = sidecar.number(keys::flow_velocity_cm_s);
    s.period_s = sidecar.number(keys::flow_period_s);
    if (s.period_s && !(*s.period_s > 0.0)) sidecar.fail(keys::flow_period_s, "must be above 0 s");
    if (const toml::node* node = sidecar.node(keys::provenance_kernel)) {
        if (!node->is_string()) sidecar.fail(keys::provenance_kernel, "must be a string");
        s.kernel = node->value<std::string>();
    }

    // For the picture's title only: read as they are, never refused.
    if (const toml::node* node = sidecar.node(keys::transducers_angle_deg)) s.angle_deg = node->value<double>();
    if (const toml::node* node = sidecar.node(keys::flow_profile)) s.profile = node->value<std::string>();
    if (const toml::node* node = sidecar.node(keys::flow_waveform)) s.waveform = node->value<std::string>();
    if (const toml::node* node = sidecar.node(keys::provenance_waveform_file)) s.waveform_file = node->value<std::string>();

    if (const toml::node* node = sidecar.node(keys::probe_model)) {
        const std::optional<std::string> model = node->value<std::string>();
        // A value that is not a string gives no model and so gets the same message as an unknown
        // name.
        if (!model || (*model != "point" && *model != "beams" && *model != "pulsed")) {
            sidecar.fail(keys::probe_model, "must be \"point\", \"beams\" or \"pulsed\"");
        }
        // "point" is stored as no probe, just like a sidecar without the key, so later code has a
        // single case for it.
        if (*model != "point") s.probe = *model;
    }
    // A pulsed probe's sidecar has no first point: it is not used.
    s.geometry = doppler_geometry(s.probe == "pulsed", [&](std::string_view name) { return sidecar.number(name); });
    if (s.geometry) {
        // Tested only on a complete geometry, where both keys are known to exist for fail().
        if (!(s.geometry->frequency_hz > 0.0)) sidecar.fail(keys::wave_frequency_hz, "must be above 0");
        if (!(s.geometry->speed_cm_s > 0.0)) sidecar.fail(keys::wave_speed_cm_s, "must be above 0");
    }
    return s;
}

}  // namespace kelvadon::spectrum
