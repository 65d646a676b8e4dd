#pragma once
// The weight function of the weighted-stress torque: w solves Laplace's
// equation on the integration domain (the air gap and, by default, the slot
// windings) with w = 1 on the rotor side and w = 0 on the stator side, in P1
// elements on the domain's own node numbering. Its gradient lives between
// the two sides only, where the stress integral reads it.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "assembly/triangle.hpp"
#include "common/result.hpp"
#include "mesh/types.hpp"
#include "sparse/csr.hpp"

namespace strovane::postprocess::torque {

namespace env_flags {

// Radial limits of the integration domain (m). Without a band every Airgap
// (and SlotWinding) triangle belongs.
struct WeightedStressBand {
    double r_band_in = 0.0;
    double r_band_out = 0.0;
    double r_slot_out = 0.0;
    double tol_band = 0.0;
};

bool weighted_stress_triangle_in_domain(const mesh::TriMesh& mesh, size_t triangle_index, bool include_slot_winding,
                                        const std::optional<WeightedStressBand>& band);

}  // namespace env_flags

using env_flags::WeightedStressBand;

inline constexpr size_t kNoLocalNode = std::numeric_limits<size_t>::max();

// The sides of the gap a domain node touches, and the kind of neighbour.
struct NodeFlags {
    bool inner = false;
    bool outer = false;
    bool tooth = false;
    bool yoke = false;
    bool slot = false;
};

// Radial limits of the integration domain from the header's air-gap band.
// With the slot windings in the domain it reaches out to the slot bottom.
std::optional<WeightedStressBand> integration_band(const mesh::MeshInfo& info, bool airgap_only);

// The triangles the weight function lives on, with a local numbering of
// their nodes in the order of first use.
struct WeightDomain {
    std::vector<size_t> triangles;
    std::vector<char> in_domain;  // per mesh triangle
    std::vector<size_t> local;    // mesh node -> local node, kNoLocalNode outside
    std::vector<size_t> global;   // local node -> mesh node
};

WeightDomain collect_weight_domain(const mesh::TriMesh& m, bool airgap_only,
                                   const std::optional<WeightedStressBand>& band);

// Radii of the domain's nodes and their range r_min..r_max.
struct DomainRadii {
    std::vector<double> node_r;
    double r_min = 0.0;
    double r_max = 0.0;
    double span = 0.0;
};

DomainRadii domain_node_radii(const mesh::TriMesh& m, const WeightDomain& dom);

// P1 Laplace stiffness of the weight function on the local numbering, with
// the shape-function gradients the stress integral reuses.
struct WeightLaplaceSystem {
    sparse::CsrMatrix stiffness;
    std::vector<assembly::TriangleGradients> gradients;  // per domain triangle
};

WeightLaplaceSystem assemble_weight_laplace(const mesh::TriMesh& m, const WeightDomain& dom);

// Which side of the gap each domain node touches, read from the neighbouring
// triangles outside the domain: rotor core and magnets are the rotor side,
// teeth and yoke (and, for the gap alone, the slot windings) the stator side,
// air-gap triangles outside the band the side they lie on.
std::vector<NodeFlags> weight_boundary_marks(const mesh::TriMesh& m, const WeightDomain& dom, bool airgap_only,
                                             const std::optional<WeightedStressBand>& band);

// Dirichlet values of the weight: 1 on the rotor side, 0 on the stator side.
// A node on the innermost or outermost radius counts as that side too.
struct WeightBoundaryValues {
    std::vector<std::optional<double>> fixed;  // per local node; empty = free
    uint64_t inner_count = 0;
    uint64_t outer_count = 0;
};

WeightBoundaryValues weight_boundary_values(const std::vector<NodeFlags>& flags, const DomainRadii& radii);

// The weight w: Laplace's equation with the boundary values, by PCG.
Result<std::vector<double>> solve_weight_function(sparse::CsrMatrix& stiffness, const WeightBoundaryValues& values);

}  // namespace strovane::postprocess::torque
