#pragma once
// What a motor mesh holds, read from its nodes and regions: the nodes of its
// boundary (of a sector: the arcs and the two radial edges) and the slots of
// its stator.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mesh/types.hpp"

namespace strovane::mesh {

// The edges of the mesh's boundary: those only one triangle uses, each as
// (lower node, higher node), ordered by lower then higher node. Node
// indices must be valid.
std::vector<NodePair> boundary_edges(const TriMesh& mesh);

// The slots the stator of a mesh holds: connected groups of the non-iron
// triangles (winding, air) whose centroid lies between the innermost and
// the outermost node of the stator iron, that border the iron and that hold
// a winding or open onto the bore, with the nodes of each sector-edge pair
// joined, so that a slot the sector's edges cut in two counts once. 0 when
// the stator has no iron or no such triangle. Node indices must be valid.
size_t stator_slot_count(const TriMesh& mesh);

}  // namespace strovane::mesh
