#include "solve/nonlinear/newton.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>

#include "assembly/element_field.hpp"
#include "assembly/triangle.hpp"
#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "common/parallel.hpp"
#include "common/stdio.hpp"
#include "common/stopwatch.hpp"
#include "field/solve.hpp"
#include "solve/nonlinear/picard.hpp"
#include "solve/problem/linear.hpp"
#include "sparse/coo.hpp"
#include "sparse/kernels.hpp"
#include "sparse/pcg.hpp"

namespace strovane::solve::newton {
namespace {

using assembly::ElementField;
using numeric::kRadToDeg;
using stopwatch::add_ms;
using stopwatch::Clock;
using stopwatch::whole_ms;
constexpr double kMaxCap = std::numeric_limits<double>::max();
// Iterations a correction's PCG may spend without halving its residual.
constexpr size_t kCorrectionStallIterations = 1000;
// Iteration limit of a correction's PCG, whatever the model's pole pitches.
constexpr size_t kCorrectionIterationLimit = 5000;
// A held factor preconditions the corrections once it was taken at a
// relative residual of at most kHeldFactorResidual, while its PCG converges
// within kHeldFactorIterations (see solve_with_held_factor).
constexpr double kHeldFactorResidual = 1e-5;
constexpr size_t kHeldFactorIterations = 8;

// r = b - K A and the relative residual |r| / max(|b|, 1e-30) (the product
// on the pool has the serial one's bits; the sums are serial).
double residual_of(const ConstrainedSystem& s, std::span<const double> az, std::vector<double>& r) {
    r.assign(s.b.size(), 0.0);
    sparse::kernels::mul_vec(s.k, az, r, true);
    double rr = 0.0, bb = 0.0;
    for (size_t i = 0; i < r.size(); ++i) {
        r[i] = s.b[i] - r[i];
        rr += r[i] * r[i];
        bb += s.b[i] * s.b[i];
    }
    return std::sqrt(rr) / numeric::max_ignoring_nan(std::sqrt(bb), 1e-30);
}

std::string list_text(const std::vector<double>& v) { return number_format::fmt_debug_history(v.data(), v.size()); }

// Triangles or nodes a task of the element-wise copies and tests takes at least.
constexpr size_t kCopyGrain = 16384;

// Whether every reluctivity of `mats` has the bits of `nu`.
bool same_bits(std::span<const double> nu, std::span<const materials::MaterialProps> mats) {
    if (nu.size() != mats.size()) return false;
    std::atomic<bool> differ{false};
    common::for_blocks(nu.size(), kCopyGrain, [&](size_t lo, size_t hi) {
        for (size_t e = lo; e < hi; ++e) {
            if (std::bit_cast<uint64_t>(nu[e]) != std::bit_cast<uint64_t>(mats[e].nu)) {
                differ.store(true, std::memory_order_relaxed);
                return;
            }
        }
    });
    return !differ.load();
}

// The reluctivity of a curve's secant permeability at the flux density x.
double curve_nu(const field::BhCurve& c, double x) {
    return 1.0 / (numeric::kMu0 * numeric::max_ignoring_nan(c.secant_mu_r(x), 1.0));
}

// dnu/dB of a curve at b, a central difference with the step
// h = max(0.001 |b|, 1e-4), one sided where it would reach below B = 0.
double curve_nu_slope(const field::BhCurve& c, double b) {
    const double h = numeric::max_ignoring_nan(0.001 * std::fabs(b), 1e-4);
    const double lo = numeric::max_ignoring_nan(b - h, 0.0);
    const double hi = b + h;
    return lo >= hi ? 0.0 : (curve_nu(c, hi) - curve_nu(c, lo)) / (hi - lo);
}

// One triangle's share of the Newton tangent at `az`, from its gradients
// t.g (those of triangle_gradients): nu (only `with_nu`),
// dnu/dB / max(B, 1e-12), the area and grad N_a . grad A of its three nodes
// (the gradients of the rows and columns for the product of the dnu/dB
// term). False for a degenerate triangle.
struct TangentTerms {
    double nu = 0.0, dnu = 0.0, area = 0.0;
    double gdot[3] = {0.0, 0.0, 0.0};
    assembly::TriangleGradients g;
};
bool tangent_terms(const NewtonStageInput& in, std::span<const double> az, std::span<const ElementField> fields,
                   std::span<const materials::MaterialProps> mats, size_t e, bool with_nu, TangentTerms& t) {
    const auto& tri = in.system.mesh->triangles[e];
    if (!(t.g.area > 0.0)) return false;
    t.area = t.g.area;
    double gax = 0.0, gay = 0.0;
    for (size_t a = 0; a < 3; ++a) {
        gax += az[tri[a]] * t.g.gradients[a][0];
        gay += az[tri[a]] * t.g.gradients[a][1];
    }
    t.nu = e < mats.size() ? mats[e].nu : 1.0 / numeric::kMu0;
    t.dnu = 0.0;
    const auto curve = e < in.element_curve.size() ? in.element_curve[e] : std::nullopt;
    const double b = e < fields.size() ? fields[e][2] : 0.0;
    if (curve && *curve < in.curves.size()) {
        const auto& c = in.curves[*curve];
        t.dnu = curve_nu_slope(c, b) / numeric::max_ignoring_nan(b, 1e-12);
        if (with_nu) t.nu = curve_nu(c, b);
    }
    for (size_t a = 0; a < 3; ++a) t.gdot[a] = t.g.gradients[a][0] * gax + t.g.gradients[a][1] * gay;
    return true;
}

// The Newton tangent of the secant state at `az`: the secant stiffness plus
// the term of dnu/dB. `store(e, a, c, v)` receives each element entry.
template <class Store>
void tangent_element_entries(const NewtonStageInput& in, std::span<const double> az,
                             std::span<const ElementField> fields, std::span<const materials::MaterialProps> mats,
                             Store&& store) {
    const auto& mesh = *in.system.mesh;
    TangentTerms t;
    for (size_t e = 0; e < mesh.triangles.size(); ++e) {
        const auto& tri = mesh.triangles[e];
        t.g = assembly::triangle_gradients(mesh.nodes, tri[0], tri[1], tri[2]);
        if (!tangent_terms(in, az, fields, mats, e, true, t)) continue;
        for (size_t a = 0; a < 3; ++a) {
            for (size_t c2 = 0; c2 < 3; ++c2) {
                const double gg =
                    t.g.gradients[a][0] * t.g.gradients[c2][0] + t.g.gradients[a][1] * t.g.gradients[c2][1];
                const double v = t.area * (t.nu * gg + t.dnu * t.gdot[a] * t.gdot[c2]);
                if (std::isfinite(v) && std::fabs(v) > 1e-30) store(e, a, c2, v);
            }
        }
    }
}

// The dnu/dB terms of the saturable triangles of `secant` at `az`, on the
// pool (each triangle's are its own).
void compute_slope_terms(const NewtonStageInput& in, std::span<const double> az, std::span<const ElementField> fields,
                         std::span<const materials::MaterialProps> mats, const SecantAssembly& secant,
                         std::vector<SlopeTerm>& terms) {
    const auto saturable = secant.saturable();
    terms.resize(saturable.size());
    common::for_blocks(saturable.size(), 4096, [&](size_t lo, size_t hi) {
        TangentTerms t;
        for (size_t k = lo; k < hi; ++k) {
            SlopeTerm& term = terms[k];
            term = SlopeTerm{};
            t.g = secant.gradients(saturable[k]);
            if (!tangent_terms(in, az, fields, mats, saturable[k], false, t) || t.dnu == 0.0) continue;
            term.c = t.area * t.dnu;
            for (size_t a = 0; a < 3; ++a) term.gdot[a] = t.gdot[a];
        }
    });
}

// The constrained secant system of `mats`: on the prepared route by the
// path's secant assembly, with the bits of assemble_constrained_system.
Status assemble_secant(const NewtonStageInput& in, std::span<const materials::MaterialProps> mats,
                       ConstrainedSystem& sys, types::SolveProfile* profile) {
    if (!in.secant) return assemble_constrained_system(in.system, mats, sys, profile);
    in.secant->assemble(mats, sys, profile);
    return {};
}

// The constrained tangent matrix, and the residual `r` constrained with it
// (zero at the A_z = 0 rows). On the prepared route the tangent is the
// constrained secant matrix `secant` of the same state (the stiffness, its
// boundary slots and Dirichlet rows), taken over, plus the dnu/dB term of
// the steel triangles (`terms` their scratch), the constraints applied once
// more for the new entries.
sparse::CsrMatrix assemble_tangent(const NewtonStageInput& in, std::span<const double> az,
                                   std::span<const ElementField> fields, std::span<const materials::MaterialProps> mats,
                                   sparse::CsrMatrix&& secant, std::vector<double>& r, std::vector<SlopeTerm>& terms) {
    auto* prof = in.profile;
    const auto& mesh = *in.system.mesh;
    auto t = Clock::now();
    sparse::CsrMatrix jac;
    if (in.secant) {
        jac = std::move(secant);
        compute_slope_terms(in, az, fields, mats, *in.secant, terms);
        in.secant->add_slope_terms(terms, jac);
        const uint64_t ms = whole_ms(t);
        if (prof) {
            prof->tangent_assembly_ms += ms;
            prof->direct_csr_refill_ms += ms;
        }
        t = Clock::now();
        in.secant->constrain(jac, r);
        add_ms(prof, &types::SolveProfile::dirichlet_apply_ms, t);
        return jac;
    }
    sparse::CooMatrix coo(mesh.nodes.size());
    tangent_element_entries(in, az, fields, mats, [&](size_t e, size_t a, size_t c2, double v) {
        const auto& tri = mesh.triangles[e];
        coo.rows.push_back(tri[a]);
        coo.cols.push_back(tri[c2]);
        coo.values.push_back(v);
    });
    add_ms(prof, &types::SolveProfile::tangent_assembly_ms, t);
    const auto tc = Clock::now();
    const std::vector<size_t> jac_dirichlet = apply_model_constraints(coo, mesh, in.system.n_pole_pitches);
    add_ms(prof, &types::SolveProfile::constraint_apply_ms, tc);
    jac = coo.to_csr();
    t = Clock::now();
    jac.apply_dirichlet(r, jac_dirichlet);
    add_ms(prof, &types::SolveProfile::dirichlet_apply_ms, t);
    return jac;
}

// The correction by PCG preconditioned with the held factor of an earlier
// tangent, when that factor was taken at a settled state: nullopt when there
// is none, or when the solve does not reach the tight tolerance within
// kHeldFactorIterations (the tangent is then factorised anew). A stale
// factor's PCG costs one multiplication and two triangular solves an
// iteration, some a seventh of a factorisation at 141k nodes, and the
// tangent's changes from one iterate to the next are not small everywhere:
// the difference quotient of a piecewise-linear B-H table jumps where B
// crosses a knot. Measured on a saturated 281k-triangle motor, a factor of
// the previous iterate takes 16-35 iterations to the tight tolerance after
// steps of 1e-2 of the residual, 8-13 after 1e-3 to 1e-4 and 3-5 below
// 1e-5: only from there does it beat a factorisation.
std::optional<std::vector<double>> solve_with_held_factor(const NewtonStageInput& in, const sparse::CsrMatrix& jac,
                                                          std::span<const double> r) {
    NewtonFactor& f = *in.factor;
    if (!f.held.has_factor() || !(f.factor_residual <= kHeldFactorResidual)) return std::nullopt;
    sparse::PcgOptions options = in.linear->pcg_options();
    // The solve ends in a few iterations: test every one.
    options.residual_check_interval = 1;
    sparse::PcgStats stats;
    stats.solve_calls = 1;
    bool applied = true;
    const sparse::PcgPreconditioner m{sparse::CallerPreconditioner{
        [&](std::span<const double> v, std::span<double> z) { applied = f.held.solve_again(v, z) && applied; }}};
    auto x = sparse::pcg_solve_preconditioned(jac, r, kHeldFactorIterations, std::nullopt, kTightLinearTolerance,
                                              options, m, &stats);
    if (in.profile) in.profile->pcg += stats;
    if (!x || !applied || stats.converged_calls == 0) return std::nullopt;
    return std::move(*x);
}

// The Newton correction: jac delta = r, to the tight tolerance. The tangent
// is symmetric positive definite where H(B) rises and has the stiffness
// structure. On the direct path it is factorised on the Newton analysis of
// the stage solves, or, once the path's field has settled, solved by
// conjugate gradients preconditioned with the factor of an earlier tangent
// (held while its corrections converge in a few iterations). Otherwise (or
// when a pivot is not positive) PCG with a stall test solves it, and an
// unconverged correction is used only with a warning. `rho` is the
// relative residual of the state.
Result<std::vector<double>> solve_correction(const NewtonStageInput& in, const sparse::CsrMatrix& jac,
                                             std::span<const double> r, double rho, const std::string& stage_text,
                                             uint64_t iteration) {
    auto* prof = in.profile;
    const auto ts = Clock::now();
    if (in.system.prepared && in.linear->use_direct && in.factor) {
        NewtonFactor& f = *in.factor;
        if (auto x = solve_with_held_factor(in, jac, r)) return std::move(*x);
        sparse::DirectSolveOutcome direct = f.held.solve(jac, r);
        if (direct.kind == sparse::DirectSolveKind::StructurallyDifferent)
            return fail("prepared motor field system CSR pattern changed during refill");
        if (direct.kind == sparse::DirectSolveKind::Solved) {
            f.factor_residual = rho;
            if (prof) {
                prof->direct_cholesky_solves += 1;
                prof->direct_cholesky_solve_ms += whole_ms(ts);
            }
            return std::move(direct.x);
        }
    }
    sparse::PcgOptions options = in.linear->pcg_options();
    options.stall_iterations = kCorrectionStallIterations;
    sparse::PcgStats stats;
    stats.solve_calls = 1;
    auto x = sparse::pcg_solve_with_options(jac, r, kCorrectionIterationLimit, std::nullopt, kTightLinearTolerance,
                                            options, &stats);
    if (prof) prof->pcg += stats;
    if (!x) return fail(std::move(x).error());
    if (stats.max_iter_calls != 0)
        stdio::stderr_line("  newton: correction solve did not converge; using its iterate (" + stage_text +
                           " iteration=" + std::to_string(iteration) + ")");
    return std::move(*x);
}

// An accepted step A + lambda delta with its fields, secant state, the
// constrained secant system of that state and its residual (vector and
// relative norm): the next iteration's system and residual. The line search
// is handed the buffers of the step before to work in.
struct AcceptedStep {
    std::vector<double> az;
    std::vector<ElementField> fields;
    std::vector<materials::MaterialProps> materials;
    ConstrainedSystem system;
    std::vector<double> r;
    double residual = 0.0;
    double damping = 0.0;
    uint64_t attempts = 0;
};

// Backtracking line search: the first damping, halving from the initial one,
// whose candidate's secant-state residual falls below accept_ratio * rho.
Result<AcceptedStep> damped_line_search(const NewtonStageInput& in, std::span<const double> az,
                                        std::span<const double> delta, std::span<const materials::MaterialProps> secant,
                                        double rho, const std::string& stage_text, uint64_t iteration,
                                        AcceptedStep buffers) {
    const auto& mesh = *in.system.mesh;
    const auto& nl = *in.nonlinear;
    auto* prof = in.profile;
    const size_t n_nodes = mesh.nodes.size();
    const auto tl = Clock::now();
    // Every candidate is assembled into the system handed in, in place.
    AcceptedStep step = std::move(buffers);
    step.residual = 0.0;
    step.damping = 0.0;
    step.attempts = 0;
    double lambda = nl.newton_initial_damping;
    const double target = nl.newton_line_search_accept_ratio * rho;
    double best = std::numeric_limits<double>::infinity();
    step.az.resize(n_nodes);
    for (;;) {
        if (prof) prof->line_search_candidate_count += 1;
        common::for_blocks(n_nodes, kCopyGrain, [&](size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; ++i) step.az[i] = az[i] + lambda * delta[i];
        });
        auto tt = Clock::now();
        step.fields = assembly::compute_element_fields(mesh, step.az);
        add_ms(prof, &types::SolveProfile::line_search_field_compute_ms, tt);
        tt = Clock::now();
        step.materials.resize(secant.size());
        common::for_blocks(secant.size(), kCopyGrain, [&](size_t lo, size_t hi) {
            std::copy(secant.begin() + static_cast<std::ptrdiff_t>(lo),
                      secant.begin() + static_cast<std::ptrdiff_t>(hi),
                      step.materials.begin() + static_cast<std::ptrdiff_t>(lo));
        });
        picard::update_nonlinear_materials(step.materials, step.fields, mesh.regions, 1.0, kMaxCap, in.element_curve,
                                           in.curves, in.curve_keys);
        add_ms(prof, &types::SolveProfile::line_search_material_update_ms, tt);
        tt = Clock::now();
        STROVANE_TRY_VOID(assemble_secant(in, step.materials, step.system, nullptr));
        step.residual = residual_of(step.system, step.az, step.r);
        add_ms(prof, &types::SolveProfile::line_search_residual_eval_ms, tt);
        if (std::isfinite(step.residual)) {
            best = numeric::min_ignoring_nan(best, step.residual);
            if (step.residual <= target) break;
        }
        if (lambda <= nl.newton_min_damping) {
            add_ms(prof, &types::SolveProfile::line_search_total_ms, tl);
            return fail("newton line search failed to reduce residual: residual=" + number_format::fmt_fixed(rho, 6) +
                        ", best_candidate=" + number_format::fmt_fixed(best, 6) +
                        ", min_damping=" + number_format::fmt_fixed(nl.newton_min_damping, 6) + "; " + stage_text +
                        " iteration=" + std::to_string(iteration));
        }
        if (prof) prof->line_search_attempt_count += 1;
        ++step.attempts;
        lambda = numeric::max_ignoring_nan(lambda * nl.newton_line_search_shrink, nl.newton_min_damping);
    }
    add_ms(prof, &types::SolveProfile::line_search_total_ms, tl);
    step.damping = lambda;
    return step;
}

// The iteration's diagnostic record (when collected), progress event and
// standard-error line.
void report_iteration(const NewtonStageInput& in, NewtonStageResult& out, const MaterialUpdateSummary& update,
                      uint64_t iteration, double rho, const AcceptedStep& step, uint64_t assembly_ms,
                      uint64_t solve_ms) {
    const auto& nl = *in.nonlinear;
    if (in.collect_diagnostics) {
        auto rec = nonlinear::nonlinear_iteration_diagnostic(
            *in.system.mesh, in.system.current_density, update, iteration + in.prior_residuals,
            in.rotor_angle_rad * kRadToDeg, step.residual, in.stop.tolerance, step.damping, step.attempts);
        if (rec) out.diagnostics.push_back(std::move(*rec));
    }
    emit_angle_iteration_progress(in.progress, iteration, nl.max_iterations, assembly_ms, solve_ms,
                                  update.worst ? std::optional<uint64_t>(update.worst->element_index) : std::nullopt,
                                  step.residual, in.stop.tolerance);
    stdio::stderr_line("  newton: stage=" + std::to_string(in.stage_index + 1) + "/" + std::to_string(in.stage_count) +
                       " iter=" + std::to_string(iteration) + " residual=" + number_format::fmt_fixed(rho, 6) +
                       " accepted_residual=" + number_format::fmt_fixed(step.residual, 6) +
                       " damping=" + number_format::fmt_fixed(step.damping, 6) +
                       " line_search_attempts=" + std::to_string(step.attempts));
}

// How far the Newton correction at the final iterate would still move it, as
// a share of max|A_z|: to first order the field's distance from convergence.
Result<double> remaining_step_share(const NewtonStageInput& in, std::span<const double> az,
                                    std::span<const ElementField> fields,
                                    std::span<const materials::MaterialProps> secant, const std::string& stage_text,
                                    uint64_t iteration) {
    ConstrainedSystem sys;
    std::vector<double> r;
    std::vector<SlopeTerm> terms;
    STROVANE_TRY_VOID(assemble_secant(in, secant, sys, in.profile));
    const double rho = residual_of(sys, az, r);
    const sparse::CsrMatrix jac = assemble_tangent(in, az, fields, secant, std::move(sys.k), r, terms);
    STROVANE_TRY(const std::vector<double> delta, solve_correction(in, jac, r, rho, stage_text, iteration));
    return field::newton_step_share(az, delta);
}

}  // namespace

StageStop stage_stop(const NonlinearSettings& nonlinear, size_t stage_index, size_t stage_count) {
    if (stage_index + 1 >= stage_count)
        return {nonlinear.newton_tolerance, nonlinear.newton_tolerance_given ? kNoStepTest : field::kDefaultNewtonStep};
    return {numeric::max_ignoring_nan(nonlinear.newton_tolerance, kIntermediateStageTolerance), kIntermediateStageStep};
}

Result<double> relative_residual(const MotorSystem& system, std::span<const materials::MaterialProps> materials,
                                 std::span<const double> az, types::SolveProfile* profile) {
    ConstrainedSystem sys;
    STROVANE_TRY_VOID(assemble_constrained_system(system, materials, sys, profile));
    std::vector<double> r;
    return residual_of(sys, az, r);
}

Result<NewtonStageResult> run_newton_stage(NewtonStageInput in) {
    const auto& mesh = *in.system.mesh;
    const auto& nl = *in.nonlinear;
    auto* prof = in.profile;
    const std::string stage_text = "stage=" + std::to_string(in.stage_index + 1) + "/" +
                                   std::to_string(in.stage_count) +
                                   " current_scale=" + number_format::fmt_fixed(in.current_scale, 3);
    stdio::stderr_line("  newton_continuation: " + stage_text);

    // The stage starts from the linear solve of the materials it is given.
    NewtonStageResult out;
    out.materials = std::move(in.materials);
    // Every direct solve of the Newton path (this one and the corrections)
    // refactorises the one nested-dissection analysis.
    LinearSolveSettings linear = *in.linear;
    linear.newton_factor = true;
    if (in.factor) in.factor->held.let_go();
    auto first = solve_linear_system(in.system, out.materials, kTightLinearTolerance, in.start, linear, prof);
    if (!first) return fail(std::move(first).error());
    std::optional<SecantAssembly> own_secant;
    if (in.system.prepared && !in.secant) {
        own_secant.emplace(in.system, in.element_curve, in.curves.size());
        in.secant = &*own_secant;
    }
    if (in.secant) STROVANE_TRY_VOID(in.secant->begin_stage(in.system, out.materials, prof));
    std::vector<double> az = std::move(first->az);
    auto t = Clock::now();
    std::vector<ElementField> fields = assembly::compute_element_fields(mesh, az);
    add_ms(prof, &types::SolveProfile::field_compute_ms, t);
    out.assembly_ms = first->assembly_ms;
    out.solve_ms = first->solve_ms;

    const auto not_converged = [&] {
        return fail("newton nonlinear solve failed to converge after " + std::to_string(nl.max_iterations) +
                    " iterations at rotor_angle_deg=" + number_format::fmt_fixed(in.rotor_angle_rad * kRadToDeg, 3) +
                    "; " + stage_text + "; residual_history=" + list_text(out.residual_history));
    };
    if (nl.max_iterations == 0) return not_converged();

    ConstrainedSystem sys;
    std::vector<double> r;
    // After an accepted step `sys` and `r` are those of its state, assembled
    // from the reluctivities `carried_nu`. The secant update below is the
    // same update from the same field, so it mostly leaves them as they are;
    // but mu_prev + (mu_target - mu_prev) is mu_target only up to rounding,
    // and where it moves a reluctivity at all the system is assembled anew.
    std::optional<double> carried_rho;
    std::vector<double> carried_nu;
    // The stage's systems are assembled in place, into the storage of the
    // tangent before them, and the line search works in the buffers of the
    // state before.
    std::vector<SlopeTerm> terms;
    AcceptedStep spare;
    for (uint64_t j = 1;; ++j) {
        emit_angle_solve_context(in.progress, j, nl.max_iterations);
        const auto step_start = Clock::now();

        t = Clock::now();
        if (carried_rho) {
            carried_nu.resize(out.materials.size());
            common::for_blocks(out.materials.size(), kCopyGrain, [&](size_t lo, size_t hi) {
                for (size_t e = lo; e < hi; ++e) carried_nu[e] = out.materials[e].nu;
            });
        }
        const auto update = picard::update_nonlinear_materials(out.materials, fields, mesh.regions, 1.0, kMaxCap,
                                                               in.element_curve, in.curves, in.curve_keys);
        if (carried_rho && !same_bits(carried_nu, out.materials)) carried_rho.reset();
        add_ms(prof, &types::SolveProfile::material_update_ms, t);
        if (prof) prof->newton_correction_calls += 1;

        double rho = 0.0;
        if (carried_rho) {
            rho = *carried_rho;
        } else {
            t = Clock::now();
            STROVANE_TRY_VOID(assemble_secant(in, out.materials, sys, prof));
            rho = residual_of(sys, az, r);
            add_ms(prof, &types::SolveProfile::residual_eval_ms, t);
        }
        // An iterate within tolerance is the answer; its correction would go
        // unused, unless the stage also tests the size of that correction.
        if (rho <= in.stop.tolerance && !(in.stop.max_step < kNoStepTest)) {
            out.assembly_ms += whole_ms(step_start);
            out.residual_history.push_back(rho);
            break;
        }

        std::optional<sparse::CsrMatrix> jac =
            assemble_tangent(in, az, fields, out.materials, std::move(sys.k), r, terms);
        const uint64_t step_assembly_ms = whole_ms(step_start);
        const auto ts = Clock::now();
        STROVANE_TRY(const std::vector<double> delta, solve_correction(in, *jac, r, rho, stage_text, j));
        const uint64_t step_solve_ms = whole_ms(ts);
        // The line search builds the next system in the tangent's storage.
        spare.system.k = std::move(*jac);
        spare.system.b = std::move(sys.b);
        jac.reset();
        sys = ConstrainedSystem{};
        out.assembly_ms += step_assembly_ms;
        out.solve_ms += step_solve_ms;
        const double share = field::newton_step_share(az, delta);
        if (rho <= in.stop.tolerance && share <= in.stop.max_step) {
            out.residual_history.push_back(rho);
            break;
        }

        STROVANE_TRY(AcceptedStep step,
                     damped_line_search(in, az, delta, out.materials, rho, stage_text, j, std::move(spare)));
        std::swap(az, step.az);
        std::swap(fields, step.fields);
        std::swap(out.materials, step.materials);
        sys = std::move(step.system);
        std::swap(r, step.r);
        carried_rho = step.residual;
        out.residual_history.push_back(step.residual);
        report_iteration(in, out, update, j, rho, step, step_assembly_ms, step_solve_ms);
        if (step.residual <= in.stop.tolerance && step.damping * share <= in.stop.max_step) break;
        if (j >= nl.max_iterations) return not_converged();
        spare = std::move(step);
    }
    // A tolerance given looser than Newton's default may leave the last
    // stage's field plainly unconverged: the next correction says how far.
    if (in.stage_index + 1 == in.stage_count && nl.newton_tolerance_given &&
        in.stop.tolerance > field::kDefaultNewtonTolerance) {
        STROVANE_TRY(const double share,
                     remaining_step_share(in, az, fields, out.materials, stage_text, out.residual_history.size()));
        if (auto w = field::newton_unconverged_warning(in.stop.tolerance, out.residual_history.back(), share))
            stdio::stderr_line("warning: " + *w);
    }
    out.az = std::move(az);
    out.element_fields = std::move(fields);
    return out;
}

}  // namespace strovane::solve::newton
