/*
 * Plain value records carry the results of one solved angle from the postprocessing code to the
 * JSON writer. summarize_fields returns a FieldSummary, which owns its nested records, strings and
 * lists by value, and the to_json overloads then turn the records into objects. The numeric fields
 * start at zero, so a value that was not filled in looks like a real zero; where absence matters,
 * an optional is used instead. A change to a field therefore has to be made in the struct and in
 * its to_json together.
 */
#pragma once
// The per-angle field summary and its nested records. Field order is the
// JSON member order of both report forms (pretty text and sorted value).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "postprocess/torque/records.hpp"
#include "sources/excitation.hpp"

namespace strovane::json {
// A forward declaration is enough because the functions below take the sink by reference; only
// code that calls its methods needs the full header.
class Sink;
}

namespace strovane::postprocess::summary {

// One slot's share of a phase linkage, or one layer's share when the slot is split by layer. Slots
// with an area below 1e-15 get no entry, so positions in the list need not match slot indices.
struct SlotFluxLinkageContribution {
    uint64_t slot_index_modeled = 0;
    uint64_t slot_index_global = 0;
    std::string phase;
    // "in" stands for a positive belt and "out" for a negative one; the sign is already contained
    // in contribution_wb and must not be applied again.
    std::string direction;
    double center_angle_mech_deg = 0.0;
    double az_reference_wb_per_m = 0.0;
    double az_avg_wb_per_m = 0.0;
    double az_effective_wb_per_m = 0.0;
    // The area covers all modelled winding triangles of the slot. Both entries of a two-layer slot
    // carry this full area, so summing it over the entries counts the slot twice.
    double slot_area_m2 = 0.0;
    uint32_t turns_per_coil = 0;
    // Whole-machine value. With 0.01 Wb/m effective, 10 turns, 0.1 m length, a turn factor of 0.5
    // and a positive belt, the unscaled share is 0.005 Wb; eight poles modelled by one pole pitch
    // make it 0.04 Wb.
    double contribution_wb = 0.0;
};

// Energies of the solved field by region kind (joules, whole machine).
struct EnergyByRegionSummary {
    double rotor_core_j = 0.0;
    double magnet_j = 0.0;
    double airgap_j = 0.0;
    double stator_tooth_j = 0.0;
    double stator_yoke_j = 0.0;
    double slot_winding_j = 0.0;
};

// Magnet energies by radial third and by angular edge/interior zone.
struct MagnetFieldEnergyDetailSummary {
    double radial_inner_j = 0.0;
    double radial_middle_j = 0.0;
    double radial_outer_j = 0.0;
    double angular_edge_j = 0.0;
    double angular_interior_j = 0.0;
};

struct PmSidewallElement {
    uint64_t tri_idx = 0;
    std::string region;
    double centroid_x_mm = 0.0;
    double centroid_y_mm = 0.0;
    double centroid_r_mm = 0.0;
    double centroid_theta_deg = 0.0;
    double area_mm2 = 0.0;
    double radial_delta_mm = 0.0;
    double side_distance_mm = 0.0;
    double pole_offset_deg = 0.0;
    double nominal_side_pole_offset_deg = 0.0;
    double base_field_energy_j = 0.0;
    double scaled_field_energy_j = 0.0;
    double base_pm_source_work_j = 0.0;
    double scaled_pm_source_work_j = 0.0;
    double base_coenergy_j = 0.0;
    double scaled_coenergy_j = 0.0;
    double coenergy_delta_j = 0.0;
};

struct PmSidewallQuadratureDiagnostic {
    // The default is true, so a record that exists reports itself as enabled without further
    // action; a disabled diagnostic can be expressed by leaving the optional in
    // EnergyFunctionalSummary empty.
    bool enabled = true;
    double pm_source_scale = 0.0;
    double field_scale = 0.0;
    double coenergy_scale = 0.0;
    double side_window_mm = 0.0;
    double radial_depth_mm = 0.0;
    uint64_t selected_count = 0;
    double selected_area_mm2 = 0.0;
    double base_field_energy_j = 0.0;
    double scaled_field_energy_j = 0.0;
    double field_energy_delta_j = 0.0;
    double base_pm_source_work_j = 0.0;
    double scaled_pm_source_work_j = 0.0;
    double pm_source_work_delta_j = 0.0;
    double base_coenergy_j = 0.0;
    double scaled_coenergy_j = 0.0;
    double coenergy_delta_j = 0.0;
    std::vector<PmSidewallElement> selected_elements;
};

struct EnergyFunctionalSummary {
    double field_energy_j = 0.0;
    EnergyByRegionSummary field_energy_by_region_j;
    MagnetFieldEnergyDetailSummary field_energy_magnet_detail_j;
    double current_source_work_j = 0.0;
    double pm_source_work_j = 0.0;
    // The magnet detail type is shared by field energy, source work and coenergy, so its zones
    // must keep the same meaning for all three.
    MagnetFieldEnergyDetailSummary pm_source_work_magnet_detail_j;
    double pm_self_energy_j = 0.0;
    double potential_energy_j = 0.0;
    double potential_energy_with_pm_self_j = 0.0;
    double coenergy_j = 0.0;
    EnergyByRegionSummary coenergy_by_region_j;
    MagnetFieldEnergyDetailSummary coenergy_magnet_detail_j;
    double scale_factor = 0.0;
    std::optional<PmSidewallQuadratureDiagnostic> pm_sidewall_quadrature_diagnostic;  // omitted when absent
};

struct FieldSummary {
    double peak_b_airgap_t = 0.0;
    double mean_b_airgap_t = 0.0;
    double peak_b_tooth_t = 0.0;
    double peak_b_yoke_t = 0.0;
    double peak_b_tooth_point_t = 0.0;
    double peak_b_yoke_point_t = 0.0;
    double torque_nm = 0.0;
    double torque_area_mst_nm = 0.0;
    AreaTorqueDebug torque_debug;
    double torque_contour_nm = 0.0;
    double torque_contour_inner_nm = 0.0;
    double torque_contour_outer_nm = 0.0;
    std::string torque_contour_multi_radius_diagnostics;
    std::string torque_contour_selection;
    std::string torque_contour_selection_reason;
    bool torque_contour_guard_enabled = false;
    // Only a full-circle model has the A_z contour, so this stays empty for a sector; the nodal-B
    // contour exists for either model, and its torque is a plain number.
    std::optional<double> torque_contour_az_nm;
    double torque_contour_nodal_b_nm = 0.0;
    std::optional<double> torque_contour_az_nodal_b_split_rel;
    std::optional<double> torque_contour_robust_nm;
    bool torque_contour_robust_primary_enabled = false;
    std::optional<RobustContourDebug> torque_contour_robust_debug;
    std::optional<double> torque_weighted_stress_nm;
    bool torque_weighted_stress_primary_enabled = false;
    std::optional<torque::WeightedStressTorqueDebug> torque_weighted_stress_debug;
    torque::ContourTorqueDebug torque_contour_debug;
    double torque_arkkio_nm = 0.0;
    ArkkioTorqueDebug torque_arkkio_debug;
    EnergyFunctionalSummary energy_functional;
    double source_current_angle_deg = 0.0;
    // The empty braces set the three currents to zero; without them a default-initialised array
    // would hold indeterminate values.
    std::array<double, 3> phase_current_a{};
    std::vector<sources::SlotExcitationContribution> slot_excitation_contributions;
    double flux_linkage_a_wb = 0.0;
    double flux_linkage_b_wb = 0.0;
    double flux_linkage_c_wb = 0.0;
    std::vector<SlotFluxLinkageContribution> slot_flux_linkage_contributions;
    uint64_t num_elements_solved = 0;
    // Not in the report: set when no torque method gave a torque, with each
    // method's reason; the angle then fails.
    std::optional<std::string> torque_failure;
};

// The overloads live in the namespace of their records, so an unqualified call finds them by
// argument-dependent lookup, also for a record used as a list element.
void to_json(json::Sink& s, const SlotFluxLinkageContribution& v);
void to_json(json::Sink& s, const EnergyByRegionSummary& v);
void to_json(json::Sink& s, const MagnetFieldEnergyDetailSummary& v);
void to_json(json::Sink& s, const PmSidewallElement& v);
void to_json(json::Sink& s, const PmSidewallQuadratureDiagnostic& v);
void to_json(json::Sink& s, const EnergyFunctionalSummary& v);
void to_json(json::Sink& s, const FieldSummary& v);

// Shared with the sweep report: key and the list of slot excitation objects.
void write_slot_excitation_contributions(json::Sink& s, const char* key,
                                         const std::vector<sources::SlotExcitationContribution>& list);
// Shared with the sweep report: the fixed key "phase_current_a" and the triple.
void write_phase_current_triple(json::Sink& s, const std::array<double, 3>& currents);

}  // namespace strovane::postprocess::summary
