#include "spectrum/indices.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include "common/append_printf.hpp"
#include "common/count_text.hpp"
#include "spectrum/error.hpp"

namespace kelvadon::spectrum {

namespace {

// The points within kSmoothHalfWidth of a point, on either side.
std::size_t half_window(double dt) {
    return static_cast<std::size_t>(std::floor(kSmoothHalfWidth / dt * (1.0 + 1e-9)));
}

// The spacing of the trace's points; throws when they are not equally spaced.
double spacing(std::span<const TracePoint> trace) {
    if (trace.size() < 2) return 0.0;
    const double dt = (trace.back().time_s - trace.front().time_s) / static_cast<double>(trace.size() - 1);
    if (!(dt > 0.0)) throw std::invalid_argument("beat_indices: the trace's times must increase");
    for (std::size_t i = 1; i < trace.size(); ++i) {
        const double d = trace[i].time_s - trace[i - 1].time_s;
        if (!(std::abs(d - dt) <= 1e-6 * dt)) {
            throw std::invalid_argument("beat_indices: the trace's points must be equally spaced");
        }
    }
    return dt;
}

std::optional<double> median(std::vector<double> v) {
    if (v.empty()) return std::nullopt;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

std::vector<double> smooth_trace(std::span<const double> values, double dt) {
    const std::size_t n = values.size();
    const std::size_t half = dt > 0.0 ? half_window(dt) : 0;
    if (half == 0 || n == 0) return std::vector<double>(values.begin(), values.end());
    std::vector<double> med(n);
    std::vector<double> window;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t lo = i >= half ? i - half : 0;
        const std::size_t hi = std::min(n - 1, i + half);
        window.assign(values.begin() + static_cast<std::ptrdiff_t>(lo), values.begin() + static_cast<std::ptrdiff_t>(hi + 1));
        med[i] = *median(window);
    }
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t lo = i >= half ? i - half : 0;
        const std::size_t hi = std::min(n - 1, i + half);
        double sum = 0.0;
        for (std::size_t j = lo; j <= hi; ++j) sum += med[j];
        out[i] = sum / static_cast<double>(hi - lo + 1);
    }
    return out;
}

std::optional<double> trace_period(std::span<const TracePoint> trace) {
    const std::size_t n = trace.size();
    if (n < 4) return std::nullopt;
    const double dt = spacing(trace);
    std::vector<double> max_hz(n);
    for (std::size_t i = 0; i < n; ++i) max_hz[i] = trace[i].max_hz;
    std::vector<double> x = smooth_trace(max_hz, dt);
    double mean = 0.0;
    for (const double v : x) mean += v;
    mean /= static_cast<double>(n);
    // Tapered by a Hann window over the record, and each lag's sum divided
    // by the window's own: the record's ends then bias the peak's lag by
    // far less than a point (a plain sum over the overlap shifts it by about
    // 1 / (4 pi) of a period over the record's length in periods).
    std::vector<double> taper(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double u = (static_cast<double>(i) + 0.5) / static_cast<double>(n);
        taper[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * u);
        x[i] = (x[i] - mean) * taper[i];
    }
    auto lag_sum = [&](const std::vector<double>& v, std::size_t lag) {
        double sum = 0.0;
        for (std::size_t i = 0; i + lag < n; ++i) sum += v[i] * v[i + lag];
        return sum;
    };
    const double power = lag_sum(x, 0) / lag_sum(taper, 0);
    if (!(power > 0.0)) return std::nullopt;
    // Two periods at least in the record: a lag past half of it is one
    // stretch of the trace compared with one other, which speckle alone can
    // make alike.
    const double longest = std::min(kMaxPeriod, 0.5 * dt * static_cast<double>(n - 1));
    const auto lag_lo = static_cast<std::size_t>(std::ceil(kMinPeriod / dt));
    const auto lag_hi = static_cast<std::size_t>(std::floor(longest / dt));
    if (lag_lo < 1 || lag_hi < lag_lo || lag_hi + 1 >= n) return std::nullopt;
    // r(L) for L from lag_lo - 1 to lag_hi + 1.
    const std::size_t first = lag_lo - 1;
    std::vector<double> r(lag_hi + 2 - first);
    for (std::size_t lag = first; lag <= lag_hi + 1; ++lag) {
        r[lag - first] = lag_sum(x, lag) / lag_sum(taper, lag) / power;
    }
    struct Peak {
        std::size_t lag;
        double r;
    };
    std::vector<Peak> peaks;
    for (std::size_t lag = lag_lo; lag <= lag_hi; ++lag) {
        const double here = r[lag - first];
        if (here >= r[lag - first - 1] && here > r[lag - first + 1]) peaks.push_back({lag, here});
    }
    double best = 0.0;
    for (const Peak& p : peaks) best = std::max(best, p.r);
    if (!(best >= 0.3)) return std::nullopt;
    for (const Peak& p : peaks) {
        if (p.r < 0.9 * best) continue;
        const double a = r[p.lag - first - 1];
        const double b = p.r;
        const double c = r[p.lag - first + 1];
        const double curve = a - 2.0 * b + c;
        const double offset = curve < 0.0 ? std::clamp(0.5 * (a - c) / curve, -0.5, 0.5) : 0.0;
        return (static_cast<double>(p.lag) + offset) * dt;
    }
    return std::nullopt;  // not reached: the highest peak is among them
}

std::vector<BeatIndices> beat_indices(std::span<const TracePoint> trace, double period_s) {
    if (!(period_s > 0.0) || !std::isfinite(period_s)) throw std::invalid_argument("beat_indices: a period above 0 s");
    const std::size_t n = trace.size();
    std::vector<BeatIndices> beats;
    if (n < 4) return beats;
    const double dt = spacing(trace);
    std::vector<double> max_hz(n);
    std::vector<double> mean_hz(n);
    for (std::size_t i = 0; i < n; ++i) {
        max_hz[i] = trace[i].max_hz;
        mean_hz[i] = trace[i].mean_hz;
    }
    const std::vector<double> f = smooth_trace(max_hz, dt);
    const std::vector<double> fm = smooth_trace(mean_hz, dt);
    const double per = period_s / dt;  // points a period

    // The steepest rise in points [lo, hi] (the slope from each point's
    // neighbours, so from 1 to n - 2).
    auto steepest = [&](std::size_t lo, std::size_t hi) {
        std::size_t at = lo;
        double best = -INFINITY;
        for (std::size_t i = lo; i <= hi; ++i) {
            const double d = f[i + 1] - f[i - 1];
            if (d > best) {
                best = d;
                at = i;
            }
        }
        return at;
    };
    const std::size_t last = n - 2;
    // A steepest point is a rise only where the trace rises and the slope
    // peaks there: one on the edge of a window the record cuts short (or of
    // the first) may belong to a rise beyond it, or to none. The search goes
    // on from it all the same.
    auto slope = [&](std::size_t i) { return f[i + 1] - f[i - 1]; };
    auto is_rise = [&](std::size_t i) {
        return slope(i) > 0.0 && i > 1 && i < last && slope(i) >= slope(i - 1) && slope(i) >= slope(i + 1);
    };
    std::vector<std::size_t> rises;
    std::size_t at = steepest(1, static_cast<std::size_t>(std::clamp(std::ceil(per) - 1.0, 1.0, static_cast<double>(last))));
    for (;;) {
        if (is_rise(at)) rises.push_back(at);
        const double from = static_cast<double>(at) + std::ceil(0.5 * per);
        const double to = static_cast<double>(at) + std::floor(1.5 * per);
        if (from > static_cast<double>(last)) break;
        const double due = static_cast<double>(at) + per;
        at = steepest(static_cast<std::size_t>(from), static_cast<std::size_t>(std::min(to, static_cast<double>(last))));
        // A window the record cuts short may end before the next rise: what
        // is steepest there more than a quarter period before it is due is
        // the last beat's diastole.
        if (to > static_cast<double>(last) && static_cast<double>(at) < due - 0.25 * per) break;
    }
    // And an upstroke stands out: a rise less than a third as steep as the
    // median rise is the speckle of a flat stretch, not a beat's.
    if (!rises.empty()) {
        std::vector<double> slopes;
        for (const std::size_t u : rises) slopes.push_back(slope(u));
        const double typical = *median(slopes);
        std::erase_if(rises, [&](std::size_t u) { return slope(u) < typical / 3.0; });
    }
    // Each rise's foot: back down to where the trace stops falling.
    const auto half_period = static_cast<std::size_t>(std::floor(0.5 * per));
    std::vector<std::size_t> feet;
    for (const std::size_t u : rises) {
        const std::size_t limit = u > half_period ? u - half_period : 0;
        std::size_t i = u;
        while (i > limit && f[i - 1] <= f[i]) --i;
        if (i == 0) continue;  // the record may start on the upstroke
        if (!feet.empty() && i <= feet.back()) continue;
        feet.push_back(i);
    }
    for (std::size_t k = 0; k + 1 < feet.size(); ++k) {
        const std::size_t a = feet[k];
        const std::size_t b = feet[k + 1];
        BeatIndices beat;
        beat.beat = static_cast<int>(beats.size()) + 1;
        beat.start_s = trace[a].time_s;
        beat.end_s = trace[b].time_s;
        std::size_t peak = a;
        double least = f[a];
        double area = 0.0;
        for (std::size_t i = a; i <= b; ++i) {
            if (f[i] > f[peak]) peak = i;
            least = std::min(least, f[i]);
            if (i < b) area += 0.5 * (f[i] + f[i + 1]);
        }
        beat.psv_hz = f[peak];
        beat.edv_hz = f[b];
        beat.min_hz = least;
        beat.tamax_hz = area / static_cast<double>(b - a);
        if (beat.tamax_hz > 0.0) {
            beat.pi = (beat.psv_hz - beat.min_hz) / beat.tamax_hz;
            beat.ri = (beat.psv_hz - beat.edv_hz) / beat.psv_hz;
            if (beat.edv_hz > 0.0) beat.sd = beat.psv_hz / beat.edv_hz;
        } else {
            beat.pi = std::nan("");
            beat.ri = std::nan("");
        }
        double power = 0.0;
        double wall = 0.0;
        for (std::size_t i = a; i <= b; ++i) {
            power += trace[i].power;
            wall += trace[i].wall_power;
            ++beat.points;
            beat.edge_points += trace[i].at_edge ? 1 : 0;
            beat.unheld_points += trace[i].held ? 0 : 1;
        }
        beat.wall_share = power > 0.0 ? std::min(1.0, wall / power) : 0.0;
        beat.sbi = 1.0 - fm[peak] / f[peak];
        beats.push_back(beat);
    }
    return beats;
}

std::string beat_flags(const BeatIndices& beat) {
    std::string out;
    auto add = [&](const char* word) {
        if (!out.empty()) out += ' ';
        out += word;
    };
    if (beat.edge_points > 0) add("aliased");
    if (beat.wall_share > kWallShareWarning) add("wall");
    if (2 * beat.unheld_points > beat.points) add("noise");
    return out;
}

void check_period(double period_s, double hop_s, double record_s, const std::string& name) {
    const double shortest = 4.0 * hop_s;
    if (period_s >= shortest && period_s <= record_s) return;
    std::string text;
    append_printf(text, "%s %.6g s is out of range: from %.6g s (four trace hops of %.6g s) to %.6g s (the record's length)",
                  name.c_str(), period_s, shortest, hop_s, record_s);
    if (shortest > record_s) text += ", which is shorter: the record is too short for a period";
    throw Error(text);
}

IndexMedians index_medians(std::span<const BeatIndices> beats) {
    IndexMedians m;
    auto of = [&](auto get) {
        std::vector<double> v;
        for (const BeatIndices& b : beats) {
            if (const std::optional<double> x = get(b); x && std::isfinite(*x)) v.push_back(*x);
        }
        return median(std::move(v));
    };
    m.psv_hz = of([](const BeatIndices& b) { return std::optional<double>(b.psv_hz); });
    m.edv_hz = of([](const BeatIndices& b) { return std::optional<double>(b.edv_hz); });
    m.min_hz = of([](const BeatIndices& b) { return std::optional<double>(b.min_hz); });
    m.tamax_hz = of([](const BeatIndices& b) { return std::optional<double>(b.tamax_hz); });
    m.pi = of([](const BeatIndices& b) { return std::optional<double>(b.pi); });
    m.ri = of([](const BeatIndices& b) { return std::optional<double>(b.ri); });
    m.sd = of([](const BeatIndices& b) { return b.sd; });
    m.sbi = of([](const BeatIndices& b) { return std::optional<double>(b.sbi); });
    return m;
}

namespace {

// A value of a row: empty when it is none or not finite (an index of a beat
// whose PSV or TAMAX is 0).
void cell(std::string& row, const char* format, std::optional<double> v) {
    row += ',';
    if (v && std::isfinite(*v)) append_printf(row, format, *v);
}

}  // namespace

void write_indices_csv(const std::string& path, const std::string& name, std::span<const BeatIndices> beats,
                       std::optional<double> cm_s_per_hz) {
    std::string text = "beat,start_s,end_s,psv_hz,edv_hz,min_hz,tamax_hz,pi,ri,sd,sbi";
    if (cm_s_per_hz) text += ",psv_cm_s,edv_cm_s,min_cm_s,tamax_cm_s";
    text += ",flags\n";
    for (const BeatIndices& b : beats) {
        append_printf(text, "%d,%.10g,%.10g,%.4f,%.4f,%.4f,%.4f", b.beat, b.start_s, b.end_s, b.psv_hz, b.edv_hz,
                      b.min_hz, b.tamax_hz);
        cell(text, "%.6f", b.pi);
        cell(text, "%.6f", b.ri);
        cell(text, "%.6f", b.sd);
        cell(text, "%.6f", b.sbi);
        if (cm_s_per_hz) {
            for (const double hz : {b.psv_hz, b.edv_hz, b.min_hz, b.tamax_hz}) cell(text, "%.4f", hz * *cm_s_per_hz);
        }
        text += ',' + beat_flags(b) + '\n';
    }
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw Error("cannot write " + name + ": " + std::strerror(errno));
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const int saved = errno;
    const bool flushed = std::fflush(f) == 0 && std::ferror(f) == 0;
    const int saved_flush = errno;
    if (std::fclose(f) != 0 || !written || !flushed) {
        const int e = saved != 0 ? saved : saved_flush != 0 ? saved_flush : errno != 0 ? errno : EIO;
        throw Error("cannot write " + name + ": " + std::strerror(e));
    }
}

std::string indices_summary_text(std::span<const BeatIndices> beats, double period_s,
                                 const std::string& period_source, std::optional<double> cm_s_per_hz) {
    std::string out;
    append_printf(out, "beats              %zu, period %.4f s, %s\n", beats.size(), period_s, period_source.c_str());
    if (beats.empty()) {
        out += "indices            none: the record holds no whole beat from one systolic foot to the next\n";
        return out;
    }
    const IndexMedians m = index_medians(beats);
    auto speed = [&](const char* label, const std::optional<double>& hz) {
        if (!hz) return;
        append_printf(out, "%-19s%.1f Hz", label, *hz);
        if (cm_s_per_hz) append_printf(out, " (%.2f cm/s)", *hz * *cm_s_per_hz);
        out += '\n';
    };
    auto ratio = [&](const char* label, const std::optional<double>& v, const char* none) {
        if (v) {
            append_printf(out, "%-19s%.3f\n", label, *v);
        } else {
            append_printf(out, "%-19s%s\n", label, none);
        }
    };
    speed("median PSV", m.psv_hz);
    speed("median EDV", m.edv_hz);
    speed("median min", m.min_hz);
    speed("median TAMAX", m.tamax_hz);
    ratio("median PI", m.pi, "none (TAMAX <= 0 in every beat)");
    ratio("median RI", m.ri, "none (TAMAX <= 0 in every beat)");
    ratio("median S/D", m.sd, "none (EDV <= 0 in every beat)");
    ratio("median SBI", m.sbi, "none");
    // The beats whose indices measure something else than the flow.
    std::size_t flagged = 0;
    std::size_t aliased = 0;
    std::size_t walled = 0;
    std::size_t noisy = 0;
    for (const BeatIndices& b : beats) {
        const std::string f = beat_flags(b);
        flagged += f.empty() ? 0 : 1;
        aliased += b.edge_points > 0 ? 1 : 0;
        walled += b.wall_share > kWallShareWarning ? 1 : 0;
        noisy += 2 * b.unheld_points > b.points ? 1 : 0;
    }
    if (flagged > 0) {
        std::string why;
        auto add = [&](std::size_t n, const char* what) {
            if (n == 0) return;
            if (!why.empty()) why += ", ";
            append_printf(why, "%zu %s", n, what);
        };
        add(aliased, "aliased (power at the band's edges: a faster shift wraps)");
        add(walled, "wall (more than half the power within two bins of 0 Hz)");
        add(noisy, "noise (most of the beat holds no flow above the margin)");
        append_printf(out, "flagged            %zu of %s: %s; their indices are no measure of the flow\n", flagged,
                      kelvadon::count_text(beats.size(), "beat").c_str(), why.c_str());
    }
    return out;
}

}  // namespace kelvadon::spectrum
