#include "assembly/motor_system.hpp"

#include <algorithm>
#include <cmath>

#include "assembly/triangle.hpp"

namespace strovane::assembly {
namespace {

bool nodes_in_range(const mesh::Triangle& t, size_t n) { return t[0] < n && t[1] < n && t[2] < n; }

}  // namespace

sparse::CooMatrix assemble_stiffness(const mesh::TriMesh& mesh, std::span<const double> nu_per_triangle) {
    const size_t n_nodes = mesh.nodes.size();
    sparse::CooMatrix coo(n_nodes);
    const size_t count = std::min(mesh.triangles.size(), nu_per_triangle.size());
    for (size_t t = 0; t < count; ++t) {
        const mesh::Triangle& tri = mesh.triangles[t];
        if (!nodes_in_range(tri, n_nodes)) continue;
        const TriangleGradients g = triangle_gradients(mesh.nodes, tri[0], tri[1], tri[2]);
        if (!(g.area > 0.0)) continue;
        const double nu = nu_per_triangle[t];
        for (size_t a = 0; a < 3; ++a) {
            for (size_t b = 0; b < 3; ++b) {
                const double dot = g.gradients[a][0] * g.gradients[b][0] + g.gradients[a][1] * g.gradients[b][1];
                const double value = dot * nu * g.area;
                if (!(std::fabs(value) > 1e-30)) continue;
                coo.rows.push_back(tri[a]);
                coo.cols.push_back(tri[b]);
                coo.values.push_back(value);
            }
        }
    }
    return coo;
}

std::vector<double> assemble_source(const mesh::TriMesh& mesh, const SourceCoefficients& coefficients,
                                    std::span<const double> current_density,
                                    std::optional<std::span<const double>> magnet_weight) {
    const size_t n_nodes = mesh.nodes.size();
    std::vector<double> rhs(n_nodes, 0.0);
    const size_t count = std::min({mesh.triangles.size(), coefficients.nu.size(), coefficients.br_t.size(),
                                   coefficients.magnetization_angle.size()});
    for (size_t t = 0; t < count; ++t) {
        const mesh::Triangle& tri = mesh.triangles[t];
        if (!nodes_in_range(tri, n_nodes)) continue;
        const TriangleGradients g = triangle_gradients(mesh.nodes, tri[0], tri[1], tri[2]);
        if (!(g.area > 0.0)) continue;
        const double br_t = coefficients.br_t[t];
        if (br_t > 0.0) {
            double w = 1.0;
            if (magnet_weight) w = t < magnet_weight->size() ? (*magnet_weight)[t] : 0.0;
            if (w > 0.0) {
                // nu w area (g_y M_x - g_x M_y) with M = br_t (cos theta, sin theta).
                const double angle = coefficients.magnetization_angle[t];
                const double c = std::cos(angle), s = std::sin(angle);
                const double scale = w * br_t * coefficients.nu[t];
                for (size_t a = 0; a < 3; ++a) {
                    rhs[tri[a]] += (g.gradients[a][1] * c - g.gradients[a][0] * s) * scale * g.area;
                }
            }
        }
        const double j = t < current_density.size() ? current_density[t] : 0.0;
        if (std::fabs(j) > 1e-12) {
            const double load = g.area * j / 3.0;
            for (size_t a = 0; a < 3; ++a) rhs[tri[a]] += load;
        }
    }
    return rhs;
}

}  // namespace strovane::assembly
