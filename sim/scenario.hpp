#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sample_rate.hpp"
#include "field/flow_field.hpp"
#include "field/waveform.hpp"
#include "geometry/probe.hpp"
#include "geometry/transducers.hpp"
#include "synthesis/window.hpp"

// A scenario of kelvadon-sim: everything that decides a run's samples. Every
// value has a default, and the defaults are the built-in run of kelvadon.
// Lengths in cm, times in s, speeds in cm/s.

namespace kelvadon::sim {

// The vessel's shape, the window, the waveform and the probe are those of
// the field, the sums and the geometry (VesselShape, WindowKind,
// WaveformShape, ProbeModel). The generator and the flow profile are the
// scenario's own: its womersley profile is drawn by the field as the
// parabolic one with rings that move each at its own speed.
enum class Generator { builtin, counter };
enum class Profile { plug, parabolic, power_law, womersley };

inline constexpr double kBuiltinDensity = 20000000.0 / 6.96;  // scatterers per cm of the built-in field

struct Scenario {
    // [run]
    int64_t steps = 3712;
    double dt_s = kDefaultDt;
    int64_t seed = 3482;
    Generator generator = Generator::builtin;  // resolved: never left to choose

    // [wave]
    double frequency_hz = 1e7;
    double speed_cm_s = 158000.0;

    // [transducers]: the points in the plane z = 0, each at its distance from
    // the origin along its direction from the flow axis; the first on the
    // axis unless angle1_deg says otherwise
    double distance1_cm = 2.0;
    double angle1_deg = 0.0;
    double distance2_cm = 2.0;
    double angle_deg = 30.0;

    // [vessel]
    VesselShape shape = VesselShape::strip;
    double radius_cm = 0.05;  // half-width of the strip, radius of the tube

    // [sample_volume]: the band start_cm <= x <= start_cm + length_cm
    double start_cm = 0.0;
    double length_cm = 0.1;
    WindowKind window = WindowKind::triangular;
    double sigma_cm = 0.1 / 6;  // gaussian only; resolved to length / 6 when not given

    // [probe]: point, the transducers as points and the window along the
    // flow axis; beams, continuous wave through a transmit beam from the
    // first point and a receive beam from the second, both Gaussian beams
    // aimed at the sample volume's centre (start_cm + length_cm / 2 on the
    // axis) and focused there; pulsed, one beam from the second point that
    // transmits and receives, one sample a pulse (run.dt_s the pulse
    // repetition interval), the range gate on its axis and the focus at the
    // gate (geometry/probe.hpp).
    ProbeModel probe = ProbeModel::point;
    double beam_waist_cm = 0.05;        // w0, the 1/e radius of the amplitude at the focus
    double pulse_cycles = 4;            // pulsed: the burst, pulse_cycles * lambda / 2 long in depth
    double gate_length_cm = 0;          // pulsed; resolved to the pulse's length when not given
    double gate_depth_cm = 0;           // pulsed; resolved to the second point's distance to the centre
    double attenuation_db_cm_mhz = 0;   // along every path, both ways

    // [scatterers]
    double density_per_cm = kBuiltinDensity;  // per cm of vessel length
    bool weight_by_amplitude = false;

    // [flow]
    Profile profile = Profile::plug;
    double exponent = 2.0;  // power_law: v = velocity * (1 - (r / radius)^exponent)
    // womersley (a tube only): each harmonic of the waveform with its own
    // oscillating profile in a fluid of this kinematic viscosity (blood's by
    // default), the steady part parabolic; the waveform stays the speed on
    // the axis
    double viscosity_cm2_s = 0.033;
    // Disturbed flow (the counter generator): each scatterer's speed its
    // lamina's times 1 + turbulence_intensity * n, n its own draw from a
    // standard normal truncated at +-4; from 0 to below 0.25
    double turbulence_intensity = 0.0;
    double velocity_cm_s = 60.0;  // centre-line speed (constant waveform); the field moves toward -x
    // The centre-line speed over time instead (it may go negative: reverse
    // flow). table: one period of (time_s, velocity_cm_s) points, read from
    // waveform_file (relative to the scenario file) or given inline as
    // waveform_table; harmonics: [amplitude_cm_s, phase_deg] pairs, the first
    // the mean a0 (its phase ignored), then n = 1, 2, ...
    WaveformShape waveform = WaveformShape::constant;
    std::string waveform_file;  // as written in the scenario, for the record
    std::vector<std::pair<double, double>> waveform_table;  // resolved points
    double period_s = 0.0;
    std::vector<std::pair<double, double>> harmonics;

    // [noise]: complex white gaussian receiver noise of power P / 10^(snr/10),
    // P the mean power of the noise-free run, from its own seed
    std::optional<double> snr_db;
    // Or an absolute receiver noise: the power of a sample's noise in the
    // samples' own units, whatever the signal (so that loss with depth
    // shows); exclusive with snr_db.
    std::optional<double> noise_power;
    int64_t noise_seed = 1;

    // [clutter]: the echo of a wall moving back and forth along the beam,
    // of power ratio_db above the blood signal's
    std::optional<double> clutter_ratio_db;
    double wall_velocity_cm_s = 1.0;   // peak speed of the wall
    double wall_frequency_hz = 1.2;    // its rate of oscillation (heart rate)

    bool operator==(const Scenario&) const = default;
};

// The carrier and the transducer points of a scenario.
inline Transducers transducers(const Scenario& s) {
    Transducers t;
    t.frequency_hz = s.frequency_hz;
    t.speed_cm_s = s.speed_cm_s;
    t.distance1_cm = s.distance1_cm;
    t.angle1_deg = s.angle1_deg;
    t.distance2_cm = s.distance2_cm;
    t.angle2_deg = s.angle_deg;
    return t;
}

// The names of the values as a scenario writes them ("builtin", "tube",
// "gaussian", "power_law").
std::string_view name_of(Generator g);
std::string_view name_of(VesselShape v);
std::string_view name_of(WindowKind w);
std::string_view name_of(Profile p);
std::string_view name_of(WaveformShape w);
std::string_view name_of(ProbeModel p);

// Bad input: what() is the whole message after "error: ", such as
// "run.toml:3: run.steps must be at least 1" or "--set run.seed: ...".
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a scenario from TOML text (source names the text in messages: the
// file's path as given), then applies the --set overrides in order
// ("table.key=value", the value in TOML syntax, a bare word taken as a
// string), checks every value and resolves the defaults that depend on
// others. Throws ScenarioError.
//
// A flow.waveform_file is read here, into waveform_table: a relative path
// given in the text is taken from the directory of source, one given by a
// --set from the current directory. Its lines are time_s,velocity_cm_s (a
// first line that does not start with a number is a header), blank lines
// skipped, a UTF-8 byte-order mark at the start dropped, at most
// kMaxTableRows rows and kMaxTableBytes bytes. The rows of a table (the
// file's or waveform_table's) are points of one period, their times
// increasing:
//   - without period_s the last row closes the period: it is the first row
//     again one period later, with the first row's velocity (3 rows at least);
//   - with period_s, a last row at first + period_s closes it likewise, and
//     a last row that repeats the first row's velocity is taken as closing
//     it, so it must then be there; otherwise the rows end before first +
//     period_s (2 rows at least) and the curve closes on the first row one
//     period later.
// The resolved waveform_table always ends with its closing row, and period_s
// is the time from its first row to its last.
inline constexpr size_t kMaxTableRows = 1000;
inline constexpr size_t kMaxTableBytes = size_t{1} << 20;  // a waveform_file's

// The ranges beyond "finite" and "greater than 0" that keep every quantity
// a run computes finite and exact where it must be:
//   - run.steps at most kMaxSteps: the sample file's size in bytes, 8 a
//     step, counts in 64 bits;
//   - run.dt_s from kMinDt to kMaxDt (common/sample_rate.hpp): a sample
//     rate from 0.001 Hz to 1e12 Hz, the rates kelvadon-spectrum takes;
//   - noise.snr_db and clutter.ratio_db within +-kMaxDb;
//   - flow.exponent at most kMaxExponent: beyond, the profile's slowest
//     laminae lie closer to the wall than a double tells apart;
//   - flow.harmonics at most kMaxHarmonics pairs: the check of the
//     waveform's extremes samples a period 64 times a harmonic, so its work
//     grows as the square of the count (1000 pairs: about 2.6 s);
//   - and, of the values derived from several keys: the wave number
//     2 pi frequency / speed finite; the transducer points and the sample
//     volume (and the vessel about it) within kMaxExtentCm of each other
//     and no more than a finite phase apart; 1 / (2 sigma^2) finite; the
//     scatterers of a counter field numbered exactly (at most 2^53 blocks
//     of them along the stretch of flow the run sees); the waveform's
//     extremes and displacement finite; the wall's swing, as a phase,
//     finite.
inline constexpr int64_t kMaxSteps = (int64_t{1} << 60) - 1;
inline constexpr double kMaxDb = 300.0;
inline constexpr double kMaxExponent = 1e12;
inline constexpr size_t kMaxHarmonics = 1000;
inline constexpr double kMaxExtentCm = 1e150;
//
// Messages name an override "--set KEY", as kelvadon-sim's command line gives
// it, or by origins[i] for sets[i] when the caller passes one that is not
// empty: its own name for where the value came from (the Python module's
// keyword run__steps, say).
Scenario parse_scenario(std::string_view toml_text, const std::string& source,
                        const std::vector<std::string>& sets, const std::vector<std::string>& origins = {});

// The same from a file, or from the defaults alone when path is empty.
Scenario load_scenario(const std::optional<std::string>& path, const std::vector<std::string>& sets,
                       const std::vector<std::string>& origins = {});

// The builtin generator's field: the strip from x = 0 to velocity * steps *
// dt_s, with round(density * length / 1000) chunks of 1000 scatterers, held
// in memory at 12 bytes a scatterer, at most kBuiltinMaxScatterers of them.
inline constexpr double kBuiltinMaxScatterers = 100'000'000.0;
inline constexpr int64_t kBuiltinMaxSeed = 4294967295;
double builtin_field_length(const Scenario& s);
double builtin_scatterer_count(const Scenario& s);

// The Womersley number of the waveform's fundamental, radius * sqrt(2 pi /
// (period * viscosity)); 0 for a constant waveform.
double womersley_alpha(const Scenario& s);

// What the womersley profile makes of a table waveform, which it takes
// through its Fourier series (field/womersley.hpp): the harmonics used, the
// greatest difference between the series and the table's spline and the
// spline's swing, cm/s, and whether the difference is within 0.5 % of the
// swing (when not, the series has the most harmonics taken and the run
// follows it all the same). Nothing for another profile or waveform.
struct WomersleySeries {
    int harmonics = 0;
    double error_cm_s = 0;
    double swing_cm_s = 0;
    bool within = true;
};
std::optional<WomersleySeries> womersley_series(const Scenario& s);

// kelvadon-sim's summary lines of a womersley run, each labelled
// "womersley" in the summary's column: alpha, and for a table the series'
// harmonics and difference, with a warning line when that is more than
// 0.5 % of the swing. None for another profile.
std::vector<std::string> womersley_summary(const Scenario& s);

// A table waveform's periodic cubic spline may overshoot its rows where they
// turn sharply, into reverse flow from all-forward rows: the warning (its
// text after "warning: ") when the curve leaves the rows' range by more
// than kTableExcursionShare of their swing, naming each turning point
// beyond that and its time. Empty for another waveform or a curve within.
inline constexpr double kTableExcursionShare = 0.05;
std::string waveform_warning(const Scenario& s);

// Why the builtin generator cannot make this scenario, or empty when it can:
// it makes the strip with plug flow, from a field held in memory.
std::string builtin_cannot_make(const Scenario& s);

// The resolved scenario as TOML, every key with the value used (numbers
// written so that they read back exactly, a table's points inline), and a
// [provenance] table with the program version, the run's sample file and the
// file a table was read from, and, when kernel is given, the name of the
// instruction set whose kernels made the samples (synthesis/isa.hpp). When
// powers are given, a [result] table with them, for information. Reading it
// back gives the same scenario.
struct FinishPowers;
std::string resolved_toml(const Scenario& s, const std::string& program_version, int32_t fileno,
                          const std::string& sample_file, const FinishPowers* powers = nullptr,
                          const char* kernel = nullptr);

}  // namespace kelvadon::sim
