#include "field/waveform.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace kelvadon {

namespace {


// The tridiagonal system sub[i] x[i-1] + diag[i] x[i] + super[i] x[i+1] =
// rhs[i] (no corner terms), by elimination.
std::vector<double> solve_tridiagonal(std::vector<double> sub, std::vector<double> diag,
                                      const std::vector<double>& super, std::vector<double> rhs) {
    const size_t n = diag.size();
    for (size_t i = 1; i < n; ++i) {
        const double f = sub[i] / diag[i - 1];
        diag[i] -= f * super[i - 1];
        rhs[i] -= f * rhs[i - 1];
    }
    std::vector<double> x(n);
    x[n - 1] = rhs[n - 1] / diag[n - 1];
    for (size_t i = n - 1; i-- > 0;) x[i] = (rhs[i] - super[i] * x[i + 1]) / diag[i];
    return x;
}

// The same system closed round a period: sub[0] multiplies x[n-1] and
// super[n-1] x[0]. Two intervals are a 2 x 2 system; from three on, the
// corners are taken out as a rank-one correction (Sherman and Morrison).
// The matrix is diagonally dominant, so neither needs pivoting.
std::vector<double> solve_cyclic(const std::vector<double>& sub, const std::vector<double>& diag,
                                 const std::vector<double>& super, const std::vector<double>& rhs) {
    const size_t n = diag.size();
    if (n == 2) {
        const double a = diag[0];
        const double b = sub[0] + super[0];
        const double c = sub[1] + super[1];
        const double d = diag[1];
        const double det = a * d - b * c;
        return {(rhs[0] * d - b * rhs[1]) / det, (a * rhs[1] - c * rhs[0]) / det};
    }
    const double alpha = super[n - 1];  // row n-1, column 0
    const double beta = sub[0];         // row 0, column n-1
    const double gamma = -diag[0];
    std::vector<double> d2 = diag;
    d2[0] -= gamma;
    d2[n - 1] -= alpha * beta / gamma;
    std::vector<double> inner_sub = sub;
    inner_sub[0] = 0;
    const std::vector<double> x = solve_tridiagonal(inner_sub, d2, super, rhs);
    std::vector<double> u(n, 0.0);
    u[0] = gamma;
    u[n - 1] = alpha;
    const std::vector<double> z = solve_tridiagonal(inner_sub, d2, super, u);
    const double fact = (x[0] + beta * x[n - 1] / gamma) / (1.0 + z[0] + beta * z[n - 1] / gamma);
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = x[i] - fact * z[i];
    return out;
}

}  // namespace

Waveform Waveform::constant(double v) {
    Waveform w;
    w.shape_ = WaveformShape::constant;
    w.a0_ = v;
    w.min_speed_ = w.max_speed_ = v;
    return w;
}

Waveform Waveform::harmonics(double period, double a0, const std::vector<std::pair<double, double>>& terms) {
    Waveform w;
    w.shape_ = WaveformShape::harmonics;
    w.period_ = period;
    w.a0_ = a0;
    w.terms_ = terms;
    w.find_extremes();
    return w;
}

Waveform Waveform::table(const std::vector<double>& times, const std::vector<double>& speeds) {
    if (times.size() != speeds.size() || times.size() < 3) throw std::invalid_argument("a table needs 3 points or more");
    Waveform w;
    w.shape_ = WaveformShape::table;
    w.t_ = times;
    w.v_ = speeds;
    w.v_.back() = w.v_.front();
    w.period_ = times.back() - times.front();
    const size_t n = times.size() - 1;  // intervals; knot n is knot 0 a period later
    // Periodic cubic spline: second derivatives m_0 .. m_{n-1} (m_n = m_0)
    // from the cyclic tridiagonal system
    //   h_{i-1} m_{i-1} + 2 (h_{i-1} + h_i) m_i + h_i m_{i+1}
    //     = 6 ((v_{i+1} - v_i) / h_i - (v_i - v_{i-1}) / h_{i-1}),
    // indices taken round the period.
    std::vector<double> h(n);
    for (size_t i = 0; i < n; ++i) h[i] = times[i + 1] - times[i];
    std::vector<double> sub(n), diag(n), super(n), rhs(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t prev = (i + n - 1) % n;
        sub[i] = h[prev];
        diag[i] = 2 * (h[prev] + h[i]);
        super[i] = h[i];
        const double vp = i == 0 ? w.v_[n - 1] : w.v_[i - 1];
        rhs[i] = 6 * ((w.v_[i + 1] - w.v_[i]) / h[i] - (w.v_[i] - vp) / h[prev]);
    }
    w.m_ = solve_cyclic(sub, diag, super, rhs);
    w.m_.push_back(0.0);
    w.m_[n] = w.m_[0];
    // Integral of each interval: h (v_i + v_{i+1}) / 2 - h^3 (m_i + m_{i+1}) / 24.
    w.area_.assign(n + 1, 0.0);
    for (size_t i = 0; i < n; ++i) {
        w.area_[i + 1] = w.area_[i] + h[i] * (w.v_[i] + w.v_[i + 1]) / 2 - h[i] * h[i] * h[i] * (w.m_[i] + w.m_[i + 1]) / 24;
    }
    w.at_zero_ = w.table_integral_from_t0(0.0);
    w.find_extremes();
    return w;
}

// The interval of the table that holds t; a t a rounding below the first
// row's time (or above the last's), as the part of a period can come out, is
// taken in the first (or the last) interval.
std::size_t Waveform::interval(double t) const {
    const auto above = static_cast<size_t>(std::upper_bound(t_.begin(), t_.end(), t) - t_.begin());
    return std::clamp<size_t>(above, 1, t_.size() - 1) - 1;
}

double Waveform::table_speed(double t) const {
    const size_t i = interval(t);
    const double h = t_[i + 1] - t_[i];
    const double a = (t_[i + 1] - t) / h;
    const double b = (t - t_[i]) / h;
    return a * v_[i] + b * v_[i + 1] + ((a * a * a - a) * m_[i] + (b * b * b - b) * m_[i + 1]) * h * h / 6;
}

double Waveform::table_integral(double t) const {
    const size_t i = interval(t);
    const double h = t_[i + 1] - t_[i];
    const double a = (t_[i + 1] - t) / h;
    const double b = (t - t_[i]) / h;
    // The integral of the spline over the interval from its start, h times
    // that of the spline in b from 0 to b; with a = 1 - b, the integral of
    // a^3 - a is (1 - a^4) / 4 - (1 - a^2) / 2.
    const double lin = h * (v_[i] * (b - b * b / 2) + v_[i + 1] * b * b / 2);
    const double cub = h * h * h / 6 *
                       (m_[i] * ((1 - a * a * a * a) / 4 - (1 - a * a) / 2) +
                        m_[i + 1] * (b * b * b * b / 4 - b * b / 2));
    return area_[i] + lin + cub;
}

double Waveform::table_integral_from_t0(double t) const {
    // Whole periods from t_0, then the part of one.
    const double cycles = std::floor((t - t_.front()) / period_);
    return cycles * area_.back() + table_integral(t - cycles * period_);
}

double Waveform::speed(double t) const {
    switch (shape_) {
        case WaveformShape::constant:
            return a0_;
        case WaveformShape::harmonics: {
            double v = a0_;
            for (size_t n = 0; n < terms_.size(); ++n) {
                v += terms_[n].first *
                     std::cos(2 * std::numbers::pi * static_cast<double>(n + 1) * t / period_ - terms_[n].second);
            }
            return v;
        }
        case WaveformShape::table: {
            const double cycles = std::floor((t - t_.front()) / period_);
            return table_speed(t - cycles * period_);
        }
    }
    return a0_;
}

double Waveform::displacement(double t) const {
    switch (shape_) {
        case WaveformShape::constant:
            return a0_ * t;
        case WaveformShape::harmonics: {
            double d = a0_ * t;
            for (size_t n = 0; n < terms_.size(); ++n) {
                const double w = 2 * std::numbers::pi * static_cast<double>(n + 1) / period_;
                const double phi = terms_[n].second;
                d += terms_[n].first / w * (std::sin(w * t - phi) + std::sin(phi));
            }
            return d;
        }
        case WaveformShape::table:
            // From time 0: from t_0, less the stretch from t_0 to 0.
            return table_integral_from_t0(t) - at_zero_;
    }
    return 0;
}

std::vector<double> Waveform::turning_places(size_t i) const {
    // On each interval the spline's derivative is a quadratic in b, whose
    // roots inside the interval are the only places besides the knots
    // where the speed can turn:
    // dS/db = (v1 - v0) + h^2/6 (m0 (1 - 3 a^2) + m1 (3 b^2 - 1)),
    // with a = 1 - b: q2 b^2 + q1 b + q0.
    const double h = t_[i + 1] - t_[i];
    const double k = h * h / 6;
    const double q2 = 3 * k * (m_[i + 1] - m_[i]);
    const double q1 = 6 * k * m_[i];
    const double q0 = (v_[i + 1] - v_[i]) + k * (-2 * m_[i] - m_[i + 1]);
    std::vector<double> at = {0.0, 1.0};
    if (q2 != 0) {
        const double disc = q1 * q1 - 4 * q2 * q0;
        if (disc >= 0) {
            at.push_back((-q1 + std::sqrt(disc)) / (2 * q2));
            at.push_back((-q1 - std::sqrt(disc)) / (2 * q2));
        }
    } else if (q1 != 0) {
        at.push_back(-q0 / q1);
    }
    return at;
}

double Waveform::interval_speed(size_t i, double b) const {
    const double h = t_[i + 1] - t_[i];
    const double a = 1 - b;
    return a * v_[i] + b * v_[i + 1] + ((a * a * a - a) * m_[i] + (b * b * b - b) * m_[i + 1]) * h * h / 6;
}

double Waveform::rows_min_speed() const {
    return is_table() ? *std::min_element(v_.begin(), v_.end()) : min_speed_;
}

double Waveform::rows_max_speed() const {
    return is_table() ? *std::max_element(v_.begin(), v_.end()) : max_speed_;
}

std::vector<Waveform::Excursion> Waveform::table_excursions(double share) const {
    std::vector<Excursion> out;
    if (!is_table()) return out;
    const double lo = rows_min_speed();
    const double hi = rows_max_speed();
    const double margin = share * (hi - lo);
    for (size_t i = 0; i + 1 < t_.size(); ++i) {
        // The roots inside the interval (a turning point on a knot is a
        // row's speed, inside the range).
        for (const double b : turning_places(i)) {
            if (!(b > 0 && b < 1)) continue;
            const double v = interval_speed(i, b);
            if (v > hi + margin || v < lo - margin) out.push_back({t_[i] + b * (t_[i + 1] - t_[i]), v});
        }
    }
    std::sort(out.begin(), out.end(), [](const Excursion& a, const Excursion& b) { return a.t < b.t; });
    return out;
}

void Waveform::find_extremes() {
    if (shape_ == WaveformShape::table) {
        // Exactly, at the spline's turning points (turning_places).
        min_speed_ = max_speed_ = v_.front();
        for (size_t i = 0; i + 1 < t_.size(); ++i) {
            for (const double b : turning_places(i)) {
                if (!(b >= 0 && b <= 1)) continue;
                const double v = interval_speed(i, b);
                min_speed_ = std::min(min_speed_, v);
                max_speed_ = std::max(max_speed_, v);
            }
        }
        return;
    }
    // The harmonics, sampled finely over a period: 64 samples for the
    // period of the highest harmonic at least, which finds an extreme to
    // within about 1 - cos(pi / 64), 0.12 %, of that harmonic's amplitude.
    const size_t samples = std::max<size_t>(4096, 64 * terms_.size());
    min_speed_ = max_speed_ = speed(0.0);
    for (size_t i = 1; i < samples; ++i) {
        const double v = speed(period_ * static_cast<double>(i) / static_cast<double>(samples));
        min_speed_ = std::min(min_speed_, v);
        max_speed_ = std::max(max_speed_, v);
    }
}

}  // namespace kelvadon
