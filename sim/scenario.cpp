/*
 * Turns TOML text and separate settings into a checked Scenario, and works out values and warnings
 * that follow from one. parse_scenario gathers the entries, binds them to the struct and checks in
 * stages: problems within keys and between them are collected and reported together, while the
 * checks of derived quantities stop at the first failure. The order matters, since later stages
 * read what earlier ones fill in, such as the closed waveform table, the default sigma and gate
 * and the fastest speed. The generator is settled near the end, because builtin_cannot_make needs
 * those finished values. The functions after load_scenario take the Scenario as const and can be
 * called on their own.
 */
#include "sim/scenario.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <numbers>

#include "common/append_printf.hpp"
#include "common/count_text.hpp"
#include "common/scenario_keys.hpp"
#include "common/shown_arg.hpp"
#include "common/toml_bounds.hpp"
#include "field/waveform.hpp"
#include "field/waveform_csv.hpp"
#include "field/womersley.hpp"
#include "io/keyed_toml.hpp"
#include "sim/finish.hpp"
#include "sim/number_text.hpp"
#include "sim/probe_setup.hpp"
#include "sim/scenario_schema.hpp"

namespace kelvadon::sim {

namespace {

using Checker = KeyedChecks;

// Does not return, so the code after a failed check may rely on the condition it tested.
[[noreturn]] void fail(const std::string& where, const std::string& what) { fail_at(where, what); }

// The directory part of a path, with its slash ("" for a bare name).
std::string directory_of(const std::string& path) {
    // The slash is kept so that a name can be joined on directly: "cases/a.toml" gives "cases/".
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Reads a file whole, up to limit bytes and one more to tell; returns the
// problem, or empty.
std::string read_bounded(const std::string& path, size_t limit, std::string& text) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return std::strerror(errno);
    char buf[65536];
    // Reading stops after the block that takes the text past limit. That is not reported as a
    // problem here: the caller gets the overlong text and its length tells.
    for (size_t n; text.size() <= limit && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    // errno is saved before fclose, which may change it.
    const int error = std::ferror(f) ? errno : 0;
    std::fclose(f);
    return error != 0 ? std::strerror(error) : "";
}

// Reads a waveform_file's table (at most 1 MiB); returns the problem, or
// empty.
std::string read_table_file(const std::string& path, TableRows& out) {
    const std::string shown = shown_arg(path);
    // Set before anything can fail, because close_table and the CSV reader's messages need a name
    // for the table.
    out.name = std::string(keys::flow_waveform_file) + ": " + shown;
    // fopen would stop at the NUL and open a file of a shorter name.
    if (path.find('\0') != std::string::npos) return std::string(keys::flow_waveform_file) + " " + shown + " holds a NUL character";
    std::string whole;
    if (const std::string why = read_bounded(path, kMaxTableBytes, whole); !why.empty()) {
        return std::string(keys::flow_waveform_file) + ": cannot read " + shown + ": " + why;
    }
    return read_waveform_csv(whole, out);
}

std::string rows_text(size_t n) { return count_text(n, "row"); }

// Closes a table on its period as parse_scenario's comment says, setting
// period_s to its span. Returns the problem, or empty; on_period tells
// whether it is one of period_s's (reported at its line).
std::string close_table(TableRows& t, bool period_given, double& period_s, bool& on_period) {
    // The caller uses this flag to choose between the line of the period and that of the table, so
    // it is true just while a problem is about the period's value.
    on_period = false;
    auto& rows = t.rows;
    for (size_t i = 1; i < rows.size(); ++i) {
        // Written as a negated comparison so that a NaN time is refused along with equal and
        // falling ones.
        if (!(rows[i].first > rows[i - 1].first)) {
            return t.labels[i] + ": the times must increase, and " + shortest_text(rows[i].first) + " follows " +
                   shortest_text(rows[i - 1].first);
        }
    }
    if (rows.size() < 2) return t.name + " has " + rows_text(rows.size()) + "; a period needs at least 2";
    const double t0 = rows.front().first;
    const double v0 = rows.front().second;
    const double span = rows.back().first - t0;
    // Compared exactly: a closing row has to give the very same number as the first.
    const bool repeats = rows.back().second == v0;
    auto must_repeat = [&](const std::string& why) {
        return t.labels.back() + ": " + why + ", so its velocity must be the first row's, " + shortest_text(v0) +
               ", not " + shortest_text(rows.back().second);
    };
    // Without a period the last row has to close it. Rows at 0, 0.4 and 1 s with speeds 10, 30 and
    // 10 give a period of 1 s; a last speed of 12 is refused, and so are two rows, which would
    // leave one point to the period.
    if (!period_given) {
        if (!repeats) return must_repeat("without flow.period_s the last row closes the period");
        if (rows.size() < 3) {
            return t.name + " has 2 rows; without flow.period_s the last one closes the period, and a period "
                            "needs at least 2 rows before it";
        }
        period_s = span;
        return {};
    }
    // Relative, so that times rounded in decimal still match: for a period of 1 s, a span within
    // 1e-9 s of it counts as equal.
    const double tolerance = 1e-9 * period_s;
    on_period = true;
    if (span > period_s + tolerance) {
        return "flow.period_s " + shortest_text(period_s) + " is shorter than the table, which spans " +
               shortest_text(span) + " s (from " + shortest_text(t0) + " to " + shortest_text(rows.back().first) + ")";
    }
    // The table reaches the period itself, so its last row is the closing one and what can still
    // be wrong lies in the rows, not in the period.
    if (span >= period_s - tolerance) {
        on_period = false;
        if (!repeats) return must_repeat("the last row, one flow.period_s after the first, closes the period");
        if (rows.size() < 3) {
            return t.name + " has 2 rows; the last one closes the period, and a period needs at least 2 rows "
                            "before it";
        }
    } else if (repeats) {
        return "flow.period_s " + shortest_text(period_s) + " differs from the table's span of " + shortest_text(span) +
               " s, and its last row repeats the first row's velocity, as the row that closes the period does; give "
               "period_s = " + shortest_text(span) + " or leave it out";
    } else {
        // The table stops short of the period and is closed with a copy of the first speed: rows
        // at 0, 0.25 and 0.5 s with a period of 1 s gain one at 1 s.
        rows.emplace_back(t0 + period_s, v0);
    }
    // Taken back from the stored rows, because t0 + period_s may have been rounded; the period and
    // the table's span then agree to the last bit.
    period_s = rows.back().first - t0;
    return {};
}

// The centre-line speed's limit: a scatterer may not move farther than the
// sample volume's length in one step. Returns the problem, or empty.
std::string too_fast(const Scenario& s, const std::string& speed_text, double speed) {
    // The magnitude counts, so reversed flow is held to the same limit.
    const double step = std::fabs(speed) * s.dt_s;
    if (s.probe != ProbeModel::point) {
        // The stretch of the flow axis where the beams' weight counts.
        const WeightExtent e = probe_extent(s);
        const double length = e.end - e.start;
        // When the beams' weight does not meet the flow there is no length to compare with, and
        // this check lets the scenario pass.
        if (!e.meets || !(step > length)) return {};
        std::string out = speed_text;
        append_printf(out,
                      " moves a scatterer %.6g cm in one step of %s s (run.dt_s), farther than the %.6g cm along "
                      "the flow over which the probe's weight is not negligible: scatterers would hop over the "
                      "sample volume between steps; at this run.dt_s the speed may be at most %.6g cm/s either way",
                      step, shortest_text(s.dt_s).c_str(), length, length / s.dt_s);
        return out;
    }
    // A step of exactly the length is allowed. With a dt_s of 0.001 s and a volume 0.5 cm long the
    // limit is 500 cm/s: 600 cm/s moves 0.6 cm and is refused.
    if (!(step > s.length_cm)) return {};
    std::string out = speed_text;
    append_printf(out,
                  " moves a scatterer %.6g cm in one step of %s s (run.dt_s), farther than the sample volume's "
                  "length of %s cm (sample_volume.length_cm): scatterers would hop over the volume between steps; "
                  "at this run.dt_s the speed may be at most %.6g cm/s either way",
                  step, shortest_text(s.dt_s).c_str(), shortest_text(s.length_cm).c_str(), s.length_cm / s.dt_s);
    return out;
}

}  // namespace

namespace {

// The keys of the waveform that its shape asks for and those it does not
// take.
void check_waveform(Checker& c, const Scenario& s) {
    // Problems are noted and the checks go on, so one report can hold several. Later code counts
    // on what is required here: check_speed reads harmonics[0] without looking whether there is
    // one.
    switch (s.waveform) {
        case WaveformShape::constant:
            break;
        case WaveformShape::table: {
            const bool file = c.given(keys::flow_waveform_file);
            const bool table = c.given(keys::flow_waveform_table);
            if (!file && !table) {
                c.problem(keys::flow_waveform,
                          "\"table\" needs flow.waveform_file (a CSV of time_s,velocity_cm_s) or flow.waveform_table");
            } else if (file && table) {
                // A higher rank was given later, and the later of the two is blamed while the
                // message names the earlier one.
                const bool file_later = c.find(keys::flow_waveform_file)->rank > c.find(keys::flow_waveform_table)->rank;
                c.problem(file_later ? keys::flow_waveform_file : keys::flow_waveform_table,
                          std::string("gives a second table: flow.") + (file_later ? "waveform_table" : "waveform_file") +
                              " gives one already");
            }
            break;
        }
        case WaveformShape::harmonics:
            // A missing key and an empty list are told apart, as the first is the waveform's
            // problem and the second the list's own.
            if (!c.given(keys::flow_harmonics)) {
                c.problem(keys::flow_waveform, "\"harmonics\" needs flow.harmonics, [amplitude_cm_s, phase_deg] pairs");
            } else if (s.harmonics.empty()) {
                c.problem(keys::flow_harmonics, "must hold at least one pair: the first, [a0, 0], is the mean");
            }
            if (!c.given(keys::flow_period_s)) c.problem(keys::flow_waveform, "\"harmonics\" needs flow.period_s");
            break;
    }
}

// The table waveform's points, from its file or as given, closed on the
// period.
void read_waveform_table(Checker& c, const std::string& source, Scenario& s) {
    if (s.waveform != WaveformShape::table) return;
    TableRows t;
    std::string_view entry = keys::flow_waveform_table;
    if (const Entry* file = c.find(keys::flow_waveform_file)) {
        entry = keys::flow_waveform_file;
        s.waveform_file = file->value.text;
        // A relative path is looked up beside the scenario file when the key was written there:
        // "pulse.csv" in "cases/a.toml" opens "cases/pulse.csv". Given as a setting, it stays
        // relative to the working directory. s.waveform_file keeps the text as it was given.
        const bool from_text = file->origin() == Origin::file;
        const std::string path =
            !s.waveform_file.empty() && s.waveform_file[0] != '/' && from_text ? directory_of(source) + s.waveform_file
                                                                                : s.waveform_file;
        const std::string problem = read_table_file(path, t);
        if (!problem.empty()) return c.problem_text(entry, problem);
    } else {
        t.rows = s.waveform_table;
        t.name = entry;
        // Rows written in the scenario have no file line to point at, so a message names them by
        // their index, from 0. close_table reads a label for each row it complains of.
        for (size_t i = 0; i < t.rows.size(); ++i) t.labels.push_back(std::string(entry) + "[" + std::to_string(i) + "]");
        if (t.rows.size() > kMaxTableRows) {
            return c.problem_text(entry, t.name + " has more than " + std::to_string(kMaxTableRows) + " rows");
        }
        // A resolved scenario carries its table in line and the file's name as provenance. The
        // name is carried over for the record, and the file is not opened.
        if (const Entry* record = c.find(keys::provenance_waveform_file)) s.waveform_file = record->value.text;
    }
    bool on_period = false;
    const std::string problem = close_table(t, c.given(keys::flow_period_s), s.period_s, on_period);
    if (!problem.empty()) return c.problem_text(on_period ? keys::flow_period_s : entry, problem);
    // Replaced once the table has passed, with the closing row included. From here on the first
    // and last speeds are equal and period_s is the span between them.
    s.waveform_table = std::move(t.rows);
}

// The largest alpha sqrt(n) of a harmonic of the womersley profile: its
// Bessel functions grow as e^(0.71 |z|) and would overflow a double near 1000.
constexpr double kMaxWomersleyLambda = 600.0;

// The centre-line speed at its fastest against the step and the volume
// (with the womersley profile, the fastest lamina's); returns it.
double check_speed(Checker& c, const Scenario& s) {
    // A constant speed needs no curve. The problem is placed at the first of the three keys that
    // was given, since any of them can cure it, or at no place when all are defaults.
    if (s.waveform == WaveformShape::constant) {
        const std::string problem = too_fast(s, "flow.velocity_cm_s " + shortest_text(s.velocity_cm_s), s.velocity_cm_s);
        if (problem.empty()) return s.velocity_cm_s;
        for (const std::string_view name : {keys::flow_velocity_cm_s, keys::run_dt_s, keys::sample_volume_length_cm}) {
            if (c.given(name)) fail(c.find(name)->where, problem);
        }
        fail("", problem);
    }
    std::vector<double> times;
    std::vector<double> speeds;
    Waveform w = Waveform::constant(0);
    if (s.waveform == WaveformShape::table) {
        for (const auto& [t, v] : s.waveform_table) {
            times.push_back(t);
            speeds.push_back(v);
        }
        w = Waveform::table(times, speeds);
    } else {
        std::vector<std::pair<double, double>> terms;
        // Pair 0 is the mean and goes in separately, its phase unused, so the terms start at 1.
        // Phases turn from degrees to radians: 90 becomes pi / 2.
        for (size_t n = 1; n < s.harmonics.size(); ++n) {
            terms.emplace_back(s.harmonics[n].first, s.harmonics[n].second * (2 * std::numbers::pi) / 360);
        }
        w = Waveform::harmonics(s.period_s, s.harmonics[0].first, terms);
    }
    double womersley_top = 0;
    if (s.profile == Profile::womersley) {
        // The fastest lamina, which may lie off the axis when the profile
        // reverses near the wall.
        const WomersleyFlow flow(w, s.radius_cm, s.viscosity_cm2_s);
        // The highest harmonic has the largest argument: an alpha of 10 with 16 harmonics gives
        // 40, well under the limit. The negated test below also refuses a NaN. It comes before the
        // extremes are asked for, so that they are not taken from functions that overflowed.
        const double lambda = flow.alpha() * std::sqrt(static_cast<double>(flow.harmonics().size()));
        if (!(lambda <= kMaxWomersleyLambda)) {
            std::string what = "the womersley profile's highest harmonic has alpha sqrt(n) = ";
            append_printf(what, "%.6g (alpha %.6g, %s), more than the %.0f its Bessel functions are computed to; "
                                "a smaller vessel.radius_cm, a larger flow.kinematic_viscosity_cm2_s or fewer harmonics",
                          lambda, flow.alpha(), count_text(flow.harmonics().size(), "harmonic").c_str(),
                          kMaxWomersleyLambda);
            // The entry is used without a check, which holds as long as womersley is not the
            // default profile and so has to be given.
            fail_from(*c.find(keys::flow_profile), keys::flow_profile, what);
        }
        // The extreme of larger magnitude is kept with its sign: a range of -45 to 30 gives -45.
        const double top = std::fabs(flow.max_speed()) >= std::fabs(flow.min_speed()) ? flow.max_speed() : flow.min_speed();
        std::string speed = "the speed of the womersley profile reaches ";
        append_printf(speed, "%.6g cm/s, which", top);
        const std::string problem = too_fast(s, speed, top);
        if (!problem.empty()) fail_from(*c.find(keys::flow_profile), keys::flow_profile, problem);
        womersley_top = top;
    }
    const double fastest = std::fabs(w.max_speed()) >= std::fabs(w.min_speed()) ? w.max_speed() : w.min_speed();
    const double duration = static_cast<double>(s.steps) * s.dt_s;
    // Finite rows can still give a spline or an integral that overflows. The distance moved is
    // tested over the whole run and over one period.
    if (!std::isfinite(fastest) || !std::isfinite(w.displacement(duration)) || !std::isfinite(w.displacement(s.period_s))) {
        fail_from(*c.find(keys::flow_waveform), keys::flow_waveform,
                  "the waveform's curve cannot be worked out in double precision (its extremes or the "
                  "distance it moves the flow come out infinite or undefined); its times or speeds are too far apart");
    }
    std::string speed = "the centre-line speed reaches ";
    append_printf(speed, "%.6g cm/s, which", fastest);
    const std::string problem = too_fast(s, speed, fastest);
    if (!problem.empty()) fail_from(*c.find(keys::flow_waveform), keys::flow_waveform, problem);
    // The centre line and the fastest lamina have both passed by now; the larger in magnitude is
    // returned, still signed, for the turbulence and field checks.
    return std::fabs(womersley_top) > std::fabs(fastest) ? womersley_top : fastest;
}

// With turbulence, the fastest scatterer's speed against the step and the
// volume: its lamina's at the fastest, times 1 + 4 intensity; returns it.
double check_turbulent_speed(const Checker& c, const Scenario& s, double top) {
    if (!(s.turbulence_intensity > 0)) return top;
    // The sign of top is kept: 100 cm/s at an intensity of 0.1 becomes 140, and -100 becomes -140.
    const double fastest = top * (1.0 + 4.0 * s.turbulence_intensity);
    std::string speed = "the fastest scatterer's speed, 1 + 4 * flow.turbulence_intensity times its lamina's, reaches ";
    append_printf(speed, "%.6g cm/s, which", fastest);
    const std::string problem = too_fast(s, speed, fastest);
    if (!problem.empty()) fail_from(*c.find(keys::flow_turbulence_intensity), keys::flow_turbulence_intensity, problem);
    return fastest;
}

// The place of the first given of names, for a problem that follows from
// several values, or none.
std::string where_of(const Checker& c, std::initializer_list<std::string_view> names) {
    // The order of names is the order of preference. A key left at its default has no entry, so
    // the result is empty when none of them was given.
    for (const std::string_view name : names) {
        if (const Entry* e = c.find(name)) return e->where;
    }
    return {};
}

// The quantities derived from several values, each finite (and exact,
// where it counts), as scenario.hpp lists them.
void check_geometry(const Checker& c, const Scenario& s) {
    // In radians per cm: 2 MHz at 154000 cm/s gives about 81.6. A tiny speed or a huge frequency
    // makes it infinite.
    const double k = 2 * std::numbers::pi * s.frequency_hz / s.speed_cm_s;
    if (!std::isfinite(k)) {
        fail(where_of(c, {keys::wave_speed_cm_s, keys::wave_frequency_hz}),
             "the wave number 2 pi wave.frequency_hz / wave.speed_cm_s is not finite (" + shortest_text(s.frequency_hz) +
                 " Hz at " + shortest_text(s.speed_cm_s) + " cm/s)");
    }
    // Every distance from a transducer point to a scatterer in the volume
    // is below this.
    const double extent = std::max(std::fabs(s.distance1_cm), std::fabs(s.distance2_cm)) +
                          std::max(std::fabs(s.start_cm), std::fabs(s.start_cm + s.length_cm)) + s.radius_cm;
    // The extent adds the farthest transducer, the farther end of the volume and the radius.
    // Distances of 5 cm, a volume from 2 to 3 cm and a radius of 0.5 cm give 8.5 cm. A NaN fails
    // this test too.
    if (!(extent <= kMaxExtentCm)) {
        const std::pair<std::string_view, double> extents[] = {{keys::transducers_distance1_cm, s.distance1_cm},
                                                       {keys::transducers_distance2_cm, s.distance2_cm},
                                                       {keys::sample_volume_start_cm, s.start_cm},
                                                       {keys::sample_volume_length_cm, s.length_cm},
                                                       {keys::vessel_radius_cm, s.radius_cm}};
        // The largest single value is blamed, though it is the sum that is tested; pointing at it
        // is the most useful as it contributes the most.
        const auto* widest = std::max_element(std::begin(extents), std::end(extents), [](const auto& a, const auto& b) {
            return std::fabs(a.second) < std::fabs(b.second);
        });
        fail(where_of(c, {widest->first}),
             std::string(widest->first) + " " + shortest_text(widest->second) +
                 " puts the transducer points, the sample volume and the vessel more than 1e150 cm apart, "
                 "beyond what the distances' squares hold");
    }
    // The factor 2 covers the way out and the way back, each at most the extent.
    if (!std::isfinite(2 * k * extent)) {
        fail(where_of(c, {keys::wave_speed_cm_s, keys::wave_frequency_hz}),
             "the phase over the geometry's " + shortest_text(extent) + " cm at the wave number " + shortest_text(k) +
                 " per cm is not finite");
    }
    // The square can underflow though sigma itself is above 0: 1e-170 squares to 0 and the inverse
    // is infinite.
    if (s.window == WindowKind::gaussian && !std::isfinite(1.0 / (2.0 * s.sigma_cm * s.sigma_cm))) {
        fail(where_of(c, {keys::sample_volume_sigma_cm}),
             "sample_volume.sigma_cm " + shortest_text(s.sigma_cm) +
                 " is too small: the gaussian's 1 / (2 sigma^2) is not finite");
    }
}

// The first point moved off the flow axis must not land on the second: a
// probe's two elements lie side by side. Their places are compared, not
// their keys, to within a part in 1e9 of their distance from the origin:
// 420 degrees is 60 again, and the cosine and sine of the two angles may
// differ in the last bit.
void check_points_apart(Checker& c, const Scenario& s) {
    if (s.angle1_deg == 0 || s.probe == ProbeModel::pulsed) return;
    const PathGeometry g = path_geometry(transducers(s));
    const double apart = std::hypot(g.p1.x - g.p2.x, g.p1.y - g.p2.y);
    // At distances of 5 cm the points must be more than 5e-9 cm apart. With <= two points that are
    // both at the origin count as one, which < would let through as 0 < 0 is false.
    if (apart <= 1e-9 * std::max(s.distance1_cm, s.distance2_cm)) {
        c.problem(keys::transducers_angle1_deg, shortest_text(s.angle1_deg) +
                                                " puts the first transducer point where the second is (x = " +
                                                shortest_text(g.p1.x) + " cm, y = " + shortest_text(g.p1.y) +
                                                " cm); the two must be apart");
    }
}

// The counter field's limits (field/flow_field.hpp) over the band the sum
// looks at: the window, or the stretch a probe weighs.
void check_counter_field(const Checker& c, const Scenario& s, double top_speed) {
    if (!counter_field_spans_blocks(s.density_per_cm)) {
        fail(where_of(c, {keys::scatterers_density_per_cm}),
             "scatterers.density_per_cm " + shortest_text(s.density_per_cm) + " is too small to lay out a field");
    }
    // The window's length serves for the point probe, and also stands in when a probe's weight
    // does not meet the flow.
    double band = s.length_cm;
    if (s.probe != ProbeModel::point) {
        const WeightExtent e = probe_extent(s);
        if (e.meets) band = e.end - e.start;
    }
    // top_speed must already include the turbulence factor, as it does from parse_scenario; the
    // intensity is passed as well.
    const double stretch = counter_field_stretch(top_speed, s.steps, s.dt_s, band, s.turbulence_intensity);
    // Beyond 2^53 a double no longer tells neighbouring whole numbers apart, so two blocks could
    // get the same number.
    if (!counter_field_numbers_exactly(stretch, s.density_per_cm)) {
        fail(where_of(c, {keys::scatterers_density_per_cm, keys::run_steps}),
             "scatterers.density_per_cm " + shortest_text(s.density_per_cm) + " over the " + shortest_text(stretch) +
                 " cm of flow the run sees needs more than 2^53 blocks of " +
                 std::to_string(FlowField::kBlockScatterers) + " scatterers, more than a field numbers exactly");
    }
}

// The wall's echo (sim/finish.hpp) as the scenario gives it.
void check_clutter(const Checker& c, const Scenario& s) {
    // No ratio means no wall echo, and the other clutter keys then have nothing to be checked
    // against.
    if (!s.clutter_ratio_db) return;
    if (const std::string why = clutter_beam_problem(s); !why.empty()) {
        fail_from(*c.find(keys::clutter_ratio_db), keys::clutter_ratio_db, why);
    }
    // Reached once the beam has no problem. The swing depends on the wall's motion and the ratio
    // together, so the first of those keys that was given is the place shown.
    if (const std::string why = clutter_swing_problem(s); !why.empty()) {
        fail(where_of(c, {keys::clutter_wall_velocity_cm_s, keys::clutter_wall_frequency_hz, keys::clutter_ratio_db}),
             why);
    }
}

}  // namespace

Scenario parse_scenario(std::string_view toml_text, const std::string& source, const std::vector<std::string>& sets,
                        const std::vector<std::string>& origins) {
    const KeyCatalogue& catalogue = scenario_catalogue();
    Entries entries;
    read_keyed_file(toml_text, source, catalogue, entries);
    // Settings are read after the file, into the same entries. origins may be shorter than sets,
    // and a setting without one gets an empty origin.
    for (size_t i = 0; i < sets.size(); ++i) {
        read_keyed_setting(sets[i], i < origins.size() ? origins[i] : std::string(), static_cast<int64_t>(i),
                           catalogue, entries);
    }

    Scenario s;
    Checker c(entries);
    bind_keys(c, s);
    // Ends the parse on unreadable keys first, so that the range checks below do not judge members
    // that were not filled in.
    c.report();

    check_key_ranges(c, s);
    if (s.profile == Profile::womersley && s.shape != VesselShape::tube && c.given(keys::flow_profile)) {
        c.problem(keys::flow_profile, "\"womersley\" is the oscillating flow of a round tube, which a strip has no "
                                      "solution of this form for: set vessel.shape = \"tube\"");
    }
    check_points_apart(c, s);
    check_waveform(c, s);
    // A signal-to-noise ratio and a noise power each fix the noise, so one of them must go; the
    // one given later is blamed, by rank as for the waveform's two tables.
    if (s.snr_db && s.noise_power) {
        const bool power_later = c.find(keys::noise_power)->rank > c.find(keys::noise_snr_db)->rank;
        c.problem(power_later ? keys::noise_power : keys::noise_snr_db,
                  "sets the noise a second way: " + std::string(power_later ? keys::noise_snr_db : keys::noise_power) +
                      " sets it already; give one");
    }
    // Reading the table opens a file and relies on exactly one source being given, so the clashes
    // have to be reported before it.
    c.report();

    read_waveform_table(c, source, s);
    c.report();

    // A default sigma puts the window's edges three sigma from its centre: a length of 0.6 cm
    // gives 0.1 cm. It has to be set before check_geometry, which divides by its square.
    if (!c.given(keys::sample_volume_sigma_cm)) s.sigma_cm = s.length_cm / 6;
    // The gate's defaults follow from the pulse and the geometry and must be in place before
    // probe_problem looks at them.
    if (s.probe == ProbeModel::pulsed) {
        if (!c.given(keys::probe_gate_length_cm)) s.gate_length_cm = pulse_length_cm(s);
        if (!c.given(keys::probe_gate_depth_cm)) s.gate_depth_cm = centre_depth_cm(s);
    }
    check_geometry(c, s);
    if (s.probe != ProbeModel::point) {
        const auto given = [&](std::string_view name) { return c.given(name); };
        if (const std::optional<KeyProblem> problem = probe_problem(s, given)) fail_at_first(c, *problem);
    }
    // The inner call runs first and gives the fastest lamina, which the outer one scales for
    // turbulence; each throws when its speed is too high for the step.
    const double top_speed = check_turbulent_speed(c, s, check_speed(c, s));
    check_clutter(c, s);
    // Worked out whichever generator is asked for. Left out, run.generator falls back quietly to
    // counter when there is a reason against builtin; asked for by name, builtin fails with that
    // reason.
    const std::string why_not = builtin_cannot_make(s);
    if (!c.given(keys::run_generator)) {
        s.generator = why_not.empty() ? Generator::builtin : Generator::counter;
    } else if (s.generator == Generator::builtin && !why_not.empty()) {
        fail(c.find(keys::run_generator)->where, why_not);
    }
    // Comes after the choice, as these limits belong to the counter field and must hold for one
    // picked by default too.
    if (s.generator == Generator::counter) check_counter_field(c, s, top_speed);
    return s;
}

Scenario load_scenario(const std::optional<std::string>& path, const std::vector<std::string>& sets,
                       const std::vector<std::string>& origins) {
    // Without a path the scenario is the defaults plus the settings, read from an empty text with
    // an empty source.
    if (!path) return parse_scenario("", "", sets, origins);
    const std::string shown = shown_arg(*path);
    if (path->find('\0') != std::string::npos) fail(shown, "the scenario's path holds a NUL character");
    std::string text;
    if (const std::string why = read_bounded(*path, kMaxTomlBytes, text); !why.empty()) {
        fail(shown, "cannot read the scenario: " + why);
    }
    // The path goes along as the source, from whose directory a relative waveform_file is looked
    // up.
    return parse_scenario(text, *path, sets, origins);
}

double womersley_alpha(const Scenario& s) {
    // Steady flow has no period and so no alpha; the test also keeps a zero period out of the
    // division.
    if (s.waveform == WaveformShape::constant || !(s.period_s > 0)) return 0.0;
    // A radius of 0.5 cm, a period of 1 s and a viscosity of 0.04 cm2/s give about 6.27.
    return s.radius_cm * std::sqrt(2 * std::numbers::pi / (s.period_s * s.viscosity_cm2_s));
}

std::optional<WomersleySeries> womersley_series(const Scenario& s) {
    // A waveform given as harmonics is a series already, so there is no fit whose error could be
    // told.
    if (s.profile != Profile::womersley || s.waveform != WaveformShape::table) return std::nullopt;
    std::vector<double> times;
    std::vector<double> speeds;
    for (const auto& [t, v] : s.waveform_table) {
        times.push_back(t);
        speeds.push_back(v);
    }
    // Expects the table as parse_scenario leaves it, closed on its period.
    const TableSeries taken = table_series(Waveform::table(times, speeds));
    return WomersleySeries{taken.harmonics, taken.error, taken.swing, taken.within()};
}

std::vector<std::string> womersley_summary(const Scenario& s) {
    std::vector<std::string> out;
    if (s.profile != Profile::womersley) return out;
    std::string line;
    append_printf(line, "womersley      alpha %.6g", womersley_alpha(s));
    out.push_back(line);
    if (const std::optional<WomersleySeries> series = womersley_series(s)) {
        // A share of the swing in percent: an error of 0.2 cm/s on a swing of 40 gives 0.5. A flat
        // curve has no swing, and its share is given as 0 instead of dividing by zero.
        const double part = series->swing_cm_s > 0 ? 100 * series->error_cm_s / series->swing_cm_s : 0.0;
        line.clear();
        append_printf(line, "womersley      harmonics %d", series->harmonics);
        out.push_back(line);
        line.clear();
        append_printf(line, "womersley      series error %.6g cm/s (%.3g %% of the curve's swing of %.6g cm/s)",
                      series->error_cm_s, part, series->swing_cm_s);
        out.push_back(line);
        if (!series->within) {
            line.clear();
            append_printf(line,
                          "womersley      warning: the table's Fourier series at %d harmonics, the most the profile "
                          "takes, is up to %.6g cm/s from its spline (%.3g %% of its swing, more than 0.5 %%); the run "
                          "follows the series",
                          series->harmonics, series->error_cm_s, part);
            out.push_back(line);
        }
    }
    return out;
}

std::string waveform_warning(const Scenario& s) {
    // A table that parse_scenario has closed has at least 3 rows; a shorter one can come from a
    // Scenario filled in some other way, and gets no warning.
    if (s.waveform != WaveformShape::table || s.waveform_table.size() < 3) return {};
    std::vector<double> times;
    std::vector<double> speeds;
    for (const auto& [t, v] : s.waveform_table) {
        times.push_back(t);
        speeds.push_back(v);
    }
    const Waveform table = Waveform::table(times, speeds);
    // Gives the places where the spline passes the rows' own range by more than the given share.
    // The curve is smooth through its rows, so it can overshoot between them where the speed
    // turns.
    const std::vector<Waveform::Excursion> beyond = table.table_excursions(kTableExcursionShare);
    if (beyond.empty()) return {};
    const double lo = table.rows_min_speed();
    const double hi = table.rows_max_speed();
    std::string out;
    append_printf(out,
                  "the waveform table's periodic cubic spline leaves its rows' range (%.6g to %.6g cm/s) by more "
                  "than 5 %% of their swing of %.6g cm/s, to ",
                  lo, hi, hi - lo);
    for (size_t i = 0; i < beyond.size(); ++i) {
        append_printf(out, "%s%.6g cm/s at %.6g s", i == 0 ? "" : ", ", beyond[i].v, beyond[i].t);
    }
    append_printf(out,
                  " (the curve's swing %.6g cm/s); the run follows the curve (more rows where the speed turns keep "
                  "it near them)",
                  table.max_speed() - table.min_speed());
    return out;
}

double builtin_field_length(const Scenario& s) {
    // As kelvadon computes its field's length: the speed times the duration,
    // each product kept to a 64-bit significand and rounded once.
    const double ttotal = static_cast<double>(static_cast<long double>(s.steps) * s.dt_s);
    return static_cast<double>(static_cast<long double>(s.velocity_cm_s) * ttotal);
}

double builtin_scatterer_count(const Scenario& s) {
    // Rounded to whole thousands, halves upwards: 2600 expected scatterers become 3000, 2400
    // become 2000, and 499 become 0, which builtin_cannot_make then refuses.
    return std::round(s.density_per_cm * builtin_field_length(s) / 1000) * 1000;
}

std::string builtin_cannot_make(const Scenario& s) {
    // Returns the first reason that applies, or empty when builtin can make the run. The order
    // counts: a constant waveform and a speed above 0 are settled before the field's length is
    // worked out from them.
    const std::string use = "; use run.generator = \"counter\"";
    if (s.probe != ProbeModel::point) return "the builtin generator has only the point probe" + use;
    if (s.angle1_deg != 0) {
        return "the builtin generator has the first transducer point on the flow axis only (transducers.angle1_deg = 0)" +
               use;
    }
    if (s.shape != VesselShape::strip) return "the builtin generator makes only the strip" + use;
    if (s.profile != Profile::plug) return "the builtin generator makes only plug flow" + use;
    if (s.waveform != WaveformShape::constant) return "the builtin generator makes only a constant waveform" + use;
    if (s.turbulence_intensity > 0) return "the builtin generator makes no disturbed flow (flow.turbulence_intensity)" + use;
    if (!(s.velocity_cm_s > 0)) return "the builtin generator needs flow.velocity_cm_s greater than 0" + use;
    if (s.seed < 0 || s.seed > kBuiltinMaxSeed) return "the builtin generator takes run.seed up to 4294967295" + use;
    if (s.steps > std::numeric_limits<int32_t>::max()) return "the builtin generator runs at most 2147483647 steps" + use;
    const double length = builtin_field_length(s);
    // Its positions are floats.
    if (!(s.radius_cm <= 1e38)) return "the builtin field holds positions as floats, so vessel.radius_cm must be at most 1e38" + use;
    // Negated so that a NaN length is refused as well. The length is tested before the volume's
    // place in it and the count that is derived from it.
    if (!(length <= 1e38)) return "the builtin field of " + shortest_text(length) + " cm would not fit positions held as floats" + use;
    std::string out;
    if (!(s.start_cm >= 0)) {
        return "the builtin field starts at x = 0 cm, so sample_volume.start_cm must not be negative with it, not " +
               shortest_text(s.start_cm) + use;
    }
    // The volume has to lie within the field at the start. At 10 cm/s, 1000 steps of 0.001 s lay
    // out 10 cm, so a volume from 9 to 11 cm is refused.
    if (!(s.start_cm + s.length_cm <= length)) {
        return "the sample volume ends at " + shortest_text(s.start_cm + s.length_cm) +
               " cm, past the end of the builtin field at " + shortest_text(length) +
               " cm (flow.velocity_cm_s * run.steps * run.dt_s)" + use;
    }
    const double count = builtin_scatterer_count(s);
    // The count is a multiple of 1000, so this refuses a field that rounded down to nothing.
    if (!(count >= 1000)) {
        append_printf(out, "the builtin field of %s cm would hold %.0f scatterers, fewer than its 1000 a chunk",
                      shortest_text(length).c_str(), count);
        return out + use;
    }
    if (!(count <= kBuiltinMaxScatterers)) {
        append_printf(out, "the builtin field would hold %.6g scatterers, more than the 100000000 (1.2 GB) it can hold in memory",
                      count);
        return out + use;
    }
    // Still empty here, as the branches that fill it return: nothing stands against the builtin
    // generator.
    return out;
}

}  // namespace kelvadon::sim
