#include "solve/nonlinear/angle.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <oneapi/tbb/task_group.h>

#include "assembly/element_field.hpp"
#include "common/nesting.hpp"
#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "common/parallel.hpp"
#include "common/stdio.hpp"
#include "common/stopwatch.hpp"
#include "field/prepared.hpp"
#include "field/types.hpp"
#include "postprocess/summary/field_summary.hpp"
#include "solve/nonlinear/angle_path.hpp"
#include "solve/nonlinear/energy.hpp"
#include "solve/nonlinear/field_problem_bridge.hpp"
#include "solve/nonlinear/nonlinear_diagnostics.hpp"
#include "solve/problem/linear.hpp"
#include "solve/problem/model.hpp"
#include "solve/problem/problem.hpp"
#include "solve/problem/rotor_regions.hpp"
#include "solve/problem/settings.hpp"
#include "solve/problem/subelement.hpp"
#include "sources/excitation.hpp"

namespace strovane::solve {
namespace {

using angle_detail::AngleWorkspace;
using angle_detail::PathInputs;
using angle_detail::PathState;
using assembly::ElementField;
using numeric::kRadToDeg;
using stopwatch::add_ms;
using stopwatch::Clock;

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

}  // namespace

SharedAngleResources::SharedAngleResources(bool one_solve_at_a_time) : impl_(std::make_unique<Impl>()) {
    impl_->one_solve_at_a_time = one_solve_at_a_time;
}
SharedAngleResources::~SharedAngleResources() = default;

namespace {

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

}  // namespace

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

// Newton when asked for, Picard (or one linear solve) otherwise and as the
// fallback when Newton fails; Picard restarts from the problem's own materials.
// `mats`, the problem's materials with the warm start applied, is taken over
// as the first path's working state.
Status run_iteration_path(const PathInputs& in, std::vector<materials::MaterialProps> mats,
                          std::optional<std::span<const double>> warm_start,
                          const std::optional<std::vector<double>>& start, PathState& st, std::string& method) {
    const auto& p = *in.problem;
    const bool nonlinear_problem = p.is_nonlinear();
    method = nonlinear_problem ? kSolverPicard : kSolverLinear;
    Status path_status;
    bool newton_done = false;
    const bool newton = nonlinear_problem && in.settings->nonlinear.use_newton;
    if (newton) {
        stdio::stderr_line("  nonlinear_solver: newton requested");
        st.materials = std::move(mats);
        auto ns = angle_detail::run_newton(in, start, st);
        if (ns) {
            newton_done = true;
            method = kSolverNewton;
        } else {
            stdio::stderr_line("  nonlinear_solver: newton failed; falling back to picard (" + ns.error() + ")");
        }
    }
    if (!newton_done) {
        st = PathState{};
        if (newton) {  // Newton took `mats` over: the same start again
            st.materials = p.materials;
            apply_warm_start(st.materials, p.mesh.regions, warm_start);
        } else {
            st.materials = std::move(mats);
        }
        path_status = angle_detail::run_picard(in, start, st);
    }
    return path_status;
}

// Post-processing of the solved angle: field summary, the slot currents that
// excited it and its magnetic energy functional, each timed. The energy
// reads only the solution and prints nothing: where the pool may nest it
// goes beside the field summary, whose parts leave threads idle.
void summarize_solved_angle(AngleSolution& out, const context::SolveContext& context, const motor::MotorConfig& config,
                            const problem::SolveProblem& p, const std::vector<materials::MaterialProps>& materials,
                            const sources::Excitation& excitation, types::SolveProfile* prof) {
    postprocess::summary::EnergyFunctionalSummary energy;
    const auto energy_summary = [&] {
        const auto start = Clock::now();
        energy = compute_energy_functional_summary(config.stator.stack_length_mm, p.mesh, materials,
                                                   p.current_density_a_per_m2, out.az, config.rotor.pole_count);
        add_ms(prof, &types::SolveProfile::energy_summary_ms, start);
    };
    tbb::task_group beside;
    const bool side_by_side = common::nested_parallelism_allowed();
    if (side_by_side) beside.run([&] { common::run_whole(energy_summary); });
    auto t = Clock::now();
    summarize_angle_solution(out.field_summary, p.mesh, out.element_fields, out.az, context.element_centroids, config);
    add_ms(prof, &types::SolveProfile::postprocess_summary_ms, t);

    t = Clock::now();
    const auto currents = sources::phase_currents_for_excitation(config, excitation);
    auto slots = sources::compute_slot_excitation_summary_from_phase_currents(
        p.mesh, context.element_centroids, sources::winding_layout(config), excitation.current_angle_deg, currents,
        p.current_density_a_per_m2);
    out.field_summary.slot_excitation_contributions = std::move(slots.contributions);
    out.field_summary.source_current_angle_deg = slots.source_current_angle_deg;
    out.field_summary.phase_current_a = slots.phase_current_a;
    add_ms(prof, &types::SolveProfile::slot_excitation_summary_ms, t);

    if (side_by_side) beside.wait();
    else energy_summary();
    out.field_summary.energy_functional = std::move(energy);
}

// The angle's problem and the magnets' share of each of its elements.
struct AngleProblem {
    problem::SolveProblem problem;
    std::optional<std::vector<double>> magnet_fractions;  // with sub-element magnet weighting only
};

// The working mesh with the rotor regions tagged at the excitation's angle
// (unless the mesh's own tags are kept), and the problem built on it.
Result<AngleProblem> build_angle_problem(const context::SolveContext& context, const motor::MotorConfig& config,
                                         bool keep_mesh_regions, const sources::Excitation& excitation) {
    mesh::TriMesh working = context.mesh;
    if (!keep_mesh_regions) {
        STROVANE_TRY(auto tags, rotated_rotor_regions(context, config, excitation.rotor_angle_rad));
        working.regions = std::move(tags);
    }
    AngleProblem out;
    if (magnet_subelement_enabled()) {
        out.magnet_fractions =
            magnet_subelement_fractions(working, context.element_centroids, config, excitation.rotor_angle_rad);
    }
    auto built = problem::SolveProblem::from_prepared_mesh(context, config, std::move(working), excitation);
    if (!built) return fail(built.error().display());
    out.problem = std::move(*built);
    return out;
}

// Where the iterations start: the problem's materials seeded with the previous
// angle's permeabilities, and its A_z as start vector when it fits this mesh.
struct AngleStart {
    std::vector<materials::MaterialProps> materials;
    std::optional<std::vector<double>> az;
};

// Only Newton's Picard fallback reads the problem's own materials again;
// every other path takes them over.
AngleStart seeded_start(problem::SolveProblem& p, const AngleSeed& seed, bool newton_path) {
    AngleStart out{.materials = newton_path ? p.materials : std::move(p.materials), .az = std::nullopt};
    apply_warm_start(out.materials, p.mesh.regions, seed.warm_start);
    if (seed.initial_guess && seed.initial_guess->size() == p.mesh.nodes.size()) {
        out.az = std::vector<double>(seed.initial_guess->begin(), seed.initial_guess->end());
    }
    return out;
}

// The generic field problem of the angle, validated before anything is
// assembled, and the prepared structure taken from it when that route is on.
// The generic problem serves these two only and is let go on return: its
// copies of the mesh and materials (40 MB at 288k triangles) would otherwise
// stay beside the factor.
Status prepare_field_system(const AngleProblem& angle, uint32_t npp, const AngleStart& start,
                            const AngleSolveSettings& settings, SharedAngleResources* shared, types::SolveProfile* prof,
                            std::optional<field::PreparedFieldSystem>& own_prepared,
                            const field::PreparedFieldSystem*& prepared) {
    std::vector<size_t> dirichlet;
    std::vector<field::PairedBoundary> couplings;
    angle_detail::angle_constraints(angle.problem.mesh, npp, dirichlet, couplings);
    // The geometric order, where it will serve, works beside the generic
    // problem's copies, the checks and the assembly (it waits for its work
    // when let go, before the mesh).
    auto ahead = angle_detail::start_geometric_order(angle.problem, couplings, shared, settings);
    const auto fp = angle_detail::generic_problem(angle.problem, npp, start.materials, angle.magnet_fractions,
                                                  dirichlet, couplings, settings, start.az);
    // The angle's problem has been through the motor's island check on these
    // nodes, outer A_z = 0 nodes, sector pairs and current densities; with no
    // degenerate triangle (which the validation refuses first) the field's
    // own check would link the same nodes, so it is not run twice.
    if (auto v = fp.validate(field::IslandCheck::DoneByCaller); !v) return fail(std::move(v).error());
    if (!prepared_system_enabled()) return {};
    const bool newton = settings.nonlinear.use_newton;
    return angle_detail::acquire_prepared_system(fp, newton, shared, prof, own_prepared, prepared, std::move(ahead));
}

// The outcome of the iteration path, with the diagnostics file of its status:
// a failed iteration or a rejected result is FAIL with the error returned. The
// file is written after the result checks so that it never says PASS for a
// result that is then rejected.
Status checked_path_outcome(const Status& path_status, const PathState& st, const std::optional<std::string>& diag_path,
                            double rotor_deg, const problem::SolveProblem& p, const NonlinearSettings& nl) {
    if (!path_status) {
        write_diagnostics_file(diag_path, nonlinear::kStatusFail, nonlinear::kReasonFailed, rotor_deg, p, nl, st);
        return fail(path_status.error());
    }
    if (auto bad = check_result(st, rotor_deg)) {
        write_diagnostics_file(diag_path, nonlinear::kStatusFail, *bad, rotor_deg, p, nl, st);
        return fail(*bad);
    }
    write_diagnostics_file(diag_path, nonlinear::kStatusPass, nonlinear::kReasonConverged, rotor_deg, p, nl, st);
    return {};
}

// The solution of a checked path: A_z, element fields and the diagnostics, and
// the permeabilities reached as the next angle's warm start (`st.materials`
// stays for the post-processing).
AngleSolution solution_of_path(PathState& st, std::string method, bool nonlinear_problem,
                               const field::PreparedFieldSystem* prepared, std::optional<types::SolveProfile> profile) {
    AngleSolution out;
    out.diagnostics.solver_method = std::move(method);
    out.diagnostics.nonlinear_enabled = nonlinear_problem;
    out.diagnostics.nonlinear_iterations = nonlinear_problem ? std::max<uint64_t>(st.history.size(), 1) : 1;
    out.diagnostics.nonlinear_residual_history = st.history;
    out.diagnostics.assembly_time_ms = st.assembly_ms;
    out.diagnostics.solve_time_ms = st.solve_ms;
    if (profile && prepared) angle_detail::record_direct_cache_counters(*profile, *prepared);
    out.az = std::move(*st.az);
    out.element_fields = std::move(*st.fields);
    out.warm_start = nonlinear::build_nonlinear_warm_start(st.materials);
    out.diagnostics.profile = std::move(profile);
    return out;
}

// The solution with its post-processing step, which needs the angle's problem
// and the materials reached: they move into the step.
UnsummarizedAngle with_summary_step(AngleSolution solution, const context::SolveContext& context,
                                    const motor::MotorConfig& config, problem::SolveProblem&& p,
                                    std::vector<materials::MaterialProps>&& reached_materials,
                                    const sources::Excitation& excitation) {
    auto solved_problem = std::make_shared<const problem::SolveProblem>(std::move(p));
    auto reached = std::make_shared<const std::vector<materials::MaterialProps>>(std::move(reached_materials));
    UnsummarizedAngle result;
    result.solution = std::move(solution);
    result.summarize = [&context, &config, solved_problem, reached, excitation](AngleSolution& s) {
        auto& profile_slot = s.diagnostics.profile;
        summarize_solved_angle(s, context, config, *solved_problem, *reached, excitation,
                               profile_slot ? &*profile_slot : nullptr);
    };
    return result;
}

}  // namespace

Result<AngleSolution> solve_at_angle(const context::SolveContext& context, const motor::MotorConfig& config,
                                     bool keep_mesh_regions, const AngleSeed& seed,
                                     const sources::Excitation& excitation, const AngleProgressContext* progress,
                                     SharedAngleResources* shared) {
    STROVANE_TRY(UnsummarizedAngle solved,
                 solve_at_angle_unsummarized(context, config, keep_mesh_regions, seed, excitation, progress, shared));
    solved.summarize(solved.solution);
    return std::move(solved.solution);
}

Result<UnsummarizedAngle> solve_at_angle_unsummarized(const context::SolveContext& context,
                                                      const motor::MotorConfig& config, bool keep_mesh_regions,
                                                      const AngleSeed& seed, const sources::Excitation& excitation,
                                                      const AngleProgressContext* progress,
                                                      SharedAngleResources* shared) {
    const double rotor_deg = excitation.rotor_angle_rad * kRadToDeg;
    const uint32_t npp = context.n_pole_pitches;
    STROVANE_TRY(AngleProblem angle, build_angle_problem(context, config, keep_mesh_regions, excitation));
    const problem::SolveProblem& p = angle.problem;
    const bool nonlinear_problem = p.is_nonlinear();
    // Resolving the settings prints the nonlinear_cfg line.
    const AngleSolveSettings settings = resolve_angle_solve_settings(config, nonlinear_problem);
    AngleStart start = seeded_start(angle.problem, seed, nonlinear_problem && settings.nonlinear.use_newton);

    const auto diag_path = nonlinear_diagnostics_path();
    std::optional<types::SolveProfile> profile;
    if (solve_profile_enabled()) profile.emplace();
    types::SolveProfile* prof = profile ? &*profile : nullptr;

    std::optional<field::PreparedFieldSystem> own_prepared;
    const field::PreparedFieldSystem* prepared = nullptr;
    STROVANE_TRY_VOID(prepare_field_system(angle, npp, start, settings, shared, prof, own_prepared, prepared));
    // The angle's own scratch, let go with the angle's solve: between the
    // angles of a sweep a worker post-processes, and the matrix, its geometry
    // table and the Picard candidates (50 MB at 288k triangles) would sit
    // beside its post-processing buffers. Allocated again, they come from the
    // pages the heap kept.
    AngleWorkspace workspace;

    // A linear angle's only solve on a system shared by angles solved one at
    // a time lets its matrix and factor go as a system solved once does.
    const bool solved_alone = shared && shared->impl().one_solve_at_a_time && !own_prepared && !nonlinear_problem;
    const std::optional<std::span<const double>> magnet_weight =
        angle.magnet_fractions ? std::optional<std::span<const double>>(*angle.magnet_fractions) : std::nullopt;
    const PathInputs in{.problem = &p,
                        .system = {.mesh = &p.mesh,
                                   .n_pole_pitches = npp,
                                   .current_density = p.current_density_a_per_m2,
                                   .magnet_weight = magnet_weight,
                                   .prepared = prepared,
                                   .solved_once = own_prepared && !nonlinear_problem ? &*own_prepared : nullptr,
                                   .solved_alone = solved_alone},
                        .workspace = &workspace,
                        .settings = &settings,
                        .profile = prof,
                        .progress = progress,
                        .collect_diagnostics = diag_path.has_value(),
                        .rotor_angle_deg = rotor_deg};
    PathState st;
    std::string method;
    const Status path_status =
        run_iteration_path(in, std::move(start.materials), seed.warm_start, start.az, st, method);
    // A shared system is factorised again at every angle, so the numeric
    // factor is not worth keeping past the angle's last solve: let go, it
    // frees the largest block of the solve before the post-processing, as a
    // system solved once frees its own.
    if (shared && prepared) {
        prepared->direct_cache.release_idle_factors();
        prepared->newton_cache.release_idle_factors();
    }
    STROVANE_TRY_VOID(checked_path_outcome(path_status, st, diag_path, rotor_deg, p, settings.nonlinear));

    AngleSolution out = solution_of_path(st, std::move(method), nonlinear_problem, prepared, std::move(profile));
    return with_summary_step(std::move(out), context, config, std::move(angle.problem), std::move(st.materials),
                             excitation);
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
