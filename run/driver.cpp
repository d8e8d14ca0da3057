#include "run/driver.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "field/field.hpp"
#include "run/outfiles.hpp"
#include "run/params.hpp"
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

// The run proper; a RunFailure ends it.
void run_phases(int argc, const char* const* argv, FILE* log) {
    Params p;
    const int64_t store_size = static_cast<int64_t>(p.nchunks) * Params::NCHUNK;
    std::unique_ptr<Particle[]> ptcls(new (std::nothrow) Particle[static_cast<size_t>(store_size)]);
    std::unique_ptr<Particle[]> part(new (std::nothrow) Particle[Params::NCHUNK]);
    if (!ptcls || !part) throw RunFailure("cannot allocate the particle store");
#ifndef KELVADON_SCALAR
    // The threads start here, before any file is touched: if the system
    // cannot give them, the run ends with no file opened.
    std::atomic<int> started{0};
#pragma omp parallel
    started.fetch_add(1, std::memory_order_relaxed);
#endif

    p.angle = angle_argument(argc, argv);
    if (!std::isfinite(p.angle)) throw RunFailure(std::string("angle ") + argv[1] + " is not a finite number");

    TextFile rcd = open_append(kRunRecordName);
    TextFile nfo = open_append(kInfoName);
    SampleFile samples = SampleFile::create(kSampleBase);
    const int32_t fileno = samples.fileno();

    derive(p);
    std::fprintf(log, "lambda is %lf\n", p.lambda);
    std::fprintf(log, "file %ld, ittotal is %ld, angle %lf\n", static_cast<long>(fileno), static_cast<long>(p.ittotal),
                 p.angle);
    write_and_close(std::move(rcd), run_record_text(p, fileno), kRunRecordName);

    field_builder(ptcls.get(), part.get(), p.nchunks, Params::NCHUNK, p.xlen, kFieldHalfWidth, kFieldSeed, log);

    write_and_close(std::move(nfo), info_record_text(p, fileno), kInfoName);

    const SynthesisResult r =
        synthesizer(ptcls.get(), static_cast<int32_t>(store_size), p.ittotal, geometry(p), log, samples);
    if (r.sink_failed) throw cannot_write(samples.name());
    samples.close();
}

}  // namespace

int run(int argc, const char* const* argv, FILE* log) {
    const char* argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "kelvadon";
    try {
        run_phases(argc, argv, log);
    } catch (const RunFailure& e) {
        std::fflush(log);
        std::fprintf(stderr, "error: %s %s\n", argv0, e.what());
        return -1;
    } catch (const std::bad_alloc&) {
        std::fflush(log);
        std::fprintf(stderr, "error: %s cannot allocate memory\n", argv0);
        return -1;
    }
    if (std::fflush(log) != 0 || std::ferror(log)) {
        std::fprintf(stderr, "error: %s cannot write the progress log\n", argv0);
        return -1;
    }
    return 0;
}

}  // namespace kelvadon
