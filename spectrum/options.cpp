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

double parse_number(const std::string& option, const std::string& text) {
    double v = 0.0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc() || ptr != end || text.empty() || !std::isfinite(v)) {
        throw Error(option + " wants a number, not '" + shown_arg(text) + "'");
    }
    return v;
}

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
    const auto x = text.find('x');
    if (x == std::string::npos) {
        throw Error(name + " wants WIDTHxHEIGHT in pixels, not '" + shown_arg(text) + "'");
    }
    const long long w = parse_integer(name, text.substr(0, x));
    const long long h = parse_integer(name, text.substr(x + 1));
    if (w < kMinPictureWidth || h < kMinPictureHeight || w > 20000 || h > 20000) {
        throw Error(name + " " + shown_arg(text) + " is out of range: the picture is at least " +
                    std::to_string(kMinPictureWidth) + "x" + std::to_string(kMinPictureHeight) +
                    " and at most 20000x20000 pixels");
    }
    picture.width = static_cast<int>(w);
    picture.height = static_cast<int>(h);
}

}  // namespace

bool rate_in_range(double rate) { return rate >= kMinRate && rate <= kMaxRate; }

std::string option_name(std::string_view option, const OptionNames& names) {
    const auto found = names.find(option);
    return std::string(found != names.end() ? found->second : option);
}

void check_clutter_filter(const Options& o, const OptionNames& names) {
    if (o.clutter_hz && !(*o.clutter_hz < 0.5 * o.welch.rate)) {
        char text[160];
        std::snprintf(text, sizeof text, "%s %.10g Hz is not below half the sample rate (%.10g Hz)",
                      option_name("--clutter-filter", names).c_str(), *o.clutter_hz, 0.5 * o.welch.rate);
        throw Error(text);
    }
}

std::string usage() {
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
  --csv FILE     write the averaged spectrum as CSV: header frequency_hz,power_db,
                 one row per bin from -rate/2 up to below +rate/2
  --png FILE     write a picture: the sonogram (time against frequency,
                 power in dB as colour) above the averaged spectrum, as PNG,
                 SVG or PDF by FILE's extension (.png, .svg, .pdf, any case)
  --title TEXT   the picture's title (default: the scenario from FILE.toml,
                 else FILE's name)
  --wav FILE     write the direction-separated audio as a stereo 16-bit WAV at
                 the sample rate: left = forward flow, right = reverse flow,
                 both scaled by one gain so the loudest sample is at 90% of
                 full scale
  --rate HZ      sample rate of FILE, from 0.001 to 1e12 (default 32000: one
                 pair every 3.125e-05 s)
  --segment N    samples per segment, even, at least 4 (default 256)
  --overlap F    fraction of a segment shared with the next, 0 <= F < 1
                 (default 0.5)
  --window NAME  hann, hamming, blackman or rectangular (default hann)
  --range DB     dB shown below the strongest value in the picture, from 0.01
                 to 10000 (default 60)
  --size WxH     picture size in pixels (default 960x720, at least 480x360)
  --baseline F   the picture's 0 Hz line with the fraction F of its band below
                 it, 0 <= F < 1 (0.5 when only --fmax is given); a shift
                 beyond -rate/2 or +rate/2 shows there what aliases to it, as
                 an instrument does
  --fmax HZ      the top of the picture's band in Hz, the band being
                 fmax / (1 - F) wide, from two bins (2 rate / segment) up to
                 the sample rate, so HZ from 2 (1 - F) rate / segment up to
                 (1 - F) rate (with only --baseline the band is the sample
                 rate wide); without either, the band is fitted to the
                 record: the traces' and the averaged spectrum's span with
                 0 Hz, a tenth beyond either end
  --trace FILE   write the mean- and maximum-frequency traces as CSV: header
                 time_s,mean_hz,max_hz,max_forward_hz,max_reverse_hz, one
                 row per segment (time = its centre), taken on the band
                 --baseline and --fmax set; with --png they are also drawn
                 over the sonogram
  --max-method NAME
                 how the maximum frequency is found (default percentile):
                 percentile  the highest bin edge with a share 1 - F of the
                             segment's power above the noise floor beyond it
                 threshold   the highest bin whose 5-bin average is more
                             than the margin above the noise floor
                 (the floor: the segment's 25th-percentile bin / ln(4/3)),
                 each direction on its own side of 0 Hz; max_hz follows the
                 record's net flow, else the other direction where that one
                 holds nothing above the margin
  --max-fraction F
                 percentile: the fraction F, 0.5 <= F < 1 (default 0.95)
  --max-margin DB
                 dB above the noise floor, above 0 and at most 100 (default
                 10): threshold's, and where a direction holds flow
  --indices FILE write the clinical indices of each heartbeat as CSV: header
                 beat,start_s,end_s,psv_hz,edv_hz,min_hz,tamax_hz,pi,ri,sd,sbi
                 (and psv_cm_s,edv_cm_s,min_cm_s,tamax_cm_s with the sidecar's
                 geometry), then flags (aliased, wall, noise: what the
                 beat's indices measure instead of the flow), one row a beat from the foot of one systolic
                 upstroke to the next, from the maximum-frequency trace
                 smoothed over 10 ms either side; the summary gives their
                 medians
  --period S     the heartbeat period for --indices, s, from four trace hops
                 to the record's length (default: FILE.toml's [flow]
                 period_s, else found from the trace)
  --overlay-traces
                 draw the traces over the sonogram without --trace
  --no-trace-overlay
                 do not draw them, even with --trace
  --clutter-filter HZ
                 high-pass the record before anything else: a 4th-order
                 Butterworth on I and Q alike, removing forward and reverse
                 frequencies below HZ (-3 dB at HZ, at least 24 dB down at
                 HZ/2, within 0.02 dB from 2 HZ up, no ripple); HZ above 0
                 and below half the sample rate
  --no-sidecar   ignore FILE.toml beside FILE
  --velocity     add a velocity_cm_s column to the CSV (needs FILE.toml's
                 carrier and geometry)
  -h, --help     print this text and stop
  --version      print the program's version and stop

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
    bool inputs_only = false;
    std::vector<std::string> inputs;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (inputs_only || arg.empty() || arg[0] != '-' || arg == "-") {
            inputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
            inputs_only = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            o.help = true;
            continue;
        }
        if (arg == "--version") {
            o.version = true;
            continue;
        }
        if (arg == "--no-sidecar") {
            o.no_sidecar = true;
            continue;
        }
        if (arg == "--velocity") {
            o.velocity = true;
            continue;
        }
        if (arg == "--overlay-traces") {
            o.overlay_traces = true;
            continue;
        }
        if (arg == "--no-trace-overlay") {
            o.no_trace_overlay = true;
            continue;
        }
        std::optional<std::string> inline_value;
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        static constexpr std::string_view kValued[] = {
            "--csv",   "--png",  "--wav",   "--rate",       "--segment",      "--overlap",    "--window",
            "--range", "--size", "--trace", "--max-method", "--max-fraction", "--max-margin", "--clutter-filter",
            "--indices", "--period", "--baseline", "--fmax", "--title"};
        bool known = false;
        for (std::string_view name : kValued) {
            known = known || arg == name;
        }
        if (!known) {
            throw Error("unknown option " + shown_arg(arg) + " (see --help)");
        }
        std::string value;
        if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            throw Error(arg + " needs a value (see --help)");
        }
        const std::string name = option_name(arg, names);

        if (arg == "--png" && !value.empty()) {
            figure_format(value, name);  // refuses a name that is not .png, .svg or .pdf
        }
        if (arg == "--title") {
            o.title = value;
        } else if (arg == "--csv" || arg == "--png" || arg == "--wav" || arg == "--trace" || arg == "--indices") {
            if (value.empty()) {
                throw Error(name + " needs a file name");
            }
            (arg == "--csv"     ? o.csv
             : arg == "--png"   ? o.png
             : arg == "--wav"   ? o.wav
             : arg == "--trace" ? o.trace
                                : o.indices) = value;
        } else if (arg == "--period") {
            const double s = parse_number(name, value);
            if (!(s > 0.0)) {
                throw Error(name + " must be above 0 s, not " + shown_arg(value));
            }
            o.period_s = s;
        } else if (arg == "--max-method") {
            const auto m = max_method_from_name(value);
            if (!m) {
                throw Error("unknown " + name + " '" + shown_arg(value) + "': use percentile or threshold");
            }
            o.trace_options.method = *m;
        } else if (arg == "--max-fraction") {
            const double f = parse_number(name, value);
            if (!(f >= kMinMaxFraction && f < kMaxMaxFraction)) {
                throw Error(name + " must be from 0.5 up to below 1, not " + shown_arg(value));
            }
            o.trace_options.fraction = f;
        } else if (arg == "--max-margin") {
            const double db = parse_number(name, value);
            if (!(db > kMinMarginDb && db <= kMaxMarginDb)) {
                throw Error(name + " must be above 0 dB and at most 100 dB, not " + shown_arg(value));
            }
            o.trace_options.margin_db = db;
        } else if (arg == "--clutter-filter") {
            const double hz = parse_number(name, value);
            if (!(hz > 0.0)) {
                throw Error(name + " must be above 0 Hz, not " + shown_arg(value));
            }
            o.clutter_hz = hz;
        } else if (arg == "--baseline") {
            const double f = parse_number(name, value);
            if (!(f >= 0.0 && f < kMaxBaseline)) {
                throw Error(name + " must be a fraction from 0 up to below 1, not " + shown_arg(value));
            }
            o.picture.baseline = f;
            o.picture.fit_band = false;
        } else if (arg == "--fmax") {
            const double hz = parse_number(name, value);
            if (!(hz > 0.0)) {
                throw Error(name + " must be above 0 Hz, not " + shown_arg(value));
            }
            o.picture.fmax = hz;
            o.picture.fit_band = false;
        } else if (arg == "--rate") {
            const double rate = parse_number(name, value);
            if (!(rate > 0.0)) {
                throw Error(name + " must be above 0 Hz, not " + shown_arg(value));
            }
            if (!rate_in_range(rate)) {
                throw Error(name + " " + shown_arg(value) + " is out of range: " + kRateRange);
            }
            o.welch.rate = rate;
            o.rate_given = true;
        } else if (arg == "--segment") {
            const long long n = parse_integer(name, value);
            if (n < 4 || n % 2 != 0 || n > (1LL << 24)) {
                throw Error(name + " must be an even number of samples from 4 to 16777216, not " + shown_arg(value));
            }
            o.welch.segment = static_cast<std::size_t>(n);
        } else if (arg == "--overlap") {
            const double f = parse_number(name, value);
            if (!(f >= 0.0 && f < 1.0)) {
                throw Error(name + " must be a fraction from 0 up to below 1, not " + shown_arg(value));
            }
            o.welch.overlap = f;
        } else if (arg == "--window") {
            const auto w = window_from_name(value);
            if (!w) {
                throw Error("unknown window '" + shown_arg(value) + "': use hann, hamming, blackman or rectangular");
            }
            o.welch.window = *w;
        } else if (arg == "--range") {
            const double db = parse_number(name, value);
            if (!(db > 0.0)) {
                throw Error(name + " must be above 0 dB, not " + shown_arg(value));
            }
            if (!(db >= kMinDbRange && db <= kMaxDbRange)) {
                throw Error(name + " " + shown_arg(value) + " is out of range: the picture shows from 0.01 to 10000 dB");
            }
            o.picture.db_range = db;
        } else {
            parse_size(name, value, o.picture);
        }
    }
    if (o.help || o.version) {
        return o;
    }
    if (o.period_s && !o.indices) {
        throw Error("--period is the heartbeat period of --indices; give --indices FILE with it");
    }
    if (inputs.empty()) {
        throw Error("no sample file given (usage: kelvadon-spectrum FILE [options]; see --help)");
    }
    if (inputs.size() > 1) {
        throw Error("one sample file at a time, not " + std::to_string(inputs.size()) + " (" + shown_arg(inputs[0]) + ", " +
                    shown_arg(inputs[1]) + (inputs.size() > 2 ? ", ..." : "") + ")");
    }
    o.input = inputs[0];
    return o;
}

}  // namespace kelvadon::spectrum
