#pragma once
// Plane geometry of mesh triangles and of the angular layout of a machine:
// triangle areas and centroids, whether a model spans the whole circle, the
// nearest pole axis.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "mesh/types.hpp"

namespace strovane::mesh {

// Triangle area 1/2 |(p2 - p1) x (p3 - p1)| in the mesh's units squared.
// The node indices must be valid.
inline double triangle_area(const TriMesh& m, size_t i) {
    const auto& t = m.triangles[i];
    const auto& a = m.nodes[t[0]];
    const auto& b = m.nodes[t[1]];
    const auto& c = m.nodes[t[2]];
    return 0.5 * std::fabs((b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]));
}

// The same area, 0 when a node index is out of range.
inline double triangle_area_checked(const TriMesh& m, size_t i) {
    const auto& t = m.triangles[i];
    const size_t n = m.nodes.size();
    if (t[0] >= n || t[1] >= n || t[2] >= n) return 0.0;
    return triangle_area(m, i);
}

// Centroid ((a + b + c) / 3 per coordinate, summed in that order) of the
// triangle a b c, and of mesh triangle i, whose node indices must be valid.
inline Point triangle_centroid(const Point& a, const Point& b, const Point& c) {
    return {(a[0] + b[0] + c[0]) / 3.0, (a[1] + b[1] + c[1]) / 3.0};
}
inline Point triangle_centroid(const TriMesh& m, size_t i) {
    const auto& t = m.triangles[i];
    return triangle_centroid(m.nodes[t[0]], m.nodes[t[1]], m.nodes[t[2]]);
}

// Whether a model span in degrees is the whole circle, 360 within 1e-6
// degrees. The signed test refuses a span of -360 (a model described
// clockwise); the either-sense test accepts it.
inline bool spans_full_circle(double span_deg) { return std::fabs(span_deg - 360.0) < 1e-6; }
inline bool spans_full_circle_either_sense(double span_deg) { return std::fabs(std::fabs(span_deg) - 360.0) < 1e-6; }

// The pole axis nearest to the direction `theta` (rad) when pole 0's axis is
// at `pole_offset` and `pole_count` poles share the circle evenly.
struct PoleAxis {
    uint64_t index = 0;      // 0 .. pole_count - 1; even poles point outwards, odd inwards
    double angle_rad = 0.0;  // the axis direction in [0, 2 pi); NaN for 0 poles
};
PoleAxis nearest_pole_axis(double theta, double pole_offset, uint32_t pole_count);

}  // namespace strovane::mesh
