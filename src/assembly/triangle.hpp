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

// Whether triangle_gradients(nodes, i, j, k).area > 0, without its six
// divisions: twice the signed area taken alike, nonzero, finite and not
// lost when halved.
inline bool triangle_has_area(std::span<const std::array<double, 2>> nodes, size_t i, size_t j, size_t k) {
    const double xi = nodes[i][0], yi = nodes[i][1];
    const double xj = nodes[j][0], yj = nodes[j][1];
    const double xk = nodes[k][0], yk = nodes[k][1];
    const double det = (xj - xi) * (yk - yi) - (xk - xi) * (yj - yi);
    return det != 0.0 && std::isfinite(det) && 0.5 * std::fabs(det) > 0.0;
}

}  // namespace strovane::assembly
