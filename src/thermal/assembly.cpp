/*
 * Builds the conduction matrix and nodal heat loads of P1 triangles, and lists what the edge
 * conditions need in the matrix pattern. Both assembly loops take area and shape gradients per
 * triangle and sum the element's share into its three nodes. The stiffness goes through a prepared
 * slot table, so mesh, materials and pattern must number the triangles alike.
 */
#include "thermal/assembly.hpp"

#include <algorithm>
#include <cmath>

#include "assembly/triangle.hpp"

namespace strovane::thermal::assembly {

sparse::CsrMatrix assemble_thermal_stiffness_with_pattern(const sparse::ElementCsrAssemblyPattern& pattern,
                                                          const mesh::TriMesh& mesh,
                                                          const std::vector<types::ThermalMaterialProps>& materials) {
    sparse::CsrMatrix k = pattern.zero_matrix();
    // The shortest list sets the limit, so a triangle without a material or a slot row adds
    // nothing.
    const size_t nt = std::min(mesh.triangles.size(), std::min(materials.size(), pattern.element_slots.size()));
    for (size_t e = 0; e < nt; ++e) {
        const auto& tri = mesh.triangles[e];
        const auto& m = materials[e];
        // Each axis falls back to the isotropic value by itself.
        const double kx = m.k_xx_w_per_m_k ? *m.k_xx_w_per_m_k : m.k_w_per_m_k;
        const double ky = m.k_yy_w_per_m_k ? *m.k_yy_w_per_m_k : m.k_w_per_m_k;
        const auto g = strovane::assembly::triangle_gradients(mesh.nodes, tri[0], tri[1], tri[2]);
        // Written as a negation so that a NaN area is skipped as well.
        if (!(g.area > 0.0)) continue;
        const auto& slots = pattern.element_slots[e];
        for (size_t r = 0; r < 3; ++r) {
            for (size_t s = 0; s < 3; ++s) {
                const double v =
                    g.area * (kx * g.gradients[r][0] * g.gradients[s][0] + ky * g.gradients[r][1] * g.gradients[s][1]);
                // Slots are row-major: r = 1, s = 2 reads slot 5. For unit legs along x and y
                // (area 0.5) and k = 2, the right-angle corner gets 0.5 * (2 + 2) = 2 on its
                // diagonal.
                if (std::fabs(v) > 1e-30) k.values[slots[r * 3 + s]] += v;
            }
        }
    }
    return k;
}

std::vector<double> assemble_thermal_source(const mesh::TriMesh& mesh, const std::vector<double>& q_w_per_m3) {
    std::vector<double> f(mesh.nodes.size(), 0.0);
    for (size_t e = 0; e < mesh.triangles.size(); ++e) {
        // Triangles past the end of the source list count as unheated.
        const double q = e < q_w_per_m3.size() ? q_w_per_m3[e] : 0.0;
        if (!(std::fabs(q) >= 1e-30)) continue;
        const auto& tri = mesh.triangles[e];
        const auto g = strovane::assembly::triangle_gradients(mesh.nodes, tri[0], tri[1], tri[2]);
        if (!(g.area > 0.0)) continue;
        // Consistent P1 load of a constant source: a third of q A per vertex.
        const double share = q * g.area / 3.0;
        for (size_t v : tri)
            if (v < f.size()) f[v] += share;
    }
    return f;
}

std::vector<bc::Edge> boundary_edge_list(const std::vector<bc::ThermalBoundaryCondition>& conditions) {
    std::vector<bc::Edge> out;
    for (const auto& c : conditions)
        if (const auto* edges = bc::edges_of(c)) out.insert(out.end(), edges->begin(), edges->end());
    return out;
}

std::vector<std::pair<size_t, size_t>> boundary_pattern_extras(size_t n_nodes, const std::vector<bc::Edge>& edges) {
    std::vector<std::pair<size_t, size_t>> out;
    out.reserve(2 * edges.size());
    for (const auto& e : edges) {
        // Only diagonals are requested: with 5 nodes, edge {3, 7} yields just (3,3).
        if (e[0] < n_nodes) out.emplace_back(e[0], e[0]);
        if (e[1] < n_nodes) out.emplace_back(e[1], e[1]);
    }
    return out;
}

double edge_length(const mesh::TriMesh& mesh, const bc::Edge& e) {
    const auto& a = mesh.nodes[e[0]];
    const auto& b = mesh.nodes[e[1]];
    const double dx = b[0] - a[0];
    const double dy = b[1] - a[1];
    return std::sqrt(dx * dx + dy * dy);
}

}  // namespace strovane::thermal::assembly
