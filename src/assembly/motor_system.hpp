#pragma once
// Linear system of the A_z formulation of a motor mesh on first-order
// triangles: the reluctivity stiffness and the right-hand side of winding
// current densities and magnet remanence. Dirichlet conditions and sector
// couplings are the caller's.
#include <optional>
#include <span>
#include <vector>

#include "mesh/types.hpp"
#include "sparse/coo.hpp"

namespace strovane::assembly {

// Per-triangle coefficients of the source term, one entry per triangle in
// each array: reluctivity nu (m/H), remanence br_t (T) and the direction of
// the remanence (rad, polar-angle convention).
struct SourceCoefficients {
    std::span<const double> nu;
    std::span<const double> br_t;
    std::span<const double> magnetization_angle;
};

// Stiffness nu (grad N_a . grad N_b) area of every triangle, appended row-major
// per triangle ((i,i), (i,j), (i,k), (j,i), ...), entries of magnitude at most
// 1e-30 left out, duplicates summed later by CooMatrix::to_csr. Degenerate
// triangles add nothing. `nu` holds one reluctivity per triangle (triangles
// beyond the list, or with a node index out of range, are skipped).
sparse::CooMatrix assemble_stiffness(const mesh::TriMesh& mesh, std::span<const double> nu);

// Nodal loads in amperes per unit depth, one per node. Magnet term of a
// triangle with br_t > 0 and weight w > 0 (w = magnet_weight[t] when given,
// else 1): (g_a,y cos(theta) - g_a,x sin(theta)) w br_t nu area at each node a,
// theta the magnetisation angle. Current term when |J| > 1e-12 A/m^2:
// area J / 3 at each node. `coefficients` (three arrays of one length) and
// `current_density` (and a given `magnet_weight`) hold one entry per
// triangle; missing entries count as 0 current, weight 0, or skip the
// triangle when its coefficients are missing.
std::vector<double> assemble_source(const mesh::TriMesh& mesh, const SourceCoefficients& coefficients,
                                    std::span<const double> current_density,
                                    std::optional<std::span<const double>> magnet_weight = std::nullopt);

}  // namespace strovane::assembly
