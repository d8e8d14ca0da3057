// The one instruction-set registry of both kernels (synthesis/isa.hpp):
// KELVADON_ISA read against a processor's features and the register state
// its operating system saves, tried on made-up processors so that every
// refusal is tested whatever this one has. The programs' side of it is in
// test_isa_programs.cpp.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "synthesis/isa.hpp"
#include "synthesis/isa_registry.hpp"

namespace kelvadon {
namespace {

using detail::CpuFeatures;
using detail::choose_isa;

// A processor of x86-64's baseline: SSE2 alone.
CpuFeatures baseline() { return CpuFeatures{}; }

// AVX2 and FMA, under an OS that saves the YMM registers.
CpuFeatures avx2_machine() {
    CpuFeatures f;
    f.avx = f.fma = f.avx2 = true;
    f.osxsave = true;
    f.xcr0 = 0x7;  // x87, SSE, AVX
    return f;
}

// AVX-512's foundation as well, under an OS that saves the ZMM registers and
// the mask registers.
CpuFeatures avx512_machine() {
    CpuFeatures f = avx2_machine();
    f.avx512f = true;
    f.xcr0 = 0xe7;
    return f;
}

// The message choose_isa refuses requested with, or "" when it does not.
std::string refusal(const char* requested, const CpuFeatures& cpu) {
    try {
        choose_isa(requested, cpu);
    } catch (const IsaError& e) {
        return e.what();
    }
    return "";
}

TEST(IsaRegistry, WithoutTheVariableTheWidestThisProcessorAndItsSystemRun) {
    EXPECT_EQ(choose_isa(nullptr, baseline()), Isa::sse2);
    EXPECT_EQ(choose_isa(nullptr, avx2_machine()), Isa::avx2);
    EXPECT_EQ(choose_isa(nullptr, avx512_machine()), Isa::avx512);

    // What the operating system does not save is not used.
    CpuFeatures no_ymm = avx2_machine();
    no_ymm.xcr0 = 0x3;
    EXPECT_EQ(choose_isa(nullptr, no_ymm), Isa::sse2);
    CpuFeatures no_xgetbv = avx2_machine();
    no_xgetbv.osxsave = false;
    no_xgetbv.xcr0 = 0;
    EXPECT_EQ(choose_isa(nullptr, no_xgetbv), Isa::sse2);
    for (const uint64_t xcr0 : {0x07u, 0x27u, 0x67u, 0xa7u, 0xc7u}) {
        CpuFeatures no_zmm = avx512_machine();
        no_zmm.xcr0 = xcr0;
        EXPECT_EQ(choose_isa(nullptr, no_zmm), Isa::avx2) << std::hex << xcr0;
    }
    // Nor a part of a set that is missing.
    CpuFeatures no_fma = avx2_machine();
    no_fma.fma = false;
    EXPECT_EQ(choose_isa(nullptr, no_fma), Isa::sse2);
    CpuFeatures no_avx512f = avx512_machine();
    no_avx512f.avx512f = false;
    EXPECT_EQ(choose_isa(nullptr, no_avx512f), Isa::avx2);
    // The AVX-512 kernels need no FMA (nor does the AVX2 one use it, but it
    // is built for AVX2 with FMA).
    CpuFeatures avx512_no_fma = avx512_machine();
    avx512_no_fma.fma = false;
    EXPECT_EQ(choose_isa(nullptr, avx512_no_fma), Isa::avx512);
}

TEST(IsaRegistry, EachNameForcesItsKernelWhereItRuns) {
    EXPECT_EQ(choose_isa("sse2", baseline()), Isa::sse2);
    EXPECT_EQ(choose_isa("sse2", avx512_machine()), Isa::sse2);
    EXPECT_EQ(choose_isa("avx2", avx2_machine()), Isa::avx2);
    EXPECT_EQ(choose_isa("avx2", avx512_machine()), Isa::avx2);
    EXPECT_EQ(choose_isa("avx512", avx512_machine()), Isa::avx512);
    EXPECT_STREQ(isa_name(Isa::sse2), "sse2");
    EXPECT_STREQ(isa_name(Isa::avx2), "avx2");
    EXPECT_STREQ(isa_name(Isa::avx512), "avx512");
}

TEST(IsaRegistry, AKernelTheProcessorOrItsSystemCannotRunIsRefused) {
    CpuFeatures no_ymm = avx2_machine();
    no_ymm.xcr0 = 0x3;
    CpuFeatures no_fma = avx2_machine();
    no_fma.fma = false;
    CpuFeatures no_zmm = avx512_machine();
    no_zmm.xcr0 = 0x7;
    CpuFeatures avx512_no_ymm = avx512_machine();
    avx512_no_ymm.xcr0 = 0xe3;  // ZMM and opmask state but not the upper YMM halves
    CpuFeatures avx512_no_xgetbv = avx512_machine();
    avx512_no_xgetbv.osxsave = false;
    CpuFeatures avx512_no_avx2 = avx512_machine();
    avx512_no_avx2.avx2 = false;
    struct Case {
        const char* requested;
        CpuFeatures cpu;
        const char* why;
    };
    const Case cases[] = {
        {"avx2", baseline(), "it has no AVX2"},
        {"avx2", no_fma, "it has no FMA"},
        {"avx2", no_ymm, "the operating system does not save the AVX registers"},
        {"avx512", baseline(), "it has no AVX-512 (AVX512F)"},
        {"avx512", avx2_machine(), "it has no AVX-512 (AVX512F)"},
        {"avx512", avx512_no_avx2, "it has no AVX2"},
        {"avx512", avx512_no_ymm, "the operating system does not save the AVX registers"},
        {"avx512", avx512_no_xgetbv, "the operating system does not save the AVX registers"},
        {"avx512", no_zmm, "the operating system does not save the AVX-512 registers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(refusal(c.requested, c.cpu), std::string("KELVADON_ISA=") + c.requested +
                                                   ": this processor cannot run the " + c.requested +
                                                   " kernel: " + c.why);
    }
}

TEST(IsaRegistry, AnyOtherValueIsRefused) {
    const std::string tail = " names no kernel; set it to sse2, avx2 or avx512, or unset it";
    const char* const values[][2] = {
        {"", "\"\""},
        {"AVX2", "\"AVX2\""},
        {"avx2 ", "\"avx2 \""},
        {" sse2", "\" sse2\""},
        {"avx", "\"avx\""},
        {"avx512f", "\"avx512f\""},
        {"sse2,avx2", "\"sse2,avx2\""},
        {"scalar", "\"scalar\""},
        {"a\"b\\c\n\x1b[2J", "\"a\\x22b\\x5cc\\x0a\\x1b[2J\""},
        {"0123456789012345678901234567890123456789overlong", "\"0123456789012345678901234567890123456789...\""},
    };
    for (const auto& [value, shown] : values) {
        for (const CpuFeatures& cpu : {baseline(), avx512_machine()}) {
            EXPECT_EQ(refusal(value, cpu), std::string("KELVADON_ISA=") + shown + tail);
        }
    }
}

TEST(IsaRegistry, TheOneInUseIsTheChoiceForThisProcessorAndTheEnvironment) {
    const CpuFeatures& cpu = detail::cpu_features();
    std::printf("this processor: avx %d fma %d avx2 %d avx512f %d osxsave %d xcr0 %#llx\n", cpu.avx, cpu.fma,
                cpu.avx2, cpu.avx512f, cpu.osxsave, static_cast<unsigned long long>(cpu.xcr0));
    const Isa chosen = choose_isa(std::getenv("KELVADON_ISA"), cpu);
    EXPECT_EQ(kernel_isa(), chosen);
    EXPECT_EQ(kernel_isa(), chosen);  // once chosen, the same
    EXPECT_EQ(detail::active_kernels().isa, chosen);
    EXPECT_TRUE(detail::can_run(chosen, cpu));
    // What CPUID says agrees with the compiler's own reading of it.
    __builtin_cpu_init();
    if (detail::can_run(Isa::avx2, cpu)) {
        EXPECT_TRUE(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
    }
    EXPECT_EQ(cpu.avx512f, __builtin_cpu_supports("avx512f") != 0);
    EXPECT_EQ(cpu.avx2, __builtin_cpu_supports("avx2") != 0);
    for (const Isa isa : detail::kAllIsas) {
        if (detail::can_run(isa, cpu)) {
            EXPECT_EQ(detail::kernels_for(isa).isa, isa) << isa_name(isa);
        }
    }
}

}  // namespace
}  // namespace kelvadon
