/*
 * Gives each scenario key one compile-time spelling, so that a reader and a writer using the same
 * constant cannot differ by a typo. The constants are inline views of string literals: many
 * sources can include them, each name stays one object, and nothing is allocated or set up at
 * start. Each identifier is its text with the dot turned into an underscore; a table name may hold
 * underscores itself, as sample_volume does, so the split shows only in the text. table_of and
 * key_of split at the first dot, so a table name must hold none.
 */
#pragma once

#include <string_view>

// The names of a scenario's keys, "table.key", as kelvadon-sim reads them and
// writes them into a run's resolved scenario, for every program that reads
// one: their meaning, kinds and ranges are in sim/scenario_schema.cpp.

namespace kelvadon::keys {

// The quoted text is what scenario files hold: changing it stops existing files from matching,
// while renaming the constant touches code only.
inline constexpr std::string_view run_steps = "run.steps";
inline constexpr std::string_view run_dt_s = "run.dt_s";
inline constexpr std::string_view run_seed = "run.seed";
inline constexpr std::string_view run_generator = "run.generator";
inline constexpr std::string_view wave_frequency_hz = "wave.frequency_hz";
inline constexpr std::string_view wave_speed_cm_s = "wave.speed_cm_s";
inline constexpr std::string_view transducers_distance1_cm = "transducers.distance1_cm";
inline constexpr std::string_view transducers_angle1_deg = "transducers.angle1_deg";
inline constexpr std::string_view transducers_distance2_cm = "transducers.distance2_cm";
// No number here, unlike angle1_deg: the two are separate keys, and "transducers.angle2_deg" is
// not among these names.
inline constexpr std::string_view transducers_angle_deg = "transducers.angle_deg";
inline constexpr std::string_view vessel_shape = "vessel.shape";
inline constexpr std::string_view vessel_radius_cm = "vessel.radius_cm";
inline constexpr std::string_view sample_volume_start_cm = "sample_volume.start_cm";
inline constexpr std::string_view sample_volume_length_cm = "sample_volume.length_cm";
inline constexpr std::string_view sample_volume_window = "sample_volume.window";
inline constexpr std::string_view sample_volume_sigma_cm = "sample_volume.sigma_cm";
inline constexpr std::string_view probe_model = "probe.model";
inline constexpr std::string_view probe_beam_waist_cm = "probe.beam_waist_cm";
inline constexpr std::string_view probe_pulse_cycles = "probe.pulse_cycles";
inline constexpr std::string_view probe_gate_length_cm = "probe.gate_length_cm";
inline constexpr std::string_view probe_gate_depth_cm = "probe.gate_depth_cm";
inline constexpr std::string_view probe_attenuation_db_cm_mhz = "probe.attenuation_db_cm_mhz";
inline constexpr std::string_view scatterers_density_per_cm = "scatterers.density_per_cm";
inline constexpr std::string_view scatterers_weight_by_amplitude = "scatterers.weight_by_amplitude";
inline constexpr std::string_view flow_profile = "flow.profile";
inline constexpr std::string_view flow_exponent = "flow.exponent";
inline constexpr std::string_view flow_kinematic_viscosity_cm2_s = "flow.kinematic_viscosity_cm2_s";
inline constexpr std::string_view flow_turbulence_intensity = "flow.turbulence_intensity";
inline constexpr std::string_view flow_velocity_cm_s = "flow.velocity_cm_s";
inline constexpr std::string_view flow_waveform = "flow.waveform";
inline constexpr std::string_view flow_waveform_file = "flow.waveform_file";
inline constexpr std::string_view flow_waveform_table = "flow.waveform_table";
inline constexpr std::string_view flow_period_s = "flow.period_s";
inline constexpr std::string_view flow_harmonics = "flow.harmonics";
inline constexpr std::string_view noise_snr_db = "noise.snr_db";
inline constexpr std::string_view noise_power = "noise.power";
// Shares its key part with run.seed: key_of gives "seed" for both, so a lookup needs the table as
// well.
inline constexpr std::string_view noise_seed = "noise.seed";
inline constexpr std::string_view clutter_ratio_db = "clutter.ratio_db";
inline constexpr std::string_view clutter_wall_velocity_cm_s = "clutter.wall_velocity_cm_s";
inline constexpr std::string_view clutter_wall_frequency_hz = "clutter.wall_frequency_hz";
// Written by kelvadon-sim beside each run's samples.
inline constexpr std::string_view provenance_program = "provenance.program";
inline constexpr std::string_view provenance_file = "provenance.file";
inline constexpr std::string_view provenance_file_number = "provenance.file_number";
inline constexpr std::string_view provenance_kernel = "provenance.kernel";
inline constexpr std::string_view provenance_waveform_file = "provenance.waveform_file";
inline constexpr std::string_view result_blood_power = "result.blood_power";
inline constexpr std::string_view result_clutter_power = "result.clutter_power";
inline constexpr std::string_view result_noise_power = "result.noise_power";
inline constexpr std::string_view result_womersley_alpha = "result.womersley_alpha";
inline constexpr std::string_view result_womersley_harmonics = "result.womersley_harmonics";
inline constexpr std::string_view result_womersley_series_error_cm_s = "result.womersley_series_error_cm_s";

// The table of a name ("run" of "run.steps") and its key within it ("steps").
constexpr std::string_view table_of(std::string_view name) { return name.substr(0, name.find('.')); }
// In "sample_volume.start_cm" the dot is at index 13, so substr(14) leaves "start_cm". A name
// without a dot comes back whole from both functions: find returns npos, which table_of takes as
// the full length and which wraps to 0 here when 1 is added. The result is a view into the
// argument's characters, so they must outlive it.
constexpr std::string_view key_of(std::string_view name) { return name.substr(name.find('.') + 1); }

}  // namespace kelvadon::keys
