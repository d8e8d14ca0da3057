/*
 * Describes a scenario's keys in one table, kSchema, whose rows drive the binding, the range
 * checks, the help text and the choice of what is written back. A row points at the Scenario
 * member that holds its value, and the type of that member selects the code that reads, checks or
 * compares it. bind_keys fills a Scenario through KeyedChecks, and check_key_ranges must come
 * after it because it judges the values then in the Scenario. Conditions on other settings are bit
 * masks over enumeration values, and the same values index the name arrays. The lists derived from
 * the table are built on first use and do not change afterwards.
 */
#include "sim/scenario_schema.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "common/number_text.hpp"
#include "field/flow_field.hpp"
#include "sim/finish.hpp"

namespace kelvadon::sim {

namespace {

// The names of the enumerations' values, in their order.
constexpr std::string_view kGeneratorNames[] = {"builtin", "counter"};
// The arrays are indexed by an enumerator's value, and applies_problem also matches position i
// with bit i of a mask. Inserting or moving a name without the same change in its enumeration
// would make messages, help and reading disagree.
constexpr std::string_view kShapeNames[] = {"strip", "tube"};
constexpr std::string_view kWindowNames[] = {"triangular", "rectangular", "gaussian", "hann"};
constexpr std::string_view kProfileNames[] = {"plug", "parabolic", "power_law", "womersley"};
constexpr std::string_view kWaveformNames[] = {"constant", "table", "harmonics"};
constexpr std::string_view kProbeNames[] = {"point", "beams", "pulsed"};

// Turns an enumerator into a one-bit set, so that a condition can name several choices with |.
// ProbeModel::pulsed, third in its names and so of value 2, gives 1u << 2 = 4.
constexpr unsigned bit(auto e) { return 1u << static_cast<unsigned>(e); }

// The type of the argument picks the selector, so a mask cannot be paired with the wrong setting.
constexpr Applies only(WindowKind w) { return {Selector::window, bit(w)}; }
constexpr Applies only(Profile p) { return {Selector::profile, bit(p)}; }
constexpr Applies only(WaveformShape w) { return {Selector::waveform, bit(w)}; }
constexpr Applies only(ProbeModel p) { return {Selector::probe, bit(p)}; }
// Bits 1 and 2, a mask of 2 | 4 = 6: the point probe, bit 0, fails it.
constexpr Applies kBeamsOrPulsed = {Selector::probe, bit(ProbeModel::beams) | bit(ProbeModel::pulsed)};
// The text here is the note, which applies_problem appends to the list it builds: "applies only to
// the point probe: with beams ...".
constexpr Applies kPointOnly = {Selector::probe, bit(ProbeModel::point),
                                ": with beams the sample volume is where they meet the vessel, and "
                                "sample_volume.start_cm and length_cm only place its centre"};
// The note is null and the text goes in the next field, instead, which replaces the whole "applies
// only to" list. The current setting is still appended after it.
constexpr Applies kNotPulsed = {Selector::probe, bit(ProbeModel::point) | bit(ProbeModel::beams), nullptr,
                                "is not used by the pulsed probe, whose one beam comes from the second point"};
// Noise and clutter are on or off, not one of several choices, so these carry no mask; holds()
// handles them before it looks at one.
constexpr Applies kWithNoise = {Selector::noise};
constexpr Applies kWithClutter = {Selector::clutter};

// A strict limit: 0 itself is refused, unlike with kAtLeast0.
constexpr Range kPositive = {.positive = true};
// Sets no lo, so the limit is whatever Range gives that field by default.
constexpr Range kAtLeast0 = {.low = Bound::at_least};
// Integer limits go in ilo and ihi, which are compared as int64_t. A double could not hold the
// largest int64_t exactly.
constexpr Range kSeed = {.low = Bound::at_least, .high = Bound::at_most, .ilo = 0,
                         .ihi = std::numeric_limits<int64_t>::max()};
// Both ends are allowed. The limits are symmetric, so a ratio may be as far below 0 dB as above
// it.
constexpr Range kDb = {.low = Bound::at_least, .high = Bound::at_most, .lo = -kMaxDb, .hi = kMaxDb};

// Row order matters: keys are bound and checked in it, the help lists them in it, and tables()
// takes the order of tables from it. The member's type must suit the kind, since bind_keys goes by
// the type while the help goes by the kind. A row without a member belongs to the provenance or
// result part and has a record function instead, which computes its value from a Record. Several
// entries in applies must all hold.
const KeySpec kSchema[] = {
    {.name = keys::run_steps, .member = &Scenario::steps, .kind = KeyKind::integer,
     .range = {.low = Bound::at_least, .high = Bound::at_most, .ilo = 1, .ihi = kMaxSteps, .apart = true,
               .why = "the sample file's size, 8 bytes a step, must count in 64 bits"},
     .default_text = "`3712`"},
    {.name = keys::run_dt_s, .member = &Scenario::dt_s, .unit = "s",
     .range = {.positive = true, .low = Bound::at_least, .high = Bound::at_most, .lo = kMinDt, .hi = kMaxDt,
               .why = "a sample rate from 0.001 Hz to 1e12 Hz"},
     .default_text = "`3.125e-05`"},
    {.name = keys::run_seed, .member = &Scenario::seed, .kind = KeyKind::integer, .range = kSeed,
     .default_text = "`3482`"},
    {.name = keys::run_generator, .member = &Scenario::generator, .kind = KeyKind::choice, .default_text = "chosen",
     .names = kGeneratorNames, .help = "default: builtin when it can; a sweep's runs take one for all"},

    {.name = keys::wave_frequency_hz, .member = &Scenario::frequency_hz, .unit = "Hz", .range = kPositive,
     .default_text = "`1e7`"},
    {.name = keys::wave_speed_cm_s, .member = &Scenario::speed_cm_s, .unit = "cm/s", .range = kPositive,
     .default_text = "`158000.0`"},

    {.name = keys::transducers_distance1_cm, .member = &Scenario::distance1_cm, .unit = "cm", .range = kPositive,
     .default_text = "`2.0`", .applies = {kNotPulsed}},
    {.name = keys::transducers_angle1_deg, .member = &Scenario::angle1_deg, .unit = "deg", .default_text = "`0.0`",
     .applies = {kNotPulsed}, .help = "the first point on the flow axis", .written = Written::not_default},
    {.name = keys::transducers_distance2_cm, .member = &Scenario::distance2_cm, .unit = "cm", .range = kPositive,
     .default_text = "`2.0`"},
    {.name = keys::transducers_angle_deg, .member = &Scenario::angle_deg, .unit = "deg", .default_text = "`30.0`"},

    {.name = keys::vessel_shape, .member = &Scenario::shape, .kind = KeyKind::choice, .default_text = "`\"strip\"`",
     .names = kShapeNames},
    {.name = keys::vessel_radius_cm, .member = &Scenario::radius_cm, .unit = "cm", .range = kPositive,
     .default_text = "`0.05`"},

    {.name = keys::sample_volume_start_cm, .member = &Scenario::start_cm, .unit = "cm", .default_text = "`0.0`"},
    {.name = keys::sample_volume_length_cm, .member = &Scenario::length_cm, .unit = "cm", .range = kPositive,
     .default_text = "`0.1`"},
    {.name = keys::sample_volume_window, .member = &Scenario::window, .kind = KeyKind::choice,
     .default_text = "`\"triangular\"`", .applies = {kPointOnly}, .names = kWindowNames},
    {.name = keys::sample_volume_sigma_cm, .member = &Scenario::sigma_cm, .unit = "cm", .range = kPositive,
     .default_text = "length / 6", .applies = {only(WindowKind::gaussian), kPointOnly}, .help = "gaussian only"},

    {.name = keys::probe_model, .member = &Scenario::probe, .kind = KeyKind::choice, .default_text = "`\"point\"`",
     .names = kProbeNames, .written = Written::not_default},
    {.name = keys::probe_beam_waist_cm, .member = &Scenario::beam_waist_cm, .unit = "cm", .range = kPositive,
     .default_text = "`0.05`", .applies = {kBeamsOrPulsed}},
    {.name = keys::probe_pulse_cycles, .member = &Scenario::pulse_cycles, .range = kPositive, .default_text = "`4`",
     .applies = {kBeamsOrPulsed, only(ProbeModel::pulsed)}, .help = "pulsed only"},
    {.name = keys::probe_gate_length_cm, .member = &Scenario::gate_length_cm, .unit = "cm", .range = kPositive,
     .default_text = "the pulse's length", .applies = {kBeamsOrPulsed, only(ProbeModel::pulsed)},
     .help = "pulsed only"},
    {.name = keys::probe_gate_depth_cm, .member = &Scenario::gate_depth_cm, .unit = "cm", .range = kPositive,
     .default_text = "the second point's distance to the sample volume's centre",
     .applies = {kBeamsOrPulsed, only(ProbeModel::pulsed)}, .help = "pulsed only"},
    {.name = keys::probe_attenuation_db_cm_mhz, .member = &Scenario::attenuation_db_cm_mhz, .unit = "dB/cm/MHz",
     .range = kAtLeast0, .default_text = "`0`", .applies = {kBeamsOrPulsed}, .help = "beams and pulsed"},

    {.name = keys::scatterers_density_per_cm, .member = &Scenario::density_per_cm, .unit = "1/cm",
     .range = kPositive, .default_text = "`2873563.2183908047`"},
    {.name = keys::scatterers_weight_by_amplitude, .member = &Scenario::weight_by_amplitude,
     .kind = KeyKind::boolean, .default_text = "`false`"},

    {.name = keys::flow_profile, .member = &Scenario::profile, .kind = KeyKind::choice, .default_text = "`\"plug\"`",
     .names = kProfileNames},
    {.name = keys::flow_exponent, .member = &Scenario::exponent,
     .range = {.positive = true, .high = Bound::at_most, .hi = kMaxExponent,
               .why = "beyond, the slowest laminae lie closer to the wall than a double tells apart"},
     .default_text = "`2.0`", .applies = {only(Profile::power_law)}, .help = "power_law only"},
    {.name = keys::flow_kinematic_viscosity_cm2_s, .member = &Scenario::viscosity_cm2_s, .unit = "cm^2/s",
     .range = kPositive, .default_text = "`0.033`", .applies = {only(Profile::womersley)}, .help = "womersley only"},
    {.name = keys::flow_turbulence_intensity, .member = &Scenario::turbulence_intensity,
     .range = {.low = Bound::at_least, .high = Bound::below, .hi = 1.0 / kTurbulenceCut,
               .why = "each scatterer's speed factor 1 + intensity * n, n cut at +-4, must stay above 0"},
     .default_text = "`0`", .help = "0 to below 0.25; counter only", .written = Written::not_default},
    {.name = keys::flow_velocity_cm_s, .member = &Scenario::velocity_cm_s, .unit = "cm/s", .default_text = "`60.0`",
     .applies = {{Selector::waveform, bit(WaveformShape::constant), ", which gives the speed"}},
     .help = "constant only"},
    {.name = keys::flow_waveform, .member = &Scenario::waveform, .kind = KeyKind::choice,
     .default_text = "`\"constant\"`", .names = kWaveformNames},
    {.name = keys::flow_period_s, .member = &Scenario::period_s, .unit = "s", .range = kPositive,
     .default_text = "the table's span",
     .applies = {{Selector::waveform, bit(WaveformShape::table) | bit(WaveformShape::harmonics)}},
     .help = "table and harmonics"},
    {.name = keys::flow_waveform_file, .member = &Scenario::waveform_file, .kind = KeyKind::text,
     .default_text = "none", .applies = {only(WaveformShape::table)}, .help = "\"FILE.csv\"",
     .written = Written::never},
    {.name = keys::flow_waveform_table, .member = &Scenario::waveform_table, .kind = KeyKind::pairs,
     .unit = "s, cm/s", .default_text = "none", .applies = {only(WaveformShape::table)}, .help = "[[t, v], ...]",
     .pair_names = "[time_s, velocity_cm_s]"},
    {.name = keys::flow_harmonics, .member = &Scenario::harmonics, .kind = KeyKind::pairs, .unit = "cm/s, deg",
     .range = {.max_pairs = kMaxHarmonics}, .default_text = "none", .applies = {only(WaveformShape::harmonics)},
     .help = "[[a0, 0], [a1, phase1_deg], ...]", .pair_names = "[amplitude_cm_s, phase_deg]"},

    {.name = keys::noise_snr_db, .member = &Scenario::snr_db, .unit = "dB", .range = kDb,
     .default_text = "none: no noise", .written = Written::given},
    {.name = keys::noise_power, .member = &Scenario::noise_power,
     .range = {.positive = true, .high = Bound::below, .hi = 1e300}, .default_text = "none",
     .written = Written::given},
    {.name = keys::noise_seed, .member = &Scenario::noise_seed, .kind = KeyKind::integer, .range = kSeed,
     .default_text = "`1`", .applies = {kWithNoise}},

    {.name = keys::clutter_ratio_db, .member = &Scenario::clutter_ratio_db, .unit = "dB", .range = kDb,
     .default_text = "none: no clutter", .written = Written::given},
    {.name = keys::clutter_wall_velocity_cm_s, .member = &Scenario::wall_velocity_cm_s, .unit = "cm/s",
     .range = kAtLeast0, .default_text = "`1.0`", .applies = {kWithClutter}},
    {.name = keys::clutter_wall_frequency_hz, .member = &Scenario::wall_frequency_hz, .unit = "Hz",
     .range = kPositive, .default_text = "`1.2`", .applies = {kWithClutter}},

    // Written by the program beside each run's samples; read and ignored
    // (but for the name of the file a table was read from, kept as a record).
    {.name = keys::provenance_program, .kind = KeyKind::text, .part = Part::provenance,
     .record = [](const Record& r) -> Recorded { return "kelvadon-sim " + std::string(r.program_version); }},
    {.name = keys::provenance_file, .kind = KeyKind::text, .part = Part::provenance,
     .record = [](const Record& r) -> Recorded { return std::string(r.sample_file); }},
    {.name = keys::provenance_file_number, .kind = KeyKind::integer, .part = Part::provenance,
     .record = [](const Record& r) -> Recorded { return int64_t{r.fileno}; }},
    {.name = keys::provenance_kernel, .kind = KeyKind::text, .part = Part::provenance,
     .record = [](const Record& r) -> Recorded {
         // Building a std::string from a null pointer is undefined, so a run without a kernel name
         // returns an empty Recorded first.
         if (r.kernel == nullptr) return {};
         return std::string(r.kernel);
     }},
    {.name = keys::provenance_waveform_file, .kind = KeyKind::text, .part = Part::provenance,
     .record =
         [](const Record& r) -> Recorded {
             // The file name counts only while the waveform is a table. A table given inline has
             // no file, and then there is nothing to record.
             if (r.scenario.waveform != WaveformShape::table || r.scenario.waveform_file.empty()) return {};
             return r.scenario.waveform_file;
         },
     .comment = "flow.waveform_table was read from this file; the table below is what was used."},
    {.name = keys::result_blood_power, .part = Part::result,
     .record = [](const Record& r) -> Recorded { return r.powers != nullptr ? Recorded(r.powers->blood) : Recorded(); },
     .comment = "The mean powers (|I + jQ|^2) of the blood signal, the clutter and the noise added to it after the "
                "run;\nwritten for information and not read."},
    {.name = keys::result_clutter_power, .part = Part::result,
     .record =
         [](const Record& r) -> Recorded { return r.powers != nullptr ? Recorded(r.powers->clutter) : Recorded(); }},
    {.name = keys::result_noise_power, .part = Part::result,
     .record = [](const Record& r) -> Recorded { return r.powers != nullptr ? Recorded(r.powers->noise) : Recorded(); }},
    {.name = keys::result_womersley_alpha, .part = Part::result,
     .record =
         [](const Record& r) -> Recorded {
             // Another profile gives an empty value rather than 0, because 0 is a real result
             // here: a womersley run with a steady flow.
             if (r.scenario.profile != Profile::womersley) return {};
             return r.womersley_alpha;
         },
     .comment = "The Womersley number of the waveform's fundamental, radius * sqrt(2 pi / (period * viscosity));\n"
                "0 for a steady flow; for information and not read."},
    {.name = keys::result_womersley_harmonics, .kind = KeyKind::integer, .part = Part::result,
     .record =
         [](const Record& r) -> Recorded {
             // A womersley run may have no series, so the optional is tested before it is read.
             // The error's row below makes the same test, so the two appear or are absent
             // together.
             if (!r.series) return {};
             return int64_t{r.series->harmonics};
         },
     .comment = "The harmonics of the table's Fourier series that the profile follows, and the greatest "
                "difference\nbetween that series and the table's spline, cm/s; for information and not read."},
    {.name = keys::result_womersley_series_error_cm_s, .part = Part::result,
     .record = [](const Record& r) -> Recorded { return r.series ? Recorded(r.series->error_cm_s) : Recorded(); }},
};

// The tables in the rows' order.
const std::vector<std::string_view>& tables() {
    // Built once, on the first call. A static local's initialisation is thread-safe, and later
    // calls share the same vector, so spans over it stay valid.
    static const std::vector<std::string_view> t = [] {
        std::vector<std::string_view> out;
        for (const KeySpec& row : kSchema) {
            // The linear search keeps the order of first appearance, which a sorted set would
            // lose. Rows that share a table add it once.
            if (std::find(out.begin(), out.end(), row.table()) == out.end()) out.push_back(row.table());
        }
        return out;
    }();
    return t;
}

// A limit as messages give it: "1e12", "0.25", "1000".
std::string limit_text(double v) {
    std::string t = shortest_text(v);
    // Erases only the plus sign, so "1e+12" becomes "1e12". A negative exponent has no "e+" and
    // stays as it is.
    if (const size_t e = t.find("e+"); e != std::string::npos) t.erase(e + 1, 1);
    return t;
}

// The word that messages use for a choice setting. Noise and clutter have none, and
// applies_problem returns before it would ask for one.
std::string_view noun_of(Selector on) {
    switch (on) {
        case Selector::window: return "window";
        case Selector::probe: return "probe";
        case Selector::profile: return "profile";
        case Selector::waveform: return "waveform";
        case Selector::noise:
        case Selector::clutter:
        case Selector::none: break;
    }
    return {};
}

// The setting a selector looks at, as its choice's index.
int setting_of(Selector on, const Scenario& s) {
    switch (on) {
        case Selector::window: return static_cast<int>(s.window);
        case Selector::probe: return static_cast<int>(s.probe);
        case Selector::profile: return static_cast<int>(s.profile);
        case Selector::waveform: return static_cast<int>(s.waveform);
        // Either key turns noise on. The test is whether a value is present, not what it is, so a
        // ratio of 0 dB counts as noise.
        case Selector::noise: return s.snr_db || s.noise_power ? 1 : 0;
        case Selector::clutter: return s.clutter_ratio_db ? 1 : 0;
        case Selector::none: break;
    }
    return 0;
}

// Must return the array of the same enumeration that setting_of reads, because applies_problem
// indexes one with the other. The empty span for noise, clutter and none must not be indexed.
std::span<const std::string_view> names_of(Selector on) {
    switch (on) {
        case Selector::window: return kWindowNames;
        case Selector::probe: return kProbeNames;
        case Selector::profile: return kProfileNames;
        case Selector::waveform: return kWaveformNames;
        case Selector::noise:
        case Selector::clutter:
        case Selector::none: break;
    }
    return {};
}

// Tells whether one condition is met by the scenario's present settings. With the mask 6 of
// kBeamsOrPulsed, a beams probe gives 6 & 2, which is not 0, and a point probe gives 6 & 1 = 0.
// Selector::none is no condition and holds.
bool holds(const Applies& a, const Scenario& s) {
    if (a.on == Selector::none) return true;
    if (a.on == Selector::noise || a.on == Selector::clutter) return setting_of(a.on, s) != 0;
    return (a.mask & (1u << setting_of(a.on, s))) != 0;
}

// Words the refusal for a condition that holds() has found unmet. A key for table and harmonics
// given with a constant waveform yields: applies only to the table and harmonics waveforms; the
// waveform is "constant". It expects a selector other than none, since it indexes the names of the
// choice.
std::string applies_problem(const Applies& a, const Scenario& s) {
    if (a.on == Selector::noise) {
        return "applies only with " + std::string(keys::noise_snr_db) + " or " + std::string(keys::noise_power);
    }
    if (a.on == Selector::clutter) return "applies only with " + std::string(keys::clutter_ratio_db);
    const std::span<const std::string_view> names = names_of(a.on);
    std::string out;
    if (a.instead != nullptr) {
        out = a.instead;
    } else {
        std::vector<std::string_view> taken;
        for (size_t i = 0; i < names.size(); ++i) {
            // Collecting the names first gives the count, which decides where " and " goes and
            // whether the noun takes an "s".
            if ((a.mask & (1u << i)) != 0) taken.push_back(names[i]);
        }
        out = "applies only to the ";
        for (size_t i = 0; i < taken.size(); ++i) {
            // Nothing goes before the first name, " and " before the last and ", " before those
            // between, so three names read "a, b and c".
            out += i == 0 ? "" : i + 1 == taken.size() ? " and " : ", ";
            out += taken[i];
        }
        out += " " + std::string(noun_of(a.on)) + (taken.size() > 1 ? "s" : "");
        // The note follows the noun directly, so it brings its own punctuation, such as the ",
        // which gives the speed" of the velocity row.
        if (a.note != nullptr) out += a.note;
    }
    const std::string_view noun = noun_of(a.on);
    return out + "; the " + std::string(noun) + " is \"" + std::string(names[setting_of(a.on, s)]) + "\"";
}

// Guards the last branch of bind_keys, where a value is converted to int and back.
template <typename T>
constexpr bool is_choice = std::is_enum_v<T>;

// A number's or an integer's range problem, or empty.
std::string range_problem(const Range& r, std::string_view unit, double v, bool integer, int64_t iv) {
    // The texts are made by lambdas so that numbers are formatted only once a message needs them.
    // The integer flag selects iv and the integer limits; otherwise v and the double limits are
    // used.
    const auto value = [&] { return integer ? integer_text(iv) : shortest_text(v); };
    const auto lo = [&] { return integer ? integer_text(r.ilo) : limit_text(r.lo); };
    const auto hi = [&] { return integer ? integer_text(r.ihi) : limit_text(r.hi); };
    const std::string why = r.why != nullptr ? " (" + std::string(r.why) + ")" : "";
    // Written as !(v > 0) because NaN fails every comparison and so is refused too; v <= 0 would
    // let it through. This test comes before the limits, so a time step of -1 is told "must be
    // greater than 0" rather than given the range.
    if (r.positive && !(v > 0)) return "must be greater than 0, not " + value();
    // Integers are compared as int64_t, since a large one can change when converted to double. The
    // double side negates the wanted comparison, again so that NaN fails.
    const bool low_fails = r.low == Bound::at_least && (integer ? iv < r.ilo : !(v >= r.lo));
    const bool high_fails = (r.high == Bound::at_most && (integer ? iv > r.ihi : !(v <= r.hi))) ||
                            (r.high == Bound::below && (integer ? iv >= r.ihi : !(v < r.hi)));
    if (!low_fails && !high_fails) return {};
    const std::string high_word = r.high == Bound::below ? "below " : "at most ";
    // With two limits the message states both, whichever failed. A range marked apart names only
    // the failed side: 0 steps gives "must be at least 1, not 0", without the reason, which there
    // explains the upper limit.
    if (r.low != Bound::none && r.high != Bound::none && !r.apart) {
        // A turbulence intensity of 0.3 ends here, with "below 0.25", the reason in brackets and
        // "not 0.3". This form leaves out the unit, which the inclusive form adds.
        if (r.high == Bound::below) return "must be at least " + lo() + " and below " + hi() + why + ", not " + value();
        return "must be from " + lo() + " to " + hi() + (unit.empty() ? "" : " " + std::string(unit)) + why +
               ", not " + value();
    }
    if (low_fails) return "must be at least " + lo() + ", not " + value();
    return "must be " + high_word + hi() + why + ", not " + value();
}

// Help's text of a default: without the README's code quotes.
std::string plain(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // A default of "`2.0`" comes out as "2.0"; text without backquotes is unchanged.
        if (c != '`') out += c;
    }
    return out;
}

}  // namespace

// These lookups do not check the index, so the value must be one of the enumeration's own.
std::string_view name_of(Generator g) { return kGeneratorNames[static_cast<int>(g)]; }
std::string_view name_of(VesselShape v) { return kShapeNames[static_cast<int>(v)]; }
std::string_view name_of(WindowKind w) { return kWindowNames[static_cast<int>(w)]; }
std::string_view name_of(Profile p) { return kProfileNames[static_cast<int>(p)]; }
std::string_view name_of(WaveformShape w) { return kWaveformNames[static_cast<int>(w)]; }
std::string_view name_of(ProbeModel p) { return kProbeNames[static_cast<int>(p)]; }

// The span views a constant array of static storage, so callers may keep it, and pointers to its
// rows, for the whole run.
std::span<const KeySpec> scenario_schema() { return kSchema; }

std::span<const std::string_view> scenario_tables() { return tables(); }

// Gives KeyCatalogue the known tables and keys, with text keys marked. Provenance and result rows
// are included, so those keys count as known when a resolved scenario is read back.
const KeyCatalogue& scenario_catalogue() {
    static const std::vector<KeyRef> refs = [] {
        std::vector<KeyRef> out;
        for (const KeySpec& row : kSchema) out.push_back({row.table(), row.key(), row.kind == KeyKind::text});
        return out;
    }();
    // refs and example are statics declared before the catalogue, so they exist when it is built
    // and last as long as it does, even if it holds only views of them.
    static const std::string example = std::string(keys::transducers_angle_deg) + "=60";
    static const KeyCatalogue c{tables(), refs, "scenario", example};
    return c;
}

// Takes the full name, table included, as the rows hold it. An unknown name gives null, which the
// caller has to test.
const KeySpec* schema_row(std::string_view name) {
    for (const KeySpec& row : kSchema) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

// Hands each row to the KeyedChecks call that suits its member's type, with the member itself as
// the destination. std::visit makes one instance of the lambda for each member type, and if
// constexpr keeps only the branch that compiles for it.
void bind_keys(KeyedChecks& c, Scenario& s) {
    for (const KeySpec& row : kSchema) {
        const std::string_view name = row.name;
        std::visit(
            [&](auto m) {
                using M = decltype(m);
                // Rows of the provenance and result parts have no member. What they read goes into
                // locals and is dropped, so it cannot change the scenario.
                if constexpr (std::is_same_v<M, std::monostate>) {
                    // Read for its kind alone.
                    int64_t i = 0;
                    double d = 0;
                    switch (row.kind) {
                        case KeyKind::integer: c.integer(name, i); break;
                        case KeyKind::text: c.text(name); break;
                        default: c.number(name, d); break;
                    }
                } else {
                    using T = std::remove_reference_t<decltype(s.*m)>;
                    T& out = s.*m;
                    if constexpr (std::is_same_v<T, int64_t>) {
                        c.integer(name, out);
                    } else if constexpr (std::is_same_v<T, double>) {
                        c.number(name, out);
                    } else if constexpr (std::is_same_v<T, std::optional<double>>) {
                        // The number is read into a local and stored only if the key was given.
                        // Assigning it regardless would turn an absent key into a present 0, and
                        // so switch noise or clutter on.
                        double v = 0;
                        c.number(name, v);
                        if (c.given(name)) out = v;
                    } else if constexpr (std::is_same_v<T, bool>) {
                        c.boolean(name, out);
                    } else if constexpr (std::is_same_v<T, std::string>) {
                        c.text(name, &out);
                    } else if constexpr (std::is_same_v<T, Pairs>) {
                        c.pairs(name, row.pair_names, out);
                    } else {
                        // A member type with no branch of its own stops the compilation here
                        // unless it is an enumeration, so a new type cannot be bound by accident.
                        static_assert(is_choice<T>);
                        // The choice travels as an index into row.names, starting from the
                        // member's present value. The cast back is right only while the names
                        // follow the enumeration's order.
                        int i = static_cast<int>(out);
                        c.choice(name, row.names, i);
                        out = static_cast<T>(i);
                    }
                }
            },
            row.member);
    }
}

// Checks the given keys and reports each problem through c, going on to the next row afterwards,
// so one pass can report several. Call it once the Scenario holds the values to judge.
void check_key_ranges(KeyedChecks& c, const Scenario& s) {
    for (const KeySpec& row : kSchema) {
        // Defaults are not checked. The skip also covers the conditions below, so a key that does
        // not apply is refused only when someone set it, even if to its default value.
        if (!c.given(row.name)) continue;
        std::visit(
            [&](auto m) {
                using M = decltype(m);
                if constexpr (!std::is_same_v<M, std::monostate>) {
                    using T = std::remove_cvref_t<decltype(s.*m)>;
                    const T& v = s.*m;
                    std::string problem;
                    if constexpr (std::is_same_v<T, int64_t>) {
                        // The double copy serves only the greater-than-0 test; the limits and the
                        // message use the exact integer.
                        problem = range_problem(row.range, row.unit, static_cast<double>(v), true, v);
                    } else if constexpr (std::is_same_v<T, double>) {
                        problem = range_problem(row.range, row.unit, v, false, 0);
                    } else if constexpr (std::is_same_v<T, std::optional<double>>) {
                        if (v) problem = range_problem(row.range, row.unit, *v, false, 0);
                    } else if constexpr (std::is_same_v<T, Pairs>) {
                        // A max_pairs of 0 means no limit here, as for the waveform table's row.
                        if (row.range.max_pairs != 0 && v.size() > row.range.max_pairs) {
                            problem = "has " + std::to_string(v.size()) + " pairs; at most " +
                                      std::to_string(row.range.max_pairs) + " are taken";
                        }
                    }
                    if (!problem.empty()) c.problem(row.name, problem);
                }
            },
            row.member);
        // Each unmet condition is reported by itself: a sigma given with a hann window and a beams
        // probe gets two problems, one for the window and one for the probe.
        for (const Applies& a : row.applies) {
            if (!holds(a, s)) c.problem(row.name, applies_problem(a, s));
        }
    }
}

// True when all of the row's conditions hold, and for a row that has none.
bool applies(const KeySpec& row, const Scenario& s) {
    return std::all_of(row.applies.begin(), row.applies.end(), [&](const Applies& a) { return holds(a, s); });
}

// Decides whether a key belongs among the scenario's own when it is written out. A key whose
// conditions fail must be left out, because check_key_ranges would refuse it as given when the
// text is read back.
bool written(const KeySpec& row, const Scenario& s) {
    if (row.part != Part::scenario || !applies(row, s)) return false;
    switch (row.written) {
        case Written::applies: return true;
        case Written::never: return false;
        case Written::given:
            return std::visit(
                [&](auto m) {
                    // Only an optional can tell given from absent. The other branch has to exist
                    // because std::visit compiles the lambda for every member type.
                    if constexpr (std::is_same_v<decltype(m), std::optional<double> Scenario::*>) {
                        return (s.*m).has_value();
                    } else {
                        return true;
                    }
                },
                row.member);
        case Written::not_default:
            return std::visit(
                [&](auto m) {
                    if constexpr (std::is_same_v<decltype(m), std::monostate>) {
                        return true;
                    } else {
                        // A default-constructed Scenario supplies the values to compare with, so
                        // the omission follows the struct's defaults and not default_text. The
                        // comparison is exact: an angle of 0.0 for the first point is left out,
                        // and any other value is written.
                        static const Scenario defaults;
                        return !(s.*m == defaults.*m);
                    }
                },
                row.member);
    }
    return true;
}

// Lays out the help as one block per table, with the table's name at the left and its keys wrapped
// at 80 columns from column 18 on.
std::string keys_help() {
    constexpr size_t kWidth = 80;
    const std::string indent(18, ' ');
    std::string out;
    for (const std::string_view table : tables()) {
        std::vector<std::string> parts;
        for (const KeySpec& row : kSchema) {
            if (row.table() != table || row.part != Part::scenario) continue;
            std::string part(row.key());
            // Tests for a prefix, so both "none" and "none: no noise" count as having no default.
            const bool none = row.default_text.rfind("none", 0) == 0;
            // A choice lists its names in place of the default, so its default shows only where
            // the help text mentions it.
            if (row.kind == KeyKind::choice) {
                part += " =";
                for (size_t i = 0; i < row.names.size(); ++i) {
                    part += (i == 0 ? " \"" : " | \"") + std::string(row.names[i]) + "\"";
                }
            } else if (!none) {
                part += " = " + plain(row.default_text);
            }
            // The three endings give, for example, waveform_file = "FILE.csv" (none), then a bare
            // key with "(none: no noise)", and sigma_cm = length / 6 (gaussian only).
            if (none && !row.help.empty()) {
                // No default: the form of a value, then "none".
                part += " = " + std::string(row.help) + " (" + plain(row.default_text) + ")";
            } else if (none) {
                part += " (" + plain(row.default_text) + ")";
            } else if (!row.help.empty()) {
                part += " (" + std::string(row.help) + ")";
            }
            parts.push_back(part);
        }
        // Tables that have only provenance or result rows contribute no parts and get no block.
        if (parts.empty()) continue;
        std::string line = "  [" + std::string(table) + "]";
        // Pads the table's name to the indent but leaves at least one space after it. "
        // [sample_volume]" is 17 characters and so just reaches 18.
        line.resize(std::max(line.size() + 1, indent.size()), ' ');
        // fresh means that nothing follows the indent yet: the next word needs no space before it
        // and must not start another line, which would leave an empty one.
        bool fresh = true;
        for (size_t i = 0; i < parts.size(); ++i) {
            // The comma is attached before measuring, so it counts towards the width.
            const std::string part = parts[i] + (i + 1 < parts.size() ? "," : "");
            // A part that does not fit in the rest of the line moves whole to the next, which
            // keeps a key and its value together where possible.
            if (!fresh && line.size() + 1 + part.size() > kWidth) {
                out += line + "\n";
                line = indent;
                fresh = true;
            }
            // A part too long for a line of its own is broken between words.
            size_t at = 0;
            while (at < part.size()) {
                size_t end = part.find(' ', at);
                if (end == std::string::npos) end = part.size();
                const std::string word = part.substr(at, end - at);
                // Takes effect only for a part of more than 62 characters, the 80 columns less the
                // indent. A single word longer than that is put on a fresh line and runs over,
                // since it cannot be split.
                if (!fresh && line.size() + 1 + word.size() > kWidth) {
                    out += line + "\n";
                    line = indent;
                    fresh = true;
                }
                line += (fresh ? "" : " ") + word;
                fresh = false;
                // Steps over the space. After the last word end is part.size(), so at passes it
                // and the loop ends.
                at = end + 1;
            }
        }
        out += line + "\n";
    }
    return out;
}

}  // namespace kelvadon::sim
