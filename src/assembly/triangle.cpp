/*
 * Computes a triangle's area and shape-function gradients from one determinant, leaving the zeroed
 * defaults when that is zero or not finite.
 */
#include "assembly/triangle.hpp"

#include <cmath>

namespace strovane::assembly {

TriangleGradients triangle_gradients(std::span<const std::array<double, 2>> nodes, size_t i, size_t j, size_t k) {
    const double xi = nodes[i][0], yi = nodes[i][1];
    const double xj = nodes[j][0], yj = nodes[j][1];
    const double xk = nodes[k][0], yk = nodes[k][1];
    const double det = twice_signed_area(nodes, i, j, k);
    TriangleGradients g;
    if (det == 0.0 || !std::isfinite(det)) return g;
    g.area = 0.5 * std::fabs(det);
    // Dividing by the signed det makes the gradients orientation-independent.
    g.gradients[0] = {(yj - yk) / det, (xk - xj) / det};
    // The three gradients sum to zero: (0,0), (1,0), (0,1) give (-1,-1), (1,0) and (0,1).
    g.gradients[1] = {(yk - yi) / det, (xi - xk) / det};
    g.gradients[2] = {(yi - yj) / det, (xj - xi) / det};
    return g;
}

}  // namespace strovane::assembly
