#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// The centre-line speed of the flow over time, and its integral, the
// centre-line displacement D(t), which is all the field's motion needs: a
// scatterer of lamina g starting at x0 is at x0 - g * D(t). Speeds in cm/s,
// positive toward -x; times in s.
//
//   constant   v(t) = v
//   harmonics  v(t) = a0 + sum_n a_n cos(2 pi n t / T - phi_n), n = 1, 2, ...
//   table      one period of (t_i, v_i) through a periodic cubic spline (C2
//              smooth, passing through every point), repeated
//
// D(t) is exact for each form: the harmonics and the spline integrate in
// closed form, and whole periods add the integral over one period.

namespace kelvadon {

enum class WaveformShape { constant, table, harmonics };

class Waveform {
public:
    // v everywhere.
    static Waveform constant(double v);
    // a0 and the pairs (a_n, phi_n in radians) for n = 1, 2, ..., over period.
    static Waveform harmonics(double period, double a0, const std::vector<std::pair<double, double>>& terms);
    // One period of points: times from t_0 up, strictly increasing, the last
    // one period after the first (its speed is taken as v_0's: the curve
    // closes on itself); at least 3 points (2 intervals).
    static Waveform table(const std::vector<double>& times, const std::vector<double>& speeds);

    double speed(double t) const;
    double displacement(double t) const;

    WaveformShape shape() const { return shape_; }
    bool is_constant() const { return shape_ == WaveformShape::constant; }
    bool is_table() const { return shape_ == WaveformShape::table; }
    // The harmonics' mean a0 and their (a_n, phi_n), n = 1, 2, ... (a
    // constant's a0 is its speed; a table has no terms).
    double harmonic_mean() const { return a0_; }
    const std::vector<std::pair<double, double>>& terms() const { return terms_; }
    double constant_speed() const { return a0_; }
    double period() const { return period_; }
    // The least and greatest speed over a period: exact for the table (from
    // the spline's turning points), sampled finely for the harmonics.
    double min_speed() const { return min_speed_; }
    double max_speed() const { return max_speed_; }

    // A table's spline passes through its rows but may swing beyond them
    // between (a periodic cubic overshoots where the rows turn sharply):
    // the extremes of the curve, at the spline's turning points, that lie
    // above the rows' greatest speed or below their least by more than
    // share times the rows' swing (their greatest less their least speed),
    // each its time within the rows' period and its speed, in time order.
    // None for the other shapes.
    struct Excursion {
        double t;
        double v;
    };
    std::vector<Excursion> table_excursions(double share) const;
    // The least and greatest speed of a table's rows.
    double rows_min_speed() const;
    double rows_max_speed() const;

private:
    Waveform() = default;
    void find_extremes();
    // The places b = (t - t_i) / h in [0, 1] of interval i where the
    // table's spline may turn: its ends and the roots of its derivative
    // there (some outside [0, 1]), and the speed at b.
    std::vector<double> turning_places(size_t i) const;
    double interval_speed(size_t i, double b) const;
    // Within one period, t in [t_0, t_0 + period).
    double table_speed(double t) const;
    double table_integral(double t) const;  // from t_0 to t
    double table_integral_from_t0(double t) const;  // from t_0 to any t, whole periods and all
    std::size_t interval(double t) const;   // the interval holding t

    WaveformShape shape_ = WaveformShape::constant;
    double period_ = 0;
    double a0_ = 0;
    std::vector<std::pair<double, double>> terms_;
    // table: knots, values, second derivatives, and the integral from t_0 to
    // each knot
    std::vector<double> t_, v_, m_, area_;
    double at_zero_ = 0;  // table_integral_from_t0(0), what time 0 subtracts
    double min_speed_ = 0, max_speed_ = 0;
};

}  // namespace kelvadon
