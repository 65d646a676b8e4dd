/*
 * Writes the records of a solve report to a JSON sink and builds the field plot the report
 * carries. A record's writer opens an object, passes its members in a fixed order and closes it;
 * the report's writer reaches the smaller ones through json::member. The writers stand in the
 * namespaces of their types, where argument-dependent lookup can find them. The plot is filled
 * beforehand from a context that it uses up, and its region tags become names only while being
 * written.
 */
#include "solve/drivers/report.hpp"

#include "field/pcg_report.hpp"
#include "json/sink.hpp"
#include "solve/problem/types.hpp"

namespace strovane::solve::types {

// The key strings stand apart from the field names: renaming a field leaves the JSON as it is,
// while changing a string changes what readers must look for.
void to_json(json::Sink& s, const ConfigSummary& v) {
    s.begin_object();
    json::member(s, "topology", v.topology);
    json::member(s, "slots", v.slots);
    json::member(s, "poles", v.poles);
    json::member(s, "stator_od_mm", v.stator_od_mm);
    json::member(s, "rotor_od_mm", v.rotor_od_mm);
    json::member(s, "magnet_thickness_mm", v.magnet_thickness_mm);
    json::member(s, "stack_length_mm", v.stack_length_mm);
    json::member(s, "current_amplitude_a", v.current_amplitude_a);
    json::member(s, "current_angle_deg", v.current_angle_deg);
    json::member(s, "rotor_rotation_model", v.rotor_rotation_model);
    s.end_object();
}

// The helpers differ in how a missing value shows. The requested amplitude and angle go through
// member_or_null, so their keys stay; the resolved values are plain members; the entries from
// excitation_mode on leave no key when empty.
void to_json(json::Sink& s, const OperatingPointSummary& v) {
    s.begin_object();
    json::member_or_null(s, "requested_current_amplitude_a", v.requested_current_amplitude_a);
    json::member(s, "resolved_current_amplitude_a", v.resolved_current_amplitude_a);
    json::member(s, "current_amplitude_convention", v.current_amplitude_convention);
    json::member(s, "resolved_phase_current_peak_a", v.resolved_phase_current_peak_a);
    json::member(s, "current_amplitude_rule", v.current_amplitude_rule);
    json::member_or_null(s, "requested_current_angle_deg", v.requested_current_angle_deg);
    json::member(s, "resolved_current_angle_deg", v.resolved_current_angle_deg);
    json::member(s, "current_angle_reference", v.current_angle_reference);
    json::member(s, "resolution_rule", v.resolution_rule);
    json::member(s, "sweep_current_rule", v.sweep_current_rule);
    json::member_or_omit(s, "excitation_mode", v.excitation_mode);
    json::member_or_omit(s, "commutation_advance_deg", v.commutation_advance_deg);
    json::member_or_omit(s, "phase_connection", v.phase_connection);
    json::member_or_omit(s, "excitation_convention_version", v.excitation_convention_version);
    json::member_or_omit(s, "resolved_conducting_phase_plateau_a", v.resolved_conducting_phase_plateau_a);
    s.end_object();
}

// Within SolveInfo this object appears only when a profile is present. Counts and times lie flat
// in it; pcg alone is nested.
void to_json(json::Sink& s, const SolveProfile& v) {
    s.begin_object();
    json::member(s, "direct_csr_enabled", v.direct_csr_enabled);
    json::member(s, "linear_solve_calls", v.linear_solve_calls);
    json::member(s, "newton_correction_calls", v.newton_correction_calls);
    json::member(s, "csr_pattern_build_ms", v.csr_pattern_build_ms);
    json::member(s, "direct_csr_refill_ms", v.direct_csr_refill_ms);
    json::member(s, "linear_stiffness_assembly_ms", v.linear_stiffness_assembly_ms);
    json::member(s, "linear_source_assembly_ms", v.linear_source_assembly_ms);
    json::member(s, "constraint_apply_ms", v.constraint_apply_ms);
    json::member(s, "csr_conversion_ms", v.csr_conversion_ms);
    json::member(s, "dirichlet_apply_ms", v.dirichlet_apply_ms);
    json::member(s, "residual_eval_ms", v.residual_eval_ms);
    json::member(s, "tangent_assembly_ms", v.tangent_assembly_ms);
    json::member(s, "field_compute_ms", v.field_compute_ms);
    json::member(s, "material_update_ms", v.material_update_ms);
    json::member(s, "line_search_total_ms", v.line_search_total_ms);
    json::member(s, "line_search_candidate_count", v.line_search_candidate_count);
    json::member(s, "line_search_attempt_count", v.line_search_attempt_count);
    json::member(s, "line_search_field_compute_ms", v.line_search_field_compute_ms);
    json::member(s, "line_search_material_update_ms", v.line_search_material_update_ms);
    json::member(s, "line_search_residual_eval_ms", v.line_search_residual_eval_ms);
    json::member(s, "postprocess_summary_ms", v.postprocess_summary_ms);
    json::member(s, "slot_excitation_summary_ms", v.slot_excitation_summary_ms);
    json::member(s, "energy_summary_ms", v.energy_summary_ms);
    json::member(s, "direct_cholesky_solves", v.direct_cholesky_solves);
    json::member(s, "direct_cholesky_solve_ms", v.direct_cholesky_solve_ms);
    json::member(s, "direct_symbolic_builds", v.direct_symbolic_builds);
    json::member(s, "direct_numeric_factorizations", v.direct_numeric_factorizations);
    json::member(s, "direct_cache_hits", v.direct_cache_hits);
    json::member(s, "direct_pattern_mismatches", v.direct_pattern_mismatches);
    json::member(s, "direct_pcg_fallbacks", v.direct_pcg_fallbacks);
    // The key needs its value straight after it, here the object that sparse::to_json writes, so
    // no member may come between the two calls.
    s.key("pcg");
    sparse::to_json(s, v.pcg);
    s.end_object();
}

// The nodes are already in millimetres here, scaled by field_plot_data_for_context, so this writer
// must not scale them again.
void to_json(json::Sink& s, const FieldPlotData& v) {
    s.begin_object();
    json::member(s, "nodes_mm", v.nodes_mm);
    json::member(s, "triangles", v.triangles);
    s.key("regions");
    // Each tag has to be turned into its name, hence a callback per element; the count comes from
    // the same vector, which keeps i in range.
    json::emit_array(s, v.regions.size(), [&v](auto& c, size_t i) { c.string_value(region_string(v.regions[i])); });
    json::member(s, "az_nodal", v.az_nodal);
    json::member(s, "n_pole_pitches", v.n_pole_pitches);
    json::member(s, "total_span_deg", v.total_span_deg);
    s.end_object();
}

}  // namespace strovane::solve::types

namespace strovane::mesh {

void to_json(json::Sink& s, const MeshInfo& v) {
    s.begin_object();
    json::member(s, "num_nodes", v.num_nodes);
    json::member(s, "num_triangles", v.num_triangles);
    json::member(s, "pole_pitch_deg", v.pole_pitch_deg);
    json::member(s, "n_pole_pitches", v.n_pole_pitches);
    json::member(s, "total_span_deg", v.total_span_deg);
    json::member(s, "angular_divisions", v.angular_divisions);
    json::member(s, "radial_rings", v.radial_rings);
    json::member(s, "mesh_density", v.mesh_density);
    json::member(s, "radial_layers", v.radial_layers);
    json::member_or_omit(s, "airgap_inner_radius_mm", v.airgap_inner_radius_mm);
    json::member_or_omit(s, "airgap_outer_radius_mm", v.airgap_outer_radius_mm);
    // The value must become its spelling before it is written, so the test for an empty optional
    // stands here; when empty, the key is left out.
    if (v.mesh_source) json::member(s, "mesh_source", mesh_source_spelling(*v.mesh_source));
    json::member(s, "magnet_outer_radius_mm", v.magnet_outer_radius_mm);
    json::member(s, "magnet_embrace", v.magnet_embrace);
    json::member(s, "stator_inner_radius_mm", v.stator_inner_radius_mm);
    json::member(s, "stator_slot_outer_radius_mm", v.stator_slot_outer_radius_mm);
    json::member(s, "stator_outer_radius_mm", v.stator_outer_radius_mm);
    s.end_object();
}

}  // namespace strovane::mesh

namespace strovane::solve {

// Times are whole milliseconds, so a phase shorter than one can show as 0. The residual history is
// written for linear runs too.
void to_json(json::Sink& s, const SolveInfo& v) {
    s.begin_object();
    json::member(s, "num_dofs", v.num_dofs);
    json::member(s, "assembly_time_ms", v.assembly_time_ms);
    json::member(s, "solve_time_ms", v.solve_time_ms);
    json::member(s, "total_time_ms", v.total_time_ms);
    json::member(s, "solver_method", v.solver_method);
    json::member(s, "max_az", v.max_az);
    json::member(s, "min_az", v.min_az);
    json::member(s, "nonlinear_enabled", v.nonlinear_enabled);
    json::member(s, "nonlinear_iterations", v.nonlinear_iterations);
    json::member(s, "nonlinear_residual_history", v.nonlinear_residual_history);
    json::member_or_omit(s, "profile", v.profile);
    s.end_object();
}

// Writes the members without enclosing braces, so that a caller can put them beside members of its
// own. The caller must have an object open in the sink and closes it afterwards.
void to_json_members(json::Sink& s, const SolveReport& r) {
    json::member(s, "config_summary", r.config_summary);
    json::member(s, "operating_point", r.operating_point);
    json::member(s, "mesh_info", r.mesh_info);
    json::member(s, "solve_info", r.solve_info);
    json::member(s, "results", r.results);
    json::member(s, "field_plot", r.field_plot);
}

// Adds only the braces, so a member added to to_json_members shows up in both forms.
void to_json(json::Sink& s, const SolveReport& r) {
    s.begin_object();
    to_json_members(s, r);
    s.end_object();
}

// The inner call relies on an overload that takes a plain mesh::Region. This function would accept
// one too, by implicit conversion to optional, and would then call itself without end.
std::string_view region_string(std::optional<mesh::Region> r) {
    return r ? region_string(*r) : std::string_view("unknown");
}

// The caller must have read whatever it still needs from the mesh lists before this call. The tags
// and potentials come by value, so a caller that moves them in pays for no copy.
types::FieldPlotData field_plot_data_for_context(context::SolveContext&& context, std::vector<mesh::Region> regions,
                                                 std::vector<double> az) {
    types::FieldPlotData out;
    // Scales in place before the list is moved, so no second node list is needed: a node at (0.05,
    // 0.01) becomes (50, 10).
    for (auto& n : context.mesh.nodes) n = {n[0] * 1000.0, n[1] * 1000.0};
    out.nodes_mm = std::move(context.mesh.nodes);
    out.triangles = std::move(context.mesh.triangles);
    out.regions = std::move(regions);
    out.az_nodal = std::move(az);
    out.n_pole_pitches = context.n_pole_pitches;
    out.total_span_deg = context.mesh.info.total_span_deg;
    return out;
}

}  // namespace strovane::solve
