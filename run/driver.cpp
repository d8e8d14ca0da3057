// Frozen path: part of kelvadon's exact built-in run, whose output stays the
// same byte for byte (docs/design.md, "The frozen path").

#include "run/driver.hpp"

#include <malloc.h>
#include <omp.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "common/shown_arg.hpp"
#include "field/field.hpp"
#include "io/record_file.hpp"
#include "io/resources.hpp"
#include "io/run_failure.hpp"
#include "io/sample_file.hpp"
#include "io/standard_streams.hpp"
#include "run/params.hpp"
#include "run/records.hpp"
#include "synthesis/isa.hpp"
#include "synthesis/run_start.hpp"
#include "synthesis/synthesis.hpp"

namespace kelvadon {

namespace {

#ifdef KELVADON_SCALAR
constexpr auto field_builder = build_field;
constexpr auto synthesizer = synthesize;
#else
constexpr auto field_builder = build_field_parallel;
constexpr auto synthesizer = synthesize_fast;
#endif

// Address space kept free when the files are opened: what the run allocates
// after that (the stdio buffers, the walk's chunk starts, the bands and sums
// of the time steps, each thread's chunk buffers, the OpenMP runtime's
// teams) comes to well under 1 MiB plus 50 KiB a thread.
std::size_t headroom(int threads) { return (std::size_t{4} << 20) + (std::size_t{128} << 10) * static_cast<std::size_t>(threads); }

// Everything the run needs but its files, secured before any file is
// opened; a std::bad_alloc from here is "cannot allocate memory".
void secure_resources() {
#ifndef KELVADON_SCALAR
    // All threads allocate from the one main arena: a thread's own arena
    // would take 64 MiB of address space at its first allocation.
    mallopt(M_ARENA_MAX, 1);
    const int wanted = omp_get_max_threads();
    // The kernel's instruction set and the threads: a KELVADON_ISA that
    // names none this processor runs ends the run here. (The scalar build
    // runs no kernel, on one thread.)
    try {
        secure_run_start(headroom(wanted));
    } catch (const IsaError& e) {
        throw RunFailure(e.what());
    }
    if (!headroom_available(headroom(wanted))) throw std::bad_alloc();
#else
    if (!headroom_available(headroom(1))) throw std::bad_alloc();
#endif
}

// The run proper; a RunFailure ends it.
void run_phases(int argc, const char* const* argv, FILE* log, const RunSetup& setup) {
    Params p;
    p.nchunks = setup.nchunks;
    const int64_t store_size = static_cast<int64_t>(p.nchunks) * Params::NCHUNK;
    std::unique_ptr<Particle[]> ptcls(new (std::nothrow) Particle[static_cast<size_t>(store_size)]);
    std::unique_ptr<Particle[]> part(new (std::nothrow) Particle[Params::NCHUNK]);
    if (!ptcls || !part) throw RunFailure("cannot allocate the particle store");

    p.angle = angle_argument(argc, argv);
    if (!std::isfinite(p.angle)) throw RunFailure("angle " + shown_arg(argv[1]) + " is not a finite number");
    derive(p);

    secure_resources();

    // A run refused while it opens its files leaves none that it created.
    RecordFile rcd = RecordFile::open(kRunRecordName, run_record_header());
    RecordFile nfo;
    std::optional<SampleFile> samples;
    try {
        nfo = RecordFile::open(kInfoName, info_header());
        samples.emplace(SampleFile::create(kSampleBase));
    } catch (...) {
        nfo.remove_if_created();
        rcd.remove_if_created();
        throw;
    }
    const int32_t fileno = samples->fileno();

    std::fprintf(log, "lambda is %lf\n", p.lambda);
    std::fprintf(log, "file %ld, ittotal is %ld, angle %lf\n", static_cast<long>(fileno), static_cast<long>(p.ittotal),
                 p.angle);
    rcd.append(run_record_text(p, fileno));
    rcd.close();

    field_builder(ptcls.get(), part.get(), p.nchunks, Params::NCHUNK, p.xlen, kFieldHalfWidth, kFieldSeed, log);

    nfo.append(info_record_text(p, fileno));
    nfo.close();

    const SynthesisResult r =
        synthesizer(ptcls.get(), static_cast<int32_t>(store_size), p.ittotal, geometry(p), log, *samples);
    if (r.sink_failed) throw cannot_write(samples->name());
    samples->close();
}

}  // namespace

int run(int argc, const char* const* argv, FILE* log, const RunSetup& setup) {
    const std::string argv0 = shown_arg(argc > 0 && argv[0] != nullptr ? argv[0] : "kelvadon");
    try {
        run_phases(argc, argv, log, setup);
    } catch (const RunFailure& e) {
        std::fflush(log);
        std::fprintf(stderr, "error: %s %s\n", argv0.c_str(), e.what());
        return -1;
    } catch (const std::bad_alloc&) {
        std::fflush(log);
        std::fprintf(stderr, "error: %s cannot allocate memory\n", argv0.c_str());
        return -1;
    }
    // With standard output closed at the start the log went to /dev/null:
    // it could not be written.
    if (std::fflush(log) != 0 || std::ferror(log) || setup.log_closed) {
        std::fprintf(stderr, "error: %s cannot write the progress log\n", argv0.c_str());
        return -1;
    }
    return 0;
}

int program_main(int argc, char** argv, int32_t nchunks) {
    // First of all, before anything opens a file.
    const ClosedStandardStreams closed = occupy_closed_standard_streams();
    // A file-size limit or a reader of the log that goes away must show as a
    // failed write with a message, not as a process killed by a signal.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    RunSetup setup;
    setup.nchunks = nchunks;
    setup.log_closed = closed.out();
    return run(argc, argv, stdout, setup);
}

}  // namespace kelvadon
