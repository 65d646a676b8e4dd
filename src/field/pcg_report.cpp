/*
 * Writes the PCG counters as one flat JSON object, member by member between begin_object and
 * end_object.
 */
#include "field/pcg_report.hpp"

namespace strovane::sparse {

// The order of the calls is the order of the members in the report, so a new counter changes the
// layout of the reports that share this function.
void to_json(json::Sink& s, const PcgStats& p) {
    s.begin_object();
    json::member(s, "solve_calls", p.solve_calls);
    json::member(s, "converged_calls", p.converged_calls);
    json::member(s, "max_iter_calls", p.max_iter_calls);
    json::member(s, "zero_rhs_calls", p.zero_rhs_calls);
    json::member(s, "iterations", p.iterations);
    json::member(s, "preconditioner_build_us", p.preconditioner_build_us);
    json::member(s, "preconditioner_apply_us", p.preconditioner_apply_us);
    json::member(s, "spmv_us", p.spmv_us);
    json::member(s, "dot_us", p.dot_us);
    json::member(s, "vector_update_us", p.vector_update_us);
    json::member(s, "residual_check_us", p.residual_check_us);
    json::member(s, "final_residual_us", p.final_residual_us);
    s.end_object();
}

}  // namespace strovane::sparse
