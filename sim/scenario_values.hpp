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
#include "io/keyed_toml.hpp"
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
using ScenarioError = KeyedInputError;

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

}  // namespace kelvadon::sim
