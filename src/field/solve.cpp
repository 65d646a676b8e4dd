/*
 * Solves a magnetostatic problem for the nodal potential A_z, the element fields and the energy.
 * solve_with_sinks validates, prepares the fixed matrix structure, chooses starting permeabilities
 * and runs one of three solvers: a single linear solve, Picard iteration or damped Newton, with
 * Picard as an optional fallback. Picard repeats the linear step with relaxed materials; Newton
 * starts from one linear step, then adds tangent corrections scaled by a line search. All of them
 * share one PreparedFieldSystem with its direct-solver cache, and every matrix must go through
 * complete() before it is used. Timings and profile accumulate over all attempts, failed ones
 * included.
 */
#include "field/solve.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "assembly/triangle.hpp"
#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "common/stopwatch.hpp"
#include "field/validate.hpp"

namespace strovane::field {

namespace {

using stopwatch::Clock;
using stopwatch::IntervalTimer;

double norm2(std::span<const double> v) {
    // Minus zero is the exact neutral element of floating-point addition. An empty span thus
    // returns -0.0, which compares equal to zero.
    double s = -0.0;
    for (double x : v) s += x * x;
    return std::sqrt(s);
}

// ||b - K a|| / max(||b||, 1e-30).
double relative_residual(const sparse::CsrMatrix& k, std::span<const double> b, std::span<const double> a,
                         std::vector<double>* r_out) {
    std::vector<double> ka(k.nrows, 0.0);
    k.mul_vec_serial(a, ka);
    std::vector<double> r(b.size());
    for (size_t i = 0; i < b.size(); ++i) r[i] = b[i] - ka[i];
    // The floor on the norm of b keeps a problem without sources from dividing by zero; the
    // quotient is then the residual norm scaled by 1e30.
    const double res = norm2(r) / std::fmax(norm2(b), 1e-30);
    // Moved out only now, after norm2 has read it.
    if (r_out) *r_out = std::move(r);
    return res;
}

// Tolerance and iteration limit are not carried in here; callers pass them to the PCG as separate
// arguments. The stall limit keeps its default unless solve_correction sets it.
sparse::PcgOptions pcg_options(const LinearSolveOptions& o) {
    sparse::PcgOptions p;
    p.residual_check_interval = o.pcg_residual_check_interval;
    p.parallel = o.pcg_parallel;
    p.preconditioner = o.pcg_preconditioner == PreconditionerKind::Jacobi
                           ? sparse::PreconditionerKind::Jacobi
                           : sparse::PreconditionerKind::IncompleteCholesky;
    return p;
}

std::string pcg_failure(std::string_view who, const LinearSolveOptions& o) {
    return std::string(who) + " PCG failed to converge within " + std::to_string(o.max_iterations) +
           " iterations at relative tolerance " + number_format::fmt_e(o.tolerance, 3);
}

std::string history_text(const std::vector<double>& h) { return number_format::fmt_debug_history(h.data(), h.size()); }

bool element_is_nonlinear(const MagnetostaticProblem& problem, size_t e) {
    return problem.materials[problem.elements[e].material_id].is_nonlinear();
}

// Initial permeability of a material: the constant mu_r, or the initial slope
// of the B-H curve (first point with B > 0 and H > 0), else 600.
double initial_mu_r(const MaterialModel& m) {
    if (!m.is_nonlinear()) return m.mu_r;
    const BhCurve& c = m.bh_curve;
    // The first point is passed over, so the slope comes from a later one. A point at 0.5 T and
    // 100 A/m gives 0.5 / (100 * mu0), about 3979, which is then held between the curve's limits.
    for (size_t i = 1; i < c.points.size(); ++i) {
        const BhPoint& p = c.points[i];
        if (p.b_t > 0.0 && p.h_a_per_m > 0.0) {
            const double mu = p.b_t / (p.h_a_per_m * numeric::kMu0);
            if (std::isnan(mu)) return mu;
            return mu < c.mu_r_min ? c.mu_r_min : (mu > c.mu_r_max ? c.mu_r_max : mu);
        }
    }
    return 600.0;
}

std::optional<std::span<const double>> as_guess(const std::optional<std::vector<double>>& v) {
    if (!v) return std::nullopt;
    // The result is a view into the vector inside v, so that vector must stay alive and unchanged
    // while the guess is in use.
    return std::span<const double>(*v);
}

// Newton tangent of the secant system at the iterate a: for a nonlinear
// element J = area [nu ga.gb + (dnu/dB)/B (ga.gradA)(gb.gradA)], dnu/dB by a
// central difference of the secant reluctivity.
sparse::CsrMatrix assemble_tangent(const MagnetostaticProblem& problem, const PreparedFieldSystem& prepared,
                                   std::span<const ElementMaterialState> states, std::span<const double> a,
                                   std::span<const FieldElementField> fields) {
    // Starts from zeros in the prepared structure, so that the tangent later passes the identity
    // check in complete() and can share the cached analysis of the stiffness.
    sparse::CsrMatrix j = prepared.pattern.zero_matrix();
    for (size_t t = 0; t < problem.triangles.size(); ++t) {
        const TriangleNodes& tri = problem.triangles[t];
        const auto g = assembly::triangle_gradients(problem.nodes, tri[0], tri[1], tri[2]);
        if (!(g.area > 0.0)) continue;
        // The fields must belong to the iterate a, because B comes from them while the gradient of
        // A is formed afresh from a.
        const double b = fields[t].b_mag;
        double gax = 0.0, gay = 0.0;
        for (size_t k = 0; k < 3; ++k) {
            gax += a[tri[k]] * g.gradients[k][0];
            gay += a[tri[k]] * g.gradients[k][1];
        }
        const MaterialModel& mat = problem.materials[problem.elements[t].material_id];
        double nu = 0.0, dnu_db = 0.0;
        if (mat.is_nonlinear()) {
            const BhCurve& c = mat.bh_curve;
            // The floor at 1 is the one that update_nonlinear_states_with_policy applies to its
            // states, so tangent and secant system agree where the curve falls below it.
            auto nu_at = [&](double bb) { return 1.0 / (std::fmax(c.secant_mu_r(bb), 1.0) * numeric::kMu0); };
            nu = nu_at(b);
            // The step follows B: at 1 T it is 0.001, giving a difference over 0.999 to 1.001 T.
            // At zero field the lower end is held at 0 and the upper is 1e-4; secant_mu_r treats
            // both as 1e-4, so the slope is zero.
            const double h = std::fmax(0.001 * std::fabs(b), 1e-4);
            const double bm = std::fmax(b - h, 0.0);
            const double bp = b + h;
            dnu_db = (nu_at(bp) - nu_at(bm)) / std::fmax(bp - bm, 1e-12);
        } else {
            nu = states[t].reluctivity;
        }
        // The floor avoids a division by zero in an element without field, where gpa and gqa
        // vanish as well.
        const double coupling = dnu_db / std::fmax(b, 1e-12);
        const auto& slots = prepared.pattern.element_slots[t];
        for (size_t p = 0; p < 3; ++p) {
            const double gpa = g.gradients[p][0] * gax + g.gradients[p][1] * gay;
            for (size_t q = 0; q < 3; ++q) {
                const double dot = g.gradients[p][0] * g.gradients[q][0] + g.gradients[p][1] * g.gradients[q][1];
                const double gqa = g.gradients[q][0] * gax + g.gradients[q][1] * gay;
                // The added term is a product of the same expression for p and for q, so the
                // element matrix stays symmetric, as the Cholesky and PCG solvers need.
                const double v = g.area * (nu * dot + coupling * gpa * gqa);
                if (std::isfinite(v) && std::fabs(v) > 1e-30) j.values[slots[p * 3 + q]] += v;
            }
        }
    }
    return j;
}

// Iterations a Newton correction's PCG may spend without halving its
// residual before it counts as stalled.
constexpr size_t kCorrectionStallIterations = 1000;

// A correction with converged false still holds a usable direction; the line search tries it and
// consults the flag only to word its failure.
struct Correction {
    std::vector<double> delta;
    bool converged = false;
};

// The Newton correction J delta = r. The tangent is symmetric and, wherever
// H(B) rises, positive definite, with the structure of the stiffness: when the
// linear options choose the direct solver it is factorised on the one cached
// symbolic analysis; otherwise (or when a pivot is not positive) PCG with a
// stall test gives the correction, converged or not.
Result<Correction> solve_correction(const PreparedFieldSystem& prepared, const sparse::CsrMatrix& jac,
                                    std::span<const double> r, const LinearSolveOptions& lin,
                                    FieldSolveProfile& profile) {
    if (lin.solver == LinearSolverKind::Direct) {
        // Uses the same cache as the field solves, which works because the tangent has the same
        // structure as the stiffness.
        sparse::DirectSolveOutcome out = prepared.direct_cache.solve_checked(jac, r);
        switch (out.kind) {
            case sparse::DirectSolveKind::Solved:
                profile.direct_successful_solves += 1;
                return Correction{std::move(out.x), true};
            // A different structure is an error and not a reason to try PCG: it means that the
            // prepared system and the matrix no longer belong together.
            case sparse::DirectSolveKind::StructurallyDifferent:
                return fail("direct Cholesky cache rejected a structurally different CSR matrix");
            // No factor could be had for these values, so control leaves the switch and goes on to
            // PCG although the direct solver was asked for.
            case sparse::DirectSolveKind::Unavailable: break;
        }
    }
    sparse::PcgOptions options = pcg_options(lin);
    options.stall_iterations = kCorrectionStallIterations;
    sparse::PcgStats stats;
    stats.solve_calls = 1;
    // No starting guess is passed: the iterate a approximates the field and says nothing about the
    // correction.
    STROVANE_TRY(std::vector<double> delta, sparse::pcg_solve_with_options(jac, r, lin.max_iterations, std::nullopt,
                                                                           lin.tolerance, options, &stats));
    profile.pcg += stats;
    // Running out of iterations is reported through the flag, unlike in solve_prepared_linear,
    // where it is an error.
    return Correction{std::move(delta), stats.max_iter_calls == 0};
}

// One linear step of the field: the system of the states assembled and
// completed, solved from the guess, and the element fields recovered from
// its A_z, each stage on its own timer.
struct LinearStep {
    std::vector<double> az;
    std::vector<FieldElementField> fields;
};

Result<LinearStep> linear_field_step(const MagnetostaticProblem& problem, const PreparedFieldSystem& prepared,
                                     std::span<const ElementMaterialState> states,
                                     std::optional<std::span<const double>> guess, FieldSolveTimings& timings,
                                     FieldSolveProfile& profile) {
    AssembledSystem sys;
    {
        IntervalTimer timer(timings.assembly_ms);
        sys = prepared.assemble(problem, states);
    }
    // Has to stand between assembly and solve; until then the matrix lacks the penalties and the
    // fixed nodes.
    STROVANE_TRY_VOID(prepared.complete(sys.matrix, sys.rhs));
    LinearStep step;
    {
        IntervalTimer timer(timings.linear_solve_ms);
        STROVANE_TRY(step.az,
                     solve_prepared_linear(prepared, sys.matrix, sys.rhs, guess, problem.options.linear, profile));
    }
    {
        IntervalTimer timer(timings.field_recovery_ms);
        step.fields = compute_element_fields(problem, step.az);
    }
    return step;
}

// The nonlinear residual ||b - K(states) a|| / ||b|| of the secant system
// with the given states, on the assembly timer; r_out, when given, receives
// b - K a of the completed system.
Result<double> secant_residual(const MagnetostaticProblem& problem, const PreparedFieldSystem& prepared,
                               std::span<const ElementMaterialState> states, std::span<const double> a,
                               FieldSolveTimings& timings, std::vector<double>* r_out) {
    IntervalTimer timer(timings.assembly_ms);
    AssembledSystem sys = prepared.assemble(problem, states);
    // The residual is taken from the completed system. Without the elimination, the equations of
    // the fixed nodes would count as residual although their values are prescribed.
    STROVANE_TRY_VOID(prepared.complete(sys.matrix, sys.rhs));
    return relative_residual(sys.matrix, sys.rhs, a, r_out);
}

// Picard's end-of-run residual: the nonlinear residual of the step's field
// with the permeabilities of its own flux densities (the secant states at
// full step, uncapped), the test Newton applies; all on the assembly timer.
Result<double> own_field_residual(const MagnetostaticProblem& problem, const PreparedFieldSystem& prepared,
                                  std::span<const ElementMaterialState> states, const LinearStep& step,
                                  FieldSolveTimings& timings) {
    std::vector<ElementMaterialState> own;
    {
        IntervalTimer timer(timings.assembly_ms);
        // Works on a copy, since the caller still returns its own relaxed states. Linear elements
        // keep their entries, as the update passes over them.
        own.assign(states.begin(), states.end());
        // Relaxation 1 goes all the way to the target. The huge cap removes the step limit; its
        // product with the previous value may overflow to infinity, which simply means no upper
        // bound.
        update_nonlinear_states_with_policy(problem, own, step.fields, 1.0, std::numeric_limits<double>::max());
    }
    // Called after the block above has closed, because secant_residual starts its own timer on the
    // same total and the two intervals must not overlap.
    return secant_residual(problem, prepared, own, step.az, timings, nullptr);
}

// The Newton correction of the iterate a with residual vector r: the tangent
// assembled and completed (with r), then solved.
Result<Correction> newton_correction(const MagnetostaticProblem& problem, const PreparedFieldSystem& prepared,
                                     std::span<const ElementMaterialState> states, std::span<const double> a,
                                     std::span<const FieldElementField> fields, std::vector<double> r,
                                     FieldSolveTimings& timings, FieldSolveProfile& profile) {
    sparse::CsrMatrix jac;
    {
        IntervalTimer timer(timings.assembly_ms);
        jac = assemble_tangent(problem, prepared, states, a, fields);
        // The completion also rewrites r, which is why r is taken by value. With the fixed entries
        // at zero, the correction is zero at Dirichlet nodes and the iterate keeps its prescribed
        // values there.
        STROVANE_TRY_VOID(prepared.complete(jac, r));
    }
    IntervalTimer timer(timings.linear_solve_ms);
    return solve_correction(prepared, jac, r, problem.options.linear, profile);
}

// An accepted step a + alpha delta with its fields, secant states and residual.
struct AcceptedStep {
    std::vector<double> az;
    std::vector<FieldElementField> fields;
    std::vector<ElementMaterialState> states;
    double residual = 0.0;
    double damping = 0.0;
};

// Backtracking line search on the relative residual: the first damping,
// shrinking from the initial one to the floor, whose candidate's residual
// with the secant states of its own flux densities falls to
// accept_ratio * res. When none does, the failure names the correction's PCG
// if it had not converged, else the line search.
Result<AcceptedStep> damped_line_search(const MagnetostaticProblem& problem, const PreparedFieldSystem& prepared,
                                        std::span<const double> a, const Correction& correction,
                                        std::span<const ElementMaterialState> states, double res,
                                        FieldSolveTimings& timings) {
    const NonlinearSolveOptions& nl = problem.options.nonlinear;
    const std::vector<double>& delta = correction.delta;
    // The bound is relative to the residual of the current iterate: with res = 0.1 and a ratio of
    // 0.9, a candidate has to reach 0.09.
    const double target = res * nl.newton_line_search_accept_ratio;
    double best = std::numeric_limits<double>::infinity();
    double alpha = nl.newton_initial_damping;
    AcceptedStep step;
    step.az.resize(a.size());
    for (;;) {
        // Each trial starts again from a, not from the last candidate, so damping values do not
        // add up.
        for (size_t i = 0; i < a.size(); ++i) step.az[i] = a[i] + alpha * delta[i];
        {
            IntervalTimer timer(timings.field_recovery_ms);
            step.fields = compute_element_fields(problem, step.az);
        }
        {
            IntervalTimer timer(timings.material_update_ms);
            // The states are copied afresh for each trial, so nothing of a rejected candidate
            // remains; linear elements need the copy because the update leaves them alone.
            step.states.assign(states.begin(), states.end());
            update_nonlinear_states_with_policy(problem, step.states, step.fields, 1.0,
                                                std::numeric_limits<double>::max());
        }
        STROVANE_TRY(step.residual, secant_residual(problem, prepared, step.states, step.az, timings, nullptr));
        // A non-finite candidate is treated like one that is too large: the damping shrinks and
        // the search goes on. If none is finite, best stays infinite in the message.
        if (std::isfinite(step.residual)) {
            best = std::fmin(best, step.residual);
            if (step.residual <= target) {
                step.damping = alpha;
                return step;
            }
        }
        if (alpha > nl.newton_min_damping) {
            // The floor itself is always tried once. Starting at 1 with shrink 0.5 and floor 0.1,
            // the trials are 1, 0.5, 0.25, 0.125 and 0.1; after the last one alpha no longer
            // exceeds the floor and the search fails.
            alpha = std::fmax(alpha * nl.newton_line_search_shrink, nl.newton_min_damping);
            continue;
        }
        if (!correction.converged) return fail(pcg_failure("Newton tangent", problem.options.linear));
        return fail("Newton line search failed to reduce residual: residual=" + number_format::fmt_fixed(res, 6) +
                    ", best_candidate=" + number_format::fmt_fixed(best, 6) +
                    ", min_damping=" + number_format::fmt_fixed(nl.newton_min_damping, 6));
    }
}

// The share of max|A_z| by which the Newton correction at the iterate a
// (states its secant state, r its residual vector) would still move it: to
// first order the iterate's distance from the converged field.
Result<double> remaining_newton_step(const MagnetostaticProblem& problem, const PreparedFieldSystem& prepared,
                                     std::span<const ElementMaterialState> states, std::span<const double> a,
                                     std::span<const FieldElementField> fields, std::vector<double> r,
                                     FieldSolveTimings& timings, FieldSolveProfile& profile) {
    STROVANE_TRY(const Correction c,
                 newton_correction(problem, prepared, states, a, fields, std::move(r), timings, profile));
    // The correction is only measured, never applied, so the field that is returned stays the
    // accepted iterate.
    return newton_step_share(a, c.delta);
}

// Damped Newton on the secant formulation, from the linear solve with the
// initial states. An iterate whose residual is within a given tolerance ends
// the solve before any correction is computed; at the default the correction
// must also be small (see kDefaultNewtonStep). A correction whose PCG did not
// converge is still tried by the line search (an inexact Newton step), and
// only when that fails does the solve fail, naming the PCG. A tolerance given
// looser than Newton's default may stop on a field still far from converged:
// the correction at the final iterate then measures how far.
Result<FieldRunOutcome> run_newton(const MagnetostaticProblem& problem, const PreparedFieldSystem& prepared,
                                   std::vector<ElementMaterialState> initial_states,
                                   std::optional<std::span<const double>> guess, FieldSolveTimings& timings,
                                   FieldSolveProfile& profile) {
    const NonlinearSolveOptions& nl = problem.options.nonlinear;
    const double tolerance = nl.newton_tolerance();
    // Without a tolerance from the user, a small residual alone does not end the solve; the
    // correction must be small too.
    const bool step_test = !nl.tolerance.has_value();
    const bool check_remaining_step = tolerance > kDefaultNewtonTolerance;
    constexpr double kNoCap = std::numeric_limits<double>::max();

    // Supplies the first iterate with its fields and states. Its history is empty, so the linear
    // solve is not counted as a Newton iteration.
    STROVANE_TRY(FieldRunOutcome run,
                 run_linear_field(problem, prepared, std::move(initial_states), guess, timings, profile));
    run.label = "newton";
    if (nl.max_iterations == 0)
        return fail("Newton field solve failed to converge after 0 iterations; residual_history=" +
                    history_text(run.history));

    // The converged run, with the warning of a field the tolerance left off.
    const auto finish = [&](std::vector<double> r) -> Result<FieldRunOutcome> {
        // Measuring the remaining step costs one more tangent solve, so it is done only for a
        // tolerance looser than the default. A failure of that solve is returned as an error of
        // the whole run.
        if (check_remaining_step) {
            STROVANE_TRY(const double share, remaining_newton_step(problem, prepared, run.states, run.az, run.fields,
                                                                   std::move(r), timings, profile));
            if (auto w = newton_unconverged_warning(tolerance, run.history.back(), share))
                run.warnings.push_back(std::move(*w));
        }
        // Moves the captured run away, so a call to finish has to be the last use of it.
        return std::move(run);
    };

    for (uint64_t k = 1;; ++k) {
        std::optional<FieldWorstUpdate> worst;
        {
            IntervalTimer timer(timings.material_update_ms);
            // On the first pass this replaces the starting permeabilities by those of the linear
            // field. Later the line search has already left the states of run.fields, so little
            // changes.
            worst = update_nonlinear_states_with_policy(problem, run.states, run.fields, 1.0, kNoCap);
        }
        std::vector<double> r;
        STROVANE_TRY(const double res, secant_residual(problem, prepared, run.states, run.az, timings, &r));
        // With a given tolerance the present iterate is accepted here, before the cost of a
        // tangent. It goes into the history, so a converged run has at least one entry.
        if (res <= tolerance && !step_test) {
            run.history.push_back(res);
            emit_nonlinear_event(problem, k, worst, res);
            return finish(std::move(r));
        }
        STROVANE_TRY(const Correction correction, newton_correction(problem, prepared, run.states, run.az, run.fields,
                                                                    std::move(r), timings, profile));
        // The default path accepts the iterate unchanged once residual and correction are both
        // small; the correction is dropped, not added. If just the residual is small, the line
        // search still takes the step.
        if (res <= tolerance && newton_step_share(run.az, correction.delta) <= kDefaultNewtonStep) {
            run.history.push_back(res);
            emit_nonlinear_event(problem, k, worst, res);
            return run;
        }
        STROVANE_TRY(AcceptedStep step,
                     damped_line_search(problem, prepared, run.az, correction, run.states, res, timings));
        // Computed before run.az is replaced, because the share refers to the iterate the step
        // started from. A damping of 0.5 and a share of 0.02 give a movement of 0.01.
        const double moved = step.damping * newton_step_share(run.az, correction.delta);
        run.az = std::move(step.az);
        run.fields = std::move(step.fields);
        run.states = std::move(step.states);
        run.history.push_back(step.residual);
        emit_nonlinear_event(problem, k, worst, step.residual);
        // In the default case, a step that still moved the field too far does not end the solve,
        // however small its residual; the next pass has to confirm it.
        if (tolerance >= step.residual && !(step_test && moved > kDefaultNewtonStep)) {
            if (!check_remaining_step) return run;
            // The earlier r was moved into the correction and belonged to the previous iterate, so
            // finish needs a new one for the accepted field.
            STROVANE_TRY_VOID(secant_residual(problem, prepared, run.states, run.az, timings, &r));
            return finish(std::move(r));
        }
        // Checked after the acceptance test, so the last permitted iteration can still succeed.
        if (k >= nl.max_iterations)
            return fail("Newton field solve failed to converge after " + std::to_string(nl.max_iterations) +
                        " iterations; residual_history=" + history_text(run.history));
    }
}

// The mend for extreme but finite inputs (overflowing loads or penalties): a
// non-finite result is an error, never a report of nulls marked converged.
Status check_finite(const FieldRunOutcome& run, double energy) {
    for (size_t i = 0; i < run.az.size(); ++i)
        if (!std::isfinite(run.az[i]))
            return fail("field solve produced a non-finite A_z value at node " + std::to_string(i));
    // Checked apart from A_z, since finite potentials can still overflow when the flux components
    // are squared.
    for (size_t t = 0; t < run.fields.size(); ++t)
        if (!std::isfinite(run.fields[t].b_mag))
            return fail("field solve produced a non-finite flux density in element " + std::to_string(t));
    if (!std::isfinite(energy)) return fail("field solve produced a non-finite magnetic energy");
    return {};
}

}  // namespace

void emit_nonlinear_event(const MagnetostaticProblem&, uint64_t, const std::optional<FieldWorstUpdate>&, double) {}

Result<std::vector<double>> solve_prepared_linear(const PreparedFieldSystem& prepared, const sparse::CsrMatrix& matrix,
                                                  std::span<const double> rhs,
                                                  std::optional<std::span<const double>> guess,
                                                  const LinearSolveOptions& options, FieldSolveProfile& profile) {
    // The guess plays no part in the direct path; it matters when PCG is chosen or has to stand in
    // for an unavailable factor.
    if (options.solver == LinearSolverKind::Direct) {
        sparse::DirectSolveOutcome out = prepared.direct_cache.solve_checked(matrix, rhs);
        switch (out.kind) {
            case sparse::DirectSolveKind::Solved: profile.direct_successful_solves += 1; return std::move(out.x);
            case sparse::DirectSolveKind::StructurallyDifferent:
                return fail("direct Cholesky cache rejected a structurally different CSR matrix");
            case sparse::DirectSolveKind::Unavailable: break;
        }
    }
    sparse::PcgStats stats;
    stats.solve_calls = 1;
    STROVANE_TRY(std::vector<double> x,
                 sparse::pcg_solve_with_options(matrix, rhs, options.max_iterations, guess, options.tolerance,
                                                pcg_options(options), &stats));
    // Added before the convergence check, so the work of a failed solve still shows in the
    // profile.
    profile.pcg += stats;
    if (stats.max_iter_calls != 0) return fail(pcg_failure("field", options));
    return x;
}

Result<FieldRunOutcome> run_linear_field(const MagnetostaticProblem& problem, const PreparedFieldSystem& prepared,
                                         std::vector<ElementMaterialState> states,
                                         std::optional<std::span<const double>> guess, FieldSolveTimings& timings,
                                         FieldSolveProfile& profile) {
    STROVANE_TRY(LinearStep step, linear_field_step(problem, prepared, states, guess, timings, profile));
    // The states are returned as they came in, with an empty history and no warnings; run_newton
    // replaces the label.
    return FieldRunOutcome{std::move(states), std::move(step.az), std::move(step.fields), {}, "linear", {}};
}

std::optional<std::string> picard_residual_warning(double residual, double tolerance) {
    // The larger of tolerance and floor decides, so a very tight tolerance does not warn about a
    // residual below the floor.
    if (!(residual > std::fmax(tolerance, kPicardResidualFloor))) return std::nullopt;
    return "Picard converged on the relaxed change, but the field's nonlinear residual ||r(A)||/||b|| is " +
           number_format::fmt_e(residual, 3) + ", above the tolerance " + number_format::fmt_e(tolerance, 3) +
           " that Newton would accept: the field may be far from converged (tighten the tolerance or use Newton)";
}

double newton_step_share(std::span<const double> az, std::span<const double> step) {
    double a_max = 0.0, step_max = 0.0;
    for (double v : az) a_max = std::fmax(a_max, std::fabs(v));
    for (double v : step) step_max = std::fmax(step_max, std::fabs(v));
    // A zero step counts as zero even when the field is zero too. With max|A_z| = 0.5 and a
    // largest step of 0.02 the share is 0.04.
    if (step_max == 0.0) return 0.0;
    // The smallest normal number stands in for an all-zero field, so any ordinary step from it
    // gives an enormous share and cannot pass as small.
    return step_max / std::fmax(a_max, std::numeric_limits<double>::min());
}

std::optional<std::string> newton_unconverged_warning(double tolerance, double residual, double share) {
    if (!(share > kUnconvergedNewtonStep)) return std::nullopt;
    return "Newton stopped at the tolerance " + number_format::fmt_e(tolerance, 3) + " with the residual " +
           number_format::fmt_e(residual, 3) + ", but one more Newton step would move A_z by " +
           number_format::fmt_e(share, 3) + " of max|A_z|: the field is not converged (tighten the tolerance)";
}

Result<FieldRunOutcome> run_picard(const MagnetostaticProblem& problem, const PreparedFieldSystem& prepared,
                                   std::vector<ElementMaterialState> states,
                                   std::optional<std::span<const double>> guess, FieldSolveTimings& timings,
                                   FieldSolveProfile& profile) {
    const NonlinearSolveOptions& nl = problem.options.nonlinear;
    const double tolerance = nl.picard_tolerance();
    std::vector<double> history;
    std::optional<std::vector<double>> previous;
    // The guess is copied because the same variable later owns the potentials of each finished
    // step.
    if (guess) previous.emplace(guess->begin(), guess->end());
    for (uint64_t k = 1; k <= nl.max_iterations; ++k) {
        // Each step starts PCG from the previous potentials, which lie closer to the answer as the
        // permeabilities settle.
        STROVANE_TRY(LinearStep step,
                     linear_field_step(problem, prepared, states, as_guess(previous), timings, profile));
        std::optional<FieldWorstUpdate> worst;
        {
            IntervalTimer timer(timings.material_update_ms);
            // Updates states in place after the solve, so the returned states are one relaxed
            // update ahead of the ones that produced the final field.
            worst = update_nonlinear_states_with_policy(problem, states, step.fields, nl.relaxation, nl.mu_r_step_cap);
        }
        // The relaxed change is what is tested: a relative change of 0.02 at relaxation 0.5 counts
        // as 0.01. An empty result means that nothing was updated, and counts as converged.
        const double residual = worst ? worst->relaxed_change : 0.0;
        history.push_back(residual);
        emit_nonlinear_event(problem, k, worst, residual);
        if (tolerance >= residual) {
            // The relaxed change says little of the field; its residual with
            // the permeabilities of its own flux densities (Newton's test) does.
            STROVANE_TRY(const double field_residual, own_field_residual(problem, prepared, states, step, timings));
            FieldRunOutcome out{std::move(states),  std::move(step.az), std::move(step.fields),
                                std::move(history), "picard",           {}};
            if (auto w = picard_residual_warning(field_residual, tolerance)) out.warnings.push_back(std::move(*w));
            return out;
        }
        // Done only when the loop goes on, as the outcome above needs step.az itself.
        previous = std::move(step.az);
    }
    return fail("nonlinear field solve failed to converge after " + std::to_string(nl.max_iterations) +
                " iterations; residual_history=" + history_text(history));
}

Result<FieldSolution> solve_with_sinks(const MagnetostaticProblem& problem) {
    const auto t_start = Clock::now();
    // Must come first: create is told that the mesh check is done, and the loops below index
    // materials by material_id without a test.
    STROVANE_TRY(std::vector<std::string> warnings, problem.validate());

    FieldSolveTimings timings;
    const auto t_prep = Clock::now();
    STROVANE_TRY(PreparedFieldSystem prepared,
                 PreparedFieldSystem::create(problem, problem.boundaries, MeshCheck::DoneByCaller));
    timings.preparation_ms = stopwatch::whole_ms(t_prep);

    const size_t ne = problem.elements.size();
    std::vector<ElementMaterialState> states(ne);
    bool nonlinear = false;
    for (size_t e = 0; e < ne; ++e) {
        const MaterialModel& m = problem.materials[problem.elements[e].material_id];
        // Decided from the elements, not from the material list, so a nonlinear material that no
        // element uses still leaves the problem linear.
        nonlinear = nonlinear || m.is_nonlinear();
        states[e] = material_state(std::fmax(initial_mu_r(m), 1.0));
    }
    std::optional<std::span<const double>> guess;
    if (problem.warm_start) {
        const FieldWarmStart& w = *problem.warm_start;
        // Permeabilities from a warm start are taken only when there is one per element. Linear
        // elements keep their own constant, and a non-finite entry leaves the curve's starting
        // value in place.
        if (!w.mu_r_by_element.empty() && w.mu_r_by_element.size() == ne) {
            for (size_t e = 0; e < ne; ++e)
                if (element_is_nonlinear(problem, e) && std::isfinite(w.mu_r_by_element[e]))
                    states[e] = material_state(std::fmax(w.mu_r_by_element[e], 1.0));
        }
        if (!w.az_nodal.empty() && w.az_nodal.size() == problem.nodes.size())
            guess = std::span<const double>(w.az_nodal);
    }

    FieldSolveProfile profile;
    profile.csr_pattern_builds = 1;

    // Only gives run a value to be assigned over; each branch below replaces it.
    Result<FieldRunOutcome> run = fail(std::string());
    if (!nonlinear) {
        run = run_linear_field(problem, prepared, states, guess, timings, profile);
    } else if (problem.options.nonlinear.algorithm == NonlinearAlgorithm::Picard) {
        run = run_picard(problem, prepared, states, guess, timings, profile);
    } else {
        // The states are passed by value, so Newton works on a copy and a later Picard run starts
        // from the same initial permeabilities.
        run = run_newton(problem, prepared, states, guess, timings, profile);
        if (!run.ok() && problem.options.nonlinear.newton_fallback_to_picard) {
            // The message has to be saved before run is assigned again, since both failure texts
            // below quote it.
            std::string newton_error = std::move(run).error();
            // Asks first whether the options let Picard judge convergence at all, so an unsuitable
            // setting is reported without spending iterations.
            if (Status can = picard_can_test_convergence(problem.options.nonlinear); !can.ok())
                return fail("Newton solve failed (" + newton_error + "); no Picard fallback: " + can.error());
            run = run_picard(problem, prepared, states, guess, timings, profile);
            if (!run.ok())
                return fail("Newton solve failed (" + newton_error + "); Picard fallback also failed (" + run.error() +
                            ")");
            run->label = "newton_to_picard";
        }
    }
    if (!run.ok()) return fail(std::move(run).error());
    FieldRunOutcome out = std::move(run).value();

    // The counters are read after all attempts, so they cover field solves and Newton corrections
    // together, including those of a Newton run that gave way to Picard.
    const sparse::DirectCholeskyCache& cache = prepared.direct_cache;
    profile.direct_symbolic_builds = cache.symbolic_builds.load();
    profile.direct_numeric_factorizations = cache.numeric_factorizations.load();
    profile.direct_cache_hits = cache.cache_hits.load();
    profile.direct_pattern_mismatches = cache.pattern_mismatches.load();
    profile.direct_pcg_fallbacks = cache.pcg_fallbacks.load();
    timings.total_ms = stopwatch::whole_ms(t_start);

    FieldSolution sol;
    sol.final_material_state.reserve(ne);
    for (size_t e = 0; e < ne; ++e)
        sol.final_material_state.push_back(
            FieldMaterialState{problem.elements[e].material_id, out.states[e].mu_r, out.states[e].reluctivity});
    double energy = 0.0;
    for (size_t t = 0; t < problem.triangles.size(); ++t) {
        const TriangleNodes& tri = problem.triangles[t];
        const double area = assembly::triangle_gradients(problem.nodes, tri[0], tri[1], tri[2]).area;
        const double b = out.fields[t].b_mag;
        // Energy density is half of reluctivity times B squared. At 1 T and mu_r = 1000 the
        // reluctivity is about 796 m/H, so an area of 1e-4 m2 adds about 0.04 J per metre of
        // depth. A nonlinear element enters with its final secant reluctivity.
        energy += 0.5 * out.states[t].reluctivity * b * b * area;
    }
    // Stands before the solution is filled, so overflowed numbers end in an error and not in a
    // result marked converged.
    STROVANE_TRY_VOID(check_finite(out, energy));

    // Always true here, because each failure to converge has already returned an error.
    sol.convergence.converged = true;
    sol.convergence.nonlinear = nonlinear;
    sol.convergence.nonlinear_algorithm = out.label;
    // Taken before the history is moved on the next line; a purely linear run gives 0.
    sol.convergence.nonlinear_iterations = out.history.size();
    sol.convergence.nonlinear_residual_history = std::move(out.history);
    sol.convergence.linear_solver =
        problem.options.linear.solver == LinearSolverKind::Direct ? "direct_cholesky_with_pcg_fallback" : "pcg";
    sol.az_nodal = std::move(out.az);
    sol.element_fields = std::move(out.fields);
    sol.timings = timings;
    sol.profile = profile;
    sol.energy_per_unit_depth.magnetic_field_j_per_m = energy;
    sol.warnings = std::move(warnings);
    // Warnings of the run are placed after those of the validation.
    for (auto& w : out.warnings) sol.warnings.push_back(std::move(w));
    return sol;
}

}  // namespace strovane::field
