// kelvadon._core: the simulator and the spectrum analysis for Python. The
// pure-Python layer (kelvadon/__init__.py) turns Python values into the
// scenario's --set syntax and the resolved TOML into dicts; everything that
// decides a number or a message is the programs' own code.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <toml++/toml.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/scenario_keys.hpp"
#include "common/toml_bounds.hpp"
#include "common/version.hpp"
#include "io/resources.hpp"
#include "sim/engine.hpp"
#include "sim/finish.hpp"
#include "sim/outputs.hpp"
#include "sim/probe_setup.hpp"
#include "sim/run_sequence.hpp"
#include "sim/scenario.hpp"
#include "spectrum/analysis.hpp"
#include "spectrum/clutter_filter.hpp"
#include "spectrum/csv.hpp"
#include "spectrum/error.hpp"
#include "spectrum/indices.hpp"
#include "spectrum/moments.hpp"
#include "spectrum/options.hpp"
#include "spectrum/output_file.hpp"
#include "spectrum/samples.hpp"
#include "spectrum/sidecar.hpp"
#include "spectrum/sonogram_png.hpp"
#include "synthesis/isa.hpp"
#include "spectrum/trace.hpp"
#include "spectrum/welch.hpp"

namespace py = pybind11;
using namespace kelvadon;
using namespace kelvadon::sim;

namespace {

// A resolved scenario, as Python holds it between parsing and the run.
struct ScenarioHandle {
    Scenario s;
};

// origins[i] names sets[i] in messages as the Python caller gave it.
ScenarioHandle load(const std::optional<std::string>& text, const std::string& source,
                    const std::optional<std::string>& path, const std::vector<std::string>& sets,
                    const std::vector<std::string>& origins) {
    // Parsing and checking take no time worth releasing the interpreter for.
    if (text) return {parse_scenario(*text, source, sets, origins)};
    return {load_scenario(path, sets, origins)};
}

// TOML as Python values: tables as dicts, arrays as lists.
py::object to_python(const toml::node& n) {
    if (const auto* t = n.as_table()) {
        py::dict d;
        for (auto&& [key, value] : *t) d[py::str(std::string(key.str()))] = to_python(value);
        return d;
    }
    if (const auto* a = n.as_array()) {
        py::list l;
        for (const toml::node& value : *a) l.append(to_python(value));
        return l;
    }
    if (const auto* i = n.as_integer()) return py::int_(i->get());
    if (const auto* f = n.as_floating_point()) return py::float_(f->get());
    if (const auto* s = n.as_string()) return py::str(s->get());
    if (const auto* b = n.as_boolean()) return py::bool_(b->get());
    std::ostringstream text;
    n.visit([&text](auto&& v) { text << v; });
    return py::str(text.str());  // dates and times, as TOML writes them
}

// A TOML text as a dict; source names it in the message of a parse error.
py::dict toml_dict(const std::string& text, const std::string& source) {
    if (const std::string beyond = toml_beyond_bounds(text); !beyond.empty()) {
        throw py::value_error(source + ": " + beyond);
    }
    try {
        return to_python(toml::parse(text, source)).cast<py::dict>();
    } catch (const toml::parse_error& e) {
        const std::string message =
            source + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
        throw py::value_error(message);
    }
}

// The pairs of a run, kept in memory.
class MemorySink : public SampleSink {
public:
    explicit MemorySink(std::vector<std::complex<float>>& z) : z_(z) {}
    bool put(float sumi, float sumq) override {
        try {
            z_.emplace_back(sumi, sumq);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

private:
    std::vector<std::complex<float>>& z_;
};

template <typename T>
py::array_t<T> to_array(std::vector<T>&& v) {
    auto* held = new std::vector<T>(std::move(v));
    py::capsule owner(held, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array_t<T>(static_cast<py::ssize_t>(held->size()), held->data(), owner);
}

// What the worker thread of a run leaves behind.
struct Outcome {
    std::exception_ptr error;
    std::string failure;  // a failure after the sample file was claimed, as kelvadon-sim words it
    bool finished = false;  // the files, when any, are complete
    std::optional<FinishPowers> powers;  // of the clutter and noise, when added
};

// The run in memory: the blood signal, the clutter and noise added to it
// there, then (when saving) the files written in kelvadon-sim's order. Runs
// on threads of their own share nothing: each generator's state is the
// run's, the builtin one too.
class MemoryTarget : public RunTarget {
public:
    MemoryTarget(std::vector<std::complex<float>>& z, std::optional<RunFiles>& files, const std::atomic<bool>& cancel)
        : z_(z), sink_(z), files_(files), cancel_(cancel) {}
    SampleSink& samples() override { return sink_; }
    FinishPowers add_after_run(const Scenario& s, double blood_power) override {
        MemoryPairs pairs(z_);
        return add_clutter_and_noise(s, blood_power, pairs);
    }
    void finish(const Scenario& s, const FinishPowers* powers) override {
        if (!files_) return;
        for (const std::complex<float>& v : z_) {
            if (!files_->samples().put(v.real(), v.imag())) throw SinkFailed();
        }
        if (cancel_.load()) throw Cancelled();
        files_->finish(s, program_version(), powers);
    }
    // Memory refused for a pair, or the file refused one.
    std::string sink_failure() const override {
        return files_ ? cannot_write(files_->name()).what() : "cannot allocate memory";
    }

private:
    std::vector<std::complex<float>>& z_;
    MemorySink sink_;
    std::optional<RunFiles>& files_;
    const std::atomic<bool>& cancel_;
};

// The run itself, on the worker thread, as kelvadon-sim makes it.
void run_worker(const Scenario& s, std::vector<std::complex<float>>& z, std::optional<RunFiles>& files,
                const std::atomic<bool>& cancel, Outcome& out) {
    RunControl control;
    control.cancel = &cancel;
    MemoryTarget target(z, files, cancel);
    RunOutcome run = run_scenario(s, target, control);
    out.powers = run.powers;
    out.failure = std::move(run.failure);
    out.error = run.error;
    out.finished = !out.error;
}

[[noreturn]] void memory_error(const std::string& message) {
    PyErr_SetString(PyExc_MemoryError, message.c_str());
    throw py::error_already_set();
}

// Runs on threads other than the interpreter's main one. Only the main
// thread sees to Python's signal handlers, so while such runs go on, a
// SIGINT is also counted here, on its way to the interpreter's own handler
// (chained: the interpreter's handling is unchanged); a run that sees the
// count move stops when Ctrl-C raises KeyboardInterrupt (Python's own
// handler for SIGINT in place). An interpreter that exits stops them too:
// at its exit (before it finalises), every such run is cancelled, and each
// one, once its worker has ended and its unfinished files are removed,
// waits there for the process to end instead of taking the interpreter
// back, which a finalising interpreter does not give. The state lives as
// long as the process (never destroyed under a run that waits).
struct ThreadRuns {
    struct Entry {
        std::atomic<bool>* cancel;
        bool parked = false;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Entry*> entries;
    bool exiting = false;
    bool chained = false;  // the SIGINT handler below is in place
};

ThreadRuns& thread_runs() {
    static ThreadRuns* const runs = new ThreadRuns;
    return *runs;
}

std::atomic<unsigned> sigint_count{0};
struct sigaction handler_before;  // the SIGINT handler chained to

extern "C" void count_sigint(int signum, siginfo_t* info, void* context) {
    sigint_count.fetch_add(1, std::memory_order_relaxed);
    if (handler_before.sa_flags & SA_SIGINFO) {
        handler_before.sa_sigaction(signum, info, context);
    } else {
        handler_before.sa_handler(signum);
    }
}

bool counting_sigint() {
    struct sigaction now{};
    return ::sigaction(SIGINT, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) && now.sa_sigaction == count_sigint;
}

// With the mutex held. A SIGINT that is ignored or ends the process by
// default needs no count.
void chain_sigint(ThreadRuns& r) {
    if (r.chained) return;
    struct sigaction now{};
    if (::sigaction(SIGINT, nullptr, &now) != 0) return;
    const bool function = (now.sa_flags & SA_SIGINFO) ? now.sa_sigaction != nullptr
                                                      : now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN;
    if (!function) return;
    handler_before = now;
    struct sigaction counting = now;
    counting.sa_flags = (now.sa_flags & ~SA_RESETHAND) | SA_SIGINFO;
    counting.sa_sigaction = count_sigint;
    r.chained = ::sigaction(SIGINT, &counting, nullptr) == 0;
}

// With the mutex held, once no run is left: the handler chained to goes
// back, unless another has replaced the counting one meanwhile.
void unchain_sigint(ThreadRuns& r) {
    if (!r.chained) return;
    if (counting_sigint()) ::sigaction(SIGINT, &handler_before, nullptr);
    r.chained = false;
}

// Whether Ctrl-C raises KeyboardInterrupt: Python's own handler is SIGINT's.
// With the interpreter held.
bool sigint_interrupts() {
    try {
        const py::module_ signal = py::module_::import("signal");
        return signal.attr("getsignal")(signal.attr("SIGINT")).is(signal.attr("default_int_handler"));
    } catch (const py::error_already_set&) {
        return false;
    }
}

bool on_main_thread() {
    const py::module_ threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// A run on a thread other than the main one, from its start to its end,
// with the interpreter held at both.
class ThreadRun {
public:
    explicit ThreadRun(std::atomic<bool>& cancel) : entry_{&cancel} {
        ThreadRuns& r = thread_runs();
        const std::lock_guard<std::mutex> lock(r.mutex);
        if (r.exiting) throw std::runtime_error("the interpreter is exiting: no run starts now");
        r.entries.push_back(&entry_);
        chain_sigint(r);
    }
    ~ThreadRun() {
        ThreadRuns& r = thread_runs();
        const std::lock_guard<std::mutex> lock(r.mutex);
        r.entries.erase(std::find(r.entries.begin(), r.entries.end(), &entry_));
        if (r.entries.empty()) unchain_sigint(r);
        r.changed.notify_all();
    }
    ThreadRun(const ThreadRun&) = delete;
    ThreadRun& operator=(const ThreadRun&) = delete;

    // Whether Ctrl-C has come since the last call and raises KeyboardInterrupt.
    // Without the interpreter; takes it to ask.
    bool interrupted() {
        const unsigned count = sigint_count.load(std::memory_order_relaxed);
        if (count == seen_) return false;
        seen_ = count;
        py::gil_scoped_acquire acquire;
        return sigint_interrupts();
    }
    // Without the interpreter, the run over: when the interpreter exits,
    // calls before() (to remove the unfinished files), then waits for the
    // process to end and does not return.
    template <typename Before>
    void park_if_exiting(Before before) {
        ThreadRuns& r = thread_runs();
        std::unique_lock<std::mutex> lock(r.mutex);
        if (!r.exiting) return;
        before();
        entry_.parked = true;
        r.changed.notify_all();
        for (;;) r.changed.wait(lock);
    }

private:
    ThreadRuns::Entry entry_;
    unsigned seen_ = sigint_count.load(std::memory_order_relaxed);
};

// At the interpreter's exit: cancels the runs on other threads and waits
// until each has ended and waits for the process to end.
void stop_thread_runs() {
    ThreadRuns& r = thread_runs();
    {
        const std::lock_guard<std::mutex> lock(r.mutex);
        r.exiting = true;
        for (ThreadRuns::Entry* e : r.entries) e->cancel->store(true);
    }
    py::gil_scoped_release release;
    std::unique_lock<std::mutex> lock(r.mutex);
    r.changed.wait(lock, [&] {
        return std::all_of(r.entries.begin(), r.entries.end(), [](const ThreadRuns::Entry* e) { return e->parked; });
    });
}

// Runs the scenario on a worker thread while this one, every 50 ms, takes
// the interpreter back to see to its signals: a KeyboardInterrupt (or any
// exception a signal handler raises) cancels the run, and is raised once the
// run has ended and its unfinished files are removed. On a thread other than
// the main one, Ctrl-C cancels it likewise (ThreadRun), raising
// KeyboardInterrupt here as well as in the main thread.
py::tuple run(const ScenarioHandle& h, const std::optional<std::string>& save) {
    const Scenario& s = h.s;
    // The kernels' instruction set first: a KELVADON_ISA that names none
    // this processor runs raises IsaError before any file is claimed. (The
    // threads, the rest of secure_run_start, are the worker's.)
    kernel_isa();
    std::vector<std::complex<float>> z;
    z.reserve(static_cast<size_t>(s.steps));
    std::optional<RunFiles> files;
    if (save && save->find('\0') != std::string::npos) throw py::value_error("save: the path holds a NUL character");
    if (save) files.emplace(RunFiles::claim(*save));

    std::atomic<bool> cancel{false};
    std::optional<py::error_already_set> pending;
    bool interrupted = false;
    std::optional<ThreadRun> thread_run;
    if (!on_main_thread()) thread_run.emplace(cancel);
    Outcome out;
    {
        py::gil_scoped_release release;
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        auto work = [&] {
            // The run takes the threads the system can start (its samples do
            // not depend on their number): one the OpenMP runtime could not
            // start would end the interpreter. They are this thread's.
            if (!secure_threads(kThreadHeadroom)) {
                out.failure = "cannot allocate memory";
                out.error = std::make_exception_ptr(std::bad_alloc());
            } else {
                run_worker(s, z, files, cancel, out);
            }
            const std::lock_guard<std::mutex> lock(m);
            done = true;
            cv.notify_all();
        };
        std::optional<std::thread> started;
        try {
            started.emplace(work);
        } catch (const std::system_error&) {
            out.failure = "cannot allocate memory";
            out.error = std::make_exception_ptr(std::bad_alloc());
            done = true;
        }
        for (;;) {
            std::unique_lock<std::mutex> lock(m);
            if (cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; })) break;
            lock.unlock();
            if (pending || interrupted) continue;
            if (thread_run) {
                if (thread_run->interrupted()) {
                    interrupted = true;
                    cancel.store(true);
                }
                continue;
            }
            py::gil_scoped_acquire acquire;
            if (PyErr_CheckSignals() != 0) {
                pending.emplace();
                cancel.store(true);
            }
        }
        if (started) started->join();
        if (thread_run) {
            thread_run->park_if_exiting([&] {
                if (files && !out.finished) {
                    std::vector<std::string> could_not;
                    files->discard(could_not);
                }
            });
        }
    }
    thread_run.reset();
    if (interrupted) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        pending.emplace();
    }
    if (pending) {
        if (files && !out.finished) {
            std::vector<std::string> could_not;
            files->discard(could_not);
        }
        throw std::move(*pending);
    }
    if (out.error) {
        const std::string message = files ? files->removal_message(out.failure) : out.failure;
        try {
            std::rethrow_exception(out.error);
        } catch (const RunFailure&) {
            throw RunFailure(message);
        } catch (const SinkFailed&) {
            if (files) throw RunFailure(message);
            memory_error(message);
        } catch (const std::bad_alloc&) {
            memory_error(message);
        } catch (const std::exception&) {
            throw std::runtime_error(message);
        }
    }
    const FinishPowers* powers = out.powers ? &*out.powers : nullptr;
    const std::string toml = files ? resolved_toml(s, program_version(), files->fileno(), files->name(), powers,
                                                   isa_name(kernel_isa()))
                                   : resolved_toml(s, program_version(), 0, "", powers);
    return py::make_tuple(to_array(std::move(z)), toml_dict(toml, files ? sidecar_name(files->name()) : "scenario"));
}

// A sample file, as kelvadon-spectrum reads it.
py::array_t<std::complex<float>> read_samples(const std::string& path) {
    std::vector<std::complex<float>> z;
    {
        py::gil_scoped_release release;
        spectrum::SampleSource source(path, false);
        if (source.count()) z.reserve(static_cast<size_t>(*source.count()));
        std::vector<std::complex<double>> block(1 << 14);
        for (size_t got; (got = source.read(block)) > 0;) {
            for (size_t i = 0; i < got; ++i) {
                z.emplace_back(static_cast<float>(block[i].real()), static_cast<float>(block[i].imag()));
            }
        }
    }
    return to_array(std::move(z));
}

// The Python arguments that kelvadon/__init__.py turns into the program's
// options: messages name them as Python does ("segment must be ...").
const spectrum::OptionNames kArgumentNames = spectrum::python_argument_names();

// What kelvadon-spectrum makes of a record (spectrum/analysis.hpp): the
// averaged spectrum, the traces when asked for, the sonogram's columns for
// a picture. args are the program's own options (--rate, --segment,
// --overlap, --window, --clutter-filter, --max-method, --max-fraction,
// --max-margin, --range, --size, --baseline, --fmax), checked by its own
// parser; its messages name them as the Python arguments (kArgumentNames).
struct Analysis {
    spectrum::Options options;
    spectrum::AnalysisResult result;
};

// rows keeps every segment's power spectrum in the result's spectra.
Analysis analyse(const py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>& z,
                 const std::vector<std::string>& args, bool with_traces, bool picture = false, bool rows = false) {
    Analysis a;
    a.options = spectrum::parse_options(args, kArgumentNames);
    spectrum::check_options_at_rate(a.options, kArgumentNames);
    if (z.ndim() != 1) throw py::value_error("the samples must be a one-dimensional array");
    const std::span<const std::complex<double>> given(z.data(), static_cast<size_t>(z.size()));
    py::gil_scoped_release release;
    for (size_t n = 0; n < given.size(); ++n) {
        if (!std::isfinite(given[n].real()) || !std::isfinite(given[n].imag())) {
            throw spectrum::Error("sample " + std::to_string(n) + " is not a finite number");
        }
    }
    spectrum::AnalysisNeeds needs;
    needs.traces = with_traces;
    needs.picture = picture;
    needs.rows = rows;
    spectrum::Analysis analysis(a.options, given.size(), needs);
    // A block at a time, as the program reads a file (the filter works in place).
    std::vector<std::complex<double>> block(std::min<size_t>(given.size(), 1 << 14));
    for (size_t at = 0; at < given.size(); at += block.size()) {
        const size_t n = std::min(block.size(), given.size() - at);
        std::copy_n(given.begin() + static_cast<std::ptrdiff_t>(at), n, block.begin());
        analysis.add(std::span<std::complex<double>>(block.data(), n));
    }
    a.result = analysis.finish(kArgumentNames);
    return a;
}

py::dict spectrum_of(const py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>& z,
                     const std::vector<std::string>& args) {
    Analysis a = analyse(z, args, false);
    const spectrum::Spectra& s = a.result.spectra;
    const spectrum::Moments m = spectrum::spectrum_moments(s);
    std::vector<double> frequency(s.bins);
    std::vector<double> db(s.bins);
    for (size_t b = 0; b < s.bins; ++b) {
        frequency[b] = s.frequency(b);
        db[b] = spectrum::power_db(s.average[b]);
    }
    py::dict d;
    d["frequency_hz"] = to_array(std::move(frequency));
    d["power_db"] = to_array(std::move(db));
    d["power"] = to_array(std::vector<double>(s.average));
    d["peak_hz"] = m.peak_hz;
    d["mean_hz"] = m.mean_hz;
    d["rms_bandwidth_hz"] = m.rms_bandwidth_hz;
    d["forward_power"] = m.forward_power;
    d["reverse_power"] = m.reverse_power;
    d["total_power"] = m.total_power;
    d["signal_power"] = a.result.power;
    d["samples"] = static_cast<py::ssize_t>(z.size());
    d["rate"] = s.rate;
    d["segments"] = s.segments;
    d["hop"] = s.hop;
    d["bin_width_hz"] = s.bin_width();
    d["window"] = std::string(spectrum::window_name(a.options.welch.window));
    return d;
}

// The picture kelvadon-spectrum's --png draws of an analysis, written to
// path (under a temporary name until it is whole); with_traces draws the
// traces over it.
void write_picture_of(const Analysis& a, const std::string& path, bool with_traces, std::optional<double> cm_s_per_hz,
                      const std::string& title, bool pulsed) {
    py::gil_scoped_release release;
    spectrum::PictureOptions picture = a.options.picture;
    picture.cm_s_per_hz = cm_s_per_hz;
    if (with_traces) picture.traces = a.result.trace_options;
    picture.title = title;
    if (pulsed) picture.nyquist_hz = 0.5 * a.result.spectra.rate;
    spectrum::OutputFile out("path", path);
    out.create();
    spectrum::write_picture(out.write_path(), path, out.name(), a.result.spectra, *a.result.columns, picture);
    out.commit();
}

// The sonogram as arrays, on the band the picture shows (the options' own,
// or fitted to the record as the picture fits it): every segment's power in
// dB at each bin whose cell meets the band, the bins' frequencies unwrapped
// there (a band reaching past +-rate/2 shows the aliases the record holds,
// as the picture draws them). The picture is written to path as well when
// one is given.
py::dict sonogram_of(const py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>& z,
                     const std::vector<std::string>& args, const std::optional<std::string>& path, bool with_traces,
                     std::optional<double> cm_s_per_hz, const std::string& title, bool pulsed) {
    if (path) spectrum::figure_format(*path, "path");
    Analysis a = analyse(z, args, true, true, true);
    if (!a.result.columns) throw spectrum::Error("fewer samples than one segment");
    if (path) write_picture_of(a, *path, with_traces, cm_s_per_hz, title, pulsed);
    const spectrum::FrequencyBand band = a.result.columns->band();
    const spectrum::Spectra& s = a.result.spectra;
    std::vector<double> time, frequency, db, mean, max;
    double peak = -std::numeric_limits<double>::infinity();
    {
        py::gil_scoped_release release;
        const double width = s.bin_width();
        // Bin k's cell is [(k - 1/2) width, (k + 1/2) width): the rows run
        // from the cell holding the band's bottom to the one holding its top.
        const auto first = static_cast<long long>(std::floor(band.lo / width + 0.5));
        const auto last = static_cast<long long>(std::ceil(band.hi / width - 0.5));
        const auto bins = static_cast<long long>(s.bins);
        std::vector<size_t> bin_of_row;
        for (long long k = first; k <= last; ++k) {
            frequency.push_back(static_cast<double>(k) * width);
            bin_of_row.push_back(static_cast<size_t>((((k + bins / 2) % bins) + bins) % bins));
        }
        time.resize(s.segments);
        db.resize(s.segments * bin_of_row.size());
        for (size_t seg = 0; seg < s.segments; ++seg) {
            time[seg] = s.segment_time(seg);
            for (size_t row = 0; row < bin_of_row.size(); ++row) {
                db[seg * bin_of_row.size() + row] = spectrum::power_db(s.at(seg, bin_of_row[row]));
            }
        }
        for (double v : s.sonogram) peak = std::max(peak, v);
        peak = spectrum::power_db(peak);
        for (const spectrum::TracePoint& p : a.result.points) {
            mean.push_back(p.mean_hz);
            max.push_back(p.max_hz);
        }
    }
    const auto rows = static_cast<py::ssize_t>(frequency.size());
    py::array_t<double> power = to_array(std::move(db));
    py::dict d;
    d["times_s"] = to_array(std::move(time));
    d["frequencies_hz"] = to_array(std::move(frequency));
    d["power_db"] = power.reshape({static_cast<py::ssize_t>(s.segments), rows});
    d["peak_db"] = peak;
    d["band_hz"] = py::make_tuple(band.lo, band.hi);
    d["mean_hz"] = to_array(std::move(mean));
    d["max_hz"] = to_array(std::move(max));
    d["cm_s_per_hz"] = cm_s_per_hz ? py::object(py::float_(*cm_s_per_hz)) : py::object(py::none());
    d["nyquist_hz"] = pulsed ? py::object(py::float_(0.5 * s.rate)) : py::object(py::none());
    d["rate_hz"] = s.rate;
    d["segments"] = s.segments;
    d["hop"] = s.hop;
    d["bin_width_hz"] = s.bin_width();
    d["window"] = std::string(spectrum::window_name(a.options.welch.window));
    return d;
}

// Where the record's power reaches +-rate/2 (it aliases) and the band's
// edges, by segments.
void put_edges(py::dict& d, const Analysis& a) {
    const spectrum::AnalysisResult& r = a.result;
    d["segments_aliased"] = r.at_nyquist;
    d["segments_at_band_edges"] = r.band ? py::object(py::int_(r.at_band_edge)) : py::object(py::none());
}

py::dict traces_of(const py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>& z,
                   const std::vector<std::string>& args) {
    Analysis a = analyse(z, args, true);
    const std::vector<spectrum::TracePoint>& points = a.result.points;
    const size_t n = points.size();
    std::vector<double> time(n), mean(n), max(n), forward(n), reverse(n);
    for (size_t i = 0; i < n; ++i) {
        const spectrum::TracePoint& p = points[i];
        time[i] = p.time_s;
        mean[i] = p.mean_hz;
        max[i] = p.max_hz;
        forward[i] = p.max_forward_hz.value_or(std::nan(""));
        reverse[i] = p.max_reverse_hz.value_or(std::nan(""));
    }
    py::dict d;
    d["time_s"] = to_array(std::move(time));
    d["mean_hz"] = to_array(std::move(mean));
    d["max_hz"] = to_array(std::move(max));
    d["max_forward_hz"] = to_array(std::move(forward));
    d["max_reverse_hz"] = to_array(std::move(reverse));
    d["method"] = std::string(spectrum::max_method_name(a.options.trace_options.method));
    put_edges(d, a);
    return d;
}

// The sample rate 1 / dt_s of a scenario's run.dt_s, checked as
// kelvadon-spectrum checks a sidecar's.
double scenario_rate(double dt_s) {
    return spectrum::rate_of_step(dt_s, "scenario['" + std::string(keys::table_of(keys::run_dt_s)) + "']['" +
                                            std::string(keys::key_of(keys::run_dt_s)) + "']");
}

// The velocity scale kelvadon-spectrum takes from a sidecar, for a
// scenario's numbers by "table.key" (pulsed: the probe is pulsed wave).
// A value it needs that is not a finite number (NaN from Python for one of
// another type), and a carrier or speed of sound not above 0, are refused as
// the program refuses them in a sidecar.
std::optional<double> velocity_scale_of(bool pulsed, const std::map<std::string, double>& numbers) {
    const auto name = [](std::string_view key) {
        return "scenario['" + std::string(keys::table_of(key)) + "']['" + std::string(keys::key_of(key)) + "']";
    };
    const std::optional<spectrum::DopplerGeometry> geometry =
        spectrum::doppler_geometry(pulsed, [&](std::string_view key) -> std::optional<double> {
            const auto it = numbers.find(std::string(key));
            if (it == numbers.end()) return std::nullopt;
            if (!std::isfinite(it->second)) throw spectrum::Error(name(key) + " must be a number");
            return it->second;
        });
    if (!geometry) return std::nullopt;
    if (!(geometry->frequency_hz > 0.0)) throw spectrum::Error(name(keys::wave_frequency_hz) + " must be above 0");
    if (!(geometry->speed_cm_s > 0.0)) throw spectrum::Error(name(keys::wave_speed_cm_s) + " must be above 0");
    return spectrum::cm_s_per_hz(*geometry);
}

// The clinical indices of the record's beats, as kelvadon-spectrum's
// --indices gives them. period: the heartbeat period, or nothing to find it
// from the trace; numbers: the scenario's numbers by "table.key", from
// which the speeds in cm/s follow as kelvadon-spectrum finds them from a
// sidecar (pulsed: the probe is pulsed wave, whose one beam sets them).
py::dict indices_of(const py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>& z,
                    const std::vector<std::string>& args, std::optional<double> period, const std::string& source,
                    bool pulsed, const std::map<std::string, double>& numbers) {
    if (period && !(*period > 0.0 && std::isfinite(*period))) {
        throw spectrum::Error("the period must be above 0 s, not " + std::to_string(*period));
    }
    const std::optional<double> cm_s_per_hz = velocity_scale_of(pulsed, numbers);
    Analysis a = analyse(z, args, true);
    const std::vector<spectrum::TracePoint>& trace = a.result.points;
    if (period) spectrum::check_given_period(*period, a.options.welch, a.result.samples, "period");
    const spectrum::HeartbeatPeriod found = spectrum::heartbeat_period(period, std::nullopt, trace);
    if (!found.s) throw spectrum::Error(spectrum::no_period_text() + "; give the period");
    const std::string period_source = found.origin == spectrum::PeriodOrigin::trace ? "trace" : source;
    const spectrum::Beats found_beats = spectrum::beats_of(trace, *found.s);
    const std::vector<spectrum::BeatIndices>& beats = found_beats.beats;
    const size_t n = beats.size();
    std::vector<int64_t> beat(n);
    std::vector<double> start(n), end(n), psv(n), edv(n), least(n), tamax(n), pi(n), ri(n), sd(n), sbi(n), wall(n);
    py::list flags;
    for (size_t i = 0; i < n; ++i) {
        const spectrum::BeatIndices& b = beats[i];
        beat[i] = b.beat;
        start[i] = b.start_s;
        end[i] = b.end_s;
        psv[i] = b.psv_hz;
        edv[i] = b.edv_hz;
        least[i] = b.min_hz;
        tamax[i] = b.tamax_hz;
        pi[i] = b.pi;
        ri[i] = b.ri;
        sd[i] = b.sd ? *b.sd : std::nan("");
        sbi[i] = b.sbi;
        wall[i] = b.wall_share;
        flags.append(spectrum::beat_flags(b));
    }
    py::dict d;
    if (cm_s_per_hz) {
        for (const char* key : {"psv", "edv", "min", "tamax"}) {
            const std::vector<double>& hz = key[0] == 'p' ? psv : key[0] == 'e' ? edv : key[0] == 'm' ? least : tamax;
            std::vector<double> cm(n);
            for (size_t i = 0; i < n; ++i) cm[i] = hz[i] * *cm_s_per_hz;
            d[py::str(std::string(key) + "_cm_s")] = to_array(std::move(cm));
        }
    }
    d["beat"] = to_array(std::move(beat));
    d["start_s"] = to_array(std::move(start));
    d["end_s"] = to_array(std::move(end));
    d["psv_hz"] = to_array(std::move(psv));
    d["edv_hz"] = to_array(std::move(edv));
    d["min_hz"] = to_array(std::move(least));
    d["tamax_hz"] = to_array(std::move(tamax));
    d["pi"] = to_array(std::move(pi));
    d["ri"] = to_array(std::move(ri));
    d["sd"] = to_array(std::move(sd));
    d["sbi"] = to_array(std::move(sbi));
    d["wall_share"] = to_array(std::move(wall));
    d["flags"] = flags;
    const spectrum::IndexMedians m = spectrum::index_medians(beats);
    py::dict medians;
    auto put = [&](const char* key, const std::optional<double>& v) {
        medians[key] = v ? py::object(py::float_(*v)) : py::object(py::none());
    };
    put("psv_hz", m.psv_hz);
    put("edv_hz", m.edv_hz);
    put("min_hz", m.min_hz);
    put("tamax_hz", m.tamax_hz);
    put("pi", m.pi);
    put("ri", m.ri);
    put("sd", m.sd);
    put("sbi", m.sbi);
    d["medians"] = medians;
    d["period_s"] = *found.s;
    d["period_source"] = period_source;
    d["method"] = std::string(spectrum::max_method_name(a.options.trace_options.method));
    put_edges(d, a);
    // For the warning Python gives, taken out of the dict there.
    const std::string warning = spectrum::wall_warning(found_beats, "clutter_filter");
    d["_wall_warning"] = warning.empty() ? py::object(py::none()) : py::object(py::str(warning));
    return d;
}

}  // namespace

PYBIND11_MODULE(_core, mod) {
    mod.doc() = "The simulator and spectrum analysis of kelvadon (use the package kelvadon).";
    mod.attr("__version__") = program_version();
    // The analysis's defaults, kelvadon-spectrum's, by the Python arguments'
    // names: the functions of kelvadon take them.
    const spectrum::Options defaults;
    py::dict d;
    d["rate"] = defaults.welch.rate;
    d["segment"] = defaults.welch.segment;
    d["overlap"] = defaults.welch.overlap;
    d["window"] = std::string(spectrum::window_name(defaults.welch.window));
    d["method"] = std::string(spectrum::max_method_name(defaults.trace_options.method));
    d["fraction"] = defaults.trace_options.fraction;
    d["margin_db"] = defaults.trace_options.margin_db;
    d["baseline"] = defaults.picture.baseline;
    d["range_db"] = defaults.picture.db_range;
    d["size"] = py::make_tuple(defaults.picture.width, defaults.picture.height);
    mod.attr("DEFAULTS") = d;

    py::register_exception<ScenarioError>(mod, "ScenarioError", PyExc_ValueError);
    py::register_exception<RunFailure>(mod, "RunFailure", PyExc_OSError);
    py::register_exception<spectrum::Error>(mod, "SpectrumError", PyExc_ValueError);
    py::register_exception<IsaError>(mod, "IsaError", PyExc_RuntimeError);
    // Runs on other threads stop before the interpreter finalises.
    py::module_::import("atexit").attr("register")(py::cpp_function(&stop_thread_runs));

    py::class_<ScenarioHandle>(mod, "Scenario")
        .def("toml", [](const ScenarioHandle& h) { return resolved_toml(h.s, program_version(), 0, ""); })
        .def("steps", [](const ScenarioHandle& h) { return h.s.steps; })
        // What kelvadon-sim warns of for the scenario, on standard error or
        // in its summary's warning lines: the text after "warning: ".
        .def("warnings", [](const ScenarioHandle& h) {
            std::vector<std::string> out;
            if (const std::string curve = waveform_warning(h.s); !curve.empty()) out.push_back(curve);
            std::vector<std::string> lines = womersley_summary(h.s);
            for (std::string& line : probe_summary(h.s)) lines.push_back(std::move(line));
            constexpr std::string_view kMark = "warning: ";
            for (const std::string& line : lines) {
                if (const auto at = line.find(kMark); at != std::string::npos) out.push_back(line.substr(at + kMark.size()));
            }
            return out;
        });

    mod.def("load", &load, py::arg("text"), py::arg("source"), py::arg("path"), py::arg("sets"),
            py::arg("origins"));
    mod.def("run", &run, py::arg("scenario"), py::arg("save"));
    mod.def("read_samples", &read_samples, py::arg("path"));
    mod.def("spectrum", &spectrum_of, py::arg("z"), py::arg("args"));
    mod.def("traces", &traces_of, py::arg("z"), py::arg("args"));
    mod.def("indices", &indices_of, py::arg("z"), py::arg("args"), py::arg("period"), py::arg("source"),
            py::arg("pulsed"), py::arg("numbers"));
    mod.def("scenario_rate", &scenario_rate, py::arg("dt_s"));
    // The keys the helpers read from a scenario dict, as (table, key): the
    // step, the probe's model, and the tables of the carrier and geometry.
    const auto table_and_key = [](std::string_view name) {
        return py::make_tuple(std::string(keys::table_of(name)), std::string(keys::key_of(name)));
    };
    mod.attr("dt_key") = table_and_key(keys::run_dt_s);
    mod.attr("probe_model_key") = table_and_key(keys::probe_model);
    mod.attr("geometry_tables") =
        py::make_tuple(std::string(keys::table_of(keys::wave_frequency_hz)),
                       std::string(keys::table_of(keys::transducers_angle_deg)),
                       std::string(keys::table_of(keys::sample_volume_start_cm)));
    mod.def("velocity_scale", &velocity_scale_of, py::arg("pulsed"), py::arg("numbers"));
    mod.def("sonogram", &sonogram_of, py::arg("z"), py::arg("args"), py::arg("path"), py::arg("traces"),
            py::arg("cm_s_per_hz"), py::arg("title"), py::arg("pulsed") = false);
    mod.def("toml_dict", &toml_dict, py::arg("text"), py::arg("source"));
    mod.def("kernel", [] { return std::string(isa_name(kernel_isa())); });
}
