#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "field/counter_random.hpp"

// The general scatterer field: scatterers spread uniformly through a vessel
// (a 2-D strip or a circular 3-D tube along the flow axis), each carried
// along the axis at the speed of its lamina, g(q) times the centre-line
// speed, where q is its distance from the axis over the radius.
//
// Time enters only through the centre-line displacement D(t), the integral
// of the centre-line speed: a scatterer at x0 at time 0 is at
// x0 - g * D(t). It is inside the band s <= x <= e while D(t) lies in
// [D_in, D_in + (e - s) / g] with D_in = (x0 - e) / g, the displacement at
// which it crosses the band's upper edge. The field is therefore laid out by
// D_in rather than by position: for a lamina g, the scatterers of a length
// dx of vessel have D_in in a length dx / g, so per unit of D_in a stratum
// of laminae holds density * integral(g dA) / A scatterers, and their q is
// distributed as g(q) dA (flux-weighted). Laminae are grouped into strata by
// speed (g in (2^-k-1, 2^-k]) so that every block of one stratum has a bounded
// transit; the slowest laminae (g below 2^-K, near the wall), which may stay
// inside the band for the whole run, are laid out by position over the short
// stretch of vessel from which they can reach the band.
//
// Each stratum is cut into blocks of kBlockScatterers scatterers; block b of
// a D-laid stratum covers D_in in [b, b + 1) * span, block b of the slow
// stratum x0 in start + [b, b + 1) * span. A block is drawn from the counter
// generator alone, so any block can be drawn at any time, by any thread.
//
// Disturbed flow: with a turbulence intensity I > 0 each scatterer's speed
// is its lamina's times its own factor f = 1 + I n, n a standard normal
// truncated at +-kTurbulenceCut (its quantile of a uniform draw over the
// cut's share: field/normal_quantile.hpp), drawn once with the scatterer
// (from counters of its own, so that no other draw changes). A scatterer of factor f
// crosses a length of vessel f times as fast as its lamina, so the D_in
// layout holds g f per unit of D_in: the D-laid strata draw f weighted by f
// (each proposal kept with probability f / f_hi), which keeps the vessel
// uniformly filled with n's truncated normal at every place; the mean of f
// is 1, so a block still covers the same span. The slow stratum, laid out
// by position, draws f unweighted. Scatterer::g is then g(q) f, and the
// reaches of the blocks use the factor's bounds 1 -+ kTurbulenceCut I.
//
// The slowest factors: a D-laid stratum's blocks reach back as far as its
// slowest scatterer takes to cross the band, length / (g_lo f_lo), so with
// f down to 1 - 4 I the blocks a page draws would grow as 1 / (1 - 4 I),
// without bound as I nears 1/4. Above kLayoutIntensity (I 0.2) the strata
// therefore hold the factors from kSlowFactor (1 - 4 * 0.2) up only; the
// slower ones are laid out apart: for each D-laid stratum, one stratum a
// factor octave [kSlowFactor 2^-j-1, kSlowFactor 2^-j), j < kSlowOctaves,
// of the same laminae (its f drawn by the quantile over the octave, weighted
// by f), and the factors below the last octave of every D-laid lamina in one
// stratum laid out by place about the band (its blocks picked for each page
// from how far such a scatterer moves). The blocks a page draws then stay
// within about those of I 0.2 (five times those of laminar flow) and a few
// sparse blocks more, whatever I below 1/4; at I 0.2 and below the strata
// and their bytes are those of the layout without them.

namespace kelvadon {

enum class VesselShape { strip, tube };
enum class FlowProfile { plug, parabolic, power_law };

struct FlowFieldSetup {
    VesselShape shape = VesselShape::strip;
    double radius = 0.05;         // cm: half-width of the strip, radius of the tube
    FlowProfile profile = FlowProfile::plug;
    double exponent = 2.0;        // power_law: g(q) = 1 - q^exponent (parabolic: 2)
    double density = 0.0;         // scatterers per cm of vessel
    uint64_t seed = 0;
    double band_start = 0.0;      // the sample volume's band along the axis
    double band_end = 0.1;
    double displacement_min = 0;  // the range of D(t) over the run
    double displacement_max = 0;
    // Rings (a tube's laminae in oscillating flow, whose profile changes
    // over the cycle): with rings > 0 the laminae are rings of equal width
    // in q, ring l from l / rings to (l + 1) / rings moving as one, its g
    // that of its middle, and the strata hold whole rings (blocks_for_entry
    // finds their blocks). At most kMaxRings rings, so that every ring is
    // laid out by D_in.
    int32_t rings = 0;
    // The turbulence intensity I, 0 <= I < 0.25 (so that every factor is
    // above 0): each scatterer's speed its lamina's times 1 + I n.
    double turbulence = 0;
};

// The truncation of the turbulence's normal draw, in standard deviations.
inline constexpr double kTurbulenceCut = 4.0;

// Above this intensity the slowest factors are laid out apart (above).
inline constexpr double kLayoutIntensity = 0.2;
inline constexpr int kSlowOctaves = 2;
// The least factor of the strata above kLayoutIntensity, 1 - 4 * 0.2 as
// the factor's bound at 0.2 comes out.
inline constexpr double kSlowFactor = 1.0 - kTurbulenceCut * kLayoutIntensity;

// The slowest factor of a scatterer laid out by D_in at intensity I: the
// slowest scatterer's reach back over the band's length is length / (g f)
// of it.
inline double slowest_laid_factor(double turbulence) {
    const double f_lo = 1.0 - kTurbulenceCut * turbulence;
    return turbulence > kLayoutIntensity ? std::max(f_lo, std::ldexp(kSlowFactor, -kSlowOctaves)) : f_lo;
}

// One scatterer as the time-step sum needs it.
struct Scatterer {
    double x0;    // position along the axis at time 0, cm
    double g;     // its speed over the centre-line speed: its lamina's g(q) times f
    double y;     // transverse position in the plane of the transducers, cm
    double zz;    // square of the distance out of that plane, cm^2 (0 in the strip)
    double ampl;  // Rayleigh amplitude of scale 1
    double f = 1.0;  // its speed over its lamina's (1 without turbulence)
};

struct Stratum {
    double g_lo, g_hi;   // lamina speeds of the stratum
    double q_lo, q_hi;   // the matching distances from the axis over the radius
    double area;         // share of the cross-section
    double mean_g;       // mean of g over that share
    bool by_position;    // laid out by x0 (the slow stratum) instead of by D_in
    double origin;       // by_position: x0 of block 0's lower edge
    double span;         // D_in (or x0) covered by one block
    int64_t blocks;      // by_position: how many blocks
    // The speed factors its scatterers have (set for every stratum).
    double f_lo = 1.0, f_hi = 1.0;
    // The slow factors' strata: f by the cut normal's quantile over
    // [c_lo, c_hi] (the distribution function less 1/2 at f_lo and f_hi),
    // and their blocks picked with no block to spare on either side.
    bool slow_factors = false;
    double c_lo = 0, c_hi = 0;
    // Laid out by x0 from origin, block b covering origin + [b, b + 1) *
    // span for any b, and picked for each page (by_position as well).
    bool by_place = false;
};

class FlowField {
public:
    static constexpr int32_t kBlockScatterers = 4096;
    static constexpr int kSpeedStrata = 12;  // D-laid strata before the slow one
    static constexpr int32_t kMaxRings = 2048;

    explicit FlowField(const FlowFieldSetup& setup);

    const FlowFieldSetup& setup() const { return setup_; }
    const std::vector<Stratum>& strata() const { return strata_; }
    // The least and the greatest speed factor f a scatterer may have.
    double factor_lo() const { return 1.0 - kTurbulenceCut * setup_.turbulence; }
    double factor_hi() const { return 1.0 + kTurbulenceCut * setup_.turbulence; }

    // g for a distance q from the axis over the radius (with rings, that of
    // the middle of q's ring).
    double lamina(double q) const;

    // Appends the scatterers of block b of stratum k to out, in their fixed
    // order; their amplitudes are worked out only when asked for (else 1),
    // which changes nothing else. With rings a scatterer's ring is that of
    // g / f. Only those whose place in the stratum's layout (D_in, or x0
    // where it is laid out by position or by place) lies in [keep_lo,
    // keep_hi] are drawn whole and appended, each the same as when every
    // one is.
    void draw_block(int32_t k, int64_t b, bool amplitudes, std::vector<Scatterer>& out,
                    double keep_lo = -std::numeric_limits<double>::infinity(),
                    double keep_hi = std::numeric_limits<double>::infinity()) const;

    // The blocks of stratum k that hold every scatterer of the stratum which
    // is inside the band at some displacement in [d_lo, d_hi]: [first, last].
    // Empty when first > last.
    void blocks_for(int32_t k, double d_lo, double d_hi, int64_t& first, int64_t& last) const;

    // The blocks of D-laid stratum k that hold every scatterer whose D_in
    // lies in [in_lo, in_hi] (with rings: a ring l scatterer of factor f at
    // x0 = end + g_l f D_in is inside while its ring's displacement X lies in
    // [g_l D_in, g_l D_in + length / f], so D_in in [(X - length / f) / g_l,
    // X / g_l]).
    void blocks_for_entry(int32_t k, double in_lo, double in_hi, int64_t& first, int64_t& last) const;

    // The blocks of by_place stratum k that hold every scatterer whose x0
    // lies in [x_lo, x_hi].
    void blocks_for_place(int32_t k, double x_lo, double x_hi, int64_t& first, int64_t& last) const;

private:
    void lay_out_slow_factors();

    FlowFieldSetup setup_;
    std::vector<Stratum> strata_;
};

// The limits of a counter field over a run. The field numbers its blocks of
// kBlockScatterers scatterers along the stretch the flow moves past the band
// the sum looks at: the top speed's travel over the run, and the band
// kSlowCrossings times over (the slowest laminae take that many times its
// length to cross it), over the slowest factor of disturbed flow laid out
// by D_in (slowest_laid_factor, at least 1 - kTurbulenceCut I). The span of a block, kBlockScatterers / density, must be
// finite, and the blocks along the stretch at most kMaxBlocks, numbered
// exactly in a double.
inline constexpr double kSlowCrossings = 8192.0;
inline constexpr double kMaxBlocks = 9007199254740992.0;  // 2^53
double counter_field_stretch(double top_speed, int64_t steps, double dt_s, double band, double turbulence);
bool counter_field_spans_blocks(double density);
bool counter_field_numbers_exactly(double stretch, double density);

}  // namespace kelvadon
