/*
 * Cuts a polygon along a line through the origin by walking its edges once and comparing the
 * signed side values of both ends.
 */
#include "magnet_fraction/clip.hpp"

#include <cmath>

namespace strovane::magnet_fraction {

std::vector<Vertex> clip_half_plane(std::span<const Vertex> polygon, bool keep_positive, double nx, double ny) {
    std::vector<Vertex> out;
    const size_t n = polygon.size();
    if (n == 0) return out;
    out.reserve(n + 2);
    auto side = [&](const Vertex& p) { return nx * p[0] + ny * p[1]; };
    // Comparisons with NaN are false, so a NaN side value is outside.
    auto inside = [&](double s) { return keep_positive ? s >= -1e-15 : s <= 1e-15; };
    for (size_t i = 0; i < n; ++i) {
        const Vertex& a = polygon[i];
        const Vertex& b = polygon[(i + 1) % n];
        const double sa = side(a), sb = side(b);
        const bool a_in = inside(sa), b_in = inside(sb);
        // Called only when one end is inside and the other outside. With sa = 1 and sb = -3, denom
        // is 4 and t is 0.25, a quarter of the way from a to b.
        auto crossing = [&]() -> Vertex {
            const double denom = sa - sb;
            if (std::fabs(denom) < 1e-18) return b;
            const double t = sa / denom;
            return {a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1])};
        };
        // An edge writes its end vertex if inside, never its start, so a kept vertex comes from
        // just one edge.
        if (a_in && b_in) {
            out.push_back(b);
        } else if (a_in) {
            out.push_back(crossing());
        } else if (b_in) {
            out.push_back(crossing());
            out.push_back(b);
        }
    }
    return out;
}

}  // namespace strovane::magnet_fraction
