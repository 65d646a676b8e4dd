#include "solve/nonlinear/field_problem_bridge.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#include "common/parallel.hpp"
#include "common/stopwatch.hpp"
#include "solve/nonlinear/angle_path.hpp"
#include "solve/problem/linear.hpp"

namespace strovane::solve::angle_detail {
namespace {

using stopwatch::Clock;
using stopwatch::whole_ms;

// From this many nodes on, a single linear solve and the Newton path order by
// the geometric nested dissection (see acquire_prepared_system). The gain was measured from
// 144k nodes up; below the threshold, and so on every shipped example (4k
// nodes), AMD's order and its results stay as they are.
constexpr size_t kGeometricRows = 50000;

// Each value at its first place. By a sort of the places rather than a hash
// set, which takes a heap block per value on every angle of a sweep.
std::vector<size_t> dedup_keep_first(const std::vector<size_t>& v) {
    std::vector<size_t> order(v.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return v[a] < v[b] || (v[a] == v[b] && a < b); });
    std::vector<char> first(v.size(), 0);
    for (size_t k = 0; k < order.size(); ++k) first[order[k]] = k == 0 || v[order[k]] != v[order[k - 1]];
    std::vector<size_t> out;
    out.reserve(static_cast<size_t>(std::count(first.begin(), first.end(), char{1})));
    for (size_t i = 0; i < v.size(); ++i)
        if (first[i]) out.push_back(v[i]);
    return out;
}

}  // namespace

void angle_constraints(const mesh::TriMesh& mesh, uint32_t npp, std::vector<size_t>& dirichlet,
                       std::vector<field::PairedBoundary>& couplings) {
    dirichlet = dedup_keep_first(outer_dirichlet_boundary_nodes(mesh));
    couplings = filtered_sector_edge_pairs(mesh, dirichlet, sector_coupling_kind(npp));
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
    fp.triangles.reserve(p.mesh.triangles.size());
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
    fp.elements.reserve(p.mesh.triangles.size());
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

namespace {

bool linear_problem(const field::MagnetostaticProblem& fp) {
    return std::none_of(fp.elements.begin(), fp.elements.end(), [&](const auto& e) {
        return e.material_id < fp.materials.size() && fp.materials[e.material_id].is_nonlinear();
    });
}

}  // namespace

std::unique_ptr<sparse::GeometricOrderAhead> start_geometric_order(const problem::SolveProblem& p,
                                                                   const std::vector<field::PairedBoundary>& couplings,
                                                                   const SharedAngleResources* shared,
                                                                   const AngleSolveSettings& settings) {
    // The conditions of acquire_prepared_system's choice on the generic
    // problem generic_problem makes of p (no pair penalty: no boundary slots;
    // linear: no triangle of a B-H curve), for a system the direct solver
    // will factorise, where more than one thread can work.
    const mesh::TriMesh& mesh = p.mesh;
    const size_t curved = std::min(p.element_curve.size(), mesh.triangles.size());
    const bool linear =
        std::none_of(p.element_curve.begin(), p.element_curve.begin() + static_cast<std::ptrdiff_t>(curved),
                     [](const auto& c) { return c.has_value(); });
    if (shared || !settings.linear.use_direct || !prepared_system_enabled() || mesh.nodes.size() < kGeometricRows ||
        !couplings.empty() || !linear || !common::more_than_one_thread_can_help())
        return nullptr;
    return std::make_unique<sparse::GeometricOrderAhead>(mesh.nodes.size(), mesh.triangles, mesh.nodes);
}

Status acquire_prepared_system(const field::MagnetostaticProblem& fp, bool newton, SharedAngleResources* shared,
                               types::SolveProfile* prof, std::optional<field::PreparedFieldSystem>& own_prepared,
                               const field::PreparedFieldSystem*& prepared,
                               std::unique_ptr<sparse::GeometricOrderAhead> ahead) {
    const auto build = [&]() -> Status {
        const auto t = Clock::now();
        // fp is validated by the caller (the mesh check is a gather over
        // every triangle's nodes).
        auto ps = field::PreparedFieldSystem::create(fp, fp.boundaries, field::MeshCheck::DoneByCaller);
        if (!ps) return fail(std::move(ps).error());
        if (prof) {
            prof->csr_pattern_build_ms += whole_ms(t);
            prof->direct_csr_enabled = true;
        }
        // One analysis serves every angle of a shared linear system: nested
        // dissection costs more to find than the minimum degree order, and
        // fills and factorises less every time after (at 288k triangles 0.52
        // of the flops). The minimum degree order stays where the changed
        // rounding would move A_z by more than its last bits: in a nonlinear
        // iteration (its path from one solve to the next amplifies it) and
        // under the penalty coupling of periodic sector edges (the penalty
        // makes the system that much worse conditioned).
        const bool linear = linear_problem(fp);
        // One solve of a large linear system orders by the geometric nested
        // dissection of the mesh nodes: at 288k triangles the factorisation
        // then does 0.62 of AMD's flops and the factor holds 0.89 of its
        // entries (0.46 and 0.79 at 1.73M triangles). The order takes more
        // CPU than AMD's (at 1.73M 3.3 s against 2.1 s) but runs on the
        // pool (1.2-1.7 s on 8 threads), and the factorisation saves far
        // more. METIS fills less still but costs more than it saves for one
        // factorisation.
        if (shared && linear && ps->boundary_slots.empty())
            ps->direct_cache = sparse::DirectCholeskyCache(sparse::FillOrdering::NestedDissection);
        else if (!shared && linear && ps->boundary_slots.empty() && fp.nodes.size() >= kGeometricRows)
            ps->direct_cache =
                sparse::DirectCholeskyCache(sparse::FillOrdering::GeometricDissection, fp.nodes, std::move(ahead));
        // A large nonlinear system's Newton path orders by the geometric
        // dissection too: on the saturated 281k-triangle motor its factor
        // holds 1.04 of METIS's entries and refactorises as fast (some 95 ms
        // on 8 threads), and the order is found in 0.12 s against METIS's
        // 0.7 s, one serial seventh of the whole run.
        if (newton && !linear && ps->boundary_slots.empty() && fp.nodes.size() >= kGeometricRows)
            ps->newton_cache = sparse::DirectCholeskyCache(sparse::FillOrdering::GeometricDissection, fp.nodes);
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

void record_direct_cache_counters(types::SolveProfile& prof, const field::PreparedFieldSystem& prepared) {
    const auto& c = prepared.direct_cache;
    const auto& n = prepared.newton_cache;
    prof.direct_symbolic_builds = c.symbolic_builds.load() + n.symbolic_builds.load();
    prof.direct_numeric_factorizations = c.numeric_factorizations.load() + n.numeric_factorizations.load();
    prof.direct_cache_hits = c.cache_hits.load() + n.cache_hits.load();
    prof.direct_pattern_mismatches = c.pattern_mismatches.load() + n.pattern_mismatches.load();
    prof.direct_pcg_fallbacks = c.pcg_fallbacks.load() + n.pcg_fallbacks.load();
}

}  // namespace strovane::solve::angle_detail
