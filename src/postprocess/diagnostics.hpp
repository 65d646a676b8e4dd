#pragma once
// Human-readable field diagnostics on standard error: radial A_z profile,
// air-gap harmonics, region maxima and sample elements, the winding phasor
// check, the A_z symmetry and tooth pattern, and the per-slot flux-linkage
// breakdown. Nothing here changes a result.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/types.hpp"
#include "postprocess/airgap.hpp"
#include "postprocess/nodal_b.hpp"

namespace strovane::postprocess::summary {

// VOLNIX_STROVANE_FIELD_DIAGNOSTICS or STROVANE_FIELD_DIAGNOSTICS, read at every call.
bool field_spectrum_diagnostics_enabled();

// The field block written at the start of a summary.
void write_field_diagnostics(const mesh::TriMesh& mesh, const std::vector<ElementField>& element_fields,
                             const std::vector<double>& az, const std::vector<std::array<double, 2>>& centroids);

// Slot-side phasor sums of a concentrated winding's phase belts.
void write_winding_diagnostic(uint32_t slot_count, uint32_t pole_count, uint32_t turns_per_coil, double turn_factor);

// The head of the flux-linkage block: A_z symmetry check, tooth A_z pattern
// and the slot breakdown header with the A_z reference.
void write_flux_linkage_diagnostics_head(const mesh::TriMesh& mesh, const std::vector<double>& az,
                                         const std::vector<std::array<double, 2>>& centroids, uint32_t slot_count,
                                         uint64_t modeled_slots, double az_reference);

// One slot (or one layer of a short-pitched distributed slot) of the breakdown.
std::string slot_breakdown_line(uint64_t slot, double center_deg, std::string_view phase, int sign, double az_avg,
                                double az_eff, double contribution);
std::string slot_layer_breakdown_line(uint64_t slot, double center_deg, std::string_view phase, int sign,
                                      double turn_fraction, double az_avg, double az_eff, double contribution);

}  // namespace strovane::postprocess::summary
