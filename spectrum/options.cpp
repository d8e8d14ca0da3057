/*
 * Turns the command line into an Options value and writes the help text, both from one static
 * table, so an option's parsing and its help stand in the same entry. parse_options looks each
 * argument up in the table and either sets a switch's member or hands the value to the entry's set
 * function, which checks it alone and stores it, or throws Error. Limits that depend on the sample
 * rate or the record cannot be tested there, because the rate may come from a later option or from
 * the sidecar; check_clutter_filter is one such test and needs the final rate. Messages name an
 * option through an OptionNames map, so a caller with other names for the options gets its own
 * names back.
 */
#include "spectrum/options.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "common/shown_arg.hpp"
#include "spectrum/error.hpp"

namespace kelvadon::spectrum {

namespace {

// The whole text has to be the number. std::from_chars ignores the locale and takes no leading
// blank or plus sign, and it stops at the first character that does not fit, so "10Hz" leaves ptr
// short of end and is refused. "1e999" fails through ec. "inf" and "nan" do parse, which is why
// isfinite is tested as well; the range checks of the callers can then count on a finite value.
double parse_number(const std::string& option, const std::string& text) {
    double v = 0.0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc() || ptr != end || text.empty() || !std::isfinite(v)) {
        throw Error(option + " wants a number, not '" + shown_arg(text) + "'");
    }
    return v;
}

// Same rule as parse_number: "4.5" and "1e3" stop at the point and at the e and are refused rather
// than cut to 4 and 1. A number too large for long long comes back as an error in ec, not as a
// wrapped value.
long long parse_integer(const std::string& option, const std::string& text) {
    long long v = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc() || ptr != end || text.empty()) {
        throw Error(option + " wants a whole number, not '" + shown_arg(text) + "'");
    }
    return v;
}

void parse_size(const std::string& name, const std::string& text, PictureOptions& picture) {
    // Splits at the first lowercase x: "800x600" gives "800" and "600". A missing side, as in
    // "x600", or a second x, as in "800x600x2", reaches parse_integer as text that is not a whole
    // number and is refused there.
    const auto x = text.find('x');
    if (x == std::string::npos) {
        throw Error(name + " wants WIDTHxHEIGHT in pixels, not '" + shown_arg(text) + "'");
    }
    const long long w = parse_integer(name, text.substr(0, x));
    const long long h = parse_integer(name, text.substr(x + 1));
    // Tested while the values are still long long, so the casts to int below cannot lose anything.
    // Both sides are checked before either is stored, so a refused size leaves the picture as it
    // was.
    if (w < kMinPictureWidth || h < kMinPictureHeight || w > 20000 || h > 20000) {
        throw Error(name + " " + shown_arg(text) + " is out of range: the picture is at least " +
                    std::to_string(kMinPictureWidth) + "x" + std::to_string(kMinPictureHeight) +
                    " and at most 20000x20000 pixels");
    }
    picture.width = static_cast<int>(w);
    picture.height = static_cast<int>(h);
}

// "%.6g" of a default, as the help shows it.
std::string shown(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

// An option of the command line: its names, the value it takes (none for a
// switch), its help (lines after the first are indented past the names'
// column by the help itself), and what it sets: a switch its member, a
// valued option through set, which name names the option in messages.
struct Option {
    const char* name;
    const char* other_name;  // "-h" beside "--help"
    const char* value;       // "FILE"; nullptr for a switch
    const char* argument;    // the Python module's argument for it, if any
    std::string help;
    // A pointer to a member, not to a variable: the table is shared by every parse, and the switch
    // is applied to whichever Options object is being filled. An entry has either this or set, and
    // parse_options tells a switch from a valued option by which one is not null.
    bool Options::*flag = nullptr;
    // A plain function pointer, so the lambdas in the table can capture nothing. What they need
    // must come through the parameters or be a constant; the defaults object used for the help is
    // out of their reach.
    void (*set)(Options& o, const std::string& name, const std::string& value) = nullptr;
};

// An empty name, from "--csv=" or an empty argument, is refused here, since a set optional is what
// tells the run to write that output.
void set_file(std::optional<std::string>& file, const std::string& name, const std::string& value) {
    if (value.empty()) {
        throw Error(name + " needs a file name");
    }
    file = value;
}

// Every option, in the order of the help; defaults from Options{}.
const std::vector<Option>& option_table() {
    // Built once, at the first call, and not changed afterwards, so the references and the Option
    // pointers that find_option gives out stay valid for the rest of the program.
    static const std::vector<Option> table = [] {
        // The defaults quoted in the help are read from a default-made Options, so a changed
        // default shows in the help without editing the text. Limits spelled out in the help and
        // in messages, such as 16777216 or 20000x20000, are plain text and must be changed by hand
        // with their checks.
        const Options d;
        const std::string window = std::string(window_name(d.welch.window));
        const std::string method = std::string(max_method_name(d.trace_options.method));
        std::vector<Option> t;
        t.push_back({"--csv", nullptr, "FILE", nullptr,
                     "write the averaged spectrum as CSV: header frequency_hz,power_db,\n"
                     "one row per bin from -rate/2 up to below +rate/2",
                     nullptr, [](Options& o, const std::string& n, const std::string& v) { set_file(o.csv, n, v); }});
        t.push_back({"--png", nullptr, "FILE", nullptr,
                     "write a picture: the sonogram (time against frequency,\n"
                     "power in dB as colour) above the averaged spectrum, as PNG,\n"
                     "SVG or PDF by FILE's extension (.png, .svg, .pdf, any case)",
                     nullptr, [](Options& o, const std::string& n, const std::string& v) {
                         // Called for its exception alone; the format it returns is not kept. An
                         // empty name skips it so that set_file can give its message about a
                         // missing file name.
                         if (!v.empty()) figure_format(v, n);  // refuses a name that is not .png, .svg or .pdf
                         set_file(o.png, n, v);
                     }});
        // An empty title is accepted and counts as given: the run then uses it as it is instead of
        // making one from the scenario or the file name.
        t.push_back({"--title", nullptr, "TEXT", nullptr,
                     "the picture's title (default: the scenario from FILE.toml,\n"
                     "else FILE's name)",
                     nullptr, [](Options& o, const std::string&, const std::string& v) { o.title = v; }});
        t.push_back({"--wav", nullptr, "FILE", nullptr,
                     "write the direction-separated audio as a stereo 16-bit WAV at\n"
                     "the sample rate: left = forward flow, right = reverse flow,\n"
                     "both scaled by one gain so the loudest sample is at 90% of\n"
                     "full scale",
                     nullptr, [](Options& o, const std::string& n, const std::string& v) { set_file(o.wav, n, v); }});
        t.push_back({"--rate", nullptr, "HZ", "rate",
                     "sample rate of FILE, from 0.001 to 1e12 (default " + shown(d.welch.rate) + ": one\n"
                     "pair every " + shown(1.0 / d.welch.rate) + " s)",
                     nullptr, [](Options& o, const std::string& name, const std::string& value) {
                         const double rate = parse_number(name, value);
                         if (!(rate > 0.0)) {
                             throw Error(name + " must be above 0 Hz, not " + shown_arg(value));
                         }
                         // Comes after the test for zero and below so that those get the simpler
                         // message; what is left is a positive rate that is too small or too
                         // large.
                         if (!rate_in_range(rate)) {
                             throw Error(name + " " + shown_arg(value) + " is out of range: " + kRateRange);
                         }
                         o.welch.rate = rate;
                         // Records that the rate was asked for, even if it equals the default.
                         // resolve_rate looks at this flag, not at the value, to decide whether
                         // the sidecar's time step may replace the rate.
                         o.rate_given = true;
                     }});
        t.push_back({"--segment", nullptr, "N", "segment",
                     "samples per segment, even, at least 4 (default " + std::to_string(d.welch.segment) + ")",
                     nullptr, [](Options& o, const std::string& name, const std::string& value) {
                         const long long n = parse_integer(name, value);
                         // The lower bound also keeps negative numbers from reaching the cast to
                         // size_t below, where they would turn into huge lengths. 512 passes, 513
                         // is odd and refused, and 1 << 24 = 16777216 is the last value taken.
                         if (n < 4 || n % 2 != 0 || n > (1LL << 24)) {
                             throw Error(name + " must be an even number of samples from 4 to 16777216, not " +
                                         shown_arg(value));
                         }
                         o.welch.segment = static_cast<std::size_t>(n);
                     }});
        t.push_back({"--overlap", nullptr, "F", "overlap",
                     "fraction of a segment shared with the next, 0 <= F < 1\n"
                     "(default " + shown(d.welch.overlap) + ")",
                     nullptr, [](Options& o, const std::string& name, const std::string& value) {
                         const double f = parse_number(name, value);
                         // F = 1 is left out because the next segment would then start where this
                         // one does and the record would never be worked through.
                         if (!(f >= 0.0 && f < 1.0)) {
                             throw Error(name + " must be a fraction from 0 up to below 1, not " + shown_arg(value));
                         }
                         o.welch.overlap = f;
                     }});
        t.push_back({"--window", nullptr, "NAME", "window",
                     "hann, hamming, blackman or rectangular (default " + window + ")",
                     nullptr, [](Options& o, const std::string&, const std::string& value) {
                         const auto w = window_from_name(value);
                         if (!w) {
                             throw Error("unknown window '" + shown_arg(value) +
                                         "': use hann, hamming, blackman or rectangular");
                         }
                         o.welch.window = *w;
                     }});
        t.push_back({"--range", nullptr, "DB", "range_db",
                     "dB shown below the strongest value in the picture, from 0.01\n"
                     "to 10000 (default " + shown(d.picture.db_range) + ")",
                     nullptr, [](Options& o, const std::string& name, const std::string& value) {
                         const double db = parse_number(name, value);
                         // Two tests for two messages: -3 is told it must be above 0 dB, while
                         // 0.005 passes here and is then told the range of the picture.
                         if (!(db > 0.0)) {
                             throw Error(name + " must be above 0 dB, not " + shown_arg(value));
                         }
                         if (!(db >= kMinDbRange && db <= kMaxDbRange)) {
                             throw Error(name + " " + shown_arg(value) +
                                         " is out of range: the picture shows from 0.01 to 10000 dB");
                         }
                         o.picture.db_range = db;
                     }});
        t.push_back({"--size", nullptr, "WxH", "size",
                     "picture size in pixels (default " + std::to_string(d.picture.width) + "x" +
                         std::to_string(d.picture.height) + ", at least " + std::to_string(kMinPictureWidth) + "x" +
                         std::to_string(kMinPictureHeight) + ")",
                     nullptr, [](Options& o, const std::string& name, const std::string& value) {
                         parse_size(name, value, o.picture);
                     }});
        t.push_back({"--baseline", nullptr, "F", "baseline",
                     "the picture's 0 Hz line with the fraction F of its band below\n"
                     "it, 0 <= F < 1 (" + shown(d.picture.baseline) + " when only --fmax is given); a shift\n"
                     "beyond -rate/2 or +rate/2 shows there what aliases to it, as\n"
                     "an instrument does",
                     nullptr, [](Options& o, const std::string& name, const std::string& value) {
                         const double f = parse_number(name, value);
                         if (!(f >= 0.0 && f < kMaxBaseline)) {
                             throw Error(name + " must be a fraction from 0 up to below 1, not " + shown_arg(value));
                         }
                         o.picture.baseline = f;
                         // Giving either --baseline or --fmax ends the automatic fit of the band
                         // to the record; both entries clear the flag, so their order on the
                         // command line does not matter.
                         o.picture.fit_band = false;
                     }});
        t.push_back({"--fmax", nullptr, "HZ", "fmax",
                     "the top of the picture's band in Hz, the band being\n"
                     "fmax / (1 - F) wide, from two bins (2 rate / segment) up to\n"
                     "the sample rate, so HZ from 2 (1 - F) rate / segment up to\n"
                     "(1 - F) rate (with only --baseline the band is the sample\n"
                     "rate wide); without either, the band is fitted to the\n"
                     "record: the traces' and the averaged spectrum's span with\n"
                     "0 Hz, a tenth beyond either end",
                     nullptr, [](Options& o, const std::string& name, const std::string& value) {
                         const double hz = parse_number(name, value);
                         // Only the sign is tested, because the limits in the help depend on the
                         // rate, the segment and the baseline, which may still change. With F =
                         // 0.25 and HZ = 3000 the band is 3000 / 0.75 = 4000 Hz wide, 1000 Hz of
                         // it below the 0 Hz line.
                         if (!(hz > 0.0)) {
                             throw Error(name + " must be above 0 Hz, not " + shown_arg(value));
                         }
                         o.picture.fmax = hz;
                         o.picture.fit_band = false;
                     }});
        t.push_back({"--trace", nullptr, "FILE", nullptr,
                     "write the mean- and maximum-frequency traces as CSV: header\n"
                     "time_s,mean_hz,max_hz,max_forward_hz,max_reverse_hz (and\n"
                     "mean_cm_s,max_cm_s,max_forward_cm_s,max_reverse_cm_s with\n"
                     "the sidecar's geometry), one row per segment (time = its\n"
                     "centre), taken on the band\n"
                     "--baseline and --fmax set; with --png they are also drawn\n"
                     "over the sonogram",
                     nullptr, [](Options& o, const std::string& n, const std::string& v) { set_file(o.trace, n, v); }});
        t.push_back({"--max-method", nullptr, "NAME", "method",
                     "how the maximum frequency is found (default " + method + "):\n"
                     "percentile  the highest bin edge with a share 1 - F of the\n"
                     "            segment's power above the noise floor beyond it\n"
                     "threshold   the highest bin whose 5-bin average is more\n"
                     "            than the margin above the noise floor\n"
                     "(the floor: the segment's 25th-percentile bin / ln(4/3)),\n"
                     "each direction on its own side of 0 Hz; max_hz follows the\n"
                     "record's net flow, else the other direction where that one\n"
                     "holds nothing above the margin",
                     nullptr, [](Options& o, const std::string& name, const std::string& value) {
                         const auto m = max_method_from_name(value);
                         if (!m) {
                             throw Error("unknown " + name + " '" + shown_arg(value) +
                                         "': use percentile or threshold");
                         }
                         o.trace_options.method = *m;
                     }});
        t.push_back({"--max-fraction", nullptr, "F", "fraction",
                     "percentile: the fraction F, 0.5 <= F < 1 (default " + shown(d.trace_options.fraction) + ")",
                     nullptr, [](Options& o, const std::string& name, const std::string& value) {
                         const double f = parse_number(name, value);
                         // The lower end is included and the upper is not: 0.5 is taken, and 1 is
                         // refused, since it would leave a share 1 - F of nothing beyond the edge.
                         if (!(f >= kMinMaxFraction && f < kMaxMaxFraction)) {
                             throw Error(name + " must be from 0.5 up to below 1, not " + shown_arg(value));
                         }
                         o.trace_options.fraction = f;
                     }});
        t.push_back({"--max-margin", nullptr, "DB", "margin_db",
                     "dB above the noise floor, above 0 and at most 100 (default\n" +
                         shown(d.trace_options.margin_db) + "): threshold's, and where a direction holds flow",
                     nullptr, [](Options& o, const std::string& name, const std::string& value) {
                         const double db = parse_number(name, value);
                         if (!(db > kMinMarginDb && db <= kMaxMarginDb)) {
                             throw Error(name + " must be above 0 dB and at most 100 dB, not " + shown_arg(value));
                         }
                         o.trace_options.margin_db = db;
                     }});
        t.push_back({"--indices", nullptr, "FILE", nullptr,
                     "write the clinical indices of each heartbeat as CSV: header\n"
                     "beat,start_s,end_s,psv_hz,edv_hz,min_hz,tamax_hz,pi,ri,sd,sbi\n"
                     "(and psv_cm_s,edv_cm_s,min_cm_s,tamax_cm_s with the sidecar's\n"
                     "geometry), then flags (aliased, wall, noise: what the\n"
                     "beat's indices measure instead of the flow), one row a beat from the foot of one systolic\n"
                     "upstroke to the next, from the maximum-frequency trace\n"
                     "smoothed over 10 ms either side; the summary gives their\n"
                     "medians",
                     nullptr,
                     [](Options& o, const std::string& n, const std::string& v) { set_file(o.indices, n, v); }});
        t.push_back({"--json", nullptr, "FILE", nullptr,
                     "write the summary's values as JSON, units in the names\n"
                     "(signal_power_db, mean_frequency_hz, median_psv_cm_s, ...),\n"
                     "at full precision; null where one does not apply",
                     nullptr, [](Options& o, const std::string& n, const std::string& v) { set_file(o.json, n, v); }});
        t.push_back({"--period", nullptr, "S", nullptr,
                     "the heartbeat period for --indices, s, from four trace hops\n"
                     "to the record's length (default: FILE.toml's [flow]\n"
                     "period_s, else found from the trace)",
                     nullptr, [](Options& o, const std::string& name, const std::string& value) {
                         const double s = parse_number(name, value);
                         // The bounds in the help need the trace hop and the record's length, so
                         // the run tests them later with check_given_period.
                         if (!(s > 0.0)) {
                             throw Error(name + " must be above 0 s, not " + shown_arg(value));
                         }
                         o.period_s = s;
                     }});
        t.push_back({"--overlay-traces", nullptr, nullptr, nullptr, "draw the traces over the sonogram without --trace",
                     &Options::overlay_traces});
        // Wins over both --trace and --overlay-traces in whatever order they are given, because
        // each switch sets its own member and the run combines them only after parsing.
        t.push_back({"--no-trace-overlay", nullptr, nullptr, nullptr, "do not draw them, even with --trace",
                     &Options::no_trace_overlay});
        t.push_back({"--clutter-filter", nullptr, "HZ", "clutter_filter",
                     "high-pass the record before anything else: a 4th-order\n"
                     "Butterworth on I and Q alike, removing forward and reverse\n"
                     "frequencies below HZ (-3 dB at HZ, at least 24 dB down at\n"
                     "HZ/2, within 0.02 dB from 2 HZ up, no ripple); HZ above 0\n"
                     "and below half the sample rate",
                     nullptr, [](Options& o, const std::string& name, const std::string& value) {
                         const double hz = parse_number(name, value);
                         // Only the lower limit can be tested here; half the sample rate is not
                         // settled until the sidecar has been read, and check_clutter_filter tests
                         // against it.
                         if (!(hz > 0.0)) {
                             throw Error(name + " must be above 0 Hz, not " + shown_arg(value));
                         }
                         o.clutter_hz = hz;
                     }});
        t.push_back({"--no-sidecar", nullptr, nullptr, nullptr, "ignore FILE.toml beside FILE", &Options::no_sidecar});
        t.push_back({"--velocity", nullptr, nullptr, nullptr,
                     "add a velocity_cm_s column to the CSV (needs FILE.toml's\n"
                     "carrier and geometry)",
                     &Options::velocity});
        t.push_back({"--help", "-h", nullptr, nullptr, "print this text and stop", &Options::help});
        t.push_back(
            {"--version", nullptr, nullptr, nullptr, "print the program's version and stop", &Options::version});
        return t;
    }();
    return table;
}

// The option's lines of the help: its names and value, then its text from
// column kHelpColumn, on a line of its own where the names reach it.
constexpr std::size_t kHelpColumn = 17;

std::string help_lines(const Option& option) {
    std::string out = "  ";
    if (option.other_name) out += std::string(option.other_name) + ", ";
    out += option.name;
    if (option.value) out += std::string(" ") + option.value;
    // At least one blank must stand between the names and the text. "  --indices FILE" is 16
    // characters and gets one blank; "  --max-margin DB" is 17, so its text starts on the next
    // line. The test also keeps the unsigned subtraction from going below zero.
    out += out.size() < kHelpColumn ? std::string(kHelpColumn - out.size(), ' ')
                                    : "\n" + std::string(kHelpColumn, ' ');
    // Each line break in the help text is followed by the indent, so a text in the table must not
    // end with one: it would leave a line of blanks before the break added at the end.
    for (const char c : option.help) {
        out += c;
        if (c == '\n') out += std::string(kHelpColumn, ' ');
    }
    return out + "\n";
}

}  // namespace

// Gives, for example, "--range" the name range_db. Entries without an argument are left out, and
// option_name then falls back to the command-line name for them.
OptionNames python_argument_names() {
    OptionNames names;
    for (const Option& option : option_table()) {
        if (option.argument) names.emplace(option.name, option.argument);
    }
    return names;
}

namespace {

// Compares whole names, so a shortened "--seg" is not found and neither is "--csv=FILE";
// parse_options has to cut off the value first. The pointer returned is into the static table and
// is not to be freed.
const Option* find_option(std::string_view arg) {
    for (const Option& option : option_table()) {
        if (arg == option.name || (option.other_name && arg == option.other_name)) return &option;
    }
    return nullptr;
}

}  // namespace

// A name that is not in the map is returned unchanged, so an empty map leaves the command-line
// names in the messages.
std::string option_name(std::string_view option, const OptionNames& names) {
    const auto found = names.find(option);
    return std::string(found != names.end() ? found->second : option);
}

void check_clutter_filter(const Options& o, const OptionNames& names) {
    // Half the rate itself is refused: at 8000 Hz, 3999 passes and 4000 throws. Without a filter
    // frequency there is nothing to test. Call it after the rate is final, or it compares with a
    // rate that is later replaced.
    if (o.clutter_hz && !(*o.clutter_hz < 0.5 * o.welch.rate)) {
        char text[160];
        std::snprintf(text, sizeof text, "%s %.10g Hz is not below half the sample rate (%.10g Hz)",
                      option_name("--clutter-filter", names).c_str(), *o.clutter_hz, 0.5 * o.welch.rate);
        throw Error(text);
    }
}

// The option lines come from the table in table order, so a new entry shows up here by itself; the
// text around them is fixed and has to be kept in step by hand.
std::string usage() {
    std::string options;
    for (const Option& option : option_table()) options += help_lines(option);
    return R"(usage: kelvadon-spectrum FILE [options]

Reads a kelvadon sample file (little-endian float32 I/Q pairs, in-phase
first, no header) and prints its Doppler spectrum summary: samples,
duration, signal power, peak and mean frequency, RMS bandwidth, and forward
against reverse power. Welch's method: the record is cut into overlapping
windowed segments whose power spectra are averaged.

Sign convention: z = I + jQ. Positive frequencies are forward flow, negative
frequencies reverse flow (a kelvadon run shows its flow at positive
frequencies).

options:
)" + options + R"(
When FILE.toml, the simulator's sidecar, stands beside FILE, the sample rate
is 1 / [run] dt_s from it unless --rate is given, and with its carrier
([wave] frequency_hz, speed_cm_s) and geometry ([transducers] distance1_cm,
angle1_deg when off the flow axis, distance2_cm, angle_deg; [sample_volume]
start_cm, length_cm; [probe] model) the summary gives the velocity scale
(and a pulsed probe's Nyquist velocity) and the picture a velocity axis in
cm/s.

Power is in the file's units squared; a spectrum bin holds the power in its
band (the bins add up to the signal power) and dB are 10 log10 of it.
Errors go to standard error after "error: " and end with status -1.
)";
}

Options parse_options(const std::vector<std::string>& args, const OptionNames& names) {
    Options o;
    // Set by "--" and not cleared again, so everything after it is an input, which lets a file
    // name begin with a dash.
    bool inputs_only = false;
    std::vector<std::string> inputs;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // A lone "-" is an input, which the run reads as standard input. An empty argument is also
        // counted as an input rather than passed over, so it takes part in the count below.
        if (inputs_only || arg.empty() || arg[0] != '-' || arg == "-") {
            inputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
            inputs_only = true;
            continue;
        }
        // A switch takes no "=VALUE".
        if (const Option* option = find_option(arg); option && option->flag) {
            // The lookup above used the whole argument, so "--velocity=1" does not get here. It is
            // split below, found as an entry without a set function, and reported as an unknown
            // option.
            o.*(option->flag) = true;
            continue;
        }
        std::optional<std::string> inline_value;
        // Only the first equals sign splits, so "--title=a=b" has the value "a=b". The value is
        // copied out before arg is cut down to the name, since the cut discards it.
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        const Option* option = find_option(arg);
        if (!option || !option->set) {
            throw Error("unknown option " + shown_arg(arg) + " (see --help)");
        }
        std::string value;
        // Asks whether a value was attached, not whether it is empty: "--csv=" passes on an empty
        // value and does not swallow the next argument.
        if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like, so "--fmax -5" reaches the range
            // check and gets its message. Moving i on keeps the loop from reading the value again
            // as an option or an input.
            value = args[++i];
        } else {
            throw Error(arg + " needs a value (see --help)");
        }
        // Runs at once, in command-line order, so when an option is repeated the last value stays,
        // though every earlier one must have been valid too.
        option->set(o, option_name(arg, names), value);
    }
    // Before the checks on inputs, so that --help and --version work without a sample file. The
    // input member is not filled in on this path; the caller must look at these two switches
    // first.
    if (o.help || o.version) {
        return o;
    }
    // Tested after the loop because --indices may come after --period on the command line.
    if (o.period_s && !o.indices) {
        throw Error("--period is the heartbeat period of --indices; give --indices FILE with it");
    }
    if (inputs.empty()) {
        throw Error("no sample file given (usage: kelvadon-spectrum FILE [options]; see --help)");
    }
    // The message shows the first two names, and ", ..." from the third on, so an unquoted
    // wildcard does not fill the screen.
    if (inputs.size() > 1) {
        throw Error("one sample file at a time, not " + std::to_string(inputs.size()) + " (" + shown_arg(inputs[0]) + ", " +
                    shown_arg(inputs[1]) + (inputs.size() > 2 ? ", ..." : "") + ")");
    }
    o.input = inputs[0];
    return o;
}

}  // namespace kelvadon::spectrum
