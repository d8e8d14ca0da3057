#pragma once

#include <stdexcept>

// The instruction set both vector kernels of the time-step sum run on (the
// band sum of kelvadon's field and the transit sum of kelvadon-sim's): one
// choice for the process, made once. Every kernel gives the same bits, so
// the choice changes the speed of a run, never its samples.
//
// Without KELVADON_ISA in the environment, the widest set this processor
// and its operating system can run. KELVADON_ISA=sse2, avx2 or avx512 forces
// that kernel; any other value, or a kernel the processor (or the operating
// system, which must save the wider registers) cannot run, is refused.

namespace kelvadon {

enum class Isa { sse2, avx2, avx512 };

// "sse2", "avx2", "avx512": the name KELVADON_ISA takes.
const char* isa_name(Isa isa);

// What a refused KELVADON_ISA throws: the message says what was asked for
// and why it cannot be had.
class IsaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The instruction set in use, chosen at the first call. Throws IsaError when
// KELVADON_ISA is refused (at every call: the refusal is not cached away), so
// a program calls it before it creates any file.
Isa kernel_isa();

}  // namespace kelvadon
