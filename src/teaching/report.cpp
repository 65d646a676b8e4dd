/*
 * Turns a finished teaching report into pretty-printed JSON text. The entry point at the bottom
 * hands a writer to the report's to_json, which opens one object, emits its members from top to
 * bottom and passes the nested summary, mesh and curve values on to the smaller overloads. The
 * sequence of calls fixes the order of members in the text, and the key strings are spelled out
 * separately from the C++ members.
 */
#include "teaching/report.hpp"

namespace strovane::teaching {

// Renaming a C++ member leaves the output unchanged as long as its key string stays; changing the
// string changes what consumers must look up.
void to_json(json::Sink& s, const TeachingConfigSummary& c) {
    s.begin_object();
    json::member(s, "topology", c.topology);
    json::member(s, "slots", c.slots);
    json::member(s, "poles", c.poles);
    json::member(s, "stator_od_mm", c.stator_od_mm);
    json::member(s, "rotor_od_mm", c.rotor_od_mm);
    json::member(s, "magnet_thickness_mm", c.magnet_thickness_mm);
    json::member(s, "stack_length_mm", c.stack_length_mm);
    s.end_object();
}

void to_json(json::Sink& s, const TeachingMeshInfo& m) {
    s.begin_object();
    json::member(s, "num_nodes", m.num_nodes);
    json::member(s, "num_triangles", m.num_triangles);
    json::member(s, "pole_pitch_deg", m.pole_pitch_deg);
    json::member(s, "n_pole_pitches", m.n_pole_pitches);
    json::member(s, "total_span_deg", m.total_span_deg);
    json::member(s, "mesh_source_detail", m.mesh_source_detail);
    json::member(s, "mesh_source", m.mesh_source);
    json::member(s, "corner_refinement", m.corner_refinement);
    json::member(s, "mesh_density", m.mesh_density);
    s.end_object();
}

// Curve points become objects with named keys, unlike the mesh nodes, which are bare two-element
// arrays.
void to_json(json::Sink& s, const BhPoint& p) {
    s.begin_object();
    json::member(s, "b_t", p.b_t);
    json::member(s, "h_a_per_m", p.h_a_per_m);
    s.end_object();
}

void to_json(json::Sink& s, const TeachingReport& r) {
    s.begin_object();
    json::member(s, "schema_version", r.schema_version);
    json::member(s, "fixture", r.fixture);
    json::member(s, "steel_return", r.steel_return);
    json::member(s, "steel_shape", r.steel_shape);
    json::member(s, "steel_center_x_mm", r.steel_center_x_mm);
    json::member(s, "steel_center_y_mm", r.steel_center_y_mm);
    json::member(s, "magnet_center_x_mm", r.magnet_center_x_mm);
    json::member(s, "magnet_center_y_mm", r.magnet_center_y_mm);
    json::member(s, "magnet_angle_deg", r.magnet_angle_deg);
    json::member(s, "magnet2_enabled", r.magnet2_enabled);
    json::member(s, "magnet2_center_x_mm", r.magnet2_center_x_mm);
    json::member(s, "magnet2_center_y_mm", r.magnet2_center_y_mm);
    json::member(s, "magnet2_angle_deg", r.magnet2_angle_deg);
    json::member(s, "steel_angle_deg", r.steel_angle_deg);
    json::member(s, "wire_current_a", r.wire_current_a);
    json::member(s, "solved", r.solved);
    json::member(s, "config_summary", r.config_summary);
    json::member(s, "mesh_info", r.mesh_info);
    json::member(s, "nodes_mm", r.nodes_mm);
    json::member(s, "triangles", r.triangles);
    json::member(s, "regions", r.regions);
    json::member(s, "n_pole_pitches", r.n_pole_pitches);
    json::member(s, "total_span_deg", r.total_span_deg);
    json::member(s, "generation_time_ms", r.generation_time_ms);
    json::member(s, "az_nodal", r.az_nodal);
    json::member(s, "element_b_mag_t", r.element_b_mag_t);
    json::member(s, "element_bx_t", r.element_bx_t);
    json::member(s, "element_by_t", r.element_by_t);
    // metrics is unset when the solve was switched off and bh_curve when the fixture has no iron,
    // so these two need the variant that accepts an optional.
    json::member_or_null(s, "metrics", r.metrics);
    json::member_or_null(s, "bh_curve", r.bh_curve);
    s.end_object();
}

Result<std::string, json::Error> write_teaching_report(const TeachingReport& report) {
    json::PrettyWriter w;
    to_json(w, report);
    // Completeness is tested before take() hands the text over, so an unbalanced begin/end pair
    // surfaces as an error rather than as truncated JSON.
    if (!w.complete()) return fail(json::Error{"teaching report writer produced an incomplete document", 0, 0});
    return w.take();
}

}  // namespace strovane::teaching
