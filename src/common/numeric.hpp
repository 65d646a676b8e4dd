#pragma once
// Physical and angular constants and the small floating-point rules every
// layer shares. Degree/radian conversions multiply by a factor here; a site
// that divides by 180 and multiplies by pi (other bits) writes it out.
#include <cmath>
#include <numbers>

namespace strovane::numeric {

inline constexpr double kMu0 = 1.2566370614359173e-6;  // vacuum permeability, H/m
inline constexpr double kPi = std::numbers::pi;
inline constexpr double kTwoPi = 2.0 * std::numbers::pi;
inline constexpr double kHalfPi = 0.5 * std::numbers::pi;
inline constexpr double kDegToRad = 0.017453292519943295;  // pi / 180 rounded once
inline constexpr double kRadToDeg = 57.29577951308232;     // 180 / pi rounded once

static_assert(kTwoPi == 6.283185307179586 && kPi == 3.141592653589793);
static_assert(kDegToRad == std::numbers::pi / 180.0 && kRadToDeg == 180.0 / std::numbers::pi);

// a mod m into [0, m) for m > 0 (a sum just below m may round up to m itself).
inline double rem_euclid(double a, double m) {
    const double r = std::fmod(a, m);
    return r < 0.0 ? r + m : r;
}

// Maximum and minimum in which a NaN operand, on either side, loses to the
// other one (NaN only when both are NaN).
inline double max_ignoring_nan(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a < b ? b : a;
}
inline double min_ignoring_nan(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b < a ? b : a;
}

// Running maximum that skips a NaN value but keeps a NaN accumulator: once
// the running value is NaN it stays NaN.
inline double max_skipping_nan_value(double acc, double v) { return v > acc ? v : acc; }

}  // namespace strovane::numeric
