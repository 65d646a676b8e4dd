#pragma once
// Magnetic energy balance of a solved rotor angle: field energy, the work of
// the winding currents and of the permanent magnets, the magnets' self
// energy, potential energy and co-energy, by region kind and by magnet zone,
// scaled to the whole machine.
#include <cstdint>
#include <span>

#include "materials/props.hpp"
#include "mesh/types.hpp"
#include "postprocess/summary/records.hpp"

namespace strovane::solve {

// Settings of the permanent-magnet sidewall quadrature mode, read at every call.
struct PmSidewallSettings {
    bool enabled = false;
    double pm_source_scale = 1.0;
    double field_scale = 1.0;
    double coenergy_scale = 1.0;
    double side_window_mm = 0.6;
    double radial_depth_mm = 0.45;
};
PmSidewallSettings pm_sidewall_settings();

// PM source work scale: VOLNIX_STROVANE_PM_SOURCE_WORK_SCALE, trimmed, finite >= 0; else 1.
double pm_source_work_scale();

// `materials` holds one record per triangle; `current_density` may be
// shorter (missing entries count as 0). Never fails.
postprocess::summary::EnergyFunctionalSummary compute_energy_functional_summary(
    double stack_length_mm, const mesh::TriMesh& mesh, std::span<const materials::MaterialProps> materials,
    std::span<const double> current_density, std::span<const double> az, uint32_t pole_count);

}  // namespace strovane::solve
