#pragma once
// Machine-readable progress lines of the angle solves of a sweep: a context
// record before each linear solve of an iteration and an iteration record
// after selected accepted iterations. Single-angle runs carry no progress
// context and write none.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace strovane::solve {

// Built and owned by the sweep, lent to each angle solve.
struct AngleProgressContext {
    std::string parent_stage;  // "strovane_sweep" or "strovane_cogging"
    std::string solve_kind;    // "loaded", "no_load", "warm_start_seed" or "cogging"
    // Positions finished in the whole sweep; only read here.
    std::shared_ptr<const std::atomic<uint64_t>> completed_positions;
    uint64_t position_index = 0;
    uint64_t total_positions = 0;
    double elec_deg = 0.0;
};

// "VOLNIX_SOLVE_CONTEXT {...}" (without the newline).
std::string solve_context_line(const AngleProgressContext& progress, uint64_t iteration, uint64_t max_iterations);
// "VOLNIX_SOLVE_ITER {...}" (without the newline).
std::string iteration_progress_line(const AngleProgressContext& progress, uint64_t iteration, uint64_t max_iterations,
                                    uint64_t assembly_ms, uint64_t linear_solve_ms,
                                    std::optional<uint64_t> worst_element, double residual, double tolerance);
// Whether an iteration record is due: the first, every fifth, the last, or a converged iteration.
bool iteration_progress_due(uint64_t iteration, uint64_t max_iterations, double residual, double tolerance);

// Writers; nothing happens without a progress context.
void emit_angle_solve_context(const AngleProgressContext* progress, uint64_t iteration, uint64_t max_iterations);
void emit_angle_iteration_progress(const AngleProgressContext* progress, uint64_t iteration, uint64_t max_iterations,
                                   uint64_t assembly_ms, uint64_t linear_solve_ms,
                                   std::optional<uint64_t> worst_element, double residual, double tolerance);

}  // namespace strovane::solve
