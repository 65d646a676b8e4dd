#pragma once
// Solver settings of one angle solve, resolved afresh for every angle from the
// configuration's solve parameters and the process environment.
#include <cstdint>
#include <optional>
#include <string>

#include "motor/config.hpp"
#include "sparse/pcg.hpp"

namespace strovane::solve {

// Iteration settings read by the Picard loop and every Newton stage.
struct NonlinearSettings {
    uint64_t max_iterations = 1;
    double tolerance = 0.05;
    double relaxation = 0.1;
    double min_relaxation = 0.05;
    double max_relaxation = 0.2;
    double mu_r_step_cap = 1.5;
    double backtrack_growth = 1.05;
    double backtrack_shrink = 0.5;
    double newton_initial_damping = 1.0;
    double newton_min_damping = 0.0009765625;
    double newton_line_search_shrink = 0.5;
    double newton_line_search_accept_ratio = 0.999;
    // The nonlinear residual ||r||/||b|| the last Newton stage stops at: by
    // default the lesser of 1e-6 and 0.8 x `tolerance`, together with a last
    // step of at most 1e-5 of max|A_z| (the field within about 1e-4 of the
    // converged one); given, the residual test alone.
    double newton_tolerance = 1e-6;
    bool newton_tolerance_given = false;  // set by the environment, not defaulted
    bool adaptive_relaxation = false;
    bool backtracking = false;
    bool use_newton = false;

    // The relaxation the Picard loop starts from: `relaxation` clamped to
    // [min_relaxation, max_relaxation].
    double starting_relaxation() const;
};

// Options of every linear solve of the angle.
struct LinearSolveSettings {
    uint64_t pcg_residual_check_interval = 8;
    bool pcg_parallel = false;
    bool pcg_jacobi = false;
    bool use_direct = true;      // direct Cholesky first, conjugate gradients as fallback
    bool newton_factor = false;  // direct solves on the prepared system's Newton analysis

    sparse::PcgOptions pcg_options() const;
};

// Relative tolerance of every tight linear solve (Newton solves, the final
// solve after a loose Picard convergence, all solves of a linear problem).
inline constexpr double kTightLinearTolerance = 1e-8;

// `nonlinear`: the per-angle problem has at least one triangle with a B-H curve.
NonlinearSettings resolve_nonlinear_settings(const motor::MotorConfig& config, bool nonlinear);
LinearSolveSettings resolve_linear_solve_settings();

// STROVANE_PCG_ADAPTIVE_TOL (default off).
bool pcg_adaptive_tolerance_enabled();
// STROVANE_PCG_LOOSE_TOL, 0 < v < 1, else 1e-5.
double pcg_loose_tolerance();
// Tolerance of the linear solves of the Picard path.
double picard_linear_tolerance(bool adaptive_tolerance, double loose_tolerance, bool nonlinear);
// Conjugate-gradient iteration limit of the motor field solves.
uint64_t motor_pcg_iteration_limit(uint32_t n_pole_pitches);

// STROVANE_NONLINEAR_DIAGNOSTICS_PATH, trimmed; nullopt when unset, not
// valid UTF-8 or blank.
std::optional<std::string> nonlinear_diagnostics_path();
// STROVANE_PROFILE or VOLNIX_STROVANE_PROFILE on.
bool solve_profile_enabled();
// STROVANE_DIRECT_CSR and VOLNIX_STROVANE_DIRECT_CSR both on (each default on).
bool prepared_system_enabled();
// VOLNIX_STROVANE_MAGNET_SUBELEMENT (default off).
bool magnet_subelement_enabled();

// Everything resolved in the driver's one settings step.
struct AngleSolveSettings {
    NonlinearSettings nonlinear;
    LinearSolveSettings linear;
    bool adaptive_tolerance = false;
    double loose_tolerance = 1e-5;
};

// "  nonlinear_cfg: solver=... backtracking=..." (without the newline).
std::string nonlinear_cfg_line(const NonlinearSettings& s);

// Resolves the settings of one angle solve and writes the nonlinear_cfg line
// on standard error.
AngleSolveSettings resolve_angle_solve_settings(const motor::MotorConfig& config, bool nonlinear);

}  // namespace strovane::solve
