/*
 * Turns a scenario's keys into the probe's geometry and weight, refuses those whose weight cannot
 * be used, and describes the rest. probe_weight_of() is the common path: the checks of loss,
 * divergence and extent and the laminar mean build their weight through it, so they judge the same
 * beams. probe_problem() runs the checks in an order that matters, since the later ones divide by
 * or take logarithms of what the earlier ones have bounded. probe_summary() and laminar_mean()
 * expect a scenario that has passed it. Nothing is kept between calls.
 */
#include "sim/probe_setup.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <numbers>
#include <utility>

#include "common/scenario_keys.hpp"
#include "geometry/transducers.hpp"
#include "sim/number_text.hpp"

namespace kelvadon::sim {

namespace {

// The middle of the simulated stretch along the flow, at which the beams aim: a start of 1 cm and
// a length of 4 cm give x = 3 cm.
double centre_of(const Scenario& s) { return s.start_cm + s.length_cm / 2; }

}  // namespace

// Halved because an echo covers its depth twice: 4 cycles at 154000 cm/s and 5 MHz are 4
// wavelengths of 0.0308 cm, so 0.0616 cm in depth.
double pulse_length_cm(const Scenario& s) { return s.pulse_cycles * (s.speed_cm_s / s.frequency_hz) / 2; }

double centre_depth_cm(const Scenario& s) {
    // The centre lies on the vessel's axis, y = 0, so the point's own y is its whole offset across
    // the flow.
    const PlanePoint p = path_geometry(transducers(s)).p2;
    return std::hypot(p.x - centre_of(s), p.y);
}

double first_point_depth_cm(const Scenario& s) {
    const PlanePoint p = path_geometry(transducers(s)).p1;
    return std::hypot(p.x - centre_of(s), p.y);
}

double pulsed_doppler_angle_deg(const Scenario& s) {
    const PlanePoint p = path_geometry(transducers(s)).p2;
    // Measured from the +x direction: a point 3 cm further along x and 3 cm up gives 45 degrees,
    // one 3 cm back gives 135, one straight above 90.
    return std::atan2(p.y, p.x - centre_of(s)) * 180 / std::numbers::pi;
}

// Copies the keys whatever the model and checks nothing. A transducer point at the centre would
// leave its beam without a direction, which is why probe_problem() tests the depths first.
ProbeWeight probe_weight_of(const Scenario& s) {
    ProbeSetup p;
    p.model = s.probe;
    // The wave number and the points as the phase sums have them.
    const PathGeometry g = path_geometry(transducers(s));
    p.k = g.k;
    p.frequency_hz = s.frequency_hz;
    p.waist_cm = s.beam_waist_cm;
    p.p1x = g.p1.x;
    p.p1y = g.p1.y;
    p.p2x = g.p2.x;
    p.p2y = g.p2.y;
    p.centre_x = centre_of(s);
    p.pulse_cycles = s.pulse_cycles;
    p.gate_length_cm = s.gate_length_cm;
    p.gate_depth_cm = s.gate_depth_cm;
    p.attenuation_db_cm_mhz = s.attenuation_db_cm_mhz;
    return make_probe_weight(p);
}

double pulsed_doppler_factor(const Scenario& s) {
    const PlanePoint p = path_geometry(transducers(s)).p2;
    const double dx = p.x - centre_of(s);
    // Twice the cosine of the Doppler angle, taken from the sides of the triangle: dx = 3 and y =
    // 4 give 6 / 5 = 1.2. A beam square to the flow gives exactly 0, which the cosine of a rounded
    // angle would not. The point must not be at the centre, or this is 0 / 0.
    return 2 * dx / std::hypot(dx, p.y);
}

std::string waist_problem(const Scenario& s) {
    const double lambda = s.speed_cm_s / s.frequency_hz;
    // A waist of exactly one wavelength passes, with a divergence of 1 / pi = 0.318 rad. At a
    // wavelength of 0.0308 cm a waist of 0.02 cm is refused, its divergence being 0.49 rad.
    if (!(s.beam_waist_cm < lambda)) return {};
    char text[400];
    std::snprintf(text, sizeof text,
                  "%s cm is less than one wavelength (lambda = wave.speed_cm_s / wave.frequency_hz = %.6g cm): the "
                  "paraxial Gaussian beam the probe is made of does not hold for a waist so narrow (its divergence "
                  "lambda / (pi w0) would be %.6g rad); the waist must be at least %.6g cm",
                  shortest_text(s.beam_waist_cm).c_str(), lambda, lambda / (std::numbers::pi * s.beam_waist_cm),
                  lambda);
    return text;
}

std::string loss_problem(const Scenario& s) {
    const ProbeWeight p = probe_weight_of(s);
    // The weights the sum keeps reach down to the cut, kNegligibleWeight
    // times the peak: each of them must be a normal float.
    const double floor_np = -std::log(static_cast<double>(std::numeric_limits<float>::min()));
    // The comparison is made in nepers, as sums of logarithms, so that the check cannot itself
    // underflow. The floor is about 87.3 nepers; the peak's loss and the cut together must stay
    // within it.
    const double peak_np = weight_peak_np(p, s.radius_cm);
    const double cut_np = std::log(1 / kNegligibleWeight);
    if (!(peak_np + cut_np > floor_np)) return {};
    // Nepers of amplitude, about 8.686 dB each, which puts the floor near 759 dB.
    const double db_per_np = 20 / std::log(10.0);
    // The ways to the focus and back, over which the loss at the limit is
    // the floor less the cut (the peak lies a little nearer).
    const double ways = s.probe == ProbeModel::pulsed ? 2 * p.rx.depth : p.tx.depth + p.rx.depth;
    char text[600];
    // The limit shown spreads what the cut leaves of the floor over the path and the frequency: 70
    // nepers are 608 dB, and over 10 cm at 5 MHz that allows about 12.2 dB/cm/MHz.
    std::snprintf(text, sizeof text,
                  "%s dB/cm/MHz at %.6g MHz leaves the weight's peak %.6g dB down over the ways to the sample "
                  "volume and back: the weights the sum keeps, down to %g of that peak (%.6g dB down), would lie "
                  "below the least normal float (%g, %.6g dB down), and the record could not hold them; here the "
                  "loss may be at most about %.3g dB/cm/MHz",
                  shortest_text(s.attenuation_db_cm_mhz).c_str(), s.frequency_hz / 1e6, peak_np * db_per_np,
                  kNegligibleWeight, (peak_np + cut_np) * db_per_np,
                  static_cast<double>(std::numeric_limits<float>::min()), floor_np * db_per_np,
                  (floor_np - cut_np) * db_per_np / (ways * s.frequency_hz / 1e6));
    return text;
}

std::string divergence_problem(const Scenario& s) {
    if (s.probe != ProbeModel::beams) return {};
    const ProbeWeight p = probe_weight_of(s);
    // A beam bounds the stretch where it leaves the vessel faster than its
    // reach at the cut's level grows: tan of its angle to the flow above
    // (w0 / zR) sqrt(levels) = lambda sqrt(levels) / (pi w0).
    const double spread = std::sqrt(cut_levels(p, s.radius_cm));
    const double lambda = 2 * std::numbers::pi / p.beam.k;
    const double divergence = p.beam.w0 / p.beam.zr;
    const BeamAxis* best = nullptr;
    double needed = 0;
    for (const BeamAxis* a : {&p.tx, &p.rx}) {
        // A beam along the vessel has a tangent of 0, and no waist, however wide, would make it
        // bound the stretch. One square to the flow has no finite tangent to compare.
        if (a->uy == 0 || a->ux == 0) continue;
        const double tan_angle = std::fabs(a->uy / a->ux);
        if (tan_angle > divergence * spread) continue;  // this beam bounds it: not the divergence
        // The waist at which the divergence times the spread just equals the tangent: a wavelength
        // of 0.0308 cm, a spread of 4 and a tangent of 0.1 need 0.392 cm. One bounding beam is
        // enough, so the smaller need of the two is kept.
        const double waist = lambda * spread / (std::numbers::pi * tan_angle);
        if (best == nullptr || waist < needed) {
            best = a;
            needed = waist;
        }
    }
    // No wider waist would help; the caller then words the refusal itself.
    if (best == nullptr) return {};
    // The waist shown with three digits, rounded up.
    const double unit = std::pow(10.0, std::floor(std::log10(needed)) - 2);
    needed = std::ceil(needed / unit) * unit;
    const bool first = best == &p.tx;
    const BeamAxis& other = first ? p.rx : p.tx;
    // The absolute values give the angle between 0 and 90 degrees, whichever way the beam points.
    const double angle = std::atan2(std::fabs(best->uy), std::fabs(best->ux)) * 180 / std::numbers::pi;
    const double peak_np = weight_peak_np(p, s.radius_cm);
    char levels[120];
    if (peak_np > 0) {
        std::snprintf(levels, sizeof levels, "sqrt(ln(1 / %g) + the peak's loss of %.6g nepers)", kNegligibleWeight,
                      peak_np);
    } else {
        std::snprintf(levels, sizeof levels, "sqrt(ln(1 / %g))", kNegligibleWeight);
    }
    char text[800];
    std::snprintf(text, sizeof text,
                  "the beams do not bound the sample volume along the flow: the beam from the %s point, at %.6g deg "
                  "to the flow, spreads faster than it leaves the vessel: down to the cut (%g of the weight's peak) "
                  "its reach grows by %.6g cm a cm along it (the waist's divergence lambda / (pi w0) = %.6g rad, "
                  "times %s = %.6g), more than tan %.6g deg = %.6g, and the other beam %s; probe.beam_waist_cm %s cm "
                  "must be above %.3g cm for the waist's divergence to let it bound the volume (or aim a beam more "
                  "across the vessel: transducers.angle_deg)",
                  first ? "first" : "second", angle, kNegligibleWeight, divergence * spread, divergence, levels, spread,
                  angle, std::fabs(best->uy / best->ux),
                  other.uy == 0 ? "runs along the vessel" : "runs nearer along the vessel and does not bound it either",
                  shortest_text(s.beam_waist_cm).c_str(), needed);
    return text;
}

// Returns the first problem found, or nothing. Keep the order: a beam needs a direction before its
// weight is built, and the weight must be finite before its loss and extent mean anything.
std::optional<KeyProblem> probe_problem(const Scenario& s, const std::function<bool(std::string_view)>& given) {
    const double xc = centre_of(s);
    // The distance is 0 just when the point coincides with the centre. The first point matters for
    // the beams model alone.
    if (centre_depth_cm(s) == 0 || (s.probe == ProbeModel::beams && first_point_depth_cm(s) == 0)) {
        return KeyProblem{keys::probe_model, {keys::probe_model},
                          "a beam aims at the sample volume's centre (x = " + shortest_text(xc) + " cm), and the " +
                              (centre_depth_cm(s) == 0 ? "second" : "first") + " transducer point is at that centre"};
    }
    if (std::string why = waist_problem(s); !why.empty()) {
        return KeyProblem{keys::probe_beam_waist_cm,
                          {keys::probe_beam_waist_cm, keys::wave_frequency_hz, keys::wave_speed_cm_s, keys::probe_model},
                          std::move(why)};
    }
    const ProbeWeight p = probe_weight_of(s);
    const double zr = p.beam.zr;
    // The square and its inverse are tested as well as the range: 1e200 squared overflows, and
    // 1e-200 squared becomes 0, whose inverse is infinite. The negated comparison also catches a
    // NaN.
    if (!(zr > 0) || !std::isfinite(zr * zr) || !std::isfinite(1 / (zr * zr)) || !std::isfinite(p.gate_inv_ramp)) {
        return KeyProblem{{},
                          {keys::probe_beam_waist_cm, keys::probe_pulse_cycles, keys::probe_gate_length_cm, keys::probe_model},
                          "the probe's Rayleigh range pi w0^2 / lambda (" + shortest_text(zr) + " cm) or its gate's "
                          "slope is beyond what its weight can be computed with"};
    }
    if (std::string why = loss_problem(s); !why.empty()) {
        return KeyProblem{keys::probe_attenuation_db_cm_mhz, {keys::probe_attenuation_db_cm_mhz}, std::move(why)};
    }
    const WeightExtent e = weight_extent(p, s.radius_cm);
    // The ends count only when the weight meets the vessel; a gate that misses it is dealt with
    // below.
    if (e.meets && (!std::isfinite(e.start) || !std::isfinite(e.end))) {
        if (std::string why = divergence_problem(s); !why.empty()) {
            // The waist is blamed when the user gave it; otherwise the choice of model is what
            // brought the unbounded beams in.
            const std::string_view key = given(keys::probe_beam_waist_cm) ? keys::probe_beam_waist_cm : keys::probe_model;
            return KeyProblem{key, {key}, std::move(why)};
        }
        return KeyProblem{keys::probe_model, {keys::probe_model},
                          "the beams do not bound the sample volume along the flow: both run along the vessel, "
                          "spreading as fast as they leave it; aim one across it (transducers.angle_deg)"};
    }
    // The noise and the wall's echo set against the blood's power have none
    // to go by.
    struct AgainstBlood {
        std::string_view key;
        const char* what;   // as the message opens
        const char* again;  // as it names it again
        const char* after;
    };
    for (const AgainstBlood& a :
         {AgainstBlood{keys::noise_snr_db, "the noise", "the noise", "; give noise.power for noise of a power of its own"},
          AgainstBlood{keys::clutter_ratio_db, "the wall's echo", "the echo", ""}}) {
        // A gate off the vessel is no error in itself: it is refused only when a given key needs
        // the blood's power as its reference. Otherwise probe_summary() warns of it.
        if (e.meets || !given(a.key)) continue;
        return KeyProblem{a.key, {a.key},
                          std::string(a.what) + " is set against the blood signal's power, and the gate " +
                              "(probe.gate_depth_cm " + shortest_text(s.gate_depth_cm) +
                              " cm) meets no part of the vessel: the record holds no blood signal, and " + a.again +
                              " would be 0" + a.after};
    }
    return std::nullopt;
}

WeightExtent probe_extent(const Scenario& s, double cut) {
    return weight_extent(probe_weight_of(s), s.radius_cm, cut);
}

std::vector<std::string> probe_summary(const Scenario& s) {
    std::vector<std::string> out;
    if (s.probe == ProbeModel::point) return out;
    char line[400];
    if (s.probe == ProbeModel::beams) {
        out.emplace_back("probe          beams, waist " + shortest_text(s.beam_waist_cm) + " cm");
        return out;
    }
    const double theta = pulsed_doppler_angle_deg(s);
    // One sample is taken for each pulse, so the sampling interval gives the pulse repetition
    // frequency.
    const double prf = 1 / s.dt_s;
    const double lambda = s.speed_cm_s / s.frequency_hz;
    const double factor = pulsed_doppler_factor(s);
    const int n = std::snprintf(line, sizeof line,
                                "probe          pulsed, waist %.6g cm, gate %.6g cm long at %.6g cm, Doppler angle "
                                "%.6g deg, PRF %.6g Hz, ",
                                s.beam_waist_cm, s.gate_length_cm, s.gate_depth_cm, theta, prf);
    // snprintf() returns the length the text would have had, or a negative number on failure.
    // Clamping it to 0 through 399 keeps the space left at 1 byte or more, where a result of 450
    // would otherwise make the subtraction wrap.
    const size_t at = static_cast<size_t>(std::max(0, std::min(n, static_cast<int>(sizeof line) - 1)));
    if (std::fabs(factor) >= kLeastDopplerFactor) {
        // The speed whose shift, factor * v / lambda, reaches PRF / 2: at 5000 Hz, 0.0308 cm and a
        // factor of 1.2 it is 2500 * 0.0308 / 1.2 = 64.2 cm/s. The sign of the factor gives only a
        // direction, so it is dropped.
        std::snprintf(line + at, sizeof line - at, "Nyquist velocity %.6g cm/s", std::fabs(prf / 2 * lambda / factor));
    } else {
        std::snprintf(line + at, sizeof line - at,
                      "no Nyquist velocity: the Doppler factor 2 cos theta = %.6g is below %g (the beam square to the "
                      "flow), and no speed along the flow shifts by PRF / 2",
                      factor, kLeastDopplerFactor);
    }
    out.emplace_back(line);
    // The depth whose echo returns just as the next pulse leaves: 154000 cm/s at 5000 Hz gives
    // 15.4 cm. A deeper gate is warned of, not refused.
    const double unambiguous = s.speed_cm_s / (2 * prf);
    if (s.gate_depth_cm > unambiguous) {
        std::snprintf(line, sizeof line,
                      "probe          warning: the gate at %.6g cm is deeper than the unambiguous range c / (2 PRF) = "
                      "%.6g cm",
                      s.gate_depth_cm, unambiguous);
        out.emplace_back(line);
    }
    if (!probe_extent(s).meets) out.emplace_back("probe          warning: the gate meets no part of the vessel");
    return out;
}

// Sums the weight's power over the vessel by the midpoint rule for a parabolic flow, and returns
// the mean Doppler frequency in Hz and the mean speed, both weighted by that power. The cells are
// equal, so their volume cancels in the ratios and is left out. Both values are NaN when there is
// no power to weigh by.
LaminarMean laminar_mean(const Scenario& s) {
    const ProbeWeight p = probe_weight_of(s);
    const WeightExtent e = weight_extent(p, s.radius_cm);
    const double nan = std::nan("");
    if (!e.meets) return {nan, nan};
    const double r = s.radius_cm;
    // Limits the cells to where a narrow beam is: a radius of 0.5 cm and a waist of 0.05 cm give z
    // from -0.2 to 0.2 cm in cells of 0.01 cm, instead of spending most of them outside it.
    const double zmax = std::min(r, 4 * s.beam_waist_cm);  // the beam lies in z = 0
    constexpr int kX = 200;
    constexpr int kY = 240;
    constexpr int kZ = 40;
    const double dx = (e.end - e.start) / kX;
    // Half the span of the central differences, in cm: far below a wavelength, yet wide enough
    // that rounding in paths of several cm leaves the slope accurate.
    const double h = 1e-6;
    double energy = 0, first = 0, speed = 0;
    for (int iy = 0; iy < kY; ++iy) {
        const double y = r * (2 * (iy + 0.5) / kY - 1);
        for (int iz = 0; iz < kZ; ++iz) {
            const double z = zmax * (2 * (iz + 0.5) / kZ - 1);
            const double rr = (y * y + z * z) / (r * r);
            // The cells fill a rectangle and the vessel is round: with a radius of 0.5 cm, y = z =
            // 0.4 cm gives 1.28 and is left out.
            if (rr >= 1) continue;
            const double v = s.velocity_cm_s * (1 - rr);
            // The speed does not change along x, so the sums over x are made without it and
            // multiplied by it once afterwards.
            double cell_energy = 0, cell_rate = 0;
            for (int ix = 0; ix < kX; ++ix) {
                const double x = e.start + (ix + 0.5) * dx;
                const ProbeTerm t = probe_term(p, x, y, z * z);
                const ProbeTerm ahead = probe_term(p, x + h, y, z * z);
                const ProbeTerm behind = probe_term(p, x - h, y, z * z);
                const double a2 = std::norm(t.a);
                // The phase has two parts, k times the path and the argument of the complex
                // amplitude. The imaginary part of conj(a) * da is the argument's slope already
                // multiplied by the power, so nothing is divided by an amplitude that may be 0.
                const std::complex<double> da = (ahead.a - behind.a) / (2 * h);
                // The field moves toward -x: the phase's rate is -v d(phase)/dx.
                cell_rate -= a2 * p.beam.k * (ahead.path - behind.path) / (2 * h) + (std::conj(t.a) * da).imag();
                cell_energy += a2;
            }
            energy += cell_energy;
            first += v * cell_rate;
            speed += v * cell_energy;
        }
    }
    if (!(energy > 0)) return {nan, nan};
    // The phase's rate is in radians a second, hence the division by 2 pi: 1257 rad/s are 200 Hz.
    return {first / energy / (2 * std::numbers::pi), speed / energy};
}

}  // namespace kelvadon::sim
