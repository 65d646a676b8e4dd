/*
 * Turns the configuration's solve parameters and the process environment into the settings of one
 * angle solve. resolve_angle_solve_settings is the entry point: it resolves the nonlinear
 * settings, then the linear ones, then the two loose-tolerance values, and logs the nonlinear
 * part. Nothing is cached, so a changed variable takes effect at the next call. Within the
 * nonlinear settings the order matters, because the relaxation bounds, the minimum damping and the
 * Newton tolerance are validated against values resolved just before them. Bad values never stop a
 * run; they give way to defaults.
 */
#include "solve/problem/settings.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "common/env.hpp"
#include "common/number_format.hpp"
#include "common/stdio.hpp"
#include "common/text.hpp"
#include "field/types.hpp"
#include "solve/problem/env.hpp"

namespace strovane::solve {
namespace {

// Numeric settings are parsed exactly as set: surrounding blanks make the
// value invalid, and an invalid or out-of-range value gives the default.
double env_f64(const char* name, double fallback, const std::function<bool(double)>& valid) {
    auto raw = env::get(name);
    if (!raw) return fallback;
    auto v = env::parse_f64(*raw);
    if (v && valid(*v)) return *v;
    return fallback;
}

// Same rule for counts: with a v > 0 test, a variable set to 0 gives the fallback rather than
// zero.
uint64_t env_u64(const char* name, uint64_t fallback, const std::function<bool(uint64_t)>& valid) {
    auto raw = env::get(name);
    if (!raw) return fallback;
    auto v = env::parse_u64(*raw);
    if (v && valid(*v)) return *v;
    return fallback;
}

// The finiteness test is needed beside the sign test, since +infinity would pass v > 0 alone.
bool positive(double v) { return std::isfinite(v) && v > 0.0; }

// Solver choice text: trimmed, ASCII-lower-cased.
bool names_newton(const std::string& raw) {
    std::string v = text::ascii_lower(text::trim_unicode(raw));
    // Text other than these two names selects Picard, without a message about an unknown name.
    return v == "newton" || v == "damped_newton";
}

// Only the variable's text is folded to lower case, so `expected` has to be given in lower case.
bool env_text_equals(const char* name, std::string_view expected) {
    auto raw = env::get(name);
    if (!raw) return false;
    return text::ascii_lower(text::trim_unicode(*raw)) == expected;
}

}  // namespace

double NonlinearSettings::starting_relaxation() const {
    // min <= relaxation <= max by construction; written NaN-aware all the same.
    double r = relaxation;
    // A NaN relaxation fails both tests and is returned unchanged. If the bounds were ever
    // crossed, the later test would win and give max_relaxation.
    if (r < min_relaxation) r = min_relaxation;
    if (r > max_relaxation) r = max_relaxation;
    return r;
}

sparse::PcgOptions LinearSolveSettings::pcg_options() const {
    sparse::PcgOptions o;
    o.residual_check_interval = static_cast<size_t>(pcg_residual_check_interval);
    o.parallel = pcg_parallel;
    o.preconditioner = pcg_jacobi ? sparse::PreconditionerKind::Jacobi : sparse::PreconditionerKind::IncompleteCholesky;
    return o;
}

NonlinearSettings resolve_nonlinear_settings(const motor::MotorConfig& config, bool nonlinear) {
    const auto& sp = config.solve_params;
    NonlinearSettings s;

    if (nonlinear) {
        uint64_t fallback = 100;
        // A configured limit of 0 is raised to 1, so the fallback itself meets the v > 0 rule
        // asked of the variable.
        if (sp && sp->max_nonlinear_iterations) fallback = std::max<uint64_t>(*sp->max_nonlinear_iterations, 1);
        s.max_iterations = env_u64("STROVANE_NONLINEAR_MAX_ITER", fallback, [](uint64_t v) { return v > 0; });
    } else {
        // A linear problem needs a single pass, so neither the configured limit nor the variable
        // is consulted.
        s.max_iterations = 1;
    }

    double tol_default = 0.05;
    if (sp && sp->solve_quality && (*sp->solve_quality == "standard" || *sp->solve_quality == "quick")) {
        tol_default = 0.075;
    }
    s.tolerance = env_f64("STROVANE_NONLINEAR_TOL", tol_default, [](double v) { return positive(v) && v < 1.0; });
    s.relaxation = env_f64("STROVANE_NONLINEAR_RELAX", 0.1, [](double v) { return positive(v) && v <= 1.0; });
    s.adaptive_relaxation = nonlinear && env_flag_enabled("STROVANE_NONLINEAR_ADAPTIVE_PICARD", false);
    const double relax = s.relaxation;
    // Both bounds are checked against the relaxation just resolved, which keeps min <= relaxation
    // <= max. Their defaults move with it: a relaxation of 0.03 gives the range [0.03, 0.2], and
    // 0.5 gives [0.05, 0.5].
    s.min_relaxation = env_f64("STROVANE_NONLINEAR_MIN_RELAX", std::min(relax, 0.05),
                               [relax](double v) { return positive(v) && v <= relax; });
    // No separate sign or NaN test is needed: v >= relax implies v > 0, and NaN fails the
    // comparison.
    s.max_relaxation = env_f64("STROVANE_NONLINEAR_MAX_RELAX", std::max(relax, 0.2),
                               [relax](double v) { return v >= relax && v <= 1.0; });
    s.mu_r_step_cap =
        env_f64("STROVANE_NONLINEAR_MU_STEP_CAP", 1.5, [](double v) { return std::isfinite(v) && v >= 1.0; });
    s.backtracking = nonlinear && env_flag_enabled("STROVANE_NONLINEAR_BACKTRACKING", false);
    s.backtrack_growth =
        env_f64("STROVANE_NONLINEAR_BACKTRACK_GROWTH", 1.05, [](double v) { return std::isfinite(v) && v >= 1.0; });
    s.backtrack_shrink =
        env_f64("STROVANE_NONLINEAR_BACKTRACK_SHRINK", 0.5, [](double v) { return positive(v) && v < 1.0; });

    // The configuration's solver choice, when given, holds over the variable.
    if (sp && sp->nonlinear_solver) {
        // A configured name other than the Newton ones therefore means Picard even when the
        // variable asks for Newton.
        s.use_newton = names_newton(*sp->nonlinear_solver);
    } else if (auto raw = env::get("STROVANE_NONLINEAR_SOLVER")) {
        s.use_newton = names_newton(*raw);
    }

    // Damping above one is capped, not rejected: 3 gives 1.0, while 0.25 is kept.
    s.newton_initial_damping = std::min(env_f64("STROVANE_NEWTON_DAMPING", 1.0, positive), 1.0);
    const double damping = s.newton_initial_damping;
    // The default floor is 2^-10, ten halvings of a full step at the default shrink of 0.5. It
    // drops to the initial damping when that is smaller, so the floor never exceeds the start.
    s.newton_min_damping = env_f64("STROVANE_NEWTON_MIN_DAMPING", std::min(damping, 0.0009765625),
                                   [damping](double v) { return positive(v) && v <= damping; });
    s.newton_line_search_shrink =
        env_f64("STROVANE_NEWTON_LINE_SEARCH_SHRINK", 0.5, [](double v) { return positive(v) && v < 1.0; });
    s.newton_line_search_accept_ratio =
        env_f64("STROVANE_NEWTON_LINE_SEARCH_ACCEPT_RATIO", 0.999, [](double v) { return positive(v) && v <= 1.0; });
    // Newton's own default stops on a converged field; a tolerance the
    // environment gives is kept as given.
    const double tol = s.tolerance;
    // NaN serves as the "not given" mark, which is unambiguous because the validator rejects NaN.
    // A value above `tolerance` counts as not given too: with a tolerance of 0.05, a setting of
    // 0.06 falls back to the default.
    const double given =
        env_f64("STROVANE_NEWTON_TOL", std::nan(""), [tol](double v) { return positive(v) && v <= tol; });
    s.newton_tolerance_given = !std::isnan(given);
    // The factor 0.8 keeps the default strictly below `tolerance`. At 0.05 it yields 0.04, so the
    // built-in default is the smaller; it takes over only for very tight tolerances.
    s.newton_tolerance = s.newton_tolerance_given ? given : std::min(field::kDefaultNewtonTolerance, 0.8 * tol);
    return s;
}

LinearSolveSettings resolve_linear_solve_settings() {
    LinearSolveSettings s;
    // Direct solving is opt-out: unset or unrecognised text leaves it on, and only "pcg" turns it
    // off.
    s.use_direct = !env_text_equals("STROVANE_LINEAR_SOLVER", "pcg");
    s.pcg_jacobi = env_text_equals("STROVANE_PCG_PRECONDITIONER", "jacobi");
    s.pcg_parallel =
        env_flag_enabled("STROVANE_PCG_PARALLEL", false) || env_flag_enabled("VOLNIX_STROVANE_PCG_PARALLEL", false);
    s.pcg_residual_check_interval =
        env_u64("STROVANE_PCG_RESIDUAL_CHECK_INTERVAL", 8, [](uint64_t v) { return v > 0; });
    return s;
}

bool pcg_adaptive_tolerance_enabled() { return env_flag_enabled("STROVANE_PCG_ADAPTIVE_TOL", false); }

double pcg_loose_tolerance() {
    return env_f64("STROVANE_PCG_LOOSE_TOL", 1e-5, [](double v) { return positive(v) && v < 1.0; });
}

double picard_linear_tolerance(bool adaptive_tolerance, double loose_tolerance, bool nonlinear) {
    // A linear problem stays tight even with the adaptive switch on, because the loose tolerance
    // relies on a tight final solve after the Picard loop.
    return (adaptive_tolerance && nonlinear) ? loose_tolerance : kTightLinearTolerance;
}

uint64_t motor_pcg_iteration_limit(uint32_t n_pole_pitches) { return n_pole_pitches >= 2 ? 5000 : 2000; }

std::optional<std::string> nonlinear_diagnostics_path() {
    auto raw = env::get("STROVANE_NONLINEAR_DIAGNOSTICS_PATH");
    if (!raw) return std::nullopt;
    // The trimmed view points into `raw`, so the path is copied into its own string before `raw`
    // goes out of scope.
    std::string_view t = text::trim_unicode(*raw);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

bool solve_profile_enabled() {
    return env_flag_enabled("STROVANE_PROFILE", false) || env_flag_enabled("VOLNIX_STROVANE_PROFILE", false);
}

bool prepared_system_enabled() {
    // Joined by "and", unlike the profile switch: turning off either variable is enough to disable
    // the prepared system.
    return env_flag_enabled("STROVANE_DIRECT_CSR", true) && env_flag_enabled("VOLNIX_STROVANE_DIRECT_CSR", true);
}

bool magnet_subelement_enabled() { return env_flag_enabled("VOLNIX_STROVANE_MAGNET_SUBELEMENT", false); }

std::string nonlinear_cfg_line(const NonlinearSettings& s) {
    std::string line = "  nonlinear_cfg: solver=";
    line += s.use_newton ? "newton" : "picard";
    line += " tol=" + number_format::fmt_fixed(s.tolerance, 5);
    // The relaxation shown is the clamped starting value, and the fixed digits round small
    // numbers: a tolerance of 0.000001 prints as 0.00000.
    line += " max_iter=" + std::to_string(s.max_iterations);
    line += " relax=" + number_format::fmt_fixed(s.starting_relaxation(), 2);
    line += " adaptive=";
    line += s.adaptive_relaxation ? "true" : "false";
    line += " range=[" + number_format::fmt_fixed(s.min_relaxation, 2) + "," +
            number_format::fmt_fixed(s.max_relaxation, 2) + "]";
    line += " mu_step_cap=" + number_format::fmt_fixed(s.mu_r_step_cap, 2);
    line += " backtracking=";
    line += s.backtracking ? "true" : "false";
    return line;
}

AngleSolveSettings resolve_angle_solve_settings(const motor::MotorConfig& config, bool nonlinear) {
    AngleSolveSettings out;
    out.nonlinear = resolve_nonlinear_settings(config, nonlinear);
    out.linear = resolve_linear_solve_settings();
    out.adaptive_tolerance = pcg_adaptive_tolerance_enabled();
    out.loose_tolerance = pcg_loose_tolerance();
    stdio::stderr_line(nonlinear_cfg_line(out.nonlinear));
    return out;
}

}  // namespace strovane::solve
