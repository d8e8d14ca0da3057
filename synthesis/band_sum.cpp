// band_sum: picks the kernel for this processor once, on first use.

#include "synthesis/band_sum.hpp"

#include "synthesis/band_sum_impl.hpp"

namespace kelvadon {
namespace detail {

bool cpu_has_avx2_fma() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

}  // namespace detail

namespace {

struct Choice {
    detail::BandSumFn fn;
    const char* isa;
};

const Choice& choice() {
    static const Choice c = detail::cpu_has_avx2_fma() ? Choice{&detail::band_sum_avx2, "avx2"}
                                                       : Choice{&detail::band_sum_sse2, "sse2"};
    return c;
}

}  // namespace

StepSums band_sum(const Particle* p, int32_t n, long double shift, const Geometry& g, const Window& w,
                  bool weight_by_amplitude) {
    return choice().fn(p, n, shift, g, w, weight_by_amplitude);
}

const char* band_sum_isa() { return choice().isa; }

}  // namespace kelvadon
