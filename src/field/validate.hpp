#pragma once
// Checks that stand between a magnetostatic problem and any solver: after
// they pass, every index is in range, every number a solver relies on is
// finite and in range, and no node carries two boundary conditions.
#include <cstddef>

#include "common/result.hpp"
#include "field/types.hpp"

namespace strovane::field {

// Nodes and triangles only.
Status validate_mesh(const MagnetostaticProblem& problem);
// A boundary set against a node count.
Status validate_boundaries(size_t node_count, const BoundarySet& boundaries);
// No node group that the A_z = 0 nodes leave free carries a net current.
// Needs a valid mesh, boundary set and one element per triangle.
Status validate_islands(const MagnetostaticProblem& problem);
// Picard can tell a converged field from a relaxed one: the relaxation is
// above the tolerance. Checked at validation where Picard is the algorithm,
// and before a failed Newton run falls back to Picard.
Status picard_can_test_convergence(const NonlinearSolveOptions& nl);
// The warm start against the node and element counts.
Status validate_warm_start(const MagnetostaticProblem& problem);

}  // namespace strovane::field
