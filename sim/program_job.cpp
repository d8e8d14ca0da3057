#include "sim/program_job.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <system_error>

#include "common/shown_arg.hpp"
#include "common/version.hpp"
#include "io/run_failure.hpp"
#include "io/whole_file.hpp"
#include "sim/engine.hpp"
#include "sim/mpi_job.hpp"
#include "sim/outputs.hpp"
#include "sim/program_results.hpp"
#include "sim/program_summary.hpp"
#include "sim/run_sequence.hpp"

namespace kelvadon::sim {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The progress line on a terminal: shown once the run has taken 1.5 s,
// redrawn at most four times a second, cleared at the end.
class Progress {
public:
    Progress(std::string name, Clock::time_point start)
        : on_(::isatty(STDERR_FILENO) == 1), name_(std::move(name)), start_(start) {}

    void update(double fraction) {
        if (!on_) return;
        const Clock::time_point now = Clock::now();
        if (now - start_ < std::chrono::milliseconds(1500) || (width_ > 0 && now - last_ < std::chrono::milliseconds(250))) {
            return;
        }
        last_ = now;
        const int percent = fraction >= 1 ? 100 : fraction > 0 ? static_cast<int>(fraction * 100) : 0;
        const int n = std::fprintf(stderr, "\r[%3d%%] %s  %.1f s", percent, name_.c_str(), seconds_since(start_));
        if (n > width_) width_ = n;
        std::fflush(stderr);
    }

    void clear() {
        if (width_ == 0) return;
        std::fprintf(stderr, "\r%*s\r", width_, "");
        std::fflush(stderr);
        width_ = 0;
    }

private:
    bool on_;
    std::string name_;
    Clock::time_point start_;
    Clock::time_point last_;
    int width_ = 0;
};

// Takes the pairs of a process that shares a run but does not write it.
class NullSink : public SampleSink {
public:
    bool put(float, float) override { return true; }
};

// What a run of a sweep gave, in words that the process that made it sets
// and the others leave 0, for the first process's table: the counts, the
// kernel, and the powers' bits when it has them.
constexpr size_t kFactWords = 8;

uint64_t double_bits(double v) {
    uint64_t w = 0;
    std::memcpy(&w, &v, sizeof w);
    return w;
}

double bits_double(uint64_t w) {
    double v = 0;
    std::memcpy(&v, &w, sizeof v);
    return v;
}

void put_fact_words(const RunFacts& f, uint64_t* w) {
    w[0] = static_cast<uint64_t>(f.stats.steps);
    w[1] = static_cast<uint64_t>(f.stats.scatterers);
    w[2] = static_cast<uint64_t>(f.stats.contributions);
    w[3] = static_cast<uint64_t>(f.kernel);
    w[4] = f.powers ? 1 : 0;
    if (f.powers) {
        w[5] = double_bits(f.powers->blood);
        w[6] = double_bits(f.powers->clutter);
        w[7] = double_bits(f.powers->noise);
    }
}

RunFacts fact_words_of(const uint64_t* w, int32_t fileno) {
    RunFacts f;
    f.fileno = fileno;
    f.stats.steps = static_cast<int64_t>(w[0]);
    f.stats.scatterers = static_cast<int64_t>(w[1]);
    f.stats.contributions = static_cast<int64_t>(w[2]);
    f.kernel = static_cast<Isa>(w[3]);
    if (w[4] != 0) f.powers = FinishPowers{bits_double(w[5]), bits_double(w[6]), bits_double(w[7])};
    return f;
}

// Standard output takes the summaries; a failure to write them is an error.
bool put_out(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

}  // namespace

int fail(const std::string& message) {
    std::fflush(stdout);
    if (job::rank() == 0) {
        std::fprintf(stderr, "error: %s\n", message.c_str());
    } else {
        std::fprintf(stderr, "error: process %d: %s\n", job::rank(), message.c_str());
    }
    return -1;
}

uint64_t runs_digest(const Scenario& s, const std::vector<Scenario>& runs) {
    uint64_t h = 14695981039346656037ull;
    auto add = [&](const Scenario& one) {
        for (const char c : resolved_toml(one, program_version(), 0, "")) {
            h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        }
        h = (h ^ 0xffu) * 1099511628211ull;
    };
    if (runs.empty()) add(s);
    for (const Scenario& one : runs) add(one);
    return h;
}

// Nothing here throws: a symbolic link that loops, a name too long or a
// dangling link is a message.
std::string make_output_dir(const std::string& dir) {
    namespace fs = std::filesystem;
    std::error_code made;
    fs::create_directories(dir, made);
    std::error_code error;
    if (fs::is_directory(dir, error)) return {};
    const std::string cannot = "cannot make directory " + shown_arg(dir) + ": ";
    std::error_code link_error;
    if (error && fs::is_symlink(fs::symlink_status(dir, link_error))) {
        const fs::path target = fs::read_symlink(dir, link_error);
        const std::string to = link_error ? std::string("a name that cannot be read") : shown_arg(target.native());
        if (error == std::errc::no_such_file_or_directory) {
            return cannot + "it is a symbolic link to " + to + ", which does not exist";
        }
        return cannot + "it is a symbolic link to " + to + ", which cannot be followed: " + error.message();
    }
    return cannot + (made ? made : error ? error : std::make_error_code(std::errc::not_a_directory)).message();
}

// The threads of the run were started before any file (secure_run_start):
// a run that cannot have them has written nothing.
int run_one(const ProgramJob& job, const Scenario& s, WorkShare* share, Claimed* claimed) {
    if (job.cancel.load()) return fail("interrupted");
    const std::string curve_warning = waveform_warning(s);
    if (!curve_warning.empty()) std::fprintf(stderr, "warning: %s\n", curve_warning.c_str());

    const Clock::time_point start = Clock::now();
    std::optional<RunFiles> files;
    try {
        files.emplace(RunFiles::claim(job.output_dir));
        // In a job of several processes, the sample file of the run in
        // progress is removed at the first signal; one process alone
        // removes it as it stops.
        if (job::size() > 1) {
            job.interrupts.remove_at_once(job.output_dir.empty() ? files->name()
                                                                 : job.output_dir + "/" + files->name());
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    Progress progress(files->name(), start);
    RunControl control;
    control.cancel = &job.cancel;
    control.progress = [&progress](double fraction) { progress.update(fraction); };
    control.share = share;
    // From the last check on the run ends complete, or its files are removed.
    Interrupts& interrupts = job.interrupts;
    FilesTarget target(*files, program_version(), &job.cancel, [&interrupts] { return interrupts.stop_removing(); });
    const RunOutcome run = run_scenario(s, target, control);
    progress.clear();
    if (!run.failure.empty()) {
        interrupts.stop_removing();
        return fail(files->removal_message(run.failure, interrupts.took_removed()));
    }

    const RunFacts facts{files->name(), files->fileno(), run.stats, run.powers, kernel_isa()};
    if (!job.json.empty()) {
        try {
            write_whole_file(json_file_of(job.json, facts.fileno), run_results_json(s, facts));
        } catch (const std::exception& e) {
            return fail(std::string(e.what()) + " (the run's files " + files->name() + " and its sidecars are complete)");
        }
    }
    if (claimed != nullptr) {
        *claimed = Claimed{files->fileno(), files->name(), facts};
        return 0;
    }
    if (!put_out(run_summary(s, files->name(), run.stats, run.powers, curve_warning, seconds_since(start)))) {
        return fail("cannot write the summary");
    }
    return 0;
}

// Interrupted (the job is being ended), it says nothing: the first process
// tells what became of the run.
int run_share(const ProgramJob& job, const Scenario& s) {
    NullSink nowhere;
    RunControl control;
    control.cancel = &job.cancel;
    control.share = job::share();
    try {
        simulate(s, nowhere, control);
        if (job.cancel.load()) return -1;
    } catch (const Cancelled&) {
        return -1;
    } catch (const std::bad_alloc&) {
        return fail("cannot allocate memory");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return 0;
}

// The table is written by the first process once all are done; the first
// says first which generator the sweep chose, when it chose one for them.
int run_sweep(const ProgramJob& job, const Sweep& sweep, const std::vector<Scenario>& runs,
              const std::string& generator) {
    const Clock::time_point start = Clock::now();
    const auto n = static_cast<int64_t>(runs.size());
    if (job::rank() == 0 && !generator.empty()) {
        std::fputs(sweep_generator_line(generator).c_str(), stdout);
        std::fflush(stdout);
    }
    std::vector<int32_t> files(runs.size(), 0);
    std::vector<uint64_t> facts(runs.size() * kFactWords, 0);
    for (int64_t i = job::rank(); i < n; i += job::size()) {
        if (job.cancel.load()) return fail("interrupted");
        const Clock::time_point t = Clock::now();
        Claimed claimed;
        if (run_one(job, runs[static_cast<size_t>(i)], nullptr, &claimed) != 0) return -1;
        files[static_cast<size_t>(i)] = claimed.fileno;
        put_fact_words(claimed.facts, &facts[static_cast<size_t>(i) * kFactWords]);
        std::fputs(sweep_run_line(claimed.name, i, n, sweep.describe(i), seconds_since(t)).c_str(), stdout);
        std::fflush(stdout);
    }
    if (!job::gather_files(files) || !job::gather_words(facts)) return fail("interrupted");
    if (job::rank() != 0) return 0;
    SweepColumns results{sweep_result_names(), {}};
    for (size_t i = 0; i < runs.size(); ++i) {
        results.rows.push_back(sweep_result_cells(runs[i], fact_words_of(&facts[i * kFactWords], files[i])));
    }
    std::string table;
    int dir = AT_FDCWD;
    try {
        if (!job.output_dir.empty()) {
            dir = ::open(job.output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir < 0) throw cannot_open(job.output_dir);
        }
        table = write_sweep_csv(sweep_csv(sweep, files, results), dir);
    } catch (const std::exception& e) {
        if (dir != AT_FDCWD) ::close(dir);
        return fail(e.what());
    }
    if (dir != AT_FDCWD) ::close(dir);
    if (!put_out(sweep_summary(table, n, seconds_since(start)))) return fail("cannot write the summary");
    return 0;
}

}  // namespace kelvadon::sim
