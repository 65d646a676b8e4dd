#pragma once
// Minimum and maximum in which the other operand wins over a NaN.
#include <cmath>

namespace strovane::solve {

inline double nan_max(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a < b ? b : a;
}
inline double nan_min(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b < a ? b : a;
}

}  // namespace strovane::solve
