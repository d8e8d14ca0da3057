#include "run/driver.hpp"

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

class SampleFileSink : public SampleSink {
public:
    explicit SampleFileSink(SampleFile& file) : file_(file) {}
    bool put(float sumi, float sumq) override { return file_.put(sumi, sumq); }

private:
    SampleFile& file_;
};

// The run proper; a RunFailure ends it.
void run_phases(int argc, const char* const* argv, FILE* log) {
    Params p;
    const int64_t store_size = static_cast<int64_t>(p.nchunks) * Params::NCHUNK;
    std::unique_ptr<Particle[]> ptcls(new (std::nothrow) Particle[static_cast<size_t>(store_size)]);
    std::unique_ptr<Particle[]> part(new (std::nothrow) Particle[Params::NCHUNK]);
    if (!ptcls || !part) throw RunFailure("cannot allocate the particle store");

    p.angle = angle_argument(argc, argv);
    if (!std::isfinite(p.angle)) throw RunFailure(std::string("angle ") + argv[1] + " is not a finite number");

    FILE* rcd = open_append(kRunRecordName);
    FILE* nfo = nullptr;
    try {
        nfo = open_append(kInfoName);
    } catch (...) {
        std::fclose(rcd);
        throw;
    }
    auto close_nfo = [&] {
        if (nfo != nullptr) std::fclose(nfo);
    };
    std::unique_ptr<SampleFile> samples;
    try {
        samples = std::make_unique<SampleFile>(SampleFile::create(kSampleBase));
    } catch (...) {
        std::fclose(rcd);
        close_nfo();
        throw;
    }
    const int32_t fileno = samples->fileno();

    derive(p);
    std::fprintf(log, "lambda is %lf\n", p.lambda);
    std::fprintf(log, "file %ld, ittotal is %ld, angle %lf\n", static_cast<long>(fileno), static_cast<long>(p.ittotal),
                 p.angle);
    try {
        write_and_close(rcd, run_record_text(p, fileno), kRunRecordName);
    } catch (...) {
        close_nfo();
        throw;
    }

    field_builder(ptcls.get(), part.get(), p.nchunks, Params::NCHUNK, p.xlen, log);

    FILE* info = nfo;
    nfo = nullptr;
    write_and_close(info, info_record_text(p, fileno), kInfoName);

    SampleFileSink sink(*samples);
    const SynthesisResult r =
        synthesizer(ptcls.get(), static_cast<int32_t>(store_size), p.ittotal, geometry(p), log, sink);
    if (r.sink_failed) throw cannot_write(samples->name());
    samples->close();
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
    }
    if (std::fflush(log) != 0 || std::ferror(log)) {
        std::fprintf(stderr, "error: %s cannot write the progress log\n", argv0);
        return -1;
    }
    return 0;
}

}  // namespace kelvadon
