#pragma once
// Damped Newton iteration of one current stage of the saturable motor field
// problem: secant state, residual, finite-difference tangent of the
// reluctivity, a correction on the Newton path's direct factor (conjugate
// gradients when the linear path is PCG) and a backtracking line search.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "assembly/element_field.hpp"
#include "common/result.hpp"
#include "field/types.hpp"
#include "materials/props.hpp"
#include "solve/nonlinear/newton_secant.hpp"
#include "solve/nonlinear/nonlinear_diagnostics.hpp"
#include "solve/nonlinear/progress.hpp"
#include "solve/problem/linear.hpp"
#include "solve/problem/run_records.hpp"
#include "solve/problem/settings.hpp"
#include "sparse/direct_cholesky.hpp"

namespace strovane::solve::newton {

// When a stage stops: its residual within `tolerance` and its last step at
// most `max_step` of max|A_z| (kNoStepTest: any step).
inline constexpr double kNoStepTest = std::numeric_limits<double>::infinity();
struct StageStop {
    double tolerance = 0.0;
    double max_step = kNoStepTest;
};

// The numeric factor of a Newton path's last factorised tangent, held
// across its stages (let go for each stage's linear solve, which
// factorises in the same workspace), and the relative residual of the state
// it was taken at.
struct NewtonFactor {
    sparse::HeldDirectFactor held;
    double factor_residual = std::numeric_limits<double>::infinity();
};

struct NewtonStageInput {
    double rotor_angle_rad = 0.0;
    double current_scale = 1.0;  // used in messages only
    MotorSystem system;          // its current density already scaled to the stage
    std::span<const std::optional<size_t>> element_curve;
    std::span<const field::BhCurve> curves;
    std::span<const std::string> curve_keys;
    std::vector<materials::MaterialProps> materials;  // taken over
    std::optional<std::span<const double>> start;
    const NonlinearSettings* nonlinear = nullptr;
    StageStop stop;
    const LinearSolveSettings* linear = nullptr;
    size_t stage_index = 0;
    size_t stage_count = 1;
    size_t prior_residuals = 0;
    bool collect_diagnostics = false;
    types::SolveProfile* profile = nullptr;
    const AngleProgressContext* progress = nullptr;
    NewtonFactor* factor = nullptr;  // on the prepared direct route
    // The path's secant assembly on the prepared route (the stage makes its
    // own when none is given).
    SecantAssembly* secant = nullptr;
};

struct NewtonStageResult {
    std::vector<materials::MaterialProps> materials;
    std::optional<std::vector<double>> az;
    std::optional<std::vector<assembly::ElementField>> element_fields;
    std::vector<double> residual_history;
    std::vector<nonlinear::NonlinearIterationDiagnostic> diagnostics;
    uint64_t assembly_ms = 0;
    uint64_t solve_ms = 0;
};

Result<NewtonStageResult> run_newton_stage(NewtonStageInput in);

// The stop of stage k of n. The stages before the last only supply the start
// of the next: they stop at the residual 1e-3 (or the Newton tolerance, if
// looser) with a last step of at most 1e-3 of max|A_z|. The step test
// matters: the next stage inherits the field error, which the residual
// understates in steel, and a stage left at 5e-4 of residual without it
// started the next at 1e-2, in Newton's slow range (at 288k triangles 22
// steps in all against 15 with it, 19 with every stage at 1e-6). The last
// stage stops at the Newton tolerance, and at the default one also on a last
// step of at most field::kDefaultNewtonStep.
inline constexpr double kIntermediateStageTolerance = 1e-3;
inline constexpr double kIntermediateStageStep = 1e-3;
StageStop stage_stop(const NonlinearSettings& nonlinear, size_t stage_index, size_t stage_count);

// Relative residual |b - K A| / max(|b|, 1e-30) of the system assembled for
// `materials` exactly as a linear solve assembles it.
Result<double> relative_residual(const MotorSystem& system, std::span<const materials::MaterialProps> materials,
                                 std::span<const double> az, types::SolveProfile* profile);

}  // namespace strovane::solve::newton
