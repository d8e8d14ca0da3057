#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/scenario_values.hpp"

// What a scenario adds to the blood signal once the run is over: the echo of
// a moving vessel wall and the receiver's noise. Both are set by the power
// of the blood signal, known only at the end, so they are added in a pass
// over the finished samples; the blood signal itself is untouched by them
// (the same seed gives the same blood signal with or without them).
//
// Clutter: c(t) = A exp(j k K s(t)), the wall displaced along the beam by
// s(t) = V / (2 pi f) sin(2 pi f t) (peak speed V = wall_velocity_cm_s, f =
// wall_frequency_hz), K = |e1 + e2| for the unit vectors from the sample
// volume's centre toward the two transducer points, so its Doppler shift
// never exceeds V K / lambda; A^2 = P_blood 10^(ratio_db / 10).
// Noise: complex white gaussian, E|n|^2 = P / 10^(snr_db / 10) with P the
// mean power of blood plus clutter, each step's value drawn from the
// counter generator keyed by noise.seed and the step alone; or with
// noise.power, E|n|^2 = that power, whatever the signal.

namespace kelvadon::sim {

// Whether the scenario adds clutter or noise.
bool adds_after_run(const Scenario& s);

// Random access to a run's pairs, in-phase then quadrature, as stored.
class PairStore {
public:
    virtual ~PairStore() = default;
    virtual int64_t size() const = 0;  // pairs
    virtual void read(int64_t first, int64_t count, float* iq) = 0;
    virtual void write(int64_t first, int64_t count, const float* iq) = 0;
};

// Pairs held in memory.
class MemoryPairs : public PairStore {
public:
    explicit MemoryPairs(std::vector<std::complex<float>>& z) : z_(z) {}
    int64_t size() const override { return static_cast<int64_t>(z_.size()); }
    void read(int64_t first, int64_t count, float* iq) override;
    void write(int64_t first, int64_t count, const float* iq) override;

private:
    std::vector<std::complex<float>>& z_;
};

struct FinishPowers {
    double blood = 0;    // mean |z|^2 of the blood signal
    double clutter = 0;  // A^2
    double noise = 0;    // E|n|^2
};

// The Doppler factor K of the wall's motion along the beam.
double beam_factor(const Scenario& s);

// Why the wall's echo cannot be made for a scenario with clutter, or empty:
// its phase follows the wall along the sum of the unit vectors from the
// sample volume's centre to the transducer points, which a point at that
// centre does not give; and the wall's swing along the beam, as a phase,
// and its motion over the run must be finite.
std::string clutter_beam_problem(const Scenario& s);
std::string clutter_swing_problem(const Scenario& s);

// The noise at step j for E|n|^2 = 1.
std::complex<double> unit_noise_at(int64_t seed, int64_t j);

// Adds clutter and noise to the pairs in store, blood_power being the mean
// |z|^2 of the pairs as they are; returns the powers used. Memory stays
// bounded: the pairs are worked through a block at a time.
FinishPowers add_clutter_and_noise(const Scenario& s, double blood_power, PairStore& store);

}  // namespace kelvadon::sim
