#pragma once
// Generic magnetostatic solve of a field problem: one linear solve, the
// relaxed Picard iteration, or damped Newton with an optional Picard fallback.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "field/prepared.hpp"
#include "field/types.hpp"
#include "sparse/pcg.hpp"

namespace strovane::field {

struct FieldMaterialState {
    size_t material_id = 0;
    double mu_r = 1.0;
    double reluctivity_m_per_h = 0.0;
};

struct ConvergenceReport {
    bool converged = true;
    bool nonlinear = false;
    std::string nonlinear_algorithm;  // "linear", "picard", "newton", "newton_to_picard"
    uint64_t nonlinear_iterations = 0;
    std::vector<double> nonlinear_residual_history;
    std::string linear_solver;  // "direct_cholesky_with_pcg_fallback" or "pcg"
};

// Whole milliseconds of the monotonic clock; each interval truncated on its own.
struct FieldSolveTimings {
    uint64_t total_ms = 0;
    uint64_t preparation_ms = 0;
    uint64_t assembly_ms = 0;
    uint64_t linear_solve_ms = 0;
    uint64_t field_recovery_ms = 0;
    uint64_t material_update_ms = 0;
};

struct FieldSolveProfile {
    uint64_t csr_pattern_builds = 0;
    uint64_t direct_symbolic_builds = 0;
    uint64_t direct_numeric_factorizations = 0;
    uint64_t direct_cache_hits = 0;
    uint64_t direct_pattern_mismatches = 0;
    uint64_t direct_pcg_fallbacks = 0;
    uint64_t direct_successful_solves = 0;
    sparse::PcgStats pcg;  // sum over every PCG solve of the run
};

struct FieldEnergy {
    double magnetic_field_j_per_m = 0.0;  // sum of 0.5 nu |B|^2 area
};

struct FieldSolution {
    std::vector<double> az_nodal;
    std::vector<FieldElementField> element_fields;
    std::vector<FieldMaterialState> final_material_state;
    ConvergenceReport convergence;
    FieldSolveTimings timings;
    FieldSolveProfile profile;
    FieldEnergy energy_per_unit_depth;
    std::vector<std::string> warnings;
};

struct FieldRunOutcome {
    std::vector<ElementMaterialState> states;
    std::vector<double> az;
    std::vector<FieldElementField> fields;
    std::vector<double> history;
    std::string label;
    std::vector<std::string> warnings;
};

// Picard stops on the relaxed change, which at convergence is about the
// tolerance whatever the field: a converged run whose nonlinear residual
// ||r(A)||/||b|| (the one Newton tests, with the permeabilities of the
// field's own flux densities) is above the tolerance is a field Newton would
// not accept. Below 1e-4 that residual leaves the field within about 1e-3 of
// the converged one (its error is at most some ten to fifty times the
// residual), which no tight tolerance makes a reason to warn. The warning
// text when the residual is above both, else none.
inline constexpr double kPicardResidualFloor = 1e-4;
std::optional<std::string> picard_residual_warning(double residual, double tolerance);

// max|step| / max|A_z|: how far a Newton correction `step` would move the
// iterate `az`, as a share of its largest value (0 for a zero step).
double newton_step_share(std::span<const double> az, std::span<const double> step);

// A Newton run stopped at its tolerance whose next correction would still
// move A_z by more than 1e-3 of max|A_z| left the field plainly unconverged:
// the warning text then, else none.
inline constexpr double kUnconvergedNewtonStep = 1e-3;
std::optional<std::string> newton_unconverged_warning(double tolerance, double residual, double share);

Result<FieldSolution> solve_with_sinks(const MagnetostaticProblem& problem);

Result<FieldRunOutcome> run_linear_field(const MagnetostaticProblem& problem, const PreparedFieldSystem& prepared,
                                         std::vector<ElementMaterialState> states,
                                         std::optional<std::span<const double>> guess, FieldSolveTimings& timings,
                                         FieldSolveProfile& profile);

Result<FieldRunOutcome> run_picard(const MagnetostaticProblem& problem, const PreparedFieldSystem& prepared,
                                   std::vector<ElementMaterialState> states,
                                   std::optional<std::span<const double>> guess, FieldSolveTimings& timings,
                                   FieldSolveProfile& profile);

// One solve of a completed system (penalties and Dirichlet applied).
Result<std::vector<double>> solve_prepared_linear(const PreparedFieldSystem& prepared, const sparse::CsrMatrix& matrix,
                                                  std::span<const double> rhs,
                                                  std::optional<std::span<const double>> guess,
                                                  const LinearSolveOptions& options, FieldSolveProfile& profile);

// Per-iteration event hook; the field mode attaches no sink, so it writes nothing.
void emit_nonlinear_event(const MagnetostaticProblem& problem, uint64_t iteration,
                          const std::optional<FieldWorstUpdate>& worst, double residual);

}  // namespace strovane::field
