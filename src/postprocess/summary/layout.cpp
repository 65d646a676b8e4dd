// One description per record of the field summary; the pretty text and the
// sorted value form both come from these (the torque debug records are
// described beside them, in torque/layout.cpp). Absent optionals are written
// as null, except pm_sidewall_quadrature_diagnostic, whose key is left out
// when absent.
#include "json/sink.hpp"
#include "postprocess/summary/records.hpp"

namespace strovane::postprocess::summary {

using json::member;
using json::member_or_null;
using json::member_or_omit;

// The overload writes one entry as compute_flux_linkage left it, after scale_and_sum_phases has
// multiplied in the machine scale. A winding taken per layer gives one entry for each belt of a
// slot, so the same slot indices can occur more than once in a list, and a reader must not use
// them as a unique key.
void to_json(json::Sink& s, const SlotFluxLinkageContribution& v) {
    s.begin_object();
    member(s, "slot_index_modeled", v.slot_index_modeled);
    member(s, "slot_index_global", v.slot_index_global);
    // The global index is the modelled index modulo the slot count, so the two agree while the
    // modelled index is below the slot count.
    member(s, "phase", v.phase);
    member(s, "direction", v.direction);
    // The angle is the modelled index times 360 over the slot count: index 5 of 48 slots gives
    // 37.5 degrees.
    member(s, "center_angle_mech_deg", v.center_angle_mech_deg);
    member(s, "az_reference_wb_per_m", v.az_reference_wb_per_m);
    member(s, "az_avg_wb_per_m", v.az_avg_wb_per_m);
    // Effective is average minus reference: 0.012 with a reference of 0.002 gives 0.010. The
    // reference is 0 unless the winding is single-layer concentrated and the sector is not
    // anti-periodic, and then effective equals average.
    member(s, "az_effective_wb_per_m", v.az_effective_wb_per_m);
    member(s, "slot_area_m2", v.slot_area_m2);
    // This is the plain turns number of the winding. The coil-side share and the parallel paths
    // enter contribution_wb but have no key here, so the contribution cannot be recomputed from
    // the entry alone.
    member(s, "turns_per_coil", v.turns_per_coil);
    member(s, "contribution_wb", v.contribution_wb);
    s.end_object();
}

// EnergyFunctionalSummary uses this shape twice, for field energy and for coenergy, so a renamed
// key changes both objects. No total is written here; the totals are members of the enclosing
// object.
void to_json(json::Sink& s, const EnergyByRegionSummary& v) {
    s.begin_object();
    member(s, "rotor_core_j", v.rotor_core_j);
    member(s, "magnet_j", v.magnet_j);
    member(s, "airgap_j", v.airgap_j);
    member(s, "stator_tooth_j", v.stator_tooth_j);
    member(s, "stator_yoke_j", v.stator_yoke_j);
    member(s, "slot_winding_j", v.slot_winding_j);
    s.end_object();
}

// The radial keys and the angular keys are two separate splits of the magnet, so the five values
// must not be added together. With 1, 2 and 3 J by radius and 2 and 4 J by angle, the magnet holds
// 6 J, not 12.
void to_json(json::Sink& s, const MagnetFieldEnergyDetailSummary& v) {
    s.begin_object();
    member(s, "radial_inner_j", v.radial_inner_j);
    member(s, "radial_middle_j", v.radial_middle_j);
    member(s, "radial_outer_j", v.radial_outer_j);
    member(s, "angular_edge_j", v.angular_edge_j);
    member(s, "angular_interior_j", v.angular_interior_j);
    s.end_object();
}

// Lengths and areas are keyed in millimetres here, whereas the slot entries key their area in
// square metres. The suffix is the only sign of the unit, so a change of unit needs a change of
// key.
void to_json(json::Sink& s, const PmSidewallElement& v) {
    s.begin_object();
    member(s, "tri_idx", v.tri_idx);
    member(s, "region", v.region);
    member(s, "centroid_x_mm", v.centroid_x_mm);
    member(s, "centroid_y_mm", v.centroid_y_mm);
    member(s, "centroid_r_mm", v.centroid_r_mm);
    member(s, "centroid_theta_deg", v.centroid_theta_deg);
    member(s, "area_mm2", v.area_mm2);
    member(s, "radial_delta_mm", v.radial_delta_mm);
    member(s, "side_distance_mm", v.side_distance_mm);
    member(s, "pole_offset_deg", v.pole_offset_deg);
    member(s, "nominal_side_pole_offset_deg", v.nominal_side_pole_offset_deg);
    member(s, "base_field_energy_j", v.base_field_energy_j);
    member(s, "scaled_field_energy_j", v.scaled_field_energy_j);
    member(s, "base_pm_source_work_j", v.base_pm_source_work_j);
    member(s, "scaled_pm_source_work_j", v.scaled_pm_source_work_j);
    member(s, "base_coenergy_j", v.base_coenergy_j);
    member(s, "scaled_coenergy_j", v.scaled_coenergy_j);
    member(s, "coenergy_delta_j", v.coenergy_delta_j);
    s.end_object();
}

// The object exists in the report only when the optional in EnergyFunctionalSummary holds a value.
// The base, scaled and delta figures are written as stored; nothing is subtracted or summed at
// this point, so whoever fills the record must keep them consistent.
void to_json(json::Sink& s, const PmSidewallQuadratureDiagnostic& v) {
    s.begin_object();
    member(s, "enabled", v.enabled);
    member(s, "pm_source_scale", v.pm_source_scale);
    member(s, "field_scale", v.field_scale);
    member(s, "coenergy_scale", v.coenergy_scale);
    member(s, "side_window_mm", v.side_window_mm);
    member(s, "radial_depth_mm", v.radial_depth_mm);
    // The count is a stored field and is not taken from the length of selected_elements, so code
    // that changes the list has to set both.
    member(s, "selected_count", v.selected_count);
    member(s, "selected_area_mm2", v.selected_area_mm2);
    member(s, "base_field_energy_j", v.base_field_energy_j);
    member(s, "scaled_field_energy_j", v.scaled_field_energy_j);
    member(s, "field_energy_delta_j", v.field_energy_delta_j);
    member(s, "base_pm_source_work_j", v.base_pm_source_work_j);
    member(s, "scaled_pm_source_work_j", v.scaled_pm_source_work_j);
    member(s, "pm_source_work_delta_j", v.pm_source_work_delta_j);
    member(s, "base_coenergy_j", v.base_coenergy_j);
    member(s, "scaled_coenergy_j", v.scaled_coenergy_j);
    member(s, "coenergy_delta_j", v.coenergy_delta_j);
    member(s, "selected_elements", v.selected_elements);
    s.end_object();
}

// Nested records are written as objects through their own descriptions, so their keys are changed
// there and not here.
void to_json(json::Sink& s, const EnergyFunctionalSummary& v) {
    s.begin_object();
    member(s, "field_energy_j", v.field_energy_j);
    member(s, "field_energy_by_region_j", v.field_energy_by_region_j);
    member(s, "field_energy_magnet_detail_j", v.field_energy_magnet_detail_j);
    member(s, "current_source_work_j", v.current_source_work_j);
    member(s, "pm_source_work_j", v.pm_source_work_j);
    member(s, "pm_source_work_magnet_detail_j", v.pm_source_work_magnet_detail_j);
    member(s, "pm_self_energy_j", v.pm_self_energy_j);
    member(s, "potential_energy_j", v.potential_energy_j);
    member(s, "potential_energy_with_pm_self_j", v.potential_energy_with_pm_self_j);
    member(s, "coenergy_j", v.coenergy_j);
    member(s, "coenergy_by_region_j", v.coenergy_by_region_j);
    member(s, "coenergy_magnet_detail_j", v.coenergy_magnet_detail_j);
    member(s, "scale_factor", v.scale_factor);
    // A reader has to test for this key before using it, unlike the optional torque members of
    // FieldSummary, which keep their key and hold null.
    member_or_omit(s, "pm_sidewall_quadrature_diagnostic", v.pm_sidewall_quadrature_diagnostic);
    s.end_object();
}

// The caller must have an object open, because the function adds one member to it. An empty list
// still gives the key with an empty array, so readers can iterate without testing for the key.
void write_slot_excitation_contributions(json::Sink& s, const char* key,
                                         const std::vector<sources::SlotExcitationContribution>& list) {
    // The key has to come before the array it names, and each begin call needs its end call, or
    // the nesting of everything written afterwards is wrong.
    s.key(key);
    s.begin_array();
    for (const auto& c : list) {
        s.begin_object();
        member(s, "slot_index_modeled", c.slot_index_modeled);
        member(s, "slot_index_global", c.slot_index_global);
        member(s, "phase", c.phase);
        member(s, "direction", c.direction);
        member(s, "center_angle_mech_deg", c.center_angle_mech_deg);
        member(s, "slot_area_m2", c.slot_area_m2);
        member(s, "effective_current_density_a_per_m2", c.effective_current_density_a_per_m2);
        member(s, "integrated_amp_turns_a", c.integrated_amp_turns_a);
        member(s, "slot_current_a", c.slot_current_a);
        // The same key stands in the enclosing summary with the three-phase array; here it holds
        // the value of this one entry.
        member(s, "phase_current_a", c.phase_current_a);
        member(s, "turns_per_coil", c.turns_per_coil);
        s.end_object();
    }
    s.end_array();
}

// The key is fixed in one place so that the callers cannot drift apart in its spelling. Like the
// slot list, it adds a member to an object that is already open.
void write_phase_current_triple(json::Sink& s, const std::array<double, 3>& currents) {
    member(s, "phase_current_a", currents);
}

// The members follow the field order of the struct. A new field does not reach the report until it
// gets a line here, at the matching position, and an optional one also needs a choice between null
// and omission.
void to_json(json::Sink& s, const FieldSummary& v) {
    s.begin_object();
    member(s, "peak_b_airgap_t", v.peak_b_airgap_t);
    member(s, "mean_b_airgap_t", v.mean_b_airgap_t);
    member(s, "peak_b_tooth_t", v.peak_b_tooth_t);
    member(s, "peak_b_yoke_t", v.peak_b_yoke_t);
    member(s, "peak_b_tooth_point_t", v.peak_b_tooth_point_t);
    member(s, "peak_b_yoke_point_t", v.peak_b_yoke_point_t);
    member(s, "torque_nm", v.torque_nm);
    member(s, "torque_area_mst_nm", v.torque_area_mst_nm);
    member(s, "torque_debug", v.torque_debug);
    member(s, "torque_contour_nm", v.torque_contour_nm);
    member(s, "torque_contour_inner_nm", v.torque_contour_inner_nm);
    member(s, "torque_contour_outer_nm", v.torque_contour_outer_nm);
    member(s, "torque_contour_multi_radius_diagnostics", v.torque_contour_multi_radius_diagnostics);
    member(s, "torque_contour_selection", v.torque_contour_selection);
    member(s, "torque_contour_selection_reason", v.torque_contour_selection_reason);
    member(s, "torque_contour_guard_enabled", v.torque_contour_guard_enabled);
    // Null means that no A_z torque exists for this angle, which a reader must keep apart from a
    // computed torque of 0.
    member_or_null(s, "torque_contour_az_nm", v.torque_contour_az_nm);
    member(s, "torque_contour_nodal_b_nm", v.torque_contour_nodal_b_nm);
    member_or_null(s, "torque_contour_az_nodal_b_split_rel", v.torque_contour_az_nodal_b_split_rel);
    member_or_null(s, "torque_contour_robust_nm", v.torque_contour_robust_nm);
    // The switch is written even when the robust torque beside it is null, so the report shows the
    // setting independently of the result.
    member(s, "torque_contour_robust_primary_enabled", v.torque_contour_robust_primary_enabled);
    member_or_null(s, "torque_contour_robust_debug", v.torque_contour_robust_debug);
    member_or_null(s, "torque_weighted_stress_nm", v.torque_weighted_stress_nm);
    member(s, "torque_weighted_stress_primary_enabled", v.torque_weighted_stress_primary_enabled);
    member_or_null(s, "torque_weighted_stress_debug", v.torque_weighted_stress_debug);
    member(s, "torque_contour_debug", v.torque_contour_debug);
    member(s, "torque_arkkio_nm", v.torque_arkkio_nm);
    member(s, "torque_arkkio_debug", v.torque_arkkio_debug);
    member(s, "energy_functional", v.energy_functional);
    member(s, "source_current_angle_deg", v.source_current_angle_deg);
    write_phase_current_triple(s, v.phase_current_a);
    write_slot_excitation_contributions(s, "slot_excitation_contributions", v.slot_excitation_contributions);
    // The three phases get separate keys, while the currents above are one array.
    // compute_flux_linkage forms each phase by adding its scaled entries in list order; adding
    // them in another order can differ in the last bits.
    member(s, "flux_linkage_a_wb", v.flux_linkage_a_wb);
    member(s, "flux_linkage_b_wb", v.flux_linkage_b_wb);
    member(s, "flux_linkage_c_wb", v.flux_linkage_c_wb);
    member(s, "slot_flux_linkage_contributions", v.slot_flux_linkage_contributions);
    member(s, "num_elements_solved", v.num_elements_solved);
    s.end_object();
}

}  // namespace strovane::postprocess::summary
