#pragma once
// Flux density recovered from the nodal vector potential: B = curl(A_z ez) of
// the linear interpolant, constant on each first-order triangle.
#include <array>
#include <vector>

#include "mesh/types.hpp"

namespace strovane::assembly {

// [Bx, By, |B|] in tesla, one per triangle.
using ElementField = std::array<double, 3>;

// Triangles whose node indices run past the node list are ignored everywhere
// (the solve validates meshes; this only keeps bad input from reading wild).
bool nodes_in_range(const mesh::TriMesh& mesh, const mesh::Triangle& t);

// (b - a) x (c - a): positive for a counter-clockwise triangle.
double twice_signed_area(const std::array<double, 2>& a, const std::array<double, 2>& b,
                         const std::array<double, 2>& c);

// B on each triangle; degenerate triangles (area below 1e-15 m^2) and
// triangles with an index outside the mesh or the potential give [0, 0, 0].
std::vector<ElementField> compute_element_fields(const mesh::TriMesh& mesh, const std::vector<double>& az);

}  // namespace strovane::assembly
