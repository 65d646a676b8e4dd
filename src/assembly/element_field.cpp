/*
 * Recovers flux density from nodal potentials, one output slot per triangle; the array starts
 * zeroed, so a skipped triangle keeps zeros and indices stay aligned with the mesh.
 */
#include "assembly/element_field.hpp"

#include <cmath>

#include "common/parallel.hpp"

namespace strovane::assembly {

bool nodes_in_range(const mesh::TriMesh& m, const mesh::Triangle& t) {
    const size_t n = m.nodes.size();
    return t[0] < n && t[1] < n && t[2] < n;
}

double twice_signed_area(const std::array<double, 2>& a, const std::array<double, 2>& b,
                         const std::array<double, 2>& c) {
    return (b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]);
}

std::vector<ElementField> compute_element_fields(const mesh::TriMesh& m, const std::vector<double>& az) {
    // Each element's field is its own: blocks of triangles side by side.
    std::vector<ElementField> out(m.triangles.size());
    common::for_blocks(m.triangles.size(), 8192, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) {
            const auto& t = m.triangles[i];
            // The potential may be shorter than the node list, so each index is checked against
            // both before anything is read.
            if (!nodes_in_range(m, t) || t[0] >= az.size() || t[1] >= az.size() || t[2] >= az.size()) continue;
            const std::array<double, 2>& a = m.nodes[t[0]];
            const std::array<double, 2>& b = m.nodes[t[1]];
            const std::array<double, 2>& c = m.nodes[t[2]];
            const double d = twice_signed_area(a, b, c);
            if (0.5 * std::fabs(d) < 1e-15) continue;
            const double aa = az[t[0]], ab = az[t[1]], ac = az[t[2]];
            // Dividing by the signed d cancels the node order, since swapping two nodes flips
            // numerator and divisor together. Nodes (0,0), (1,0), (0,1) with potentials 0, 1, 0
            // give d = 1, dadx = 1, dady = 0, hence B = [0, -1, 1].
            const double dadx = (aa * (b[1] - c[1]) + ab * (c[1] - a[1]) + ac * (a[1] - b[1])) / d;
            const double dady = (aa * (c[0] - b[0]) + ab * (a[0] - c[0]) + ac * (b[0] - a[0])) / d;
            const double bx = dady;
            const double by = -dadx;
            out[i] = {bx, by, std::sqrt(bx * bx + by * by)};
        }
    });
    return out;
}

}  // namespace strovane::assembly
