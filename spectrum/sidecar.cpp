#include "spectrum/sidecar.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <numbers>
#include <cstdio>
#include <cstring>
#include <string>
#include <toml++/toml.h>

#include "common/shown_arg.hpp"
#include "common/toml_bounds.hpp"
#include "geometry/transducers.hpp"
#include "spectrum/error.hpp"

namespace kelvadon::spectrum {

double doppler_factor(const DopplerGeometry& g) {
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
    const double scale = lambda / k;
    if (!std::isfinite(k) || !(std::fabs(k) >= kLeastDopplerFactor) || !std::isfinite(scale) || !(lambda > 0.0)) {
        return std::nullopt;
    }
    return scale;
}

std::optional<DopplerGeometry> doppler_geometry(bool pulsed, const ScenarioNumber& number) {
    const auto frequency = number("wave", "frequency_hz");
    const auto speed = number("wave", "speed_cm_s");
    const auto d1 = pulsed ? std::optional<double>(0.0) : number("transducers", "distance1_cm");
    const auto a1 = pulsed ? std::nullopt : number("transducers", "angle1_deg");
    const auto d2 = number("transducers", "distance2_cm");
    const auto angle = number("transducers", "angle_deg");
    const auto start = number("sample_volume", "start_cm");
    const auto length = number("sample_volume", "length_cm");
    if (!(frequency && speed && d1 && d2 && angle && start && length)) return std::nullopt;
    return DopplerGeometry{*frequency, *speed, *d1, *d2, *angle, *start, *length, pulsed, a1.value_or(0.0)};
}

namespace {

std::string at_line(const std::string& name, const toml::source_region& where) {
    return name + ":" + std::to_string(where.begin.line);
}

// The table called key at the top of the document, if it is there.
const toml::table* table_of(const toml::table& doc, const char* key, const std::string& name) {
    const toml::node* node = doc.get(key);
    if (node == nullptr) return nullptr;
    if (!node->is_table()) {
        throw Error(at_line(name, node->source()) + ": [" + key + "] must be a table");
    }
    return node->as_table();
}

std::optional<double> number(const toml::table* table, const char* section, const char* key,
                             const std::string& name) {
    if (table == nullptr) return std::nullopt;
    const toml::node* node = table->get(key);
    if (node == nullptr) return std::nullopt;
    const std::optional<double> v = node->is_number() ? node->value<double>() : std::nullopt;
    if (!v || !std::isfinite(*v)) {
        throw Error(at_line(name, node->source()) + ": [" + section + "] " + key + " must be a number");
    }
    return v;
}

}  // namespace

std::optional<Sidecar> read_sidecar(const std::string& sample_path) {
    const std::string path = sample_path + ".toml";
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw Error("cannot read the sidecar " + shown_arg(path, kShownPathChars) + ": " + std::strerror(errno));
    }
    Sidecar s;
    s.name = shown_arg(path, kShownPathChars);
    s.path = path;
    if (!S_ISREG(st.st_mode)) {
        throw Error("cannot read the sidecar " + s.name + ": it is not a regular file");
    }
    // Read whole, within the bounds the parser is safe in.
    std::string text;
    {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) throw Error("cannot read the sidecar " + s.name + ": " + std::strerror(errno));
        char buf[65536];
        for (size_t n; text.size() <= kMaxTomlBytes && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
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
    const toml::table* run = table_of(doc, "run", s.name);
    const toml::table* wave = table_of(doc, "wave", s.name);
    const toml::table* transducers = table_of(doc, "transducers", s.name);
    const toml::table* volume = table_of(doc, "sample_volume", s.name);
    const toml::table* flow = table_of(doc, "flow", s.name);
    const toml::table* provenance = table_of(doc, "provenance", s.name);

    s.dt_s = number(run, "run", "dt_s", s.name);
    if (s.dt_s && !(*s.dt_s > 0.0)) {
        throw Error(at_line(s.name, run->get("dt_s")->source()) + ": [run] dt_s must be above 0 s");
    }
    if (run != nullptr) {
        if (const toml::node* node = run->get("steps")) {
            if (!node->is_integer()) {
                throw Error(at_line(s.name, node->source()) + ": [run] steps must be a whole number");
            }
            s.steps = node->value<long long>();
        }
    }
    s.velocity_cm_s = number(flow, "flow", "velocity_cm_s", s.name);
    s.period_s = number(flow, "flow", "period_s", s.name);
    if (s.period_s && !(*s.period_s > 0.0)) {
        throw Error(at_line(s.name, flow->get("period_s")->source()) + ": [flow] period_s must be above 0 s");
    }
    if (provenance != nullptr) {
        if (const toml::node* node = provenance->get("kernel")) {
            if (!node->is_string()) {
                throw Error(at_line(s.name, node->source()) + ": [provenance] kernel must be a string");
            }
            s.kernel = node->value<std::string>();
        }
    }

    // For the picture's title only: read as they are, never refused.
    if (transducers != nullptr) s.angle_deg = (*transducers)["angle_deg"].value<double>();
    if (flow != nullptr) {
        s.profile = (*flow)["profile"].value<std::string>();
        s.waveform = (*flow)["waveform"].value<std::string>();
        s.waveform_file = (*flow)["waveform_file"].value<std::string>();
    }

    const toml::table* probe = table_of(doc, "probe", s.name);
    if (probe != nullptr) {
        if (const toml::node* node = probe->get("model")) {
            const std::optional<std::string> model = node->value<std::string>();
            if (!model || (*model != "point" && *model != "beams" && *model != "pulsed")) {
                throw Error(at_line(s.name, node->source()) + ": [probe] model must be \"point\", \"beams\" or \"pulsed\"");
            }
            if (*model != "point") s.probe = *model;
        }
    }
    // A pulsed probe's sidecar has no first point: it is not used.
    s.geometry = doppler_geometry(s.probe == "pulsed", [&](const char* table, const char* key) {
        const std::string section(table);
        const toml::table* t = section == "wave" ? wave : section == "transducers" ? transducers : volume;
        return number(t, table, key, s.name);
    });
    if (s.geometry) {
        if (!(s.geometry->frequency_hz > 0.0)) {
            throw Error(at_line(s.name, wave->get("frequency_hz")->source()) + ": [wave] frequency_hz must be above 0");
        }
        if (!(s.geometry->speed_cm_s > 0.0)) {
            throw Error(at_line(s.name, wave->get("speed_cm_s")->source()) + ": [wave] speed_cm_s must be above 0");
        }
    }
    return s;
}

}  // namespace kelvadon::spectrum
