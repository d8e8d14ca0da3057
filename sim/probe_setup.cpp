/*
 * Turns a scenario into what its beams or pulsed probe needs: distances and the Doppler angle seen
 * from the sample volume's centre, the weight itself, the summary's lines and the mean shift of
 * laminar flow. The transducer points are taken from path_geometry(transducers(s)) throughout, so
 * distances, angle and weight rest on one geometry. probe_weight_of sets up the weight for
 * probe_extent and laminar_mean alike. The gate's length and depth must be in the scenario by
 * then; parse_scenario fills them from pulse_length_cm and centre_depth_cm when they are not
 * given.
 */
#include "sim/probe_setup.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>

#include "geometry/transducers.hpp"
#include "sim/number_text.hpp"

namespace kelvadon::sim {

namespace {

double centre_of(const Scenario& s) { return s.start_cm + s.length_cm / 2; }

}  // namespace

// Halved because an echo covers each depth twice: 8 cycles of 5 MHz at 154000 cm/s have a
// wavelength of 0.0308 cm and give 8 * 0.0308 / 2 = 0.1232 cm.
double pulse_length_cm(const Scenario& s) { return s.pulse_cycles * (s.speed_cm_s / s.frequency_hz) / 2; }

double centre_depth_cm(const Scenario& s) {
    const PlanePoint p = path_geometry(transducers(s)).p2;
    return std::hypot(p.x - centre_of(s), p.y);
}

double first_point_depth_cm(const Scenario& s) {
    const PlanePoint p = path_geometry(transducers(s)).p1;
    return std::hypot(p.x - centre_of(s), p.y);
}

// With y above 0, a point at smaller x than the centre gives more than 90 degrees and so a
// negative cosine, which is why probe_summary prints the Nyquist velocity's absolute value.
double pulsed_doppler_angle_deg(const Scenario& s) {
    const PlanePoint p = path_geometry(transducers(s)).p2;
    return std::atan2(p.y, p.x - centre_of(s)) * 180 / std::numbers::pi;
}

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

WeightExtent probe_extent(const Scenario& s, double cut) {
    return weight_extent(probe_weight_of(s), s.radius_cm, cut);
}

std::vector<std::string> probe_summary(const Scenario& s) {
    std::vector<std::string> out;
    if (s.probe == ProbeModel::point) return out;
    char line[300];
    if (s.probe == ProbeModel::beams) {
        out.emplace_back("probe          beams, waist " + shortest_text(s.beam_waist_cm) + " cm");
        return out;
    }
    const double theta = pulsed_doppler_angle_deg(s);
    const double prf = 1 / s.dt_s;
    const double lambda = s.speed_cm_s / s.frequency_hz;
    // With dt_s 1e-4, a wavelength of 0.0308 cm and 60 degrees this is 5000 * 0.0308 / (2 * 0.5) =
    // 154 cm/s.
    const double nyquist = prf / 2 * lambda / (2 * std::cos(theta * std::numbers::pi / 180));
    std::snprintf(line, sizeof line,
                  "probe          pulsed, waist %.6g cm, gate %.6g cm long at %.6g cm, Doppler angle %.6g deg, PRF %.6g Hz, "
                  "Nyquist velocity %.6g cm/s",
                  s.beam_waist_cm, s.gate_length_cm, s.gate_depth_cm, theta, prf, std::fabs(nyquist));
    out.emplace_back(line);
    // At 154000 cm/s and a PRF of 10000 Hz the limit is 7.7 cm.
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

LaminarMean laminar_mean(const Scenario& s) {
    const ProbeWeight p = probe_weight_of(s);
    const WeightExtent e = weight_extent(p, s.radius_cm);
    const double nan = std::nan("");
    if (!e.meets) return {nan, nan};
    const double r = s.radius_cm;
    const double zmax = std::min(r, 4 * s.beam_waist_cm);  // the beam lies in z = 0
    constexpr int kX = 200;
    constexpr int kY = 240;
    constexpr int kZ = 40;
    const double dx = (e.end - e.start) / kX;
    const double h = 1e-6;
    double energy = 0, first = 0, speed = 0;
    for (int iy = 0; iy < kY; ++iy) {
        // Cells are sampled at their middles, so the first y is r (1/240 - 1), just inside the
        // wall.
        const double y = r * (2 * (iy + 0.5) / kY - 1);
        for (int iz = 0; iz < kZ; ++iz) {
            const double z = zmax * (2 * (iz + 0.5) / kZ - 1);
            const double rr = (y * y + z * z) / (r * r);
            if (rr >= 1) continue;
            const double v = s.velocity_cm_s * (1 - rr);
            double cell_energy = 0, cell_rate = 0;
            for (int ix = 0; ix < kX; ++ix) {
                const double x = e.start + (ix + 0.5) * dx;
                const ProbeTerm t = probe_term(p, x, y, z * z);
                const ProbeTerm ahead = probe_term(p, x + h, y, z * z);
                const ProbeTerm behind = probe_term(p, x - h, y, z * z);
                const double a2 = std::norm(t.a);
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
    // Written as a negation so that a NaN energy ends here too, ahead of the divisions.
    if (!(energy > 0)) return {nan, nan};
    return {first / energy / (2 * std::numbers::pi), speed / energy};
}

}  // namespace kelvadon::sim
