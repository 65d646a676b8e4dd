/*
 * Finds the pole axis closest to a direction by rounding its angle from pole 0 to whole pole
 * pitches.
 */
#include "mesh/geometry.hpp"

#include <limits>

#include "common/numeric.hpp"

namespace strovane::mesh {
namespace {

// Float to unsigned count the saturating way: NaN and negatives give 0.
uint64_t saturating_u64(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

}  // namespace

PoleAxis nearest_pole_axis(double theta, double pole_offset, uint32_t pole_count) {
    const double pitch = numeric::kTwoPi / static_cast<double>(pole_count);
    const double d = numeric::rem_euclid(theta - pole_offset, numeric::kTwoPi);
    // Rounding can reach pole_count, which the modulo wraps to pole 0: with 8 poles, 350 degrees
    // gives 7.8, then 8, then 0.
    const uint64_t k = pole_count == 0 ? 0 : saturating_u64(std::round(d / pitch)) % pole_count;
    return PoleAxis{k, numeric::rem_euclid(pole_offset + static_cast<double>(k) * pitch, numeric::kTwoPi)};
}

}  // namespace strovane::mesh
