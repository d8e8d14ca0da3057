// The one instruction-set registry of both kernels: the processor read once,
// KELVADON_ISA checked against it, the builds of each set.

#include "synthesis/isa.hpp"

#include <cpuid.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "synthesis/isa_registry.hpp"

namespace kelvadon {

namespace detail {

namespace {

// XCR0's state components: SSE (XMM), AVX (upper YMM), AVX-512's opmask,
// upper ZMM 0-15 and ZMM 16-31.
constexpr uint64_t kXcr0Ymm = (1u << 1) | (1u << 2);
constexpr uint64_t kXcr0Zmm = kXcr0Ymm | (1u << 5) | (1u << 6) | (1u << 7);

CpuFeatures read_cpu() {
    CpuFeatures f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return f;
    f.avx = (c & bit_AVX) != 0;
    f.fma = (c & bit_FMA) != 0;
    f.osxsave = (c & bit_OSXSAVE) != 0;
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        f.avx2 = (b & bit_AVX2) != 0;
        f.avx512f = (b & bit_AVX512F) != 0;
    }
    if (f.osxsave) {
        uint32_t lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        f.xcr0 = lo | (uint64_t{hi} << 32);
    }
    return f;
}

// The AVX and AVX2 registers' part of both the AVX2 and the AVX-512 kernels
// (files built with -mavx512f may use AVX2 instructions too).
const char* ymm_missing(const CpuFeatures& cpu) {
    if (!cpu.avx || !cpu.avx2) return "it has no AVX2";
    if (!cpu.osxsave || (cpu.xcr0 & kXcr0Ymm) != kXcr0Ymm) {
        return "the operating system does not save the AVX registers";
    }
    return "";
}

const char* avx2_missing(const CpuFeatures& cpu) {
    if (!cpu.avx || !cpu.avx2) return "it has no AVX2";
    if (!cpu.fma) return "it has no FMA";
    return ymm_missing(cpu);
}

const char* avx512_missing(const CpuFeatures& cpu) {
    if (!cpu.avx512f) return "it has no AVX-512 (AVX512F)";
    if (const char* why = ymm_missing(cpu); *why != '\0') return why;
    if ((cpu.xcr0 & kXcr0Zmm) != kXcr0Zmm) return "the operating system does not save the AVX-512 registers";
    return "";
}

}  // namespace

const CpuFeatures& cpu_features() {
    static const CpuFeatures f = read_cpu();
    return f;
}

const char* cannot_run_reason(Isa isa, const CpuFeatures& cpu) {
    switch (isa) {
        case Isa::sse2:
            return "";
        case Isa::avx2:
            return avx2_missing(cpu);
        case Isa::avx512:
            return avx512_missing(cpu);
    }
    return "no such instruction set";
}

bool can_run(Isa isa, const CpuFeatures& cpu) { return *cannot_run_reason(isa, cpu) == '\0'; }

Isa choose_isa(const char* requested, const CpuFeatures& cpu) {
    if (requested == nullptr) {
        for (const Isa isa : {Isa::avx512, Isa::avx2}) {
            if (can_run(isa, cpu)) return isa;
        }
        return Isa::sse2;
    }
    for (const Isa isa : kAllIsas) {
        if (std::strcmp(requested, isa_name(isa)) != 0) continue;
        if (const char* why = cannot_run_reason(isa, cpu); *why != '\0') {
            throw IsaError(std::string("KELVADON_ISA=") + requested + ": this processor cannot run the " + requested +
                           " kernel: " + why);
        }
        return isa;
    }
    // The value as it was given, quoted, its odd bytes escaped, cut short.
    std::string shown = "\"";
    for (size_t i = 0; requested[i] != '\0'; ++i) {
        if (i == 40) {
            shown += "...";
            break;
        }
        const auto u = static_cast<unsigned char>(requested[i]);
        if (u < 0x20 || u >= 0x7f || u == '"' || u == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            shown += hex;
        } else {
            shown += requested[i];
        }
    }
    shown += "\"";
    throw IsaError("KELVADON_ISA=" + shown + " names no kernel; set it to sse2, avx2 or avx512, or unset it");
}

const KernelSet& kernels_for(Isa isa) {
    static const KernelSet kSse2{Isa::sse2, &band_sum_sse2, &transit_sse2, &sincos_sse2, &exp_sse2, &probe_exp_sse2};
    static const KernelSet kAvx2{Isa::avx2, &band_sum_avx2, &transit_avx2, &sincos_avx2, &exp_avx2, &probe_exp_avx2};
    static const KernelSet kAvx512{Isa::avx512, &band_sum_avx512, &transit_avx512, &sincos_avx512, &exp_avx512, &probe_exp_avx512};
    switch (isa) {
        case Isa::sse2:
            return kSse2;
        case Isa::avx2:
            return kAvx2;
        case Isa::avx512:
            return kAvx512;
    }
    return kSse2;
}

const KernelSet& active_kernels() { return kernels_for(kernel_isa()); }

}  // namespace detail

const char* isa_name(Isa isa) {
    switch (isa) {
        case Isa::sse2:
            return "sse2";
        case Isa::avx2:
            return "avx2";
        case Isa::avx512:
            return "avx512";
    }
    return "?";
}

Isa kernel_isa() {
    // A static initialised by a call that throws is tried again at the next
    // call: a refusal stays a refusal.
    static const Isa chosen = detail::choose_isa(std::getenv("KELVADON_ISA"), detail::cpu_features());
    return chosen;
}

}  // namespace kelvadon
