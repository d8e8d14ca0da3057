#pragma once

#include <complex>

#include "geometry/gaussian_beam.hpp"

// The probe: how a scatterer's echo is weighted by where it is.
//
//   point   the transducers are points and the sample volume a window along
//           the flow axis (the window of synthesis/window.hpp).
//   beams   continuous wave: a transmit beam from the first transducer point
//           and a receive beam from the second, each a Gaussian beam aimed at
//           the sample volume's centre and focused there. The weight is the
//           conjugate of the product of the two fields.
//   pulsed  pulsed wave: one beam from the second point that transmits and
//           receives, focused at the gate; the weight is the conjugate of the
//           field squared times the pulse-and-gate weighting along the beam.
//
// The conjugate keeps one sign convention for all three: the point model's
// phase is +k (r1 + r2), and a field exp(-j k z) conjugated gives +k z.
//
// The flow runs along x, the transducer points and the beams' axes lie in the
// plane z = 0; a scatterer is (x, y, zt), of which the weight needs x, y and
// zt^2.

namespace kelvadon {

enum class ProbeModel { point, beams, pulsed };

// A beam's axis: from its transducer point (px, py), along the unit vector
// (ux, uy), focused at depth cm along it, at (fx, fy).
struct BeamAxis {
    double px = 0, py = 0;
    double ux = 1, uy = 0;
    double depth = 0;
    double fx = 0, fy = 0;
};

// The axis from (px, py) toward (tx, ty), focused at focus_depth along it.
// The two points must differ.
BeamAxis aim_beam(double px, double py, double tx, double ty, double focus_depth);

struct ProbeSetup {
    ProbeModel model = ProbeModel::point;
    double k = 0;             // wave number, rad/cm
    double frequency_hz = 0;  // carrier, for the attenuation
    double waist_cm = 0.05;
    double p1x = 0, p1y = 0;  // first transducer point (beams: transmits)
    double p2x = 0, p2y = 0;  // second (beams: receives; pulsed: both)
    double centre_x = 0;      // the sample volume's centre (centre_x, 0, 0), where the beams aim
    // pulsed: the burst of pulse_cycles cycles, pulse_cycles * lambda / 2
    // long in depth, through a rectangular gate gate_length_cm long centred
    // at gate_depth_cm along the beam.
    double pulse_cycles = 4;
    double gate_length_cm = 0;
    double gate_depth_cm = 0;
    double attenuation_db_cm_mhz = 0;  // along each path, both ways
};

// What the weight needs, worked out once.
struct ProbeWeight {
    ProbeModel model = ProbeModel::point;
    GaussianBeam beam;
    BeamAxis tx;  // beams: the transmit beam; pulsed: the one beam (as rx)
    BeamAxis rx;
    // pulsed: the pulse convolved with the gate, a trapezoid in depth about
    // the gate's centre (a triangle when the two are as long): 1 within
    // |z| <= |pulse - gate| / 2, falling to 0 at |z| = (pulse + gate) / 2.
    double pulse_length = 0;  // cm
    double gate_length = 0;   // cm
    double gate_half_base = 0;
    double gate_inv_ramp = 0;  // 1 / min(pulse, gate)
    double loss_per_cm = 0;    // amplitude, one way: neper per cm
};

ProbeWeight make_probe_weight(const ProbeSetup& s);

// The pulse-and-gate weighting at depth z from the gate's centre.
double gate_weight(const ProbeWeight& p, double z);

// A scatterer's weight, a * exp(j k path): a complex amplitude and a path
// length in cm (beams: the depths along both beams plus their wavefronts'
// curvature; pulsed: twice the depth along the beam plus the same). At the
// focus, on the axis, a = 1 (times the attenuation).
struct ProbeTerm {
    std::complex<double> a;
    double path = 0;
};
ProbeTerm probe_term(const ProbeWeight& p, double x, double y, double zt2);
// The weight as one complex number.
std::complex<double> probe_weight(const ProbeWeight& p, double x, double y, double zt2);

// The weight below this fraction of its peak counts for nothing: the
// stretch of the flow axis beyond which every scatterer of the vessel has
// less is where the sum looks. The peak is the weight's own, attenuated
// (weight_peak_np): 1 without loss, at the focus; with it, the greatest
// weight over the gate (pulsed) or the beams' overlap in the vessel, a
// little nearer the transducers than the focus.
inline constexpr double kNegligibleWeight = 1e-6;

// The weight's peak as nepers below 1, -ln of the greatest amplitude of the
// weight over the beams' plane (zt = 0, where it is greatest): pulsed,
// within the gate's base; beams, within the vessel's strip |y| <= radius,
// about the point where they cross. Exactly 0 without loss. The peak is one
// the weight takes (found by a search from the focus), so it lies at or a
// hair below the true one, and a cut taken relative to it holds a little
// more, never less.
double weight_peak_np(const ProbeWeight& p, double vessel_radius);

// The levels of the cut below 1, ln(1 / cut) + weight_peak_np: a point whose
// weight reaches cut times the peak has -ln |weight| at most this.
double cut_levels(const ProbeWeight& p, double vessel_radius, double cut = kNegligibleWeight);

// The stretch [start, end] of the flow axis outside which no point of a
// vessel of this radius (|y| <= radius, and |zt| <= radius) has a weight
// above cut times the weight's peak. meets is false when no point of the
// vessel has (a gate that misses the vessel); start or end is infinite when
// the beams do not bound the stretch (beams that run along the vessel, or
// spread faster than they leave it).
//
// The bound: each beam's amplitude is at most exp(-rho^2 / w(z)^2) (the
// field squared, pulsed: exp(-2 rho^2 / w^2)), and every other factor at most
// 1, so a point above the cut lies within rho <= w(z) sqrt(L) of each axis
// (sqrt(L / 2) pulsed), L = cut_levels, within the gate's base. The
// stretch is that of the part of this region inside |y| <= radius, widened
// by its radius, and (pulsed) no longer than the gate's base reaches across
// |y| <= radius. That stretch is then narrowed to the cells of the beams'
// plane over which a bound of the whole weight (both beams' amplitudes,
// w0 / w(z) included, the gate and the loss) can reach the cut (probe.cpp):
// it holds every point above the cut, and a little more.
struct WeightExtent {
    bool meets = true;
    double start = 0;
    double end = 0;
};
WeightExtent weight_extent(const ProbeWeight& p, double vessel_radius, double cut = kNegligibleWeight);

namespace detail {
// -ln of the bound weight_extent narrows the stretch with, over the cell
// [x0, x1] x [y0, y1] of the beams' plane zt = 0 (x0 <= x1, y0 <= y1): no
// point of the cell has a weight above exp(-cell_bound_np). With zt2, over
// the points of the cell at zt^2 >= zt2 instead.
double cell_bound_np(const ProbeWeight& p, double x0, double x1, double y0, double y1, double zt2 = 0);
}  // namespace detail

// The stretch of the flow axis, within box, outside which no point of the
// cell |y - y_mid| <= y_half, |zt| >= zt_lo of the cross-section has a
// weight above the cut levels nepers below 1 (cut_levels): the bound that
// narrows weight_extent's stretch, over the cell alone, with zt at its
// least. lo > hi where no point of the cell reaches the cut.
struct AxisStretch {
    double lo = 0;
    double hi = 0;
};
AxisStretch cell_stretch(const ProbeWeight& p, double vessel_radius, double levels, AxisStretch box, double y_mid,
                         double y_half, double zt_lo);

}  // namespace kelvadon
