#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "geometry/probe.hpp"
#include "io/keyed_toml.hpp"
#include "sim/scenario_values.hpp"

// A scenario's probe of beams or pulsed wave as the engine runs it: the
// wave number and the transducer points as the engine computes them, the
// sample volume's centre (start_cm + length_cm / 2, 0, 0) where the beams
// aim, and the gate.

namespace kelvadon::sim {

// The probe's weight; the model must be beams or pulsed, and the gate's
// length and depth resolved.
ProbeWeight probe_weight_of(const Scenario& s);

// The pulse's length in depth, pulse_cycles * lambda / 2, cm.
double pulse_length_cm(const Scenario& s);

// The distance from the second transducer point to the sample volume's
// centre, cm: the gate's depth unless the scenario gives one.
double centre_depth_cm(const Scenario& s);

// The distance from the first transducer point to the sample volume's
// centre, cm.
double first_point_depth_cm(const Scenario& s);

// The angle between the pulsed beam's axis and the flow, degrees: the angle
// of the line from the sample volume's centre to the second point.
double pulsed_doppler_angle_deg(const Scenario& s);

// The Doppler factor of the pulsed beam, K = 2 cos theta: twice the
// direction from the sample volume's centre to the second point along the
// flow.
double pulsed_doppler_factor(const Scenario& s);

// The problems of a probe's beams, each the message without the key it
// names, or empty:
//   waist_problem       probe.beam_waist_cm below one wavelength, where the
//                       paraxial beam does not hold;
//   loss_problem        probe.attenuation_db_cm_mhz so deep that the weights
//                       down to the cut (kNegligibleWeight of the weight's
//                       attenuated peak) lie below the least normal float;
//   divergence_problem  beams that do not bound the sample volume because a
//                       beam aimed across the vessel spreads, by its waist's
//                       divergence, faster than it leaves it (naming the
//                       waist that would let it bound the volume).
std::string waist_problem(const Scenario& s);
std::string loss_problem(const Scenario& s);
std::string divergence_problem(const Scenario& s);

// The first problem of a scenario's probe of beams (its model beams or
// pulsed, the gate resolved), with the keys that name it and place it, or
// nothing: a beam aimed from a transducer point at the sample volume's
// centre; the waist; the Rayleigh range and the gate's slope beyond what the
// weight is computed with; the loss; beams that do not bound the sample
// volume along the flow; noise or the wall's echo set against the blood
// signal's power where the gate meets no part of the vessel. given tells which keys the scenario
// gives.
std::optional<KeyProblem> probe_problem(const Scenario& s, const std::function<bool(std::string_view)>& given);

// The stretch of the flow axis where the probe's weight is not negligible
// in the scenario's vessel.
WeightExtent probe_extent(const Scenario& s, double cut = kNegligibleWeight);

// The lines the summary gives a probe of beams (none for the point model),
// each "probe          ...": the model; pulsed, the Doppler angle, the PRF
// and the Nyquist velocity (PRF / 2 lambda / (2 cos theta), the speed along
// the flow whose shift reaches PRF / 2; none, and why, where the Doppler
// factor is below kLeastDopplerFactor), a gate deeper than the unambiguous
// range c / (2 PRF) (the echo of the pulse before would come back with
// it), and a gate that meets no part of the vessel.
std::vector<std::string> probe_summary(const Scenario& s);

// The mean frequency that the weighting gives laminar flow in the tube
// (vessel.radius_cm, the axis speed flow.velocity_cm_s): each scatterer at
// (y, z) moves at v(r) = v0 (1 - r^2 / R^2) and adds its echo's power
// spectrum, whose first moment is its energy-weighted instantaneous
// frequency; as many pass a second as their speed, and each spends 1 / v(r)
// a cm, so the spectrum's mean is
//   sum over (y, z) of v(r) * integral over x of |a|^2 (k dpath/dx + Im(a* da/dx) / |a|^2)
//   / (2 pi sum over (y, z) of integral over x of |a|^2)
// with the weight a e^(j k path), worked out on a grid of 200 x 240 x 40
// cells over the weight's stretch and the tube (z to 4 beam waists: the
// beam lies in z = 0). Beside it, the profile's speed averaged over the
// weighting's power, v_w = sum v |a|^2 / sum |a|^2, which
// 2 v_w cos(theta) / lambda (1 - 3 / (4 k zR)) turns into nearly the same
// shift. Both NaN where the weight meets no part of the tube.
struct LaminarMean {
    double mean_hz;
    double averaged_speed_cm_s;  // v_w
};
LaminarMean laminar_mean(const Scenario& s);

}  // namespace kelvadon::sim
