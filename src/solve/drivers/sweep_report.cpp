/*
 * Writes the sweep report and its parts as JSON objects through a streaming sink. Keys come out in
 * the order of the calls, so that order fixes the layout of the output. Values kept in the nested
 * metrics struct are written flat beside the raw waveforms, and the choice of member writer sets
 * what a reader sees for an absent value. Each object writer opens and closes its own object,
 * while to_json_members writes bare members into an object the caller has opened.
 */
#include "solve/drivers/sweep_report.hpp"

#include "json/sink.hpp"
#include "solve/drivers/report.hpp"

namespace strovane::solve::types {

// One frame ties a rotor angle and its source current angle to the phase currents and the slot
// contributions that go with them.
void to_json(json::Sink& s, const SlotExcitationFrame& v) {
    s.begin_object();
    json::member(s, "angle_deg", v.angle_deg);
    json::member(s, "source_current_angle_deg", v.source_current_angle_deg);
    // No key is passed here, so the naming of the phase currents belongs to the helper, unlike
    // "contributions" on the next line. Renaming those keys means changing the helper, which
    // affects its other callers as well.
    postprocess::summary::write_phase_current_triple(s, v.phase_current_a);
    postprocess::summary::write_slot_excitation_contributions(s, "contributions", v.contributions);
    s.end_object();
}

// Three writers treat absence differently: member is for values that are always there,
// member_or_null keeps the key with a null, and member_or_omit leaves the key out. Swapping one
// for another changes the format for readers even when the numbers stay the same.
void to_json(json::Sink& s, const SweepWaveforms& v) {
    using json::member;
    using json::member_or_null;
    using json::member_or_omit;
    s.begin_object();
    member(s, "rotor_positions_elec_deg", v.rotor_positions_elec_deg);
    // The phase currents are left out when absent, so a reader has to test for the key rather than
    // for null.
    member_or_omit(s, "phase_current_a_A", v.phase_current_a_A);
    member_or_omit(s, "phase_current_b_A", v.phase_current_b_A);
    member_or_omit(s, "phase_current_c_A", v.phase_current_c_A);
    member(s, "torque_nm", v.torque_nm);
    // This starts the values read through v.metrics, which share one flat object with the raw
    // arrays. A key therefore does not show which struct its value comes from, and a new key must
    // not repeat one already used on either side.
    member_or_null(s, "torque_contour_centered_nm", v.metrics.torque_contour_centered_nm);
    member_or_null(s, "avg_torque_contour_centered_nm", v.metrics.avg_torque_contour_centered_nm);
    member(s, "torque_mst_nm", v.torque_mst_nm);
    member(s, "torque_arkkio_nm", v.torque_arkkio_nm);
    member(s, "avg_torque_arkkio_nm", v.metrics.avg_torque_arkkio_nm);
    member(s, "energy_potential_j", v.energy_potential_j);
    member(s, "energy_coenergy_j", v.energy_coenergy_j);
    member(s, "energy_field_j", v.energy_field_j);
    member(s, "energy_field_by_region_j", v.energy_field_by_region_j);
    member(s, "energy_field_magnet_detail_j", v.energy_field_magnet_detail_j);
    member(s, "energy_current_source_work_j", v.energy_current_source_work_j);
    member(s, "energy_pm_source_work_j", v.energy_pm_source_work_j);
    member(s, "energy_pm_source_work_magnet_detail_j", v.energy_pm_source_work_magnet_detail_j);
    member(s, "energy_pm_self_j", v.energy_pm_self_j);
    member(s, "energy_potential_with_pm_self_j", v.energy_potential_with_pm_self_j);
    member(s, "energy_coenergy_by_region_j", v.energy_coenergy_by_region_j);
    member(s, "energy_coenergy_magnet_detail_j", v.energy_coenergy_magnet_detail_j);
    member(s, "torque_energy_fd_nm", v.metrics.torque_energy_fd_nm);
    member(s, "torque_coenergy_fd_nm", v.metrics.torque_coenergy_fd_nm);
    member(s, "avg_torque_energy_fd_nm", v.metrics.avg_torque_energy_fd_nm);
    member(s, "avg_torque_coenergy_fd_nm", v.metrics.avg_torque_coenergy_fd_nm);
    // The weighted-stress torques, plain and centred, can be missing, and their averages can be
    // null with them. The contour, MST and Arkkio averages are written unconditionally.
    member_or_null(s, "torque_weighted_stress_nm", v.metrics.torque_weighted_stress_nm);
    member_or_null(s, "avg_torque_weighted_stress_nm", v.metrics.avg_torque_weighted_stress_nm);
    member_or_null(s, "torque_weighted_stress_centered_nm", v.metrics.torque_weighted_stress_centered_nm);
    member_or_null(s, "avg_torque_weighted_stress_centered_nm", v.metrics.avg_torque_weighted_stress_centered_nm);
    member(s, "flux_linkage_a_wb", v.flux_linkage_a_wb);
    member(s, "flux_linkage_b_wb", v.flux_linkage_b_wb);
    member(s, "flux_linkage_c_wb", v.flux_linkage_c_wb);
    // The three phases of a back-EMF triple are split into separate keys, so a, b and c must be
    // kept in step with their key names by hand.
    member(s, "back_emf_a_v", v.metrics.back_emf_v.a);
    member(s, "back_emf_b_v", v.metrics.back_emf_v.b);
    member(s, "back_emf_c_v", v.metrics.back_emf_v.c);
    member(s, "avg_torque_nm", v.metrics.avg_torque_nm);
    member(s, "avg_torque_mst_nm", v.metrics.avg_torque_mst_nm);
    member(s, "torque_crosscheck_delta_nm", v.metrics.torque_crosscheck_delta_nm);
    // The percentage can be null while the difference in Nm is always written, so a reader should
    // not take a null here for a missing cross-check.
    member_or_null(s, "torque_crosscheck_delta_pct", v.metrics.torque_crosscheck_delta_pct);
    member(s, "torque_ripple_pct", v.metrics.torque_ripple_pct);
    member(s, "back_emf_peak_v", v.metrics.back_emf_peak_v);
    // The peaks are always written, but the fundamentals and the distortion figure can be null.
    member_or_null(s, "back_emf_fundamental_v", v.metrics.back_emf_fundamental_v);
    member(s, "back_emf_peak_physical_v", v.metrics.back_emf_peak_physical_v);
    member_or_null(s, "back_emf_fundamental_peak_physical_v", v.metrics.back_emf_fundamental_peak_physical_v);
    member_or_null(s, "back_emf_fundamental_rms_v", v.metrics.back_emf_fundamental_rms_v);
    member_or_null(s, "back_emf_thd_pct", v.metrics.back_emf_thd_pct);
    // These cogging members are the ones run_cogging_stage fills. Until it does they are empty and
    // come out as nulls, so the set of keys is the same with and without a cogging sweep.
    member_or_null(s, "cogging_torque_nm", v.cogging_torque_nm);
    member_or_null(s, "cogging_torque_method", v.cogging_torque_method);
    member_or_null(s, "cogging_rotor_positions_elec_deg", v.cogging_rotor_positions_elec_deg);
    // Repeats one of the per-method arrays below, namely the one the stage selected, and
    // cogging_torque_nm is its peak-to-peak value. Entries line up with
    // cogging_rotor_positions_elec_deg by index.
    member_or_null(s, "cogging_torque_waveform_nm", v.cogging_torque_waveform_nm);
    member_or_null(s, "cogging_torque_contour_waveform_nm", v.cogging_torque_contour_waveform_nm);
    member_or_null(s, "cogging_torque_area_mst_waveform_nm", v.cogging_torque_area_mst_waveform_nm);
    member_or_null(s, "cogging_torque_arkkio_waveform_nm", v.cogging_torque_arkkio_waveform_nm);
    // Both weighted-stress arrays are null together when a single position lacked the value, even
    // though the other cogging arrays are present.
    member_or_null(s, "cogging_torque_weighted_stress_waveform_nm", v.cogging_torque_weighted_stress_waveform_nm);
    member_or_null(s, "cogging_torque_weighted_stress_centered_waveform_nm",
                   v.cogging_torque_weighted_stress_centered_waveform_nm);
    member_or_null(s, "cogging_torque_contour_inner_waveform_nm", v.cogging_torque_contour_inner_waveform_nm);
    member_or_null(s, "cogging_torque_contour_outer_waveform_nm", v.cogging_torque_contour_outer_waveform_nm);
    member(s, "total_time_ms", v.total_time_ms);
    member(s, "rated_speed_rpm", v.rated_speed_rpm);
    // The loaded and no-load passes get their own flux-linkage and back-EMF keys, in addition to
    // the unprefixed ones above. A reader comparing the passes should use the prefixed keys.
    member(s, "loaded_flux_linkage_a_wb", v.loaded_flux_linkage_a_wb);
    member(s, "loaded_flux_linkage_b_wb", v.loaded_flux_linkage_b_wb);
    member(s, "loaded_flux_linkage_c_wb", v.loaded_flux_linkage_c_wb);
    member(s, "loaded_back_emf_a_v", v.metrics.loaded_back_emf_v.a);
    member(s, "loaded_back_emf_b_v", v.metrics.loaded_back_emf_v.b);
    member(s, "loaded_back_emf_c_v", v.metrics.loaded_back_emf_v.c);
    member(s, "no_load_flux_linkage_a_wb", v.no_load_flux_linkage_a_wb);
    member(s, "no_load_flux_linkage_b_wb", v.no_load_flux_linkage_b_wb);
    member(s, "no_load_flux_linkage_c_wb", v.no_load_flux_linkage_c_wb);
    member(s, "no_load_back_emf_a_v", v.metrics.no_load_back_emf_v.a);
    member(s, "no_load_back_emf_b_v", v.metrics.no_load_back_emf_v.b);
    member(s, "no_load_back_emf_c_v", v.metrics.no_load_back_emf_v.c);
    // The no-load back-EMF is written a second time from the physical triple. The loaded triple
    // has no such counterpart, so the two passes do not have matching sets of keys.
    member(s, "no_load_back_emf_a_physical_v", v.metrics.no_load_back_emf_physical_v.a);
    member(s, "no_load_back_emf_b_physical_v", v.metrics.no_load_back_emf_physical_v.b);
    member(s, "no_load_back_emf_c_physical_v", v.metrics.no_load_back_emf_physical_v.c);
    member(s, "slot_excitation_frames", v.slot_excitation_frames);
    member(s, "loaded_nonlinear_iterations", v.loaded_nonlinear_iterations);
    member(s, "no_load_nonlinear_iterations", v.no_load_nonlinear_iterations);
    member(s, "core_loss_w", v.core_loss_w);
    member(s, "hysteresis_loss_w", v.hysteresis_loss_w);
    member(s, "eddy_current_loss_w", v.eddy_current_loss_w);
    member(s, "stator_core_mass_kg", v.stator_core_mass_kg);
    // The only loss entry that can disappear: the losses and the core mass before it are written
    // unconditionally.
    member_or_omit(s, "core_loss_density_w_per_m3", v.core_loss_density_w_per_m3);
    s.end_object();
}

// Writes no braces, so it must be called between begin_object and end_object. A caller can thus
// add members of its own to the same object, before or after these four.
void to_json_members(json::Sink& s, const SweepReport& r) {
    json::member(s, "config_summary", r.config_summary);
    json::member(s, "operating_point", r.operating_point);
    json::member(s, "mesh_info", r.mesh_info);
    json::member(s, "sweep", r.sweep);
}

// The standalone form: it wraps the shared members in an object, so a member added to
// to_json_members appears in both forms.
void to_json(json::Sink& s, const SweepReport& r) {
    s.begin_object();
    to_json_members(s, r);
    s.end_object();
}

}  // namespace strovane::solve::types
