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
#include "spectrum/clutter_filter.hpp"
#include "spectrum/csv.hpp"
#include "spectrum/direction_wav.hpp"
#include "spectrum/error.hpp"
#include "spectrum/indices.hpp"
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

std::string base_name(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Standard output takes the summary; a failure to write it is an error.
void put_out(const std::string& text) {
    errno = 0;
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
    std::string rate_source = o.rate_given ? "--rate" : "";
    if (sidecar && !o.rate_given) {
        if (!sidecar->dt_s) {
            throw Error(sidecar->name + " gives no [run] dt_s; give --rate, or --no-sidecar for the default");
        }
        const double rate = 1.0 / *sidecar->dt_s;
        if (!rate_in_range(rate)) {
            char dt[32];
            std::snprintf(dt, sizeof dt, "%.6g", *sidecar->dt_s);
            throw Error(sidecar->name + ": [run] dt_s " + dt + " s is out of range: " + kRateRange);
        }
        o.welch.rate = rate;
        rate_source = kelvadon::shown_arg(sidecar->path, kLongestShownName) + " (1 / dt_s)";
    }
    check_clutter_filter(o);
    check_band(o.picture, o.welch.rate, o.welch.segment);
    std::optional<double> cm_s_per_hz;
    if (sidecar && sidecar->geometry) {
        cm_s_per_hz = kelvadon::spectrum::cm_s_per_hz(*sidecar->geometry);
    }
    if (o.velocity && !cm_s_per_hz && sidecar && sidecar->geometry) {
        char factor[32];
        std::snprintf(factor, sizeof factor, "%.6g", doppler_factor(*sidecar->geometry));
        throw Error("--velocity: the geometry in " + sidecar->name + " gives the Doppler factor " + factor +
                    " (the sum of the directions to the transducer points along the flow axis): flow along the "
                    "axis shifts nothing there, so no frequency stands for a velocity");
    }
    if (o.velocity && !cm_s_per_hz) {
        if (!sidecar) throw Error("--velocity needs the sidecar FILE.toml with the carrier and geometry");
        // A pulsed probe does not use the first point.
        const char* points =
            sidecar->probe == "pulsed" ? "distance2_cm, angle_deg" : "distance1_cm, distance2_cm, angle_deg";
        throw Error("--velocity: " + sidecar->name +
                    " does not give the carrier and geometry of a Doppler shift ([wave] frequency_hz, speed_cm_s; "
                    "[transducers] " + points + "; [sample_volume] start_cm, length_cm)");
    }
    std::optional<OutputFile> csv;
    std::optional<OutputFile> png;
    std::optional<OutputFile> wav;
    std::optional<OutputFile> trace;
    std::optional<OutputFile> indices;
    std::vector<OutputFile*> outputs;
    if (o.csv) outputs.push_back(&csv.emplace("--csv", *o.csv));
    if (o.png) outputs.push_back(&png.emplace("--png", *o.png));
    if (o.wav) outputs.push_back(&wav.emplace("--wav", *o.wav));
    if (o.trace) outputs.push_back(&trace.emplace("--trace", *o.trace));
    if (o.indices) outputs.push_back(&indices.emplace("--indices", *o.indices));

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
    if (o.period_s && source.count()) {
        check_period(*o.period_s, static_cast<double>(hop_length(o.welch)) / o.welch.rate,
                     static_cast<double>(*source.count()) / o.welch.rate, "--period");
    }
    const WelchOptions& welch = o.welch;
    if (o.wav && !wav_rate_fits(welch.rate)) {
        throw Error("a WAV file cannot carry a sample rate of " + std::to_string(welch.rate) + " Hz");
    }
    for (OutputFile* out : outputs) {
        out->create();
    }

    std::optional<SonogramColumns> columns;
    const std::size_t segments = source.count() ? segment_count(*source.count(), welch) : 0;
    if (o.png && segments > 0) {
        columns.emplace(o.picture, welch.rate, welch.segment, hop_length(welch), segments);
    }
    const bool overlay = o.png && (o.trace || o.overlay_traces) && !o.no_trace_overlay;
    std::optional<TraceCsv> trace_csv;
    if (trace) {
        trace_csv.emplace(trace->write_path(), trace->name());
    }
    const std::size_t hop = hop_length(welch);
    // Every segment's trace, on the band the picture shows: where the
    // spectrum reaches +-rate/2 and that band's edges, and, kept whole for
    // the direction of the record's net flow, the traces' outputs.
    const FrequencyBand band = shown_band(o.picture, welch.rate);
    const TraceOptions trace_options = traces_on_shown_band(o.trace_options, o.picture, welch.rate);
    const bool band_given = trace_options.band.has_value();
    // The picture's traces fit its band, drawn or not.
    const bool keep_traces = trace_csv || indices || columns;
    TraceSeries series(welch.rate, trace_options, keep_traces);
    const auto segment_sink = [&](std::size_t seg, std::span<const double> row) {
        if (columns) {
            columns->add(seg, row);
        }
        series.add(row);
    };
    WelchStream stream(welch, WelchStream::SegmentSink(segment_sink));
    // The clutter filter comes before everything; the audio's second reading
    // filters again from rest. Its fade-in depends on the record's length,
    // where that is known (a pipe is taken as long).
    std::optional<ClutterFilter> filter;
    if (o.clutter_hz) {
        std::optional<std::size_t> length;
        if (source.count()) length = static_cast<std::size_t>(*source.count());
        filter.emplace(*o.clutter_hz, welch.rate, length);
    }
    // The signal power is the filtered record's from the end of the
    // filter's fade-in, which only takes power away.
    const std::size_t fade = filter ? filter->fade_length() : 0;
    std::size_t read = 0;
    double power_sum = 0.0;
    double faded_sum = 0.0;
    double in_phase_sum = 0.0;
    std::vector<std::complex<double>> block(kBlock);
    for (std::size_t got; (got = source.read(block)) > 0;) {
        if (filter) {
            filter->apply(std::span<std::complex<double>>(block.data(), got));
        }
        const std::span<const std::complex<double>> z(block.data(), got);
        for (const auto& v : z) {
            (read++ < fade ? faded_sum : power_sum) += std::norm(v);
            in_phase_sum += v.real();
        }
        stream.add(z);
    }
    const Spectra spectra = stream.finish();
    // The indices need the whole trace: a point a segment.
    std::vector<TracePoint> trace_points;
    {
        const std::vector<SegmentTrace> all = series.finish();
        for (std::size_t seg = 0; seg < all.size(); ++seg) {
            const SegmentTrace& t = all[seg];
            const TracePoint point = point_of(t, segment_centre_s(seg, hop, welch.segment, welch.rate));
            if (trace_csv) trace_csv->add(point);
            if (indices) trace_points.push_back(point);
            if (columns) columns->add_trace(seg, t);  // drawn with overlay; it fits the band in any case
        }
    }
    Record record;
    record.name = o.input == "-" ? "standard input" : kelvadon::shown_arg(o.input, kLongestShownName);
    record.samples = stream.samples();
    if (record.samples > fade) {
        record.power = power_sum / static_cast<double>(record.samples - fade);
        record.fade_samples = fade;
    } else {
        record.power = (faded_sum + power_sum) / static_cast<double>(record.samples);
    }
    record.rate_source = rate_source;
    if (cm_s_per_hz) {
        record.cm_s_per_khz = 1000.0 * *cm_s_per_hz;
        // One sample a pulse: the sample rate is the PRF.
        if (sidecar->probe == "pulsed") record.nyquist_cm_s = std::fabs(spectra.rate / 2 * *cm_s_per_hz);
    }
    record.clutter_hz = o.clutter_hz;
    record.segments_at_nyquist = series.at_nyquist();
    if (band_given) {
        record.band = std::pair(band.lo, band.hi);
        record.segments_at_band_edge = series.at_band_edge();
    }
    // The heartbeat period: --period, else the sidecar's, else the trace's.
    std::vector<BeatIndices> beats;
    std::string indices_text;
    std::string warnings = edge_warnings(record, spectra);
    if (indices) {
        if (o.period_s) {
            check_period(*o.period_s, static_cast<double>(hop) / welch.rate,
                         static_cast<double>(record.samples) / welch.rate, "--period");
        }
        std::optional<double> period = o.period_s;
        std::string period_source = "from --period";
        if (!period && sidecar && sidecar->period_s) {
            period = sidecar->period_s;
            period_source = "from " + kelvadon::shown_arg(sidecar->path, kLongestShownName) + " ([flow] period_s)";
        }
        if (!period) {
            period = trace_period(trace_points);
            period_source = "found from the maximum-frequency trace";
        }
        std::string warnings_text;
        if (!period) {
            // A steady record: the other outputs all the same, and an
            // indices file of its header alone.
            indices_text = "beats              none: no heartbeat period shows in the maximum-frequency trace\n";
            warnings_text = "warning: --indices: no heartbeat period shows in the maximum-frequency trace (no "
                            "autocorrelation peak of 0.3 or more from 0.3 s to 3 s, or to half the record), so the "
                            "indices file holds its header only; give --period S for a pulsatile record\n";
        } else {
            beats = beat_indices(trace_points, *period);
            indices_text = indices_summary_text(beats, *period, period_source, cm_s_per_hz);
            std::size_t walled = 0;
            for (const BeatIndices& b : beats) walled += b.wall_share > kWallShareWarning ? 1 : 0;
            if (walled > 0) {
                warnings_text = "warning: --indices: in " + std::to_string(walled) + " of " +
                                std::to_string(beats.size()) +
                                (beats.size() == 1 ? " beat" : " beats") +
                                " more than half the power lies within two bins of 0 Hz, and the indices measure "
                                "it: a wall's echo, unfiltered (give --clutter-filter HZ), or blood standing "
                                "nearly still\n";
            }
        }
        warnings += warnings_text;
    }
    put_out(summary_text(record, spectra, welch) + indices_text);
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
        write_indices_csv(indices->write_path(), indices->name(), beats, cm_s_per_hz);
        lines += "indices CSV        " + kelvadon::shown_arg(indices->path(), kLongestShownName) + " (maximum by " +
                 std::string(max_method_name(o.trace_options.method)) + ")\n";
    }
    if (png) {
        columns->finish();
        PictureOptions picture = o.picture;
        picture.cm_s_per_hz = cm_s_per_hz;
        if (overlay) {
            picture.traces = trace_options;
        }
        if (sidecar && sidecar->probe == "pulsed") picture.nyquist_hz = 0.5 * spectra.rate;
        picture.title = o.title ? *o.title
                                : picture_title(o.input == "-" ? std::string("standard input") : base_name(o.input),
                                                sidecar ? &*sidecar : nullptr);
        write_picture(png->write_path(), png->path(), png->name(), spectra, *columns, picture);
        lines += "picture            " + kelvadon::shown_arg(png->path(), kLongestShownName) + "\n";
    }
    if (wav) {
        const auto replay = [&](const std::function<void(std::span<const std::complex<double>>)>& each) {
            source.rewind();
            if (filter) {
                filter->reset();
            }
            for (std::size_t got; (got = source.read(block)) > 0;) {
                if (filter) {
                    filter->apply(std::span<std::complex<double>>(block.data(), got));
                }
                each(std::span<const std::complex<double>>(block.data(), got));
            }
        };
        const double gain = write_direction_wav(wav->write_path(), wav->name(), replay, record.samples,
                                                in_phase_sum / static_cast<double>(record.samples), welch.rate);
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
        return -1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return -1;
    }
}
