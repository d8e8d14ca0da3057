// kelvadon-spectrum: the Doppler power spectrum, sonogram and directional
// audio of a kelvadon sample file.


#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/count_text.hpp"
#include "common/shown_arg.hpp"
#include "common/version.hpp"
#include "io/standard_streams.hpp"
#include "spectrum/analysis.hpp"
#include "spectrum/clutter_filter.hpp"
#include "spectrum/csv.hpp"
#include "spectrum/direction_wav.hpp"
#include "spectrum/error.hpp"
#include "spectrum/indices.hpp"
#include "spectrum/json_summary.hpp"
#include "spectrum/options.hpp"
#include "spectrum/output_file.hpp"
#include "spectrum/report.hpp"
#include "spectrum/samples.hpp"
#include "spectrum/sidecar.hpp"
#include "spectrum/sonogram_png.hpp"
#include "spectrum/trace.hpp"
#include "spectrum/welch.hpp"

namespace {

using namespace kelvadon::spectrum;

// Names in the summary are shown safely but not cut short.
constexpr std::size_t kLongestShownName = 4096;

constexpr std::size_t kBlock = 1 << 14;  // samples read at a time

// Cuts after the last slash: runs/a.dat gives a.dat, a name with no slash comes back whole, and
// one that ends in a slash gives an empty string.
std::string base_name(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Standard output takes the summary; a failure to write it is an error.
void put_out(const std::string& text) {
    // Cleared so that the message below cannot show an error left over from an earlier call; if
    // the write fails without setting errno, the text is just "write failed".
    errno = 0;
    // The flush belongs to the test: fputs may only fill the buffer, and a full disk or closed
    // pipe would then show up at exit, too late for an error message.
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
        throw Error("cannot write the summary to standard output: " +
                    std::string(errno != 0 ? std::strerror(errno) : "write failed"));
    }
}

// Refuses an output that would replace the input or a file beside it that
// belongs to it, and two outputs that name one file.
void check_outputs(const std::vector<OutputFile*>& outputs, const SampleSource& source, const std::string& input) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const OutputFile& a = *outputs[i];
        // The record's own files (the samples, the sidecar, the SigMF file)
        // are the run's only account of it.
        if (const auto what = record_file_replaced(a, input, {source.device(), source.inode()})) {
            throw Error(a.option() + " " + a.name() + " is " + *what + "; choose another name for the output");
        }
        for (std::size_t j = 0; j < i; ++j) {
            const OutputFile& b = *outputs[j];
            const bool same = (a.existing() && b.existing() && *a.existing() == *b.existing()) ||
                              a.resolved() == b.resolved();
            if (same) {
                throw Error(b.option() + " and " + a.option() + " both name " + a.name() +
                            "; give each output its own file");
            }
        }
    }
}

// The sample rate: --rate, else 1 / the sidecar's [run] dt_s, else the
// default; where it came from, for the summary ("" for the default).
std::string resolve_rate(Options& o, const std::optional<Sidecar>& sidecar) {
    if (o.rate_given) return "--rate";
    if (!sidecar) return "";
    if (!sidecar->dt_s) {
        throw Error(sidecar->name + " gives no [run] dt_s; give --rate, or --no-sidecar for the default");
    }
    o.welch.rate = rate_of_step(*sidecar->dt_s, sidecar->name + ": [run] dt_s");
    return kelvadon::shown_arg(sidecar->path, kLongestShownName) + " (1 / dt_s)";
}

// The velocity scale of the sidecar's carrier and geometry, cm/s per Hz;
// --velocity refuses a record without one.
std::optional<double> velocity_scale(const Options& o, const std::optional<Sidecar>& sidecar) {
    std::optional<double> scale;
    if (sidecar && sidecar->geometry) scale = cm_s_per_hz(*sidecar->geometry);
    if (!o.velocity || scale) return scale;
    if (sidecar && sidecar->geometry) {
        char factor[32];
        std::snprintf(factor, sizeof factor, "%.6g", doppler_factor(*sidecar->geometry));
        throw Error("--velocity: the geometry in " + sidecar->name + " gives the Doppler factor " + factor +
                    " (the sum of the directions to the transducer points along the flow axis): flow along the "
                    "axis shifts nothing there, so no frequency stands for a velocity");
    }
    if (!sidecar) throw Error("--velocity needs the sidecar FILE.toml with the carrier and geometry");
    // A pulsed probe does not use the first point.
    const char* points =
        sidecar->probe == "pulsed" ? "distance2_cm, angle_deg" : "distance1_cm, distance2_cm, angle_deg";
    throw Error("--velocity: " + sidecar->name +
                " does not give the carrier and geometry of a Doppler shift ([wave] frequency_hz, speed_cm_s; "
                "[transducers] " + points + "; [sample_volume] start_cm, length_cm)");
}

// The indices' lines of the summary and their warnings, and the beats for
// the file. The heartbeat period: --period, else the sidecar's, else the
// trace's; a steady record gives no beats, and an indices file of its
// header alone.
struct IndicesReport {
    Beats beats;
    std::optional<double> period_s;
    std::string period_source;
    std::string text;
    std::string warnings;
};

IndicesReport indices_report(const Options& o, const std::optional<Sidecar>& sidecar, const AnalysisResult& r,
                             std::optional<double> cm_s_per_hz) {
    IndicesReport out;
    if (o.period_s) check_given_period(*o.period_s, o.welch, r.samples, "--period");
    const HeartbeatPeriod period =
        heartbeat_period(o.period_s, sidecar ? sidecar->period_s : std::nullopt, r.points);
    if (!period.s) {
        out.text = std::string("beats              none: ") + kNoPeriod + "\n";
        out.warnings = "warning: --indices: " + no_period_text() +
                       ", so the indices file holds its header only; give --period S for a pulsatile record\n";
        return out;
    }
    const std::string source =
        period.origin == PeriodOrigin::given ? "from --period"
        : period.origin == PeriodOrigin::record
            ? "from " + kelvadon::shown_arg(sidecar->path, kLongestShownName) + " ([flow] period_s)"
            : "found from the maximum-frequency trace";
    out.beats = beats_of(r.points, *period.s);
    out.period_s = period.s;
    out.period_source = source;
    out.text = indices_summary_text(out.beats.beats, *period.s, source, cm_s_per_hz);
    if (const std::string w = wall_warning(out.beats, "--clutter-filter HZ"); !w.empty()) {
        out.warnings = "warning: --indices: " + w + "\n";
    }
    return out;
}

int run(const std::vector<std::string>& args) {
    Options o = parse_options(args);
    if (o.help) {
        put_out(usage());
        return 0;
    }
    if (o.version) {
        put_out(kelvadon::version_line("kelvadon-spectrum"));
        return 0;
    }
    // The simulator's sidecar: the sample rate unless --rate says otherwise,
    // and the carrier and geometry for a velocity scale.
    std::optional<Sidecar> sidecar;
    if (!o.no_sidecar && o.input != "-") {
        sidecar = read_sidecar(o.input);
    }
    const std::string rate_source = resolve_rate(o, sidecar);
    check_options_at_rate(o);
    const std::optional<double> cm_s_per_hz = velocity_scale(o, sidecar);
    std::optional<OutputFile> csv;
    std::optional<OutputFile> png;
    std::optional<OutputFile> wav;
    std::optional<OutputFile> trace;
    std::optional<OutputFile> indices;
    std::optional<OutputFile> json;
    std::vector<OutputFile*> outputs;
    if (o.csv) outputs.push_back(&csv.emplace("--csv", *o.csv));
    if (o.png) outputs.push_back(&png.emplace("--png", *o.png));
    if (o.wav) outputs.push_back(&wav.emplace("--wav", *o.wav));
    if (o.trace) outputs.push_back(&trace.emplace("--trace", *o.trace));
    if (o.indices) outputs.push_back(&indices.emplace("--indices", *o.indices));
    if (o.json) outputs.push_back(&json.emplace("--json", *o.json));

    // The picture needs the record's length before it starts; the audio is
    // made from a second reading.
    SampleSource source(o.input, o.png || o.wav);
    if (sidecar && sidecar->steps && source.count() && static_cast<long long>(*source.count()) != *sidecar->steps) {
        throw Error(sidecar->name + ": [run] steps " + std::to_string(*sidecar->steps) + ", but " +
                    kelvadon::shown_arg(o.input, kLongestShownName) + " holds " +
                    kelvadon::count_text(*source.count(), "sample") +
                    ": the sidecar is not this recording's (give --no-sidecar to read it without)");
    }
    check_outputs(outputs, source, o.input);
    if (o.period_s && source.count()) check_given_period(*o.period_s, o.welch, *source.count(), "--period");
    if (o.wav && !wav_rate_fits(o.welch.rate)) {
        throw Error("a WAV file cannot carry a sample rate of " + std::to_string(o.welch.rate) + " Hz");
    }
    for (OutputFile* out : outputs) {
        out->create();
    }

    // Every segment's trace, kept whole for the direction of the record's
    // net flow, where an output takes the traces.
    AnalysisNeeds needs;
    needs.picture = o.png.has_value();
    needs.traces = o.trace || o.indices;
    const bool overlay = o.png && (o.trace || o.overlay_traces) && !o.no_trace_overlay;
    std::optional<std::uint64_t> length;
    if (source.count()) length = *source.count();
    std::optional<TraceCsv> trace_csv;
    if (trace) {
        trace_csv.emplace(trace->write_path(), trace->name(), cm_s_per_hz);
    }
    Analysis analysis(o, length, needs);
    std::vector<std::complex<double>> block(kBlock);
    for (std::size_t got; (got = source.read(block)) > 0;) {
        analysis.add(std::span<std::complex<double>>(block.data(), got));
    }
    const AnalysisResult result = analysis.finish();
    const Spectra& spectra = result.spectra;
    if (trace_csv) {
        for (const TracePoint& point : result.points) trace_csv->add(point);
    }

    Record record = record_of(result, o);
    record.name = o.input == "-" ? "standard input" : kelvadon::shown_arg(o.input, kLongestShownName);
    record.rate_source = rate_source;
    if (cm_s_per_hz) {
        record.cm_s_per_khz = 1000.0 * *cm_s_per_hz;
        // One sample a pulse: the sample rate is the PRF.
        if (sidecar->probe == "pulsed") record.nyquist_cm_s = std::fabs(spectra.rate / 2 * *cm_s_per_hz);
    }
    std::string warnings = edge_warnings(record, spectra);
    IndicesReport beats;
    if (indices) {
        beats = indices_report(o, sidecar, result, cm_s_per_hz);
        warnings += beats.warnings;
    }
    put_out(summary_text(record, spectra, o.welch) + beats.text);
    if (!warnings.empty()) {
        std::fputs(warnings.c_str(), stderr);
        std::fflush(stderr);
    }

    std::string lines;
    if (csv) {
        write_spectrum_csv(csv->write_path(), csv->name(), spectra,
                           o.velocity ? cm_s_per_hz : std::optional<double>());
        lines += "spectrum CSV       " + kelvadon::shown_arg(csv->path(), kLongestShownName) + "\n";
    }
    if (trace) {
        trace_csv->close();
        lines += "trace CSV          " + kelvadon::shown_arg(trace->path(), kLongestShownName) + " (maximum by " +
                 std::string(max_method_name(o.trace_options.method)) + ")\n";
    }
    if (indices) {
        write_indices_csv(indices->write_path(), indices->name(), beats.beats.beats, cm_s_per_hz);
        lines += "indices CSV        " + kelvadon::shown_arg(indices->path(), kLongestShownName) + " (maximum by " +
                 std::string(max_method_name(o.trace_options.method)) + ")\n";
    }
    if (json) {
        std::optional<BeatsSummary> beats_summary;
        if (indices) beats_summary = BeatsSummary{beats.beats.beats, beats.period_s, beats.period_source};
        write_text_file(json->write_path(), json->name(),
                        summary_json(record, spectra, o.welch, cm_s_per_hz, beats_summary));
        lines += "JSON summary       " + kelvadon::shown_arg(json->path(), kLongestShownName) + "\n";
    }
    if (png) {
        PictureOptions picture = o.picture;
        picture.cm_s_per_hz = cm_s_per_hz;
        if (overlay) {
            picture.traces = result.trace_options;
        }
        if (sidecar && sidecar->probe == "pulsed") picture.nyquist_hz = 0.5 * spectra.rate;
        picture.title = o.title ? *o.title
                                : picture_title(o.input == "-" ? std::string("standard input") : base_name(o.input),
                                                sidecar ? &*sidecar : nullptr);
        write_picture(png->write_path(), png->path(), png->name(), spectra, *result.columns, picture);
        lines += "picture            " + kelvadon::shown_arg(png->path(), kLongestShownName) + "\n";
    }
    if (wav) {
        const auto replay = [&](const std::function<void(std::span<const std::complex<double>>)>& each) {
            source.rewind();
            ClutterFilter* filter = analysis.restarted_filter();
            for (std::size_t got; (got = source.read(block)) > 0;) {
                if (filter) {
                    filter->apply(std::span<std::complex<double>>(block.data(), got));
                }
                each(std::span<const std::complex<double>>(block.data(), got));
            }
        };
        const double gain = write_direction_wav(wav->write_path(), wav->name(), replay, record.samples,
                                                result.in_phase_mean, o.welch.rate);
        char text[64];
        std::snprintf(text, sizeof text, " (left forward, right reverse, gain %.6g)\n", gain);
        lines += "audio              " + kelvadon::shown_arg(wav->path(), kLongestShownName) + text;
    }
    // Only a run that could report everything leaves its files.
    put_out(lines);
    for (OutputFile* out : outputs) {
        out->commit();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that closes the pipe would otherwise kill the process by signal; with the signal
    // ignored, the write fails and put_out can throw.
    std::signal(SIGPIPE, SIG_IGN);
    // A descriptor among 0, 1, 2 that is closed would be taken by the next
    // file opened; keep it taken.
    const kelvadon::ClosedStandardStreams closed = kelvadon::occupy_closed_standard_streams();
    try {
        if (closed.out()) {
            throw Error("cannot write the summary to standard output: it is closed");
        }
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "error: out of memory\n");
        // POSIX keeps the low eight bits, so the shell sees status 255.
        return -1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return -1;
    }
}
