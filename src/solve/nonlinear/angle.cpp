#include "solve/nonlinear/angle.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "assembly/element_field.hpp"
#include "common/env.hpp"
#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "common/stdio.hpp"
#include "common/stopwatch.hpp"
#include "common/text.hpp"
#include "field/prepared.hpp"
#include "field/solve.hpp"
#include "field/types.hpp"
#include "postprocess/summary/field_summary.hpp"
#include "solve/nonlinear/energy.hpp"
#include "solve/nonlinear/newton.hpp"
#include "solve/nonlinear/nonlinear_diagnostics.hpp"
#include "solve/nonlinear/picard.hpp"
#include "solve/problem/linear.hpp"
#include "solve/problem/model.hpp"
#include "solve/problem/problem.hpp"
#include "solve/problem/rotor_regions.hpp"
#include "solve/problem/settings.hpp"
#include "solve/problem/subelement.hpp"
#include "sources/excitation.hpp"

namespace strovane::solve {
namespace {

using assembly::ElementField;
using numeric::kRadToDeg;
using stopwatch::add_ms;
using stopwatch::Clock;
using stopwatch::whole_ms;

bool warm_startable(mesh::Region r) {
    return r == mesh::Region::RotorCore || r == mesh::Region::StatorTooth || r == mesh::Region::StatorYoke;
}

// Steel permeabilities of a previous angle; any other warm start is ignored.
void apply_warm_start(std::vector<materials::MaterialProps>& mats, const std::vector<mesh::Region>& regions,
                      std::optional<std::span<const double>> warm_start) {
    if (!warm_start || warm_start->size() != mats.size()) return;
    const size_t n = std::min(mats.size(), regions.size());
    for (size_t i = 0; i < n; ++i) {
        if (!warm_startable(regions[i])) continue;
        const double w = (*warm_start)[i];
        if (!std::isfinite(w)) continue;
        mats[i].mu_r = std::max(w, 1.0);
        mats[i].nu = 1.0 / (numeric::kMu0 * mats[i].mu_r);
    }
}

std::vector<size_t> dedup_keep_first(const std::vector<size_t>& v) {
    std::vector<size_t> out;
    std::unordered_set<size_t> seen;
    for (size_t x : v) {
        if (seen.insert(x).second) out.push_back(x);
    }
    return out;
}

std::string worst_debug(const std::optional<uint64_t>& w) {
    return w ? "Some(" + std::to_string(*w) + ")" : std::string("None");
}

// Working state of the iteration path that produced (or is producing) the result.
struct PathState {
    std::vector<materials::MaterialProps> materials;
    std::vector<double> history;
    std::vector<nonlinear::NonlinearIterationDiagnostic> records;
    uint64_t assembly_ms = 0;
    uint64_t solve_ms = 0;
    std::optional<std::vector<double>> az;
    std::optional<std::vector<ElementField>> fields;
};

// Scratch buffers of one worker, reused across the angles and iterations it solves.
struct AngleWorkspace {
    LinearWorkspace linear;
    std::vector<materials::MaterialProps> candidate;  // a Picard update before it is accepted
};

}  // namespace

struct SharedAngleResources::Impl {
    std::mutex mutex;
    bool prepared_tried = false;
    std::optional<field::PreparedFieldSystem> prepared;
    std::string prepared_error;
    std::vector<std::unique_ptr<AngleWorkspace>> idle;

    std::unique_ptr<AngleWorkspace> take() {
        std::lock_guard<std::mutex> lock(mutex);
        if (idle.empty()) return std::make_unique<AngleWorkspace>();
        auto w = std::move(idle.back());
        idle.pop_back();
        return w;
    }
    void give(std::unique_ptr<AngleWorkspace> w) {
        std::lock_guard<std::mutex> lock(mutex);
        idle.push_back(std::move(w));
    }
};

SharedAngleResources::SharedAngleResources() : impl_(std::make_unique<Impl>()) {}
SharedAngleResources::~SharedAngleResources() = default;

namespace {

// A workspace taken from the shared pool for one angle (or a private one).
class WorkspaceLease {
public:
    explicit WorkspaceLease(SharedAngleResources* shared)
        : pool_(shared ? &shared->impl() : nullptr), ws_(pool_ ? pool_->take() : std::make_unique<AngleWorkspace>()) {}
    ~WorkspaceLease() {
        if (pool_) pool_->give(std::move(ws_));
    }
    WorkspaceLease(const WorkspaceLease&) = delete;
    WorkspaceLease& operator=(const WorkspaceLease&) = delete;
    AngleWorkspace* get() const { return ws_.get(); }

private:
    SharedAngleResources::Impl* pool_;
    std::unique_ptr<AngleWorkspace> ws_;
};

struct PathInputs {
    const problem::SolveProblem* problem = nullptr;
    AngleWorkspace* workspace = nullptr;
    uint32_t n_pole_pitches = 0;
    const AngleSolveSettings* settings = nullptr;
    std::optional<std::span<const double>> magnet_weight;
    const field::PreparedFieldSystem* prepared = nullptr;
    types::SolveProfile* profile = nullptr;
    const AngleProgressContext* progress = nullptr;
    bool collect_diagnostics = false;
    double rotor_angle_deg = 0.0;
};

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
    auto tight = solve_linear_system(p.mesh, in.n_pole_pitches, solved, p.current_density_a_per_m2,
                                     kTightLinearTolerance, std::span<const double>(lin.az), in.magnet_weight,
                                     in.prepared, in.settings->linear, in.profile, &in.workspace->linear);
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
        std::optional<std::span<const double>> guess;
        if (start) guess = std::span<const double>(*start);
        auto lin =
            solve_linear_system(p.mesh, in.n_pole_pitches, st.materials, p.current_density_a_per_m2, linear_tol, guess,
                                in.magnet_weight, in.prepared, in.settings->linear, in.profile, &in.workspace->linear);
        if (!lin) return fail(std::move(lin).error());
        stdio::stderr_line("  asm=" + std::to_string(lin->assembly_ms) + "ms solve=" + std::to_string(lin->solve_ms) +
                           "ms");
        auto fields = timed_fields(p.mesh, lin->az, in.profile);
        st.assembly_ms += lin->assembly_ms;
        st.solve_ms += lin->solve_ms;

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

        if (nl.backtracking && previous && !(summary.max_raw_change <= nl.backtrack_growth * *previous)) {
            const auto [candidate, attempts] = backtracked_relaxation(nl, r);
            if (attempts > 0) {
                stdio::stderr_line("  nonlinear_backtrack_reject: raw_residual=" +
                                   number_format::fmt_fixed(summary.max_raw_change, 6) +
                                   " previous=" + number_format::fmt_fixed(*previous, 6) + " relax " +
                                   number_format::fmt_fixed(r, 4) + "->" + number_format::fmt_fixed(candidate, 4) +
                                   " attempts=" + std::to_string(attempts));
                r = candidate;
                if (iteration >= nl.max_iterations) {
                    return fail(
                        "nonlinear solve failed to converge after " + std::to_string(nl.max_iterations) +
                        " iterations at rotor_angle_deg=" + number_format::fmt_fixed(in.rotor_angle_deg, 3) +
                        "; residual_history=" + number_format::fmt_debug_history(st.history.data(), st.history.size()));
                }
                continue;
            }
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
        const double residual = summary.max_raw_change * nl.relaxation;
        st.history.push_back(residual);
        if (in.collect_diagnostics) {
            auto rec = nonlinear::nonlinear_iteration_diagnostic(p.mesh, p.current_density_a_per_m2, summary, iteration,
                                                                 in.rotor_angle_deg, residual, nl.tolerance, r, 0);
            if (rec) st.records.push_back(std::move(*rec));
        }
        last_worst = summary.worst ? std::optional<uint64_t>(summary.worst->element_index) : std::nullopt;
        emit_angle_iteration_progress(in.progress, iteration, nl.max_iterations, lin->assembly_ms, lin->solve_ms,
                                      last_worst, residual, nl.tolerance);

        if (converged) {
            if (auto w = field::picard_unrelaxed_change_warning(summary.max_raw_change, nl.tolerance))
                stdio::stderr_line("warning: " + *w);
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

        if (iteration >= nl.max_iterations) {
            return fail("nonlinear solve failed to converge after " + std::to_string(nl.max_iterations) +
                        " iterations at rotor_angle_deg=" + number_format::fmt_fixed(in.rotor_angle_deg, 3) +
                        "; residual_history=" + number_format::fmt_debug_history(st.history.data(), st.history.size()) +
                        "; worst_element=" + worst_debug(last_worst));
        }
    }
}

Status run_newton(const PathInputs& in, std::optional<std::vector<double>> start, PathState& st) {
    const auto& p = *in.problem;
    bool any_current = false;
    for (double j : p.current_density_a_per_m2) any_current = any_current || j != 0.0;
    const std::vector<double> stages = newton_current_stages(any_current);
    for (size_t k = 0; k < stages.size(); ++k) {
        const double s = stages[k];
        std::vector<double> stage_j = p.current_density_a_per_m2;
        if (!(std::fabs(s - 1.0) < 1e-12)) {
            for (double& j : stage_j) j *= s;
        }
        newton::NewtonStageInput ni;
        ni.rotor_angle_rad = in.rotor_angle_deg / kRadToDeg;
        ni.current_scale = s;
        ni.mesh = &p.mesh;
        ni.n_pole_pitches = in.n_pole_pitches;
        ni.element_curve = p.element_curve;
        ni.curves = p.curves;
        ni.curve_keys = p.curve_keys;
        ni.materials = std::move(st.materials);
        ni.current_density = stage_j;
        ni.magnet_weight = in.magnet_weight;
        if (start) ni.start = std::span<const double>(*start);
        ni.nonlinear = &in.settings->nonlinear;
        ni.linear = &in.settings->linear;
        ni.stage_index = k;
        ni.stage_count = stages.size();
        ni.prior_residuals = st.history.size();
        ni.collect_diagnostics = in.collect_diagnostics;
        ni.prepared = in.prepared;
        ni.profile = in.profile;
        ni.progress = in.progress;
        auto res = newton::run_newton_stage(std::move(ni));
        if (!res) return fail(std::move(res).error());
        st.history.insert(st.history.end(), res->residual_history.begin(), res->residual_history.end());
        for (auto& r : res->diagnostics) st.records.push_back(std::move(r));
        st.assembly_ms += res->assembly_ms;
        st.solve_ms += res->solve_ms;
        st.materials = std::move(res->materials);
        st.az = std::move(res->az);
        st.fields = std::move(res->element_fields);
        if (st.az) start = *st.az;
    }
    if (!st.az) return fail("newton continuation did not produce an A_z solution");
    if (!st.fields) return fail("newton continuation did not produce element fields");
    return {};
}

void write_diagnostics_file(const std::optional<std::string>& path, const char* status, const std::string& reason,
                            double rotor_angle_deg, const problem::SolveProblem& p, const NonlinearSettings& nl,
                            const PathState& st) {
    if (!path) return;
    nonlinear::NonlinearDiagnosticsArtifact a;
    a.status = status;
    a.reason = reason;
    a.rotor_angle_deg = rotor_angle_deg;
    a.nonlinear_enabled = p.is_nonlinear();
    a.max_iterations = nl.max_iterations;
    a.convergence_threshold = nl.tolerance;
    a.residual_history = st.history;
    a.iterations = st.records;
    auto w = nonlinear::write_nonlinear_diagnostics_artifact(*path, a);
    if (!w) stdio::stderr_line("warning: " + w.error());
}

// Checks of the final solution; the first failing check's message.
std::optional<std::string> check_result(const PathState& st, double rotor_angle_deg) {
    if (!st.az) return std::string("solver did not produce an A_z solution");
    if (!st.fields) return std::string("solver did not produce element fields");
    for (size_t i = 0; i < st.az->size(); ++i) {
        if (!std::isfinite((*st.az)[i])) {
            return "motor field solve produced a non-finite vector potential at node " + std::to_string(i) +
                   " (rotor_angle_deg=" + number_format::fmt_fixed(rotor_angle_deg, 3) + ")";
        }
    }
    for (size_t i = 0; i < st.fields->size(); ++i) {
        const auto& f = (*st.fields)[i];
        if (!std::isfinite(f[0]) || !std::isfinite(f[1]) || !std::isfinite(f[2])) {
            return "motor field solve produced a non-finite flux density in element " + std::to_string(i) +
                   " (rotor_angle_deg=" + number_format::fmt_fixed(rotor_angle_deg, 3) + ")";
        }
    }
    return std::nullopt;
}

field::MagnetostaticProblem generic_problem(const problem::SolveProblem& p, uint32_t n_pole_pitches,
                                            const std::vector<materials::MaterialProps>& mats,
                                            const std::optional<std::vector<double>>& fractions,
                                            const std::vector<size_t>& dirichlet,
                                            const std::vector<field::PairedBoundary>& couplings,
                                            const AngleSolveSettings& s,
                                            const std::optional<std::vector<double>>& start) {
    field::MagnetostaticProblem fp;
    fp.nodes = p.mesh.nodes;
    for (const auto& t : p.mesh.triangles) fp.triangles.push_back({t[0], t[1], t[2]});
    for (const auto& c : p.curves) fp.materials.push_back(field::MaterialModel::nonlinear(c));
    // One linear material per distinct (bit-identical) permeability.
    std::vector<double> linear_mu;
    const auto linear_id = [&](double mu) {
        for (size_t k = 0; k < linear_mu.size(); ++k) {
            if (std::memcmp(&linear_mu[k], &mu, sizeof mu) == 0) return p.curves.size() + k;
        }
        linear_mu.push_back(mu);
        fp.materials.push_back(field::MaterialModel::linear(mu));
        return p.curves.size() + linear_mu.size() - 1;
    };
    for (size_t i = 0; i < p.mesh.triangles.size(); ++i) {
        field::ElementPhysics e;
        const auto curve = i < p.element_curve.size() ? p.element_curve[i] : std::nullopt;
        e.material_id = curve ? *curve : linear_id(mats[i].mu_r);
        e.current_density_z_a_per_m2 = i < p.current_density_a_per_m2.size() ? p.current_density_a_per_m2[i] : 0.0;
        e.remanence_t = {mats[i].br_t * std::cos(mats[i].magnetization_angle),
                         mats[i].br_t * std::sin(mats[i].magnetization_angle)};
        e.pm_source_scale = fractions && i < fractions->size() ? (*fractions)[i] : 1.0;
        fp.elements.push_back(e);
    }
    fp.boundaries.dirichlet_az_zero_nodes = dirichlet;
    fp.boundaries.paired_nodes = couplings;
    fp.boundaries.periodic_penalty = kSectorPenalty;
    auto& lo = fp.options.linear;
    lo.solver = s.linear.use_direct ? field::LinearSolverKind::Direct : field::LinearSolverKind::Pcg;
    lo.pcg_preconditioner =
        s.linear.pcg_jacobi ? field::PreconditionerKind::Jacobi : field::PreconditionerKind::IncompleteCholesky;
    lo.pcg_parallel = s.linear.pcg_parallel;
    lo.pcg_residual_check_interval = s.linear.pcg_residual_check_interval;
    lo.tolerance = kTightLinearTolerance;
    lo.max_iterations = motor_pcg_iteration_limit(n_pole_pitches);
    auto& no = fp.options.nonlinear;
    no.algorithm = field::NonlinearAlgorithm::Picard;
    no.max_iterations = s.nonlinear.max_iterations;
    no.tolerance = s.nonlinear.tolerance;
    no.relaxation = s.nonlinear.relaxation;
    no.mu_r_step_cap = s.nonlinear.mu_r_step_cap;
    no.newton_initial_damping = 1.0;
    no.newton_min_damping = 0.015625;
    no.newton_line_search_shrink = 0.5;
    no.newton_line_search_accept_ratio = 0.999;
    no.newton_fallback_to_picard = true;
    field::FieldWarmStart ws;
    if (start) ws.az_nodal = *start;
    for (const auto& m : mats) ws.mu_r_by_element.push_back(m.mu_r);
    fp.warm_start = std::move(ws);
    return fp;
}

}  // namespace

std::vector<double> newton_current_stages(bool any_current) {
    if (const auto raw = env::get("STROVANE_NEWTON_CURRENT_STAGES")) {
        std::vector<double> v;
        std::string_view rest = *raw;
        for (;;) {
            const size_t comma = rest.find(',');
            const auto piece = text::trim_unicode(rest.substr(0, comma));
            if (const auto x = env::parse_f64(piece); x && std::isfinite(*x) && *x > 0.0 && *x <= 1.0) {
                v.push_back(*x);
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        std::sort(v.begin(), v.end());
        std::vector<double> kept;
        for (double x : v) {
            if (kept.empty() || !(std::fabs(x - kept.back()) < 1e-12)) kept.push_back(x);
        }
        bool has_one = false;
        for (double x : kept) has_one = has_one || std::fabs(x - 1.0) <= 1e-12;
        if (!has_one) kept.push_back(1.0);
        return kept;
    }
    bool continuation = true;
    if (const auto raw = env::get("STROVANE_NEWTON_CURRENT_CONTINUATION")) {
        const std::string v = text::ascii_lower(text::trim_unicode(*raw));
        if (v == "0" || v == "no" || v == "off" || v == "false") continuation = false;
    }
    if (continuation && any_current) return {0.25, 0.5, 0.75, 1.0};
    return {1.0};
}

Status check_torque_computed(const postprocess::summary::FieldSummary& summary, double rotor_angle_rad) {
    if (!summary.torque_failure) return {};
    return fail("no torque method succeeded at rotor_angle_deg=" +
                number_format::fmt_fixed(rotor_angle_rad * kRadToDeg, 3) + ": " + *summary.torque_failure);
}

void summarize_angle_solution(postprocess::summary::FieldSummary& out, const mesh::TriMesh& mesh,
                              const std::vector<ElementField>& element_fields, const std::vector<double>& az,
                              const std::vector<std::array<double, 2>>& element_centroids,
                              const motor::MotorConfig& config) {
    out = postprocess::summary::summarize_fields(mesh, element_fields, az, element_centroids,
                                                 config.stator.stack_length_mm, sources::winding_layout(config));
}

namespace {

// A_z constraints: the outer boundary is flux-tight; a single pole pitch also
// pins the sector edges, wider sectors couple them (periodic or antiperiodic).
void angle_constraints(const mesh::TriMesh& mesh, uint32_t npp, std::vector<size_t>& dirichlet,
                       std::vector<field::PairedBoundary>& couplings) {
    dirichlet = dedup_keep_first(outer_dirichlet_boundary_nodes(mesh));
    if (npp < 2) {
        for (const auto& pr : mesh.sector_edge_pairs) {
            dirichlet.push_back(pr[0]);
            dirichlet.push_back(pr[1]);
        }
        std::sort(dirichlet.begin(), dirichlet.end());
        dirichlet.erase(std::unique(dirichlet.begin(), dirichlet.end()), dirichlet.end());
    } else {
        couplings = filtered_sector_edge_pairs(mesh, dirichlet, sector_coupling_kind(npp));
    }
}

// Prepared system: the shared one, built by the first angle that needs it
// (every angle's pattern and constraints come from the same mesh), or this
// angle's own, kept in `own_prepared`.
Status acquire_prepared_system(const field::MagnetostaticProblem& fp, SharedAngleResources* shared,
                               types::SolveProfile* prof, std::optional<field::PreparedFieldSystem>& own_prepared,
                               const field::PreparedFieldSystem*& prepared) {
    const auto build = [&]() -> Status {
        const auto t = Clock::now();
        auto ps = field::PreparedFieldSystem::create(fp, fp.boundaries);
        if (!ps) return fail(std::move(ps).error());
        if (prof) {
            prof->csr_pattern_build_ms += whole_ms(t);
            prof->direct_csr_enabled = true;
        }
        if (shared) shared->impl().prepared.emplace(std::move(*ps));
        else own_prepared.emplace(std::move(*ps));
        return {};
    };
    if (shared) {
        auto& sh = shared->impl();
        std::lock_guard<std::mutex> lock(sh.mutex);
        if (!sh.prepared_tried) {
            sh.prepared_tried = true;
            if (auto b = build(); !b) sh.prepared_error = std::move(b).error();
        }
        if (!sh.prepared) return fail(sh.prepared_error);
        prepared = &*sh.prepared;
        if (prof) prof->direct_csr_enabled = true;
    } else {
        STROVANE_TRY_VOID(build());
        prepared = &*own_prepared;
    }
    return {};
}

// Factorisation counters of both analyses of the prepared system: the linear
// one and Newton's.
void record_direct_cache_counters(types::SolveProfile& prof, const field::PreparedFieldSystem& prepared) {
    const auto& c = prepared.direct_cache;
    const auto& n = prepared.newton_cache;
    prof.direct_symbolic_builds = c.symbolic_builds.load() + n.symbolic_builds.load();
    prof.direct_numeric_factorizations = c.numeric_factorizations.load() + n.numeric_factorizations.load();
    prof.direct_cache_hits = c.cache_hits.load() + n.cache_hits.load();
    prof.direct_pattern_mismatches = c.pattern_mismatches.load() + n.pattern_mismatches.load();
    prof.direct_pcg_fallbacks = c.pcg_fallbacks.load() + n.pcg_fallbacks.load();
}

// Newton when asked for, Picard (or one linear solve) otherwise and as the
// fallback when Newton fails; Picard restarts from the problem's own materials.
Status run_iteration_path(const PathInputs& in, const std::vector<materials::MaterialProps>& mats,
                          std::optional<std::span<const double>> warm_start,
                          const std::optional<std::vector<double>>& start, PathState& st, std::string& method) {
    const auto& p = *in.problem;
    const bool nonlinear_problem = p.is_nonlinear();
    method = nonlinear_problem ? kSolverPicard : kSolverLinear;
    Status path_status;
    bool newton_done = false;
    if (nonlinear_problem && in.settings->nonlinear.use_newton) {
        stdio::stderr_line("  nonlinear_solver: newton requested");
        st.materials = mats;
        auto ns = run_newton(in, start, st);
        if (ns) {
            newton_done = true;
            method = kSolverNewton;
        } else {
            stdio::stderr_line("  nonlinear_solver: newton failed; falling back to picard (" + ns.error() + ")");
        }
    }
    if (!newton_done) {
        st = PathState{};
        st.materials = p.initial_materials;
        apply_warm_start(st.materials, p.mesh.regions, warm_start);
        path_status = run_picard(in, start, st);
    }
    return path_status;
}

// Post-processing of the solved angle: field summary, the slot currents that
// excited it and its magnetic energy functional, each timed.
void summarize_solved_angle(AngleSolution& out, const context::SolveContext& context, const motor::MotorConfig& config,
                            const problem::SolveProblem& p, const std::vector<materials::MaterialProps>& materials,
                            double rotor_angle_rad, double source_current_angle_deg, double current_amplitude_a,
                            types::SolveProfile* prof) {
    auto t = Clock::now();
    summarize_angle_solution(out.field_summary, p.mesh, out.element_fields, out.az, context.element_centroids, config);
    add_ms(prof, &types::SolveProfile::postprocess_summary_ms, t);

    t = Clock::now();
    const auto currents =
        sources::phase_currents_for_excitation(config, rotor_angle_rad, current_amplitude_a, source_current_angle_deg);
    auto slots = sources::compute_slot_excitation_summary_from_phase_currents(
        p.mesh, context.element_centroids, sources::winding_layout(config), source_current_angle_deg, currents,
        p.current_density_a_per_m2);
    out.field_summary.slot_excitation_contributions = std::move(slots.contributions);
    out.field_summary.source_current_angle_deg = slots.source_current_angle_deg;
    out.field_summary.phase_current_a = slots.phase_current_a;
    add_ms(prof, &types::SolveProfile::slot_excitation_summary_ms, t);

    t = Clock::now();
    out.field_summary.energy_functional = compute_energy_functional_summary(
        config.stator.stack_length_mm, p.mesh, materials, p.current_density_a_per_m2, out.az, config.rotor.pole_count);
    add_ms(prof, &types::SolveProfile::energy_summary_ms, t);
}

}  // namespace

Result<AngleSolution> solve_at_angle(const context::SolveContext& context, const motor::MotorConfig& config,
                                     bool keep_mesh_regions, std::optional<std::span<const double>> warm_start,
                                     std::optional<std::span<const double>> initial_guess, double rotor_angle_rad,
                                     double source_current_angle_deg, double current_amplitude_a,
                                     const AngleProgressContext* progress, SharedAngleResources* shared) {
    STROVANE_TRY(
        UnsummarizedAngle solved,
        solve_at_angle_unsummarized(context, config, keep_mesh_regions, warm_start, initial_guess, rotor_angle_rad,
                                    source_current_angle_deg, current_amplitude_a, progress, shared));
    solved.summarize(solved.solution);
    return std::move(solved.solution);
}

Result<UnsummarizedAngle> solve_at_angle_unsummarized(const context::SolveContext& context,
                                                      const motor::MotorConfig& config, bool keep_mesh_regions,
                                                      std::optional<std::span<const double>> warm_start,
                                                      std::optional<std::span<const double>> initial_guess,
                                                      double rotor_angle_rad, double source_current_angle_deg,
                                                      double current_amplitude_a, const AngleProgressContext* progress,
                                                      SharedAngleResources* shared) {
    const double rotor_deg = rotor_angle_rad * kRadToDeg;
    const uint32_t npp = context.n_pole_pitches;

    // Working mesh with the rotor regions tagged at this angle.
    mesh::TriMesh working = context.mesh;
    if (!keep_mesh_regions) {
        STROVANE_TRY(auto tags,
                     rotated_rotor_regions(context.mesh.regions, context.element_centroids, config, rotor_angle_rad));
        working.regions = std::move(tags);
    }
    // Fraction of each element the magnets cover at this angle.
    std::optional<std::vector<double>> fractions;
    if (magnet_subelement_enabled()) {
        fractions = magnet_subelement_fractions(working, context.element_centroids, config, rotor_angle_rad);
    }
    auto built = problem::SolveProblem::from_prepared_mesh(context, config, std::move(working), rotor_angle_rad,
                                                           source_current_angle_deg, current_amplitude_a);
    if (!built) return fail(built.error().display());
    const problem::SolveProblem& p = *built;
    const bool nonlinear_problem = p.is_nonlinear();
    // Settings; resolving them prints the nonlinear_cfg line.
    const AngleSolveSettings settings = resolve_angle_solve_settings(config, nonlinear_problem);
    const auto& nl = settings.nonlinear;

    // Materials seeded from the previous angle's permeabilities; its A_z as
    // start vector when it fits this mesh.
    std::vector<materials::MaterialProps> mats = p.materials;
    apply_warm_start(mats, p.mesh.regions, warm_start);
    std::optional<std::vector<double>> start;
    if (initial_guess && initial_guess->size() == p.mesh.nodes.size()) {
        start = std::vector<double>(initial_guess->begin(), initial_guess->end());
    }

    std::vector<size_t> dirichlet;
    std::vector<field::PairedBoundary> couplings;
    angle_constraints(p.mesh, npp, dirichlet, couplings);

    // Generic field problem, validated before anything is assembled.
    const auto fp = generic_problem(p, npp, mats, fractions, dirichlet, couplings, settings, start);
    if (auto v = fp.validate(); !v) return fail(std::move(v).error());

    const auto diag_path = nonlinear_diagnostics_path();
    std::optional<types::SolveProfile> profile;
    if (solve_profile_enabled()) profile.emplace();
    types::SolveProfile* prof = profile ? &*profile : nullptr;

    std::optional<field::PreparedFieldSystem> own_prepared;
    const field::PreparedFieldSystem* prepared = nullptr;
    if (prepared_system_enabled()) {
        STROVANE_TRY_VOID(acquire_prepared_system(fp, shared, prof, own_prepared, prepared));
    }
    const WorkspaceLease workspace(shared);

    PathInputs in;
    in.problem = &p;
    in.n_pole_pitches = npp;
    in.settings = &settings;
    if (fractions) in.magnet_weight = std::span<const double>(*fractions);
    in.prepared = prepared;
    in.workspace = workspace.get();
    in.profile = prof;
    in.progress = progress;
    in.collect_diagnostics = diag_path.has_value();
    in.rotor_angle_deg = rotor_deg;

    PathState st;
    std::string method;
    Status path_status = run_iteration_path(in, mats, warm_start, start, st, method);

    // Failed iteration: FAIL file, then the path's error.
    if (!path_status) {
        write_diagnostics_file(diag_path, nonlinear::kStatusFail, nonlinear::kReasonFailed, rotor_deg, p, nl, st);
        return fail(path_status.error());
    }
    // Result checks; the file is written after them so that it never
    // says PASS for a result that is then rejected.
    if (auto bad = check_result(st, rotor_deg)) {
        write_diagnostics_file(diag_path, nonlinear::kStatusFail, *bad, rotor_deg, p, nl, st);
        return fail(*bad);
    }
    write_diagnostics_file(diag_path, nonlinear::kStatusPass, nonlinear::kReasonConverged, rotor_deg, p, nl, st);

    AngleSolution out;
    out.diagnostics.solver_method = method;
    out.diagnostics.nonlinear_enabled = nonlinear_problem;
    out.diagnostics.nonlinear_iterations = nonlinear_problem ? std::max<uint64_t>(st.history.size(), 1) : 1;
    out.diagnostics.nonlinear_residual_history = st.history;
    out.diagnostics.assembly_time_ms = st.assembly_ms;
    out.diagnostics.solve_time_ms = st.solve_ms;
    if (prof && prepared) record_direct_cache_counters(*prof, *prepared);
    out.az = std::move(*st.az);
    out.element_fields = std::move(*st.fields);
    // The permeabilities reached seed the next angle.
    out.warm_start = nonlinear::build_nonlinear_warm_start(st.materials);
    out.diagnostics.profile = std::move(profile);

    // The post-processing needs the angle's problem and materials; they move
    // into the summary step.
    auto solved_problem = std::make_shared<const problem::SolveProblem>(std::move(*built));
    auto reached = std::make_shared<const std::vector<materials::MaterialProps>>(std::move(st.materials));
    UnsummarizedAngle result;
    result.solution = std::move(out);
    result.summarize = [&context, &config, solved_problem, reached, rotor_angle_rad, source_current_angle_deg,
                        current_amplitude_a](AngleSolution& s) {
        auto& profile_slot = s.diagnostics.profile;
        summarize_solved_angle(s, context, config, *solved_problem, *reached, rotor_angle_rad, source_current_angle_deg,
                               current_amplitude_a, profile_slot ? &*profile_slot : nullptr);
    };
    return result;
}

}  // namespace strovane::solve

namespace strovane::solve::nonlinear {

std::vector<double> build_nonlinear_warm_start(std::span<const materials::MaterialProps> materials) {
    std::vector<double> out;
    out.reserve(materials.size());
    for (const auto& m : materials) out.push_back(m.mu_r);
    return out;
}

}  // namespace strovane::solve::nonlinear
