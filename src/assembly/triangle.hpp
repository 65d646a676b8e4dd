#pragma once
// Area and shape-function gradients of one first-order (P1) triangle.
#include <array>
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

}  // namespace strovane::assembly
