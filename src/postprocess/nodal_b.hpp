#pragma once
// Nodal values of the flux density: area-weighted averages of the element
// field over all triangles, over the air gap only, or over a chosen set, and
// the air-gap nodal B the nodal-B contours interpolate.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "assembly/element_field.hpp"
#include "mesh/types.hpp"
#include "postprocess/airgap_locator.hpp"

namespace strovane::postprocess {

using assembly::compute_element_fields;
using assembly::ElementField;
// [Bx, By] in tesla, one per node.
using NodalB = std::array<double, 2>;

// Area-weighted average of the element field at every node.
std::vector<NodalB> compute_nodal_b_field(const mesh::TriMesh& mesh, const std::vector<ElementField>& element_field);

// The same average over Airgap triangles only (and SlotWinding ones when asked).
// Nodal values that feed an air-gap quantity come from here: at the bore and
// the magnet surface the tangential flux density jumps, and an average over
// every element around a node would carry the iron's or the magnet's B into
// the gap.
std::vector<NodalB> compute_filtered_nodal_b_field(const mesh::TriMesh& mesh,
                                                   const std::vector<ElementField>& element_field,
                                                   bool include_slot_winding);

// The same average over the triangles i with use[i] != 0 only (missing flags
// count as 0); nodes of no such triangle get [0, 0].
std::vector<NodalB> compute_nodal_b_field_over(const mesh::TriMesh& mesh,
                                               const std::vector<ElementField>& element_field,
                                               const std::vector<char>& use);

// The nodal flux density the nodal-B contours interpolate, from the air-gap
// triangles around each node only, so that the teeth's and the magnets' B
// (the tangential component jumps at the bore and at the magnet surface)
// does not leak into the gap. Where the air gap closes around a node (a
// sector-edge node's patch continues in its partner's triangles, turned over
// the periodic edge), the least-squares plane through the patch's element B
// at the triangle centroids, taken at the node; on the gap's edges, and where
// the centroids do not fix a plane, the area-weighted mean.
std::vector<NodalB> contour_nodal_b_field(const mesh::TriMesh& mesh, const std::vector<ElementField>& element_field);

// contour_nodal_b_field at the given nodes only (out of range: [0, 0]), bit
// for bit, each node's patch found through the cells of a locator over
// collect_airgap_triangle_records(mesh) instead of the whole mesh.
std::vector<NodalB> contour_nodal_b_at_nodes(const mesh::TriMesh& mesh, const std::vector<ElementField>& element_field,
                                             const AirgapLocator& locator, std::span<const uint64_t> nodes);

}  // namespace strovane::postprocess
