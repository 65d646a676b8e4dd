#pragma once
// Area and shape-function gradients of one first-order (P1) triangle.
#include <array>
#include <cmath>
#include <cstddef>
#include <span>

namespace strovane::assembly {

struct TriangleGradients {
    double area = 0.0;  // m^2 when the coordinates are metres
    // (dN/dx, dN/dy) of the three linear shape functions, nodes i, j, k.
    std::array<std::array<double, 2>, 3> gradients{};
};

// Gradients of the triangle (i, j, k) of `nodes`. A degenerate triangle
// (twice the signed area exactly 0 or not finite) gives area 0 and zero
// gradients; callers treat area <= 0 as absent. Independent of orientation.
TriangleGradients triangle_gradients(std::span<const std::array<double, 2>> nodes, size_t i, size_t j, size_t k);

// Twice the signed area of the triangle (i, j, k) of `nodes`, positive when
// counter-clockwise: the determinant both functions here take.
inline double twice_signed_area(std::span<const std::array<double, 2>> nodes, size_t i, size_t j, size_t k) {
    const double xi = nodes[i][0], yi = nodes[i][1];
    return (nodes[j][0] - xi) * (nodes[k][1] - yi) - (nodes[k][0] - xi) * (nodes[j][1] - yi);
}

// Whether triangle_gradients(nodes, i, j, k).area > 0, without its six
// divisions: the twice-area nonzero, finite and not lost when halved.
inline bool triangle_has_area(std::span<const std::array<double, 2>> nodes, size_t i, size_t j, size_t k) {
    const double det = twice_signed_area(nodes, i, j, k);
    return det != 0.0 && std::isfinite(det) && 0.5 * std::fabs(det) > 0.0;
}

}  // namespace strovane::assembly
