// The Picard path of one angle: linear solves with relaxed permeability
// updates between them, backtracking and adaptive relaxation, loose solves
// confirmed by a tight one.
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "common/stdio.hpp"
#include "common/stopwatch.hpp"
#include "field/solve.hpp"
#include "solve/nonlinear/angle_path.hpp"
#include "solve/nonlinear/newton.hpp"
#include "solve/nonlinear/picard.hpp"

namespace strovane::solve::angle_detail {
namespace {

using assembly::ElementField;
using stopwatch::add_ms;
using stopwatch::Clock;

std::string worst_debug(const std::optional<uint64_t>& w) {
    return w ? "Some(" + std::to_string(*w) + ")" : std::string("None");
}

std::vector<ElementField> timed_fields(const mesh::TriMesh& mesh, const std::vector<double>& az,
                                       types::SolveProfile* profile) {
    const auto t = Clock::now();
    auto f = assembly::compute_element_fields(mesh, az);
    add_ms(profile, &types::SolveProfile::field_compute_ms, t);
    return f;
}

// Relaxation after a rejected update: shrink geometrically towards the floor.
// Returns the new factor and how many shrinks it took (0 when it cannot shrink).
std::pair<double, uint64_t> backtracked_relaxation(const NonlinearSettings& nl, double r) {
    double candidate = r;
    uint64_t attempts = 0;
    while (nl.min_relaxation < candidate) {
        const double next = numeric::max_ignoring_nan(nl.min_relaxation, nl.backtrack_shrink * candidate);
        if (std::fabs(next - candidate) < 1e-15) break;
        ++attempts;
        candidate = next;
        if (next <= nl.min_relaxation) break;
    }
    return {candidate, attempts};
}

// Adaptive relaxation: back off fast when the raw change grows, speed up only
// after two clearly contracting steps in a row.
void adapt_relaxation(const NonlinearSettings& nl, double q, const std::optional<double>& previous, double& r,
                      uint64_t& good_steps) {
    if (!previous) return;
    if (q > 1.05 * *previous) {
        r = numeric::max_ignoring_nan(nl.min_relaxation, 0.55 * r);
        good_steps = 0;
    } else if (q < 0.72 * *previous) {
        if (++good_steps >= 2) {
            r = numeric::min_ignoring_nan(nl.max_relaxation, 1.25 * r);
            good_steps = 0;
        }
    } else {
        good_steps = 0;
    }
}

// A loose solve may leave A_z almost where the last one did, and the
// permeabilities then relax towards a stale field until its change looks
// converged. So a convergence on a loose solve is checked on a tight solve of
// the same materials (the one the final field needs anyway): when the update
// from that field still exceeds the tolerance, the tight solve stands in for
// the loose one (`updated` and `summary` replaced) and the caller goes on
// with tight solves. `lin` ends holding the tight field.
struct TightCheck {
    bool converged = false;
    std::vector<ElementField> fields;
};

Result<TightCheck> check_on_tight_solve(const PathInputs& in, const std::vector<materials::MaterialProps>& solved,
                                        double relaxation, LinearSolveResult& lin,
                                        std::vector<materials::MaterialProps>& updated, MaterialUpdateSummary& summary,
                                        PathState& st) {
    const auto& p = *in.problem;
    const auto& nl = in.settings->nonlinear;
    auto tight = solve_linear_system(in.system, solved, kTightLinearTolerance, std::span<const double>(lin.az),
                                     in.settings->linear, in.profile, &in.workspace->linear);
    if (!tight) return fail(std::move(tight).error());
    stdio::stderr_line("  final_tight_solve: asm=" + std::to_string(tight->assembly_ms) +
                       "ms solve=" + std::to_string(tight->solve_ms) + "ms");
    TightCheck out;
    out.fields = timed_fields(p.mesh, tight->az, in.profile);
    st.assembly_ms += tight->assembly_ms;
    st.solve_ms += tight->solve_ms;
    std::vector<materials::MaterialProps> checked = solved;
    const auto tu = Clock::now();
    auto tight_summary = picard::update_nonlinear_materials(checked, out.fields, p.mesh.regions, relaxation,
                                                            nl.mu_r_step_cap, p.element_curve, p.curves, p.curve_keys);
    add_ms(in.profile, &types::SolveProfile::material_update_ms, tu);
    out.converged = tight_summary.max_raw_change * nl.relaxation <= nl.tolerance;
    lin.az = std::move(tight->az);
    if (!out.converged) {
        stdio::stderr_line("  picard: the loose solve looked converged, but the tight solve's raw change is " +
                           number_format::fmt_fixed(tight_summary.max_raw_change, 6) +
                           "; iterating on at the tight tolerance");
        updated = std::move(checked);
        summary = std::move(tight_summary);
    }
    return out;
}

// The linear solve with the current materials from the last field (none on
// the first iteration), its times added to the path's.
Result<LinearSolveResult> solve_current_materials(const PathInputs& in, const std::optional<std::vector<double>>& start,
                                                  double linear_tol, PathState& st) {
    std::optional<std::span<const double>> guess;
    if (start) guess = std::span<const double>(*start);
    auto lin = solve_linear_system(in.system, st.materials, linear_tol, guess, in.settings->linear, in.profile,
                                   &in.workspace->linear);
    if (!lin) return fail(std::move(lin).error());
    stdio::stderr_line("  asm=" + std::to_string(lin->assembly_ms) + "ms solve=" + std::to_string(lin->solve_ms) +
                       "ms");
    st.assembly_ms += lin->assembly_ms;
    st.solve_ms += lin->solve_ms;
    return lin;
}

// The iteration limit's failure; the worst element is named when the last
// accepted update had one.
std::string not_converged(const PathInputs& in, const PathState& st, const std::optional<uint64_t>* worst) {
    const auto& nl = in.settings->nonlinear;
    std::string msg = "nonlinear solve failed to converge after " + std::to_string(nl.max_iterations) +
                      " iterations at rotor_angle_deg=" + number_format::fmt_fixed(in.rotor_angle_deg, 3) +
                      "; residual_history=" + number_format::fmt_debug_history(st.history.data(), st.history.size());
    if (worst) msg += "; worst_element=" + worst_debug(*worst);
    return msg;
}

// An update whose raw change grew past the backtracking bound is rejected
// and the relaxation shrunk: true when it was (r then holds the new factor).
bool reject_and_backtrack(const NonlinearSettings& nl, const MaterialUpdateSummary& summary,
                          const std::optional<double>& previous, double& r) {
    if (!nl.backtracking || !previous || summary.max_raw_change <= nl.backtrack_growth * *previous) return false;
    const auto [candidate, attempts] = backtracked_relaxation(nl, r);
    if (attempts == 0) return false;
    stdio::stderr_line(
        "  nonlinear_backtrack_reject: raw_residual=" + number_format::fmt_fixed(summary.max_raw_change, 6) +
        " previous=" + number_format::fmt_fixed(*previous, 6) + " relax " + number_format::fmt_fixed(r, 4) + "->" +
        number_format::fmt_fixed(candidate, 4) + " attempts=" + std::to_string(attempts));
    r = candidate;
    return true;
}

// The accepted update's residual into the history, its diagnostic record and
// its progress line; returns the worst element it names.
std::optional<uint64_t> record_iteration(const PathInputs& in, const MaterialUpdateSummary& summary, uint64_t iteration,
                                         double r, const LinearSolveResult& lin, PathState& st) {
    const auto& p = *in.problem;
    const auto& nl = in.settings->nonlinear;
    const double residual = summary.max_raw_change * nl.relaxation;
    st.history.push_back(residual);
    if (in.collect_diagnostics) {
        auto rec = nonlinear::nonlinear_iteration_diagnostic(p.mesh, p.current_density_a_per_m2, summary, iteration,
                                                             in.rotor_angle_deg, residual, nl.tolerance, r, 0);
        if (rec) st.records.push_back(std::move(*rec));
    }
    auto worst = summary.worst ? std::optional<uint64_t>(summary.worst->element_index) : std::nullopt;
    emit_angle_iteration_progress(in.progress, iteration, nl.max_iterations, lin.assembly_ms, lin.solve_ms, worst,
                                  residual, nl.tolerance);
    return worst;
}

// The relaxed change says little of the converged field; its residual with
// the permeabilities of its own flux densities (Newton's test) does, and a
// large one is warned of.
Status warn_on_own_field_residual(const PathInputs& in, const std::vector<ElementField>& fields,
                                  const std::vector<double>& az, const PathState& st) {
    const auto& p = *in.problem;
    std::vector<materials::MaterialProps> own = st.materials;
    const auto to = Clock::now();
    picard::update_nonlinear_materials(own, fields, p.mesh.regions, 1.0, std::numeric_limits<double>::max(),
                                       p.element_curve, p.curves, p.curve_keys);
    add_ms(in.profile, &types::SolveProfile::material_update_ms, to);
    STROVANE_TRY(const double field_residual, newton::relative_residual(in.system, own, az, nullptr));
    if (auto w = field::picard_residual_warning(field_residual, in.settings->nonlinear.tolerance))
        stdio::stderr_line("warning: " + *w);
    return {};
}

}  // namespace

Status run_picard(const PathInputs& in, std::optional<std::vector<double>> start, PathState& st) {
    const auto& p = *in.problem;
    const auto& nl = in.settings->nonlinear;
    const bool nonlinear = p.is_nonlinear();
    // Loose solves until one of them looks converged but a tight solve
    // disproves it; tight ones from then on.
    bool adaptive = in.settings->adaptive_tolerance && nonlinear;
    double linear_tol =
        picard_linear_tolerance(in.settings->adaptive_tolerance, in.settings->loose_tolerance, nonlinear);
    double r = nl.starting_relaxation();
    uint64_t iteration = 0;
    uint64_t good_steps = 0;
    std::optional<double> previous;
    std::optional<uint64_t> last_worst;
    // Accepting an update swaps buffers with the workspace's candidate list.
    std::vector<materials::MaterialProps>& updated = in.workspace->candidate;

    for (;;) {
        ++iteration;
        emit_angle_solve_context(in.progress, iteration, nl.max_iterations);
        auto lin = solve_current_materials(in, start, linear_tol, st);
        if (!lin) return fail(std::move(lin).error());
        auto fields = timed_fields(p.mesh, lin->az, in.profile);

        if (!nonlinear) {
            st.az = std::move(lin->az);
            st.fields = std::move(fields);
            return {};
        }

        updated = st.materials;
        const auto tu = Clock::now();
        auto summary = picard::update_nonlinear_materials(updated, fields, p.mesh.regions, r, nl.mu_r_step_cap,
                                                          p.element_curve, p.curves, p.curve_keys);
        add_ms(in.profile, &types::SolveProfile::material_update_ms, tu);

        if (reject_and_backtrack(nl, summary, previous, r)) {
            if (iteration >= nl.max_iterations) return fail(not_converged(in, st, nullptr));
            continue;
        }

        // With loose solves, the final field comes from a tight solve of the
        // materials this iteration solved with; it also confirms convergence.
        bool converged = summary.max_raw_change * nl.relaxation <= nl.tolerance;
        if (converged && adaptive) {
            STROVANE_TRY(TightCheck check, check_on_tight_solve(in, st.materials, r, *lin, updated, summary, st));
            converged = check.converged;
            fields = std::move(check.fields);
            if (!converged) {
                adaptive = false;
                linear_tol = kTightLinearTolerance;
            }
        }

        // Accept: `updated` becomes current.
        std::swap(st.materials, updated);
        last_worst = record_iteration(in, summary, iteration, r, *lin, st);

        if (converged) {
            STROVANE_TRY_VOID(warn_on_own_field_residual(in, fields, lin->az, st));
            st.az = std::move(lin->az);
            st.fields = std::move(fields);
            return {};
        }
        start = std::move(lin->az);

        if (nl.adaptive_relaxation) {
            const double q = summary.max_raw_change;
            adapt_relaxation(nl, q, previous, r, good_steps);
            previous = q;
        }

        if (iteration >= nl.max_iterations) return fail(not_converged(in, st, &last_worst));
    }
}

}  // namespace strovane::solve::angle_detail
