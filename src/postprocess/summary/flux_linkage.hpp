#pragma once
// Phase flux linkages of one solved angle from the A_z of the stator slots:
// each slot's area-weighted mean A_z is its linkage per turn per metre; the
// slots are summed into phases with the winding layout, turns and parallel
// paths, and scaled from the modelled sector to the whole machine.
#include <array>
#include <vector>

#include "mesh/types.hpp"
#include "postprocess/summary/records.hpp"
#include "sources/excitation.hpp"

namespace strovane::postprocess::summary {

struct FluxLinkageResult {
    std::array<double, 3> phase_wb{};  // A, B, C (whole machine)
    std::vector<SlotFluxLinkageContribution> contributions;
    double az_reference_wb_per_m = 0.0;
};

// Writes the winding and flux-linkage diagnostics blocks on standard error
// when field diagnostics are on.
FluxLinkageResult compute_flux_linkage(const mesh::TriMesh& mesh, const std::vector<double>& az,
                                       const std::vector<std::array<double, 2>>& element_centroids,
                                       double stack_length_mm, const sources::WindingLayout& winding);

}  // namespace strovane::postprocess::summary
