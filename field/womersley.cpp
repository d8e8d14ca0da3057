/*
 * Computes pulsating flow in a round tube from its centre-line waveform. The WomersleyFlow
 * constructor takes the waveform's harmonics, a table being replaced by its Fourier series first,
 * and stores for each the values that shape() needs; the speed and displacement methods then sum
 * the harmonics at a given time. WomersleyRings samples a flow at the middles of its rings and
 * keeps only coefficients, so it does not need the flow afterwards. Its step terms must be filled
 * before a deviation is asked for, and read back with the same n.
 */
#include "field/womersley.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "field/complex_bessel.hpp"

namespace kelvadon {

namespace {

// mean_difference and the WomersleyFlow constructor split at the same limit, so the two parts of a
// mean shape come from the same kind of sum.
constexpr double kSeriesLimit = 25.0;  // |L| up to which the differences are summed as series

using Cl = std::complex<long double>;

std::complex<double> to_double(const Cl& v) { return {static_cast<double>(v.real()), static_cast<double>(v.imag())}; }

// J0(L) - 2 J1(L) / L = sum_{k >= 1} w^k k / ((k + 1) (k!)^2).
std::complex<double> mean_difference(std::complex<double> lambda) {
    if (std::abs(lambda) > kSeriesLimit) return bessel_j0(lambda) - 2.0 * bessel_j1(lambda) / lambda;
    const Cl l(lambda.real(), lambda.imag());
    const Cl w = -l * l / 4.0L;
    Cl term = 1.0L;
    Cl sum = 0.0L;
    for (int k = 1; k < 400; ++k) {
        // After this line term is w^k / (k!)^2, built from the one before. For small L the sum is
        // near w / 2 while J0(L) - 1 is near w, which gives the mean of a half.
        term *= w / (static_cast<long double>(k) * k);
        sum += term * (static_cast<long double>(k) / (k + 1));
        if (std::abs(term) < 1e-22L * std::abs(sum) && k > 2) break;
    }
    return to_double(sum);
}

}  // namespace

Waveform fourier_series(const Waveform& w, int count) {
    if (w.is_constant() || !(w.period() > 0)) throw std::invalid_argument("fourier_series: a waveform with a period");
    constexpr int kSamples = 8192;
    const double period = w.period();
    std::vector<double> v(kSamples);
    // The sample at the period's end is left out: it repeats the first and would count twice.
    for (int k = 0; k < kSamples; ++k) v[static_cast<size_t>(k)] = w.speed(period * k / kSamples);
    double a0 = 0;
    for (const double x : v) a0 += x;
    a0 /= kSamples;
    std::vector<std::pair<double, double>> terms;
    for (int n = 1; n <= count; ++n) {
        // c_n = (2 / N) sum v_k e^(-i n w t_k); v = a0 + sum Re[c_n e^(i n w t)].
        double re = 0;
        double im = 0;
        for (int k = 0; k < kSamples; ++k) {
            // Whole turns are dropped in integers, before any rounding, so the angle stays in [0,
            // 2 pi). For n = 3 and k = 4096, 12288 % 8192 = 4096 gives pi.
            const double a =
                2 * std::numbers::pi * static_cast<double>((static_cast<long long>(n) * k) % kSamples) / kSamples;
            re += v[static_cast<size_t>(k)] * std::cos(a);
            im -= v[static_cast<size_t>(k)] * std::sin(a);
        }
        re *= 2.0 / kSamples;
        im *= 2.0 / kSamples;
        // The term is a e^(-i phi), so the phase is minus the argument. A pure sine has re = 0, im
        // = -1, hence phi = pi / 2.
        terms.emplace_back(std::hypot(re, im), -std::atan2(im, re));
    }
    return Waveform::harmonics(period, a0, terms);
}

double waveform_difference(const Waveform& a, const Waveform& b) {
    constexpr int kSamples = 4096;
    // Only a's period sets the sample times; b must repeat with the same one for the result to
    // stand for all times.
    const double period = a.period();
    double worst = 0;
    for (int k = 0; k < kSamples; ++k) {
        const double t = period * k / kSamples;
        worst = std::max(worst, std::abs(a.speed(t) - b.speed(t)));
    }
    return worst;
}

TableSeries table_series(const Waveform& table) {
    if (!table.is_table()) throw std::invalid_argument("table_series: a table waveform");
    TableSeries out;
    const double period = table.period();
    // within() measures the error against this swing, so it must be set before the loop below.
    out.swing = table.max_speed() - table.min_speed();
    const Waveform full = fourier_series(table, kMaxTableHarmonics);
    // The partial sums at 4096 times a period, a harmonic at a time,
    // against the spline.
    constexpr int kSamples = 4096;
    std::vector<double> spline(kSamples);
    std::vector<double> sum(kSamples, full.harmonic_mean());
    for (int k = 0; k < kSamples; ++k) spline[static_cast<size_t>(k)] = table.speed(period * k / kSamples);
    size_t count = 0;
    for (const auto& [a, phi] : full.terms()) {
        ++count;
        // Started afresh for each harmonic, so that it is the error of the current partial sum and
        // not the worst of all so far.
        out.error = 0;
        for (int k = 0; k < kSamples; ++k) {
            const double t = period * k / kSamples;
            sum[static_cast<size_t>(k)] +=
                a * std::cos(2 * std::numbers::pi * static_cast<double>(count) * t / period - phi);
            out.error = std::max(out.error, std::abs(spline[static_cast<size_t>(k)] - sum[static_cast<size_t>(k)]));
        }
        if (out.within()) break;
    }
    out.harmonics = static_cast<int>(count);
    const auto first = full.terms().begin();
    out.series =
        Waveform::harmonics(period, full.harmonic_mean(),
                            std::vector<std::pair<double, double>>(first, first + static_cast<std::ptrdiff_t>(count)));
    return out;
}

WomersleyFlow::WomersleyFlow(const Waveform& centre_line, double radius, double viscosity) {
    // Written as negated comparisons so that a NaN is refused too.
    if (!(radius > 0) || !(viscosity > 0)) throw std::invalid_argument("WomersleyFlow: radius and viscosity above 0");
    if (centre_line.is_constant()) {
        a0_ = centre_line.constant_speed();
        // The speed runs from a0 on the axis to 0 at the wall, so these are the extremes for
        // either sign: a0 = -20 gives -20 and 0. The period stays 0 and the harmonics stay empty,
        // which the other methods rely on.
        min_speed_ = std::min(0.0, a0_);
        max_speed_ = std::max(0.0, a0_);
        return;
    }
    period_ = centre_line.period();
    // Declared outside the branch because harmonic may point to it and is read until the loop over
    // the terms ends.
    Waveform series = Waveform::constant(0);
    const Waveform* harmonic = &centre_line;
    if (centre_line.is_table()) {
        TableSeries taken = table_series(centre_line);
        series_error_ = taken.error;
        series = std::move(taken.series);
        harmonic = &series;
    }
    a0_ = harmonic->harmonic_mean();
    const double omega = 2 * std::numbers::pi / period_;
    alpha_ = radius * std::sqrt(omega / viscosity);
    const std::complex<double> i32 = std::polar(1.0, 0.75 * std::numbers::pi);  // i^(3/2)
    const auto& t = harmonic->terms();
    for (size_t k = 0; k < t.size(); ++k) {
        WomersleyHarmonic h;
        h.n = static_cast<int>(k) + 1;
        h.c = std::polar(t[k].first, -t[k].second);
        h.lambda = i32 * (alpha_ * std::sqrt(static_cast<double>(h.n)));
        h.j0_wall = bessel_j0(h.lambda);
        if (std::abs(h.lambda) <= kSeriesLimit) {
            const Cl l(h.lambda.real(), h.lambda.imag());
            const Cl w = -l * l / 4.0L;
            Cl term = 1.0L;
            Cl sum = 0.0L;
            for (int j = 1; j < 400; ++j) {
                // The leading 1 of J0 is left out of the sum, so J0(L) - 1 comes without a
                // subtraction. At alpha 2 the first harmonic has w = i, and the terms run i, -1/4,
                // -i/36.
                term *= w / (static_cast<long double>(j) * j);
                sum += term;
                h.series.push_back(to_double(term));
                if (std::abs(term) < 1e-22L * std::abs(sum) && j > 2) break;
            }
            // Summed as shape() sums it, so that the axis is 1 but for the
            // division's rounding.
            h.denominator = 0.0;
            for (const std::complex<double>& term_k : h.series) h.denominator += term_k * 1.0;
        } else {
            // Here |J0(L)| is in the millions or more, so taking off 1 cancels nothing. The series
            // stays empty, which is how shape() knows to use the Bessel functions.
            h.denominator = h.j0_wall - 1.0;
        }
        h.mean_shape = mean_difference(h.lambda) / h.denominator;
        terms_.push_back(h);
    }
    // The extremes over the cross-section and a period: each lamina's
    // shapes once, then its speed at each time.
    const size_t times = std::max<size_t>(1024, 64 * terms_.size());
    std::vector<std::complex<double>> turn(times * terms_.size());
    for (size_t i = 0; i < times; ++i) {
        for (size_t k = 0; k < terms_.size(); ++k) {
            turn[i * terms_.size() + k] = std::polar(1.0, 2 * std::numbers::pi * static_cast<double>(terms_[k].n) *
                                                              static_cast<double>(i) / static_cast<double>(times));
        }
    }
    // Starts from a speed the flow really has. It reads the harmonics, so it must come after the
    // loop that fills them.
    min_speed_ = max_speed_ = speed(0.0, 0.0);
    std::vector<std::complex<double>> cs(terms_.size());
    for (int l = 0; l <= 128; ++l) {
        const double q = l / 128.0;
        // The shape depends on q alone, so it is worked out once per lamina and then only turned
        // through the times.
        for (size_t k = 0; k < terms_.size(); ++k) cs[k] = terms_[k].c * shape(k, q);
        for (size_t i = 0; i < times; ++i) {
            double v = a0_ * (1.0 - q * q);
            for (size_t k = 0; k < terms_.size(); ++k) v += (cs[k] * turn[i * terms_.size() + k]).real();
            min_speed_ = std::min(min_speed_, v);
            max_speed_ = std::max(max_speed_, v);
        }
    }
}

// Undoes the polar form of the constructor. The argument lies within half a turn of 0, so a phase
// given as 4 comes back as about -2.28, the same wave.
Waveform WomersleyFlow::centre_line() const {
    if (terms_.empty()) return Waveform::constant(a0_);
    std::vector<std::pair<double, double>> t;
    for (const WomersleyHarmonic& h : terms_) t.emplace_back(std::abs(h.c), -std::arg(h.c));
    return Waveform::harmonics(period_, a0_, t);
}

std::complex<double> WomersleyFlow::shape(std::size_t i, double q) const {
    const WomersleyHarmonic& h = terms_[i];
    if (!h.series.empty()) {
        // sum_k w^k (1 - q^(2k)) / (k!)^2 over J0(L) - 1.
        const double q2 = q * q;
        double qk = 1.0;
        std::complex<double> sum = 0.0;
        for (const std::complex<double>& t : h.series) {
            // Raised before use, so the k-th term is weighted by 1 - q^(2k): at q = 0.5 the
            // weights are 0.75, 0.9375, 0.984375. On the axis they are all 1 and the sum equals
            // the denominator; at the wall they are all 0.
            qk *= q2;
            sum += t * (1.0 - qk);
        }
        return sum / h.denominator;
    }
    // On the axis J0(0) = 1 makes the numerator equal the denominator, so the shape is 1 here as
    // well.
    return (h.j0_wall - bessel_j0(h.lambda * q)) / h.denominator;
}

double WomersleyFlow::speed(double q, double t) const {
    double v = a0_ * (1.0 - q * q);
    // A constant flow has period 0; the test avoids dividing by it, and the loop then has no
    // harmonics to add.
    const double omega = period_ > 0 ? 2 * std::numbers::pi / period_ : 0.0;
    for (size_t i = 0; i < terms_.size(); ++i) {
        const WomersleyHarmonic& h = terms_[i];
        v += (h.c * shape(i, q) * std::polar(1.0, h.n * omega * t)).real();
    }
    return v;
}

double WomersleyFlow::displacement(double q, double t) const {
    double d = a0_ * (1.0 - q * q) * t;
    const double omega = period_ > 0 ? 2 * std::numbers::pi / period_ : 0.0;
    for (size_t i = 0; i < terms_.size(); ++i) {
        const WomersleyHarmonic& h = terms_[i];
        const double nw = h.n * omega;
        // The integral of e^(i n w t) from 0: (e^(i n w t) - 1) / (i n w).
        const std::complex<double> e = (std::polar(1.0, nw * t) - 1.0) / std::complex<double>(0.0, nw);
        // The factor e is 0 at time 0 and again after each whole period, up to rounding, so over
        // whole periods only the steady part moves a lamina on.
        d += (h.c * shape(i, q) * e).real();
    }
    return d;
}

double WomersleyFlow::mean_speed(double t) const {
    // The parabola 1 - q^2 averages a half over the cross-section; mean_shape does the same job
    // for each harmonic.
    double v = a0_ / 2;
    const double omega = period_ > 0 ? 2 * std::numbers::pi / period_ : 0.0;
    for (const WomersleyHarmonic& h : terms_) v += (h.c * h.mean_shape * std::polar(1.0, h.n * omega * t)).real();
    return v;
}

}  // namespace kelvadon

namespace kelvadon {

WomersleyRings::WomersleyRings(const WomersleyFlow& flow, int rings) : rings_(rings) {
    if (rings < 1) throw std::invalid_argument("WomersleyRings: at least one ring");
    omega_ = flow.period() > 0 ? 2 * std::numbers::pi / flow.period() : 0.0;
    const auto& h = flow.harmonics();
    for (const WomersleyHarmonic& term : h) n_.push_back(term.n);
    g_.resize(static_cast<size_t>(rings));
    reach_.assign(static_cast<size_t>(rings), 0.0);
    b_.resize(static_cast<size_t>(rings) * h.size());
    for (int l = 0; l < rings; ++l) {
        // With 4 rings the middles are 0.125, 0.375, 0.625 and 0.875, so no ring sits on the axis
        // or at the wall.
        const double q = (l + 0.5) / rings;
        const double g = 1.0 - q * q;
        g_[static_cast<size_t>(l)] = g;
        for (size_t i = 0; i < h.size(); ++i) {
            // g is taken off because g times the centre line's displacement already carries that
            // share of the harmonic. The deviation is therefore only the remainder, and must be
            // added to that product to give the ring's displacement.
            const std::complex<double> b = h[i].c * (flow.shape(i, q) - g) / std::complex<double>(0.0, h[i].n * omega_);
            b_[static_cast<size_t>(l) * h.size() + i] = b;
            // |e^(i x) - 1| is at most 2, so this sum bounds the deviation at any time; the
            // harmonics need not peak together, so it may not be reached.
            reach_[static_cast<size_t>(l)] += 2.0 * std::abs(b);
        }
    }
}

int WomersleyRings::ring_of(double g) const {
    // Inverts g = 1 - q^2 and the middle's formula; rounding absorbs the error of the square root.
    // With 4 rings g = 0.859375 gives q = 0.375 and ring 1. A g slightly above 1 counts as the
    // axis, and one below 0 ends in the last ring.
    const double l = std::round(std::sqrt(std::max(0.0, 1.0 - g)) * rings_ - 0.5);
    return static_cast<int>(std::clamp(l, 0.0, static_cast<double>(rings_ - 1)));
}

void WomersleyRings::step_terms(int64_t first, int n, double dt, std::vector<double>& re,
                                std::vector<double>& im) const {
    const size_t terms = n_.size();
    re.resize(terms * static_cast<size_t>(n));
    im.resize(terms * static_cast<size_t>(n));
    for (size_t i = 0; i < terms; ++i) {
        for (int j = 0; j < n; ++j) {
            // The time comes from the step's own index, not from adding dt up, so blocks do not
            // drift apart: step 105 has the same time whether first is 100 or 105.
            const double t = static_cast<double>(first + j) * dt;
            const std::complex<double> e = std::polar(1.0, n_[i] * omega_ * t) - 1.0;
            re[i * static_cast<size_t>(n) + static_cast<size_t>(j)] = e.real();
            im[i * static_cast<size_t>(n) + static_cast<size_t>(j)] = e.imag();
        }
    }
}

void WomersleyRings::deviation(int l, int n, const double* re, const double* im, double* row) const {
    const size_t terms = n_.size();
    // The row is overwritten, not added to; with no harmonics it is left all 0.
    for (int j = 0; j < n; ++j) row[j] = 0.0;
    for (size_t i = 0; i < terms; ++i) {
        const std::complex<double> b = b_[static_cast<size_t>(l) * terms + i];
        const double* r = re + i * static_cast<size_t>(n);
        const double* m = im + i * static_cast<size_t>(n);
        // The real part of b times the step term. For b = 2 + i and a term of -1 + i it is -2 - 1
        // = -3.
        for (int j = 0; j < n; ++j) row[j] += b.real() * r[j] - b.imag() * m[j];
    }
}

// Built for AVX-512 and AVX2 as well, picked by the processor: separately
// rounded products, differences and sums (no fused multiply-adds), so the
// same bits from each.
[[gnu::target_clones("avx512f", "avx2", "default")]] void WomersleyRings::deviations(int l, int count, int n,
                                                                                    const double* re, const double* im,
                                                                                    double* const* rows) const {
    // Only a full group of kDeviationRings takes the blocked path below; other counts go ring by
    // ring, with the same values.
    if (count != kDeviationRings) {
        for (int c = 0; c < count; ++c) deviation(l + c, n, re, im, rows[c]);
        return;
    }
    const size_t terms = n_.size();
    const std::complex<double>* b = b_.data() + static_cast<size_t>(l) * terms;
    // A few steps at a time, each row's sum in the order deviation adds it:
    // harmonic after harmonic.
    constexpr int kSteps = 32;
    // For n = 70 the blocks are 32, 32 and 6 steps long.
    for (int j0 = 0; j0 < n; j0 += kSteps) {
        const int len = std::min(kSteps, n - j0);
        double acc[kDeviationRings][kSteps] = {};
        for (size_t i = 0; i < terms; ++i) {
            const double* r = re + i * static_cast<size_t>(n) + j0;
            const double* m = im + i * static_cast<size_t>(n) + j0;
            for (int c = 0; c < kDeviationRings; ++c) {
                const double a = b[static_cast<size_t>(c) * terms + i].real();
                const double d = b[static_cast<size_t>(c) * terms + i].imag();
                double* out = acc[c];
                // The full block has a length fixed at compile time, which lets the compiler
                // unroll or vectorise it; the other loop does the same sums for a short last
                // block.
                if (len == kSteps) {
                    for (int j = 0; j < kSteps; ++j) out[j] += a * r[j] - d * m[j];
                } else {
                    for (int j = 0; j < len; ++j) out[j] += a * r[j] - d * m[j];
                }
            }
        }
        // Copies len values and not kSteps, so a short last block does not write past the n
        // entries of a row.
        for (int c = 0; c < kDeviationRings; ++c) std::copy(acc[c], acc[c] + len, rows[c] + j0);
    }
}

}  // namespace kelvadon
