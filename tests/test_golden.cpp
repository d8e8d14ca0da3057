// Golden digests: the SHA-256 of whole sample files of kelvadon and
// kelvadon-sim, as the programs write them, under each kernel this processor
// runs (SKIPPED for the others), and kelvadon-sim's without KELVADON_ISA as
// well (the default is one of those kernels). kelvadon's
// digests are those of the scalar build (cmake -DKELVADON_SCALAR=ON: the
// plain one-thread loop that the vector build must match byte for byte);
// kelvadon-sim's were taken from
// the build before the kernels had a registry, so they hold every sample
// byte of these scenarios as it was.

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/isa_param.hpp"
#include "support/process.hpp"
#include "support/tmpdir.hpp"

namespace kelvadon {
namespace {

// sha256sum's digest of a file, "" when it cannot be taken.
std::string sha256(const std::string& path) {
    const std::string command = "sha256sum -- '" + path + "' 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return "";
    char digest[65] = {};
    const size_t got = std::fread(digest, 1, 64, p);
    ::pclose(p);
    return got == 64 ? std::string(digest, 64) : "";
}

// Without the variable (nullopt), or forced to each instruction set.
struct Variant {
    std::optional<Isa> isa;
};
void PrintTo(const Variant& v, std::ostream* os) { *os << (v.isa ? isa_name(*v.isa) : "unset"); }
std::string variant_name(const testing::TestParamInfo<Variant>& info) {
    return info.param.isa ? isa_name(*info.param.isa) : "unset";
}
const Variant kVariants[] = {{std::nullopt}, {Isa::sse2}, {Isa::avx2}, {Isa::avx512}};
// Each instruction set alone: without the variable the kernels are the best
// of these, whose run is among them.
const Variant kIsaVariants[] = {{Isa::sse2}, {Isa::avx2}, {Isa::avx512}};

class Golden : public testing::TestWithParam<Variant> {
protected:
    // Starts program with args in the current directory, two threads, the
    // variant's KELVADON_ISA; expects it to succeed.
    void run(const char* program, const std::vector<std::string>& args) const {
        Child c;
        c.args = args;
        c.out_path = "/dev/null";
        c.env = {{"OMP_NUM_THREADS", "2"}};
        c.unset = {"KELVADON_ISA"};
        if (GetParam().isa) c.env.emplace_back("KELVADON_ISA", isa_name(*GetParam().isa));
        ASSERT_EQ(c.run(program), 0) << read_file("stderr.txt");
    }
    void SetUp() override {
        if (GetParam().isa) KELVADON_SKIP_UNLESS_RUNS(*GetParam().isa);
    }
};
INSTANTIATE_TEST_SUITE_P(, Golden, testing::ValuesIn(kVariants), variant_name);

// kelvadon's full runs, a few seconds each, under each instruction set only.
class GoldenKelvadon : public Golden {};
INSTANTIATE_TEST_SUITE_P(, GoldenKelvadon, testing::ValuesIn(kIsaVariants), variant_name);

struct SimScenario {
    const char* name;
    std::vector<std::string> args;
    const char* sha256;
};

// Short runs of each generator: the band kernel (builtin, the gaussian
// window weighted by amplitude) and the transit kernel (a parabolic tube
// through the hann window; a pulsatile one through the rectangular window,
// weighted by amplitude, with noise and clutter).
const SimScenario kSimScenarios[] = {
    {"builtin gaussian by amplitude",
     {"--set", "run.steps=500", "--set", "transducers.angle_deg=45", "--set", "sample_volume.window=gaussian", "--set",
      "scatterers.weight_by_amplitude=true"},
     "e397eb8e48082a0f610bfdd6a0cb5d58496d54769544646befa526e1747d4cfe"},
    {"counter tube hann",
     {"--set", "run.generator=counter", "--set", "vessel.shape=tube", "--set", "flow.profile=parabolic", "--set",
      "sample_volume.window=hann", "--set", "scatterers.density_per_cm=3e5", "--set", "run.steps=2000"},
     "de298c8d890ac53d45ac07c1f1f56e96e77b1b36ac8e0003164bcb1873b723ea"},
    {"femoral rectangular by amplitude, noise and clutter",
     {KELVADON_EXAMPLES_DIR "/femoral_triphasic.toml", "--set", "run.steps=3000", "--set",
      "sample_volume.window=rectangular", "--set", "scatterers.weight_by_amplitude=true", "--set", "noise.snr_db=20",
      "--set", "clutter.ratio_db=30"},
     "b98a0e3b9ed1659140458c177403b9c5e2c49f6aa702c718b2373bda035c8ea3"},
};

TEST_P(Golden, KelvadonSimSampleFiles) {
    for (const SimScenario& s : kSimScenarios) {
        SCOPED_TRACE(s.name);
        ScratchDir dir;
        run(KELVADON_SIM_BIN, s.args);
        EXPECT_EQ(sha256("kelvadon.001"), s.sha256);
    }
}

// kelvadon's whole run at four angles: a few seconds each on two threads.
TEST_P(GoldenKelvadon, SlowKelvadonSampleFiles) {
    const char* const digests[][2] = {
        {"30", "b8411ecaf3cda565168a17d98c59ec88f5403a10d925d3793bfb9502850cb18c"},
        {"45", "d0b97cec95d6da609b6c9dedaff7cecca27498d8ec21fcaa106541a6bc7b03a5"},
        {"60", "ad2d1e64495d4f101a0e4b0edae34deea9d429fd01f54be78bb00f346b980a1a"},
        {"75", "83c77d9f1bcfcbc914f432bf1b311ff74873ff6f0e6966035bcc736b6c63ac62"},
    };
    for (const auto& [angle, digest] : digests) {
        SCOPED_TRACE(angle);
        ScratchDir dir;
        run(KELVADON_BIN, {angle});
        EXPECT_EQ(sha256("kelvadon.001"), digest);
    }
}

}  // namespace
}  // namespace kelvadon
