#include "field/waveform.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kelvadon {

namespace {

constexpr double kTwoPi = 6.283185307179586;

}  // namespace

Waveform Waveform::constant(double v) {
    Waveform w;
    w.kind_ = Kind::constant;
    w.a0_ = v;
    w.min_speed_ = w.max_speed_ = v;
    return w;
}

Waveform Waveform::harmonics(double period, double a0, const std::vector<std::pair<double, double>>& terms) {
    Waveform w;
    w.kind_ = Kind::harmonics;
    w.period_ = period;
    w.a0_ = a0;
    w.terms_ = terms;
    w.find_extremes();
    return w;
}

Waveform Waveform::table(const std::vector<double>& times, const std::vector<double>& speeds) {
    if (times.size() != speeds.size() || times.size() < 3) throw std::invalid_argument("a table needs 3 points or more");
    Waveform w;
    w.kind_ = Kind::table;
    w.t_ = times;
    w.v_ = speeds;
    w.v_.back() = w.v_.front();
    w.period_ = times.back() - times.front();
    const size_t n = times.size() - 1;  // intervals; knot n is knot 0 a period later
    // Periodic cubic spline: second derivatives m_0 .. m_{n-1} (m_n = m_0)
    // from the cyclic tridiagonal system
    //   h_{i-1} m_{i-1} + 2 (h_{i-1} + h_i) m_i + h_i m_{i+1}
    //     = 6 ((v_{i+1} - v_i) / h_i - (v_i - v_{i-1}) / h_{i-1}),
    // solved by Gaussian elimination on the small dense matrix (a period has
    // tens of points at most in practice; n^3 is nothing).
    std::vector<double> h(n);
    for (size_t i = 0; i < n; ++i) h[i] = times[i + 1] - times[i];
    std::vector<std::vector<double>> a(n, std::vector<double>(n + 1, 0.0));
    for (size_t i = 0; i < n; ++i) {
        const size_t prev = (i + n - 1) % n;
        const size_t next = (i + 1) % n;
        const double hp = h[prev];
        const double hi = h[i];
        a[i][prev] += hp;
        a[i][i] += 2 * (hp + hi);
        a[i][next] += hi;
        const double vn = w.v_[i + 1];
        const double vp = i == 0 ? w.v_[n - 1] : w.v_[i - 1];
        a[i][n] = 6 * ((vn - w.v_[i]) / hi - (w.v_[i] - vp) / hp);
    }
    for (size_t c = 0; c < n; ++c) {
        size_t pivot = c;
        for (size_t r = c + 1; r < n; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
        std::swap(a[c], a[pivot]);
        for (size_t r = c + 1; r < n; ++r) {
            const double f = a[r][c] / a[c][c];
            for (size_t k = c; k <= n; ++k) a[r][k] -= f * a[c][k];
        }
    }
    w.m_.assign(n + 1, 0.0);
    for (size_t c = n; c-- > 0;) {
        double s = a[c][n];
        for (size_t k = c + 1; k < n; ++k) s -= a[c][k] * w.m_[k];
        w.m_[c] = s / a[c][c];
    }
    w.m_[n] = w.m_[0];
    // Integral of each interval: h (v_i + v_{i+1}) / 2 - h^3 (m_i + m_{i+1}) / 24.
    w.area_.assign(n + 1, 0.0);
    for (size_t i = 0; i < n; ++i) {
        w.area_[i + 1] = w.area_[i] + h[i] * (w.v_[i] + w.v_[i + 1]) / 2 - h[i] * h[i] * h[i] * (w.m_[i] + w.m_[i + 1]) / 24;
    }
    w.find_extremes();
    return w;
}

double Waveform::table_speed(double t) const {
    const size_t i = std::min<size_t>(static_cast<size_t>(std::upper_bound(t_.begin(), t_.end(), t) - t_.begin()), t_.size() - 1) - 1;
    const double h = t_[i + 1] - t_[i];
    const double a = (t_[i + 1] - t) / h;
    const double b = (t - t_[i]) / h;
    return a * v_[i] + b * v_[i + 1] + ((a * a * a - a) * m_[i] + (b * b * b - b) * m_[i + 1]) * h * h / 6;
}

double Waveform::table_integral(double t) const {
    const size_t i = std::min<size_t>(static_cast<size_t>(std::upper_bound(t_.begin(), t_.end(), t) - t_.begin()), t_.size() - 1) - 1;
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

double Waveform::speed(double t) const {
    switch (kind_) {
        case Kind::constant:
            return a0_;
        case Kind::harmonics: {
            double v = a0_;
            for (size_t n = 0; n < terms_.size(); ++n) {
                v += terms_[n].first * std::cos(kTwoPi * static_cast<double>(n + 1) * t / period_ - terms_[n].second);
            }
            return v;
        }
        case Kind::table: {
            const double cycles = std::floor((t - t_.front()) / period_);
            return table_speed(t - cycles * period_);
        }
    }
    return a0_;
}

double Waveform::displacement(double t) const {
    switch (kind_) {
        case Kind::constant:
            return a0_ * t;
        case Kind::harmonics: {
            double d = a0_ * t;
            for (size_t n = 0; n < terms_.size(); ++n) {
                const double w = kTwoPi * static_cast<double>(n + 1) / period_;
                const double phi = terms_[n].second;
                d += terms_[n].first / w * (std::sin(w * t - phi) + std::sin(phi));
            }
            return d;
        }
        case Kind::table: {
            // From time 0: whole periods from t_0, the part of one, less the
            // stretch from t_0 to 0.
            auto from_t0 = [&](double t1) {
                const double cycles = std::floor((t1 - t_.front()) / period_);
                return cycles * area_.back() + table_integral(t1 - cycles * period_);
            };
            return from_t0(t) - from_t0(0.0);
        }
    }
    return 0;
}

void Waveform::find_extremes() {
    min_speed_ = max_speed_ = speed(0.0);
    constexpr int kSamples = 4096;
    const double from = kind_ == Kind::table ? t_.front() : 0.0;
    for (int i = 1; i < kSamples; ++i) {
        const double v = speed(from + period_ * i / kSamples);
        min_speed_ = std::min(min_speed_, v);
        max_speed_ = std::max(max_speed_, v);
    }
    if (kind_ == Kind::table) {
        for (const double v : v_) {
            min_speed_ = std::min(min_speed_, v);
            max_speed_ = std::max(max_speed_, v);
        }
    }
}

}  // namespace kelvadon
