#include "assembly/motor_system.hpp"

#include <algorithm>
#include <cmath>

#include "assembly/triangle.hpp"
#include "common/parallel.hpp"

namespace strovane::assembly {
namespace {

bool nodes_in_range(const mesh::Triangle& t, size_t n) { return t[0] < n && t[1] < n && t[2] < n; }

// On the pool the nodes are split into contiguous ranges of equal length,
// one task each. Every task runs over all triangles in ascending order and
// adds only the loads of its own nodes, by the expressions of the plain loop:
// each node gets its loads in the serial order, so it has the serial bits
// whatever the split and the thread count. A triangle with nodes in two or
// three ranges has its gradients computed in each; one range a thread is the
// fastest split measured, and below kParallelSourceTriangles the tasks cost
// about what they save.
constexpr size_t kSourceRangesPerThread = 1;
constexpr size_t kParallelSourceTriangles = 16384;

// The loads of the nodes [n0, n1) of the triangles [0, count).
void add_source_nodes(const mesh::TriMesh& mesh, const SourceCoefficients& coefficients,
                      std::span<const double> current_density, std::optional<std::span<const double>> magnet_weight,
                      size_t count, std::vector<double>& rhs, size_t n0, size_t n1) {
    const size_t n_nodes = mesh.nodes.size();
    for (size_t t = 0; t < count; ++t) {
        const mesh::Triangle& tri = mesh.triangles[t];
        const bool own[3] = {tri[0] - n0 < n1 - n0, tri[1] - n0 < n1 - n0, tri[2] - n0 < n1 - n0};
        if (!(own[0] || own[1] || own[2])) continue;
        // Most triangles (air, iron) carry neither load: they are passed
        // before their nodes are read.
        const double br_t = coefficients.br_t[t];
        double w = 1.0;
        if (br_t > 0.0 && magnet_weight) w = t < magnet_weight->size() ? (*magnet_weight)[t] : 0.0;
        const bool magnetised = br_t > 0.0 && w > 0.0;
        const double j = t < current_density.size() ? current_density[t] : 0.0;
        const bool carries_current = std::fabs(j) > 1e-12;
        if (!magnetised && !carries_current) continue;
        if (!nodes_in_range(tri, n_nodes)) continue;
        const TriangleGradients g = triangle_gradients(mesh.nodes, tri[0], tri[1], tri[2]);
        if (!(g.area > 0.0)) continue;
        if (magnetised) {
            const double angle = coefficients.magnetization_angle[t];
            const double c = std::cos(angle), s = std::sin(angle);
            const double scale = w * br_t * coefficients.nu[t];
            for (size_t a = 0; a < 3; ++a) {
                if (own[a]) rhs[tri[a]] += (g.gradients[a][1] * c - g.gradients[a][0] * s) * scale * g.area;
            }
        }
        if (carries_current) {
            const double load = g.area * j / 3.0;
            for (size_t a = 0; a < 3; ++a)
                if (own[a]) rhs[tri[a]] += load;
        }
    }
}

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
    if (count >= kParallelSourceTriangles && common::more_than_one_thread_can_help()) {
        const size_t ranges =
            std::max<size_t>(1, std::min(n_nodes, kSourceRangesPerThread * common::threads_that_can_help()));
        std::vector<size_t> bounds(ranges + 1);
        for (size_t k = 0; k <= ranges; ++k) bounds[k] = n_nodes * k / ranges;
        common::for_each_range(bounds, [&](size_t n0, size_t n1) {
            add_source_nodes(mesh, coefficients, current_density, magnet_weight, count, rhs, n0, n1);
        });
        return rhs;
    }
    add_source_nodes(mesh, coefficients, current_density, magnet_weight, count, rhs, 0, n_nodes);
    return rhs;
}

}  // namespace strovane::assembly
