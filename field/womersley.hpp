#pragma once

#include <complex>
#include <cstddef>
#include <vector>

#include "field/waveform.hpp"

// Oscillating laminar flow in a rigid round tube of radius R: the velocity
// profile for a centre-line speed that repeats with period T, harmonic by
// harmonic (the rigid-tube solution of the oscillating pressure gradient).
//
// With w = 2 pi / T, kinematic viscosity nu and alpha = R sqrt(w / nu) (the
// Womersley number of the fundamental), harmonic n of the speed at q = r / R
// is
//
//   v_n(q, t) = Re[c_n S_n(q) e^(+i n w t)],
//   S_n(q) = (J0(L_n) - J0(L_n q)) / (J0(L_n) - 1),  L_n = i^(3/2) alpha sqrt(n),
//
// and the steady part is the parabola a0 (1 - q^2). S_n is 1 on the axis
// and 0 at the wall, so c_n is the centre line's own term: the waveform
// keeps its meaning, the speed on the axis, and
//
//   v(q, t) = a0 (1 - q^2) + sum_n Re[c_n S_n(q) e^(i n w t)],
//   v(0, t) = a0 + sum_n a_n cos(n w t - phi_n)   (c_n = a_n e^(-i phi_n)).
//
// The cross-sectional mean of S_n is, from the integral of J0(L q) q,
//
//   M_n = (J0(L_n) - 2 J1(L_n) / L_n) / (J0(L_n) - 1),
//
// a half in the low-alpha limit, where S_n tends to the parabola 1 - q^2; as
// alpha grows the profile flattens and M_n tends to 1. With this time
// convention M_n has a positive phase at every alpha: the mean leads the
// centre line (by 1.2 degrees at alpha 1, 18.5 at 5, 8.6 at 10; the lead
// vanishes at both ends, where the two move together). The differences
// J0(L) - J0(L q) and J0(L) - 2 J1(L) / L are summed as series of their own
// for |L| <= 25, where taking them as differences would cancel at low alpha:
// S_n is then within about 3e-14 (the series' cancellation in double at
// |L| = 25) of its value.
//
// A table waveform is taken through its Fourier series (fourier_series): the
// fewest harmonics, up to kMaxTableHarmonics, whose sum keeps within
// kTableSeriesTolerance (0.5 %) of the spline's swing (its greatest less its
// least speed) everywhere; series_error() says how close it keeps (the
// carotid example's: 46 harmonics, 0.43 cm/s of a swing of 89.5 cm/s).

namespace kelvadon {

inline constexpr int kMaxTableHarmonics = 64;
inline constexpr double kTableSeriesTolerance = 5e-3;

// The Fourier series of the waveform over its period: its mean and the first
// count harmonics, from 8192 samples a period (for a table, whose spline has
// harmonics falling as n^-4, exact to far below a double's rounding at the
// 64th). The waveform must have a period (not constant).
Waveform fourier_series(const Waveform& w, int count);

// The greatest difference between two waveforms of one period, over 4096
// samples of a period.
double waveform_difference(const Waveform& a, const Waveform& b);

// A table's Fourier series as the womersley profile takes it: the fewest
// harmonics, up to kMaxTableHarmonics, that keep within kTableSeriesTolerance
// of the spline's swing at 4096 times a period, or all kMaxTableHarmonics
// when none do (within() is then false: the flow follows the series all the
// same).
struct TableSeries {
    Waveform series = Waveform::constant(0);  // the harmonics waveform
    int harmonics = 0;
    double error = 0;  // the greatest difference from the spline, cm/s
    double swing = 0;  // the spline's greatest less its least speed, cm/s
    bool within() const { return error <= kTableSeriesTolerance * swing; }
};
TableSeries table_series(const Waveform& table);

struct WomersleyHarmonic {
    int n = 1;                        // harmonic number
    std::complex<double> c;           // the centre line's term: Re[c e^(i n w t)]
    std::complex<double> lambda;      // L_n = i^(3/2) alpha sqrt(n)
    std::complex<double> mean_shape;  // M_n
    // The profile's pieces: for |L| <= 25 the terms w^k / (k!)^2 of the
    // series (w = -L^2 / 4, k = 1, 2, ...), from long double; J0(L) - 1.
    std::vector<std::complex<double>> series;
    std::complex<double> j0_wall;     // J0(L)
    std::complex<double> denominator; // J0(L) - 1
};

class WomersleyFlow {
public:
    // The flow in a tube of radius (cm) of a fluid of viscosity (cm^2/s)
    // whose centre-line speed is the waveform (constant, harmonics or table).
    WomersleyFlow(const Waveform& centre_line, double radius, double viscosity);

    double alpha() const { return alpha_; }  // of the fundamental; 0 for a constant speed
    double period() const { return period_; }
    double mean() const { return a0_; }      // a0, the steady centre-line speed
    const std::vector<WomersleyHarmonic>& harmonics() const { return terms_; }
    // For a table: the greatest difference between its Fourier series and
    // its spline, cm/s; 0 for the other waveforms, which are their own series.
    double series_error() const { return series_error_; }

    // The centre-line speed as a harmonics waveform (for a table, its
    // Fourier series; a constant speed for a constant).
    Waveform centre_line() const;

    // S_n(q) of harmonic i (0 for the fundamental).
    std::complex<double> shape(std::size_t i, double q) const;

    // The speed at q = r / R and time t, and its integral from time 0, the
    // lamina's displacement; the cross-sectional mean speed.
    double speed(double q, double t) const;
    double displacement(double q, double t) const;
    double mean_speed(double t) const;

    // The least and greatest speed over the cross-section and a period:
    // sampled on 129 laminae and 64 times a period of the highest harmonic
    // (at least 1024), which finds them to within about 0.2 % of the swing
    // (less near a wall's thin layer at high alpha).
    double min_speed() const { return min_speed_; }
    double max_speed() const { return max_speed_; }

private:
    double a0_ = 0;
    double period_ = 0;
    double alpha_ = 0;
    double series_error_ = 0;
    std::vector<WomersleyHarmonic> terms_;
    double min_speed_ = 0, max_speed_ = 0;
};

}  // namespace kelvadon

namespace kelvadon {

// The flow's laminae as rings of equal width in q, each moving as one: ring
// l, from q = l / rings to (l + 1) / rings, at the speed of its middle
// q_l = (l + 1/2) / rings. Its displacement from time 0 is
//
//   X_l(t) = g_l D(t) + dev_l(t),  g_l = 1 - q_l^2,
//   dev_l(t) = sum_n Re[b_ln (e^(i n w t) - 1)],  b_ln = c_n (S_n(q_l) - g_l) / (i n w),
//
// D the centre line's displacement: the steady part moves every ring by
// g_l times the centre line's, and what the oscillation adds on top stays
// within reach_l = sum_n 2 |b_ln| of it. A ring's speed is that of its
// middle, within (|dv/dq| / 2) / rings of its laminae's: for 512 rings, 0.1 %
// of the steady centre-line speed and of each harmonic's swing across the
// tube (more across the wall's thin layer at high alpha, of which the rings
// still hold several: it is about sqrt(2) / (alpha sqrt(n)) of the radius
// thick, 12 rings at alpha 15 for the 10th harmonic).
class WomersleyRings {
public:
    WomersleyRings(const WomersleyFlow& flow, int rings);

    int rings() const { return rings_; }
    double g(int l) const { return g_[static_cast<std::size_t>(l)]; }
    const std::vector<double>& reach() const { return reach_; }
    // The ring a lamina of g = 1 - q_l^2 (as g(l) gives it) belongs to.
    int ring_of(double g) const;

    // The terms e^(i n w t) - 1 of steps first .. first + n - 1 of dt, real
    // and imaginary parts at [i * n + j] for harmonic i.
    void step_terms(int64_t first, int n, double dt, std::vector<double>& re, std::vector<double>& im) const;
    // dev_l at those n steps, into row, from their terms.
    void deviation(int l, int n, const double* re, const double* im, double* row) const;
    // dev_l of rings l .. l + count - 1 (count at most kDeviationRings) into
    // rows[c], the same values as deviation gives each, the terms read once
    // for all of them.
    static constexpr int kDeviationRings = 4;
    void deviations(int l, int count, int n, const double* re, const double* im, double* const* rows) const;

private:
    int rings_ = 0;
    double omega_ = 0;
    std::vector<int> n_;  // the harmonics' numbers
    std::vector<double> g_, reach_;
    std::vector<std::complex<double>> b_;  // b_ln at [l * harmonics + i]
};

}  // namespace kelvadon
