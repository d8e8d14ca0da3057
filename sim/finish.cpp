#include "sim/finish.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "field/counter_random.hpp"
#include "geometry/transducers.hpp"
#include "sim/number_text.hpp"
#include "sim/probe_setup.hpp"
#include "sim/run_faults.hpp"

namespace kelvadon::sim {

namespace {

// k K of the wall, whose motion runs along the beam.
double phase_per_cm_along_beam(const Scenario& s) {
    return doppler_directions(transducers(s), s.start_cm + s.length_cm / 2).k * beam_factor(s);
}

constexpr int64_t kBlockPairs = 65536;
constexpr uint32_t kNoiseTag = 0x6e6f6973;  // a counter word of the noise's own

// The wall's echo, its constants worked out once for the run: at step j,
// amplitude * exp(j k K s(t)) with s(t) = V / w sin(w t).
struct Wall {
    Wall(const Scenario& s, double a)
        : amplitude(a),
          dt(s.dt_s),
          w(2 * std::numbers::pi * s.wall_frequency_hz),
          reach(s.wall_velocity_cm_s / w),
          phase_per_cm(phase_per_cm_along_beam(s)) {}
    double amplitude;
    double dt;
    double w;             // angular frequency of the wall's motion
    double reach;         // its greatest displacement, V / w
    double phase_per_cm;  // k K

    std::complex<double> at(int64_t j) const {
        const double t = static_cast<double>(j) * dt;
        return std::polar(amplitude, phase_per_cm * (reach * std::sin(w * t)));
    }
};

// z as the sample file stores it, each part rounded to a float, in doubles
// again. The empty asm statements hold each part as a float: once GCC 12 has
// vectorized such a pair, it folds the narrowing and the widening back into
// the unrounded doubles (it compares the two vectors' lane counts where it
// means their lanes' precision), which it did here in the builds that inline
// more, and the samples then depended on how the program was built.
std::complex<double> as_stored(std::complex<double> z) {
    float re = static_cast<float>(z.real());
    float im = static_cast<float>(z.imag());
    __asm__("" : "+x"(re));
    __asm__("" : "+x"(im));
    return {re, im};
}

}  // namespace

bool adds_after_run(const Scenario& s) {
    return s.snr_db.has_value() || s.noise_power.has_value() || s.clutter_ratio_db.has_value();
}

void MemoryPairs::read(int64_t first, int64_t count, float* iq) {
    for (int64_t n = 0; n < count; ++n) {
        iq[2 * n] = z_[static_cast<size_t>(first + n)].real();
        iq[2 * n + 1] = z_[static_cast<size_t>(first + n)].imag();
    }
}

void MemoryPairs::write(int64_t first, int64_t count, const float* iq) {
    for (int64_t n = 0; n < count; ++n) z_[static_cast<size_t>(first + n)] = {iq[2 * n], iq[2 * n + 1]};
}

std::string clutter_beam_problem(const Scenario& s) {
    if (std::isfinite(beam_factor(s))) return {};
    const double xc = s.start_cm + s.length_cm / 2;
    const char* which = first_point_depth_cm(s) == 0 ? "first" : "second";
    return std::string("the wall's echo needs the directions from the sample volume's centre to the two "
                       "transducer points, and the ") +
           which + " point is at that centre (x = " + shortest_text(xc) + " cm)";
}

std::string clutter_swing_problem(const Scenario& s) {
    const double w = 2 * std::numbers::pi * s.wall_frequency_hz;
    const double k = 2 * std::numbers::pi * s.frequency_hz / s.speed_cm_s;
    const double swing = k * beam_factor(s) * (s.wall_velocity_cm_s / w);
    if (std::isfinite(swing) && std::isfinite(w * static_cast<double>(s.steps) * s.dt_s)) return {};
    return "the wall's swing at clutter.wall_velocity_cm_s " + shortest_text(s.wall_velocity_cm_s) +
           " and clutter.wall_frequency_hz " + shortest_text(s.wall_frequency_hz) + " is not a finite phase";
}

double beam_factor(const Scenario& s) {
    if (s.probe == ProbeModel::pulsed) return 2;  // out along the one beam and back
    return doppler_directions(transducers(s), s.start_cm + s.length_cm / 2).magnitude();
}

std::complex<double> unit_noise_at(int64_t seed, int64_t j) {
    const CounterStream stream{static_cast<uint64_t>(seed)};
    const auto w = stream.draw(static_cast<uint32_t>(static_cast<uint64_t>(j)),
                               static_cast<uint32_t>(static_cast<uint64_t>(j) >> 32), kNoiseTag, 0);
    // Box and Muller: two independent gaussians of variance 1/2 each.
    const double r = std::sqrt(-std::log(open_unit(w[0])));
    const double phi = 2 * std::numbers::pi * open_unit(w[1]);
    return {r * std::cos(phi), r * std::sin(phi)};
}

FinishPowers add_clutter_and_noise(const Scenario& s, double blood_power, PairStore& store) {
    FinishPowers p;
    p.blood = blood_power;
    if (!adds_after_run(s)) return p;
    const bool clutter = s.clutter_ratio_db.has_value();
    // The wall's echo is set against the blood's power: without any, it
    // would come out silently without the echo asked for.
    if (clutter && !(blood_power > 0)) {
        throw std::runtime_error(
            "clutter.ratio_db: the run's blood signal holds no power to set the wall's echo against, so the echo "
            "would be 0");
    }
    const double amplitude = clutter ? std::sqrt(blood_power * std::pow(10.0, *s.clutter_ratio_db / 10)) : 0.0;
    p.clutter = amplitude * amplitude;
    const Wall wall(s, amplitude);
    const int64_t n = store.size();
    std::vector<float> iq(static_cast<size_t>(2 * std::min(n, kBlockPairs)));
    auto with_clutter = [&](int64_t j, const float* pair) {
        std::complex<double> z(pair[0], pair[1]);
        if (clutter) z += wall.at(j);
        return z;
    };
    double sigma = 0;
    if (s.snr_db) {
        // The noise-free run's power: blood and clutter as they will be stored.
        double sum = 0;
        for (int64_t first = 0; first < n; first += kBlockPairs) {
            const int64_t count = std::min(kBlockPairs, n - first);
            store.read(first, count, iq.data());
            for (int64_t k = 0; k < count; ++k) {
                sum += std::norm(as_stored(with_clutter(first + k, &iq[static_cast<size_t>(2 * k)])));
            }
        }
        // A record of no power has nothing to set the noise against: it
        // would come out without the noise asked for.
        if (!(sum > 0)) {
            throw std::runtime_error(
                "noise.snr_db: the run's samples hold no power (blood and clutter 0) to set the noise against, so "
                "the noise would be 0; give noise.power for noise of a power of its own");
        }
        p.noise = sum / static_cast<double>(n) / std::pow(10.0, *s.snr_db / 10);
        sigma = std::sqrt(p.noise);
    } else if (s.noise_power) {
        p.noise = *s.noise_power;
        sigma = std::sqrt(p.noise);
    }
    for (int64_t first = 0; first < n; first += kBlockPairs) {
        const int64_t count = std::min(kBlockPairs, n - first);
        store.read(first, count, iq.data());
        for (int64_t k = 0; k < count; ++k) {
            float* pair = &iq[static_cast<size_t>(2 * k)];
            // Round the clutter in as it would be stored, then add the noise.
            std::complex<double> z = as_stored(with_clutter(first + k, pair));
            if (s.snr_db || s.noise_power) z += sigma * unit_noise_at(s.noise_seed, first + k);
            pair[0] = static_cast<float>(z.real());
            pair[1] = static_cast<float>(z.imag());
            if (!std::isfinite(pair[0]) || !std::isfinite(pair[1])) throw NotFinite(first + k);
        }
        store.write(first, count, iq.data());
    }
    return p;
}

}  // namespace kelvadon::sim
