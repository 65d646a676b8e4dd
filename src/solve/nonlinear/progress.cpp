/*
 * Turns the state of an angle solve into single text lines, each a fixed tag followed by a compact
 * JSON object, and writes them to stderr. Both kinds of line start from the same context members;
 * the iteration line then adds residual, tolerance, times and worst element. The builders return
 * strings, while the emitters decide whether anything is written: a null context silences both,
 * and iteration lines must also be due.
 */
#include "solve/nonlinear/progress.hpp"

#include <cmath>

#include "common/stdio.hpp"
#include "json/value.hpp"

namespace strovane::solve {
namespace {

// JSON has no NaN or infinity, so such values are written as null.
json::Value finite_or_null(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); }

// Not a number on either side never converges.
bool converged(double residual, double tolerance) { return residual <= tolerance; }

json::Object context_members(const AngleProgressContext& p, uint64_t iteration, uint64_t max_iterations) {
    json::Object o;
    // A context without a counter reports 0; otherwise this is a snapshot that may differ between
    // two lines of one solve.
    const uint64_t done = p.completed_positions ? p.completed_positions->load(std::memory_order_acquire) : 0;
    o["parent_stage"] = json::Value(p.parent_stage);
    o["solve_kind"] = json::Value(p.solve_kind);
    o["position_index"] = json::Value(p.position_index);
    o["total_positions"] = json::Value(p.total_positions);
    o["completed_positions"] = json::Value(done);
    o["elec_deg"] = finite_or_null(p.elec_deg);
    o["iteration"] = json::Value(iteration);
    o["max_iterations"] = json::Value(max_iterations);
    return o;
}

}  // namespace

std::string solve_context_line(const AngleProgressContext& progress, uint64_t iteration, uint64_t max_iterations) {
    return "VOLNIX_SOLVE_CONTEXT " +
           json::to_compact(json::Value(context_members(progress, iteration, max_iterations)));
}

std::string iteration_progress_line(const AngleProgressContext& progress, uint64_t iteration, uint64_t max_iterations,
                                    uint64_t assembly_ms, uint64_t linear_solve_ms,
                                    std::optional<uint64_t> worst_element, double residual, double tolerance) {
    json::Object o = context_members(progress, iteration, max_iterations);
    o["residual"] = finite_or_null(residual);
    o["tol"] = finite_or_null(tolerance);
    o["assembly_ms"] = json::Value(assembly_ms);
    o["linear_solve_ms"] = json::Value(linear_solve_ms);
    // Null marks the absence of a worst element, since 0 is a valid index.
    o["worst_element"] = worst_element ? json::Value(*worst_element) : json::Value(nullptr);
    // Compares the raw values, not their JSON forms: a NaN residual gives "residual" null and
    // "converged" false.
    o["converged"] = json::Value(converged(residual, tolerance));
    return "VOLNIX_SOLVE_ITER " + json::to_compact(json::Value(std::move(o)));
}

bool iteration_progress_due(uint64_t iteration, uint64_t max_iterations, double residual, double tolerance) {
    // "Not greater than" also holds when either value is not a number.
    const bool not_greater = !(residual > tolerance);
    // With max_iterations 12 and residuals above tolerance, iterations 1, 5, 10 and 12 are due. A
    // NaN residual makes every iteration due, although its line says not converged.
    return iteration == 1 || iteration % 5 == 0 || iteration == max_iterations || not_greater;
}

void emit_angle_solve_context(const AngleProgressContext* progress, uint64_t iteration, uint64_t max_iterations) {
    if (progress == nullptr) return;
    stdio::stderr_line(solve_context_line(*progress, iteration, max_iterations));
}

void emit_angle_iteration_progress(const AngleProgressContext* progress, uint64_t iteration, uint64_t max_iterations,
                                   uint64_t assembly_ms, uint64_t linear_solve_ms,
                                   std::optional<uint64_t> worst_element, double residual, double tolerance) {
    if (progress == nullptr) return;
    // Tested before the line is built, so skipped iterations cost no JSON work.
    if (!iteration_progress_due(iteration, max_iterations, residual, tolerance)) return;
    stdio::stderr_line(iteration_progress_line(*progress, iteration, max_iterations, assembly_ms, linear_solve_ms,
                                               worst_element, residual, tolerance));
}

}  // namespace strovane::solve
