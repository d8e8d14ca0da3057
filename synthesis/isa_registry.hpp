#pragma once

#include <cstdint>

#include "synthesis/band_sum_impl.hpp"
#include "synthesis/isa.hpp"
#include "synthesis/transit_impl.hpp"

// The registry behind kernel_isa(), for the kernels' entry points, the tests
// and the benchmark: what the processor has, which kernels it can run, the
// choice KELVADON_ISA makes, and each instruction set's builds of both
// kernels.

namespace kelvadon::detail {

// The processor's features the kernels need (CPUID) and the register state
// the operating system saves on a context switch (XCR0, read with XGETBV
// where CPUID says the OS enabled it).
struct CpuFeatures {
    bool avx = false;
    bool fma = false;
    bool avx2 = false;
    bool avx512f = false;  // the foundation, all the AVX-512 kernels use
    bool osxsave = false;  // XGETBV usable, XCR0 set by the OS
    uint64_t xcr0 = 0;     // bits 1, 2: SSE, AVX (YMM); 5, 6, 7: opmask, ZMM_Hi256, Hi16_ZMM
};

// This processor's, read once.
const CpuFeatures& cpu_features();

// Whether a processor with these features, under an OS saving this state,
// can run isa's kernels. SSE2 is every x86-64 processor's.
bool can_run(Isa isa, const CpuFeatures& cpu);

// Why it cannot (a short phrase, "it has no AVX2", ...); empty when it can.
const char* cannot_run_reason(Isa isa, const CpuFeatures& cpu);

// The choice for KELVADON_ISA's value requested (nullptr: the variable is
// not set): the widest set cpu can run, or the one named; throws IsaError
// for a name that is none of isa_name()'s or a set cpu cannot run.
Isa choose_isa(const char* requested, const CpuFeatures& cpu);

// One instruction set's builds of both kernels, and the sine, cosine and
// exponentials inside them (for the tests of their accuracy): exp the
// gaussian window's, probe_exp the probes' weights'.
struct KernelSet {
    Isa isa;
    BandSumFn band;
    TransitFn transit;
    SinCosFn sincos;
    ExpFn exp;
    ExpFn probe_exp;
};

// The builds for isa: call them only where can_run(isa, cpu_features()).
const KernelSet& kernels_for(Isa isa);

// The builds of the instruction set in use (kernel_isa()); throws IsaError
// as it does.
const KernelSet& active_kernels();

// Every instruction set, narrowest first.
inline constexpr Isa kAllIsas[] = {Isa::sse2, Isa::avx2, Isa::avx512};

}  // namespace kelvadon::detail
