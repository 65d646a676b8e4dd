#pragma once
// Conduction matrix and nodal heat sources of P1 triangles, per metre of depth.
#include <cstddef>
#include <utility>
#include <vector>

#include "mesh/types.hpp"
#include "sparse/csr.hpp"
#include "sparse/pattern.hpp"
#include "thermal/bc.hpp"
#include "thermal/types.hpp"

namespace strovane::thermal::assembly {

// Entries A (kx gx_r gx_s + ky gy_r gy_s) of every non-degenerate triangle
// (magnitudes up to 1e-30 left out), in a fresh matrix of the pattern.
sparse::CsrMatrix assemble_thermal_stiffness_with_pattern(const sparse::ElementCsrAssemblyPattern& pattern,
                                                          const mesh::TriMesh& mesh,
                                                          const std::vector<types::ThermalMaterialProps>& materials);

// q A / 3 on each node of every triangle with |q| >= 1e-30 and positive area.
std::vector<double> assemble_thermal_source(const mesh::TriMesh& mesh, const std::vector<double>& q_w_per_m3);

// Edges of every heat-flux, convection and radiation condition, in condition
// order and document order within a condition; repeats kept.
std::vector<bc::Edge> boundary_edge_list(const std::vector<bc::ThermalBoundaryCondition>& conditions);

// (a,a) then (b,b) per edge, each only when the node is below n_nodes.
std::vector<std::pair<size_t, size_t>> boundary_pattern_extras(size_t n_nodes, const std::vector<bc::Edge>& edges);

// Euclidean length of the segment between the edge's nodes (indices in range).
double edge_length(const mesh::TriMesh& mesh, const bc::Edge& e);

}  // namespace strovane::thermal::assembly
