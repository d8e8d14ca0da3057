#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvadon::spectrum {

// The carrier and geometry that turn a Doppler shift into a velocity. The
// flow runs along the x axis (the scatterers move toward -x); the first
// transducer point is at distance1 along the direction angle1_deg from the
// axis (on the axis, (distance1, 0), unless angle1_deg is given), the second
// at distance2 along the direction angle_deg; the sample volume starts at
// start_cm on the axis and is length_cm long.
struct DopplerGeometry {
    double frequency_hz = 0.0;  // carrier
    double speed_cm_s = 0.0;    // speed of sound
    double distance1_cm = 0.0;
    double distance2_cm = 0.0;
    double angle_deg = 0.0;
    double start_cm = 0.0;
    double length_cm = 0.0;
    // Pulsed wave: one beam from the second point transmits and receives,
    // so K = 2 (x2 - xc) / r2, twice the cosine of the angle between the
    // beam and the flow (the first point is not used).
    bool pulsed = false;
    double angle1_deg = 0.0;
};

// The Doppler shift of a scatterer moving at v along the flow axis at the
// centre of the sample volume (xc, 0) is f = v K / lambda, with lambda =
// speed / frequency and K = (distance1 - xc) / r1 + (x2 - xc) / r2, r1 and r2
// the distances from (xc, 0) to the two points, x2 = distance2 cos(angle)
// (doppler_directions in geometry/transducers.hpp). Far away K tends to
// cos(angle1) + cos(angle) (1 + cos(angle) with the first point on the
// axis); with a pulsed probe K = 2 cos(theta), theta the angle between its
// beam (toward the second point) and the flow. Returns K.
double doppler_factor(const DopplerGeometry& g);

// cm/s of velocity per Hz of Doppler shift, lambda / K; nothing when the
// geometry gives no shift (|K| below kLeastDopplerFactor, 1e-6: a pulsed
// beam square to the flow) or is not finite.
std::optional<double> cm_s_per_hz(const DopplerGeometry& g);

// The geometry of a scenario from its values, number(name) giving each by
// its name "table.key" (common/scenario_keys.hpp; nothing when the scenario
// does not): [wave] frequency_hz and speed_cm_s,
// [transducers] distance1_cm, angle1_deg (0 when not given), distance2_cm
// and angle_deg, [sample_volume] start_cm and length_cm. A pulsed probe's
// first point is not used, nor looked up. Nothing when a value it needs is
// missing.
using ScenarioNumber = std::function<std::optional<double>(std::string_view name)>;
std::optional<DopplerGeometry> doppler_geometry(bool pulsed, const ScenarioNumber& number);

// What a sample file's sidecar (FILE.toml beside FILE, written by the
// simulator) says about it.
struct Sidecar {
    std::string path;                 // the sidecar's path
    std::string name;                 // as messages show it
    std::optional<double> dt_s;       // [run] dt_s: time step, s
    std::optional<long long> steps;   // [run] steps
    std::optional<double> velocity_cm_s;        // [flow] velocity_cm_s
    std::optional<double> period_s;             // [flow] period_s: the waveform's period, s
    std::optional<std::string> kernel;          // [provenance] kernel: the instruction set that made the samples
    std::optional<std::string> probe;           // [probe] model: "beams" or "pulsed" (none: the point model)
    std::optional<DopplerGeometry> geometry;    // when every key it needs is there
    // What a picture's title tells of the scenario, when the sidecar says it.
    std::optional<double> angle_deg;            // [transducers] angle_deg
    std::optional<std::string> profile;         // [flow] profile
    std::optional<std::string> waveform;        // [flow] waveform
    std::optional<std::string> waveform_file;   // [provenance] waveform_file: the table's CSV, as given
};

// Reads sample_path + ".toml" if there is such a file. Throws Error naming
// the sidecar and the line when it cannot be read or parsed, or a key the
// program uses has the wrong type or an impossible value.
std::optional<Sidecar> read_sidecar(const std::string& sample_path);

}  // namespace kelvadon::spectrum
