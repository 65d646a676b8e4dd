/*
 * Turns a field solution into JSON by walking its records from the outside in. Each nested record
 * has its own to_json, which opens an object, writes the members and closes it again, while the
 * report itself also has a brace-free form that an envelope can flatten into its own object. The
 * order of the calls is the order in which the keys reach the sink. The functions sit in the
 * namespaces of the types they write, where argument-dependent lookup can find them.
 */
#include "schema/field_solution_report.hpp"

namespace strovane::field {

void to_json(json::Sink& s, const FieldElementField& f) {
    s.begin_object();
    json::member(s, "bx", f.bx);
    json::member(s, "by", f.by);
    json::member(s, "b_mag", f.b_mag);
    s.end_object();
}

void to_json(json::Sink& s, const FieldMaterialState& m) {
    s.begin_object();
    // Widened explicitly, so the id is written as an unsigned 64-bit number whatever integer type
    // the field has.
    json::member(s, "material_id", static_cast<uint64_t>(m.material_id));
    json::member(s, "mu_r", m.mu_r);
    json::member(s, "reluctivity_m_per_h", m.reluctivity_m_per_h);
    s.end_object();
}

void to_json(json::Sink& s, const ConvergenceReport& c) {
    s.begin_object();
    json::member(s, "converged", c.converged);
    json::member(s, "nonlinear", c.nonlinear);
    json::member(s, "nonlinear_algorithm", c.nonlinear_algorithm);
    json::member(s, "nonlinear_iterations", c.nonlinear_iterations);
    json::member(s, "nonlinear_residual_history", c.nonlinear_residual_history);
    json::member(s, "linear_solver", c.linear_solver);
    s.end_object();
}

void to_json(json::Sink& s, const FieldSolveTimings& t) {
    s.begin_object();
    json::member(s, "total_ms", t.total_ms);
    json::member(s, "preparation_ms", t.preparation_ms);
    json::member(s, "assembly_ms", t.assembly_ms);
    json::member(s, "linear_solve_ms", t.linear_solve_ms);
    json::member(s, "field_recovery_ms", t.field_recovery_ms);
    json::member(s, "material_update_ms", t.material_update_ms);
    s.end_object();
}

void to_json(json::Sink& s, const FieldSolveProfile& p) {
    s.begin_object();
    json::member(s, "csr_pattern_builds", p.csr_pattern_builds);
    json::member(s, "direct_symbolic_builds", p.direct_symbolic_builds);
    json::member(s, "direct_numeric_factorizations", p.direct_numeric_factorizations);
    json::member(s, "direct_cache_hits", p.direct_cache_hits);
    json::member(s, "direct_pattern_mismatches", p.direct_pattern_mismatches);
    json::member(s, "direct_pcg_fallbacks", p.direct_pcg_fallbacks);
    json::member(s, "direct_successful_solves", p.direct_successful_solves);
    json::member(s, "pcg", p.pcg);
    s.end_object();
}

void to_json(json::Sink& s, const FieldEnergy& e) {
    s.begin_object();
    json::member(s, "magnetic_field_j_per_m", e.magnetic_field_j_per_m);
    s.end_object();
}

void to_json(json::Sink& s, const FieldSolution& sol) {
    s.begin_object();
    json::member(s, "az_nodal", sol.az_nodal);
    json::member(s, "element_fields", sol.element_fields);
    json::member(s, "final_material_state", sol.final_material_state);
    json::member(s, "convergence", sol.convergence);
    json::member(s, "timings", sol.timings);
    json::member(s, "profile", sol.profile);
    json::member(s, "energy_per_unit_depth", sol.energy_per_unit_depth);
    // With no warnings the key is left out altogether, neither null nor an empty array, so a
    // consumer must take a missing "warnings" as none.
    if (!sol.warnings.empty()) json::member(s, "warnings", sol.warnings);
    s.end_object();
}

}  // namespace strovane::field

namespace strovane::schema {

// The object must already be open and stays open afterwards. Braces added here would give an
// envelope an object with no key in front of it.
void to_json_members(json::Sink& s, const FieldSolutionReport& r) {
    json::member(s, "problem_kind", r.problem_kind);
    json::member(s, "problem_version", r.problem_version);
    json::member(s, "normalized_length_unit", r.normalized_length_unit);
    json::member(s, "solution", r.solution);
}

// Goes through to_json_members, so the standalone form and the enveloped form cannot drift apart
// in keys or order.
void to_json(json::Sink& s, const FieldSolutionReport& r) {
    s.begin_object();
    to_json_members(s, r);
    s.end_object();
}

}  // namespace strovane::schema
