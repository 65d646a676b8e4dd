#include "solve/problem/linear.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "assembly/motor_system.hpp"
#include "assembly/triangle.hpp"
#include "common/number_format.hpp"
#include "common/prefetch.hpp"
#include "common/stopwatch.hpp"
#include "sparse/pcg.hpp"

namespace strovane::solve {
namespace {

using stopwatch::add_ms;
using stopwatch::Clock;
using stopwatch::whole_ms;

}  // namespace

namespace {

Status check_stiffness_inputs(const sparse::ElementCsrAssemblyPattern& pattern, const mesh::TriMesh& mesh,
                              std::span<const materials::MaterialProps> materials) {
    if (materials.size() != mesh.triangles.size() || pattern.element_slots.size() != mesh.triangles.size()) {
        return fail("internal error: stiffness refill needs one material and one slot set per triangle (" +
                    std::to_string(materials.size()) + " materials, " + std::to_string(pattern.element_slots.size()) +
                    " slot sets, " + std::to_string(mesh.triangles.size()) + " triangles)");
    }
    return {};
}

// The nine matrix entries of the triangle kPrefetchTriangles after t.
void prefetch_entries(const sparse::ElementCsrAssemblyPattern& pattern, size_t t, const std::vector<double>& values) {
    const size_t ahead = t + common::kPrefetchTriangles;
    if (ahead >= pattern.element_slots.size()) return;
    for (const uint32_t slot : pattern.element_slots[ahead]) common::prefetch_write(&values[slot]);
}

// Adds every triangle's couplings, in triangle order, to values that start at 0.0.
void add_stiffness(const sparse::ElementCsrAssemblyPattern& pattern, const mesh::TriMesh& mesh,
                   std::span<const materials::MaterialProps> materials, std::vector<double>& values) {
    for (size_t t = 0; t < mesh.triangles.size(); ++t) {
        common::prefetch_triangle_nodes(mesh.triangles, t, mesh.nodes);
        prefetch_entries(pattern, t, values);
        const auto& tri = mesh.triangles[t];
        const auto g = assembly::triangle_gradients(mesh.nodes, tri[0], tri[1], tri[2]);
        if (!(g.area > 0.0)) continue;
        const double nu = materials[t].nu;
        const auto& slots = pattern.element_slots[t];
        for (size_t i = 0; i < 3; ++i) {
            for (size_t j = 0; j < 3; ++j) {
                const double kij =
                    nu * (g.gradients[i][0] * g.gradients[j][0] + g.gradients[i][1] * g.gradients[j][1]) * g.area;
                if (std::fabs(kij) > 1e-30) values[slots[i * 3 + j]] += kij;
            }
        }
    }
}

// The same products in the same order as add_stiffness, so that
// (nu * dot) * area gives the same bits.
void build_geometry(const mesh::TriMesh& mesh, std::vector<std::array<double, 10>>& geometry) {
    geometry.assign(mesh.triangles.size(), {});
    for (size_t t = 0; t < mesh.triangles.size(); ++t) {
        const auto& tri = mesh.triangles[t];
        const auto g = assembly::triangle_gradients(mesh.nodes, tri[0], tri[1], tri[2]);
        auto& e = geometry[t];
        if (!(g.area > 0.0)) continue;  // area 0: skipped by the assembly
        for (size_t i = 0; i < 3; ++i)
            for (size_t j = 0; j < 3; ++j)
                e[i * 3 + j] = g.gradients[i][0] * g.gradients[j][0] + g.gradients[i][1] * g.gradients[j][1];
        e[9] = g.area;
    }
}

void add_stiffness_from_geometry(const sparse::ElementCsrAssemblyPattern& pattern,
                                 const std::vector<std::array<double, 10>>& geometry,
                                 std::span<const materials::MaterialProps> materials, std::vector<double>& values) {
    for (size_t t = 0; t < geometry.size(); ++t) {
        prefetch_entries(pattern, t, values);
        const auto& e = geometry[t];
        if (!(e[9] > 0.0)) continue;
        const double nu = materials[t].nu;
        const auto& slots = pattern.element_slots[t];
        for (size_t q = 0; q < 9; ++q) {
            const double kij = nu * e[q] * e[9];
            if (std::fabs(kij) > 1e-30) values[slots[q]] += kij;
        }
    }
}

bool has_structure(const sparse::CsrMatrix& k, const sparse::ElementCsrAssemblyPattern& pattern) {
    return k.nrows == pattern.nrows && k.ncols == pattern.ncols && k.row_ptr == pattern.row_ptr &&
           k.col_idx == pattern.col_idx;
}

}  // namespace

Result<sparse::CsrMatrix> SolveMatrixPattern::assemble_stiffness(const sparse::ElementCsrAssemblyPattern& pattern,
                                                                 const mesh::TriMesh& mesh,
                                                                 std::span<const materials::MaterialProps> materials) {
    STROVANE_TRY_VOID(check_stiffness_inputs(pattern, mesh, materials));
    sparse::CsrMatrix k = pattern.zero_matrix();
    add_stiffness(pattern, mesh, materials, k.values);
    return k;
}

Status SolveMatrixPattern::assemble_stiffness_into(const sparse::ElementCsrAssemblyPattern& pattern,
                                                   const mesh::TriMesh& mesh,
                                                   std::span<const materials::MaterialProps> materials,
                                                   sparse::CsrMatrix& k, LinearWorkspace& ws) {
    STROVANE_TRY_VOID(check_stiffness_inputs(pattern, mesh, materials));
    if (!has_structure(k, pattern)) {
        k.row_ptr = pattern.row_ptr;
        k.col_idx = pattern.col_idx;
        k.nrows = pattern.nrows;
        k.ncols = pattern.ncols;
    }
    k.values.assign(pattern.col_idx.size(), 0.0);
    // The geometry table (10 doubles a triangle) pays from a workspace's
    // second assembly on (the next iteration, the next position); the first
    // takes the gradients straight from the mesh, as a single solve needs.
    if (ws.geometry.size() != mesh.triangles.size()) {
        if (!ws.assembled_from_mesh) {
            ws.assembled_from_mesh = true;
            add_stiffness(pattern, mesh, materials, k.values);
            return {};
        }
        build_geometry(mesh, ws.geometry);
    }
    add_stiffness_from_geometry(pattern, ws.geometry, materials, k.values);
    return {};
}

std::vector<size_t> outer_dirichlet_boundary_nodes(const mesh::TriMesh& mesh) {
    const double r_outer = mesh.info.stator_outer_radius_mm * 0.001;
    const double tol = std::max(std::fabs(r_outer) * 1e-8, 2e-9);
    std::vector<size_t> out;
    for (uint64_t node : mesh.boundary_nodes) {
        if (node >= mesh.nodes.size()) continue;
        const auto& p = mesh.nodes[node];
        const double r = std::hypot(p[0], p[1]);
        if (std::fabs(r - r_outer) <= tol) out.push_back(static_cast<size_t>(node));
    }
    if (out.empty()) out.assign(mesh.boundary_nodes.begin(), mesh.boundary_nodes.end());
    return out;
}

field::PairedBoundaryKind sector_coupling_kind(uint32_t n_pole_pitches) {
    // An odd number of pole pitches flips the field across the sector: A_a = -A_b.
    return n_pole_pitches % 2 == 1 ? field::PairedBoundaryKind::AntiPeriodic : field::PairedBoundaryKind::Periodic;
}

std::vector<field::PairedBoundary> filtered_sector_edge_pairs(const mesh::TriMesh& mesh,
                                                              std::span<const size_t> dirichlet_nodes,
                                                              field::PairedBoundaryKind kind) {
    std::vector<bool> fixed(mesh.nodes.size(), false);
    for (size_t n : dirichlet_nodes)
        if (n < fixed.size()) fixed[n] = true;
    auto is_fixed = [&](uint64_t n) { return n < fixed.size() && fixed[n]; };
    std::vector<field::PairedBoundary> out;
    for (const auto& pr : mesh.sector_edge_pairs) {
        if (is_fixed(pr[0]) || is_fixed(pr[1])) continue;
        out.push_back(field::PairedBoundary{{static_cast<size_t>(pr[0]), static_cast<size_t>(pr[1])}, kind});
    }
    return out;
}

std::vector<size_t> apply_model_constraints(sparse::CooMatrix& matrix, const mesh::TriMesh& mesh,
                                            uint32_t n_pole_pitches) {
    std::vector<size_t> dirichlet = outer_dirichlet_boundary_nodes(mesh);
    const double s = sector_coupling_kind(n_pole_pitches) == field::PairedBoundaryKind::AntiPeriodic ? 1.0 : -1.0;
    for (const auto& pr : filtered_sector_edge_pairs(mesh, dirichlet, field::PairedBoundaryKind::Periodic)) {
        const size_t a = pr.nodes[0];
        const size_t b = pr.nodes[1];
        // Penalty P (A_a - s' A_b)^2 / 2 adds these four entries.
        for (auto [r, c, v] : {std::tuple{a, a, kSectorPenalty}, std::tuple{a, b, s * kSectorPenalty},
                               std::tuple{b, a, s * kSectorPenalty}, std::tuple{b, b, kSectorPenalty}}) {
            matrix.rows.push_back(r);
            matrix.cols.push_back(c);
            matrix.values.push_back(v);
        }
    }
    return dirichlet;
}

Status assemble_constrained_system(const MotorSystem& system, std::span<const materials::MaterialProps> materials,
                                   ConstrainedSystem& out, types::SolveProfile* profile, LinearWorkspace* workspace) {
    const mesh::TriMesh& mesh = *system.mesh;
    auto stage = Clock::now();
    out.b = assembly::assemble_source(mesh, materials::source_coefficients(materials).view(), system.current_density,
                                      system.magnet_weight);
    add_ms(profile, &types::SolveProfile::linear_source_assembly_ms, stage);

    sparse::CsrMatrix& k = out.k;
    if (const field::PreparedFieldSystem* prepared = system.prepared) {
        stage = Clock::now();
        if (workspace) {
            STROVANE_TRY_VOID(
                SolveMatrixPattern::assemble_stiffness_into(prepared->pattern, mesh, materials, k, *workspace));
        } else {
            STROVANE_TRY(k, SolveMatrixPattern::assemble_stiffness(prepared->pattern, mesh, materials));
        }
        if (profile) {
            const uint64_t ms = whole_ms(stage);
            profile->direct_csr_refill_ms += ms;
            profile->linear_stiffness_assembly_ms += ms;
        }
        stage = Clock::now();
        for (const auto& [slot, value] : prepared->boundary_slots) k.values[slot] += value;
        add_ms(profile, &types::SolveProfile::constraint_apply_ms, stage);
        stage = Clock::now();
        k.apply_dirichlet(out.b, prepared->dirichlet_nodes);
        add_ms(profile, &types::SolveProfile::dirichlet_apply_ms, stage);
    } else {
        stage = Clock::now();
        sparse::CooMatrix coo = assembly::assemble_stiffness(mesh, materials::reluctivities(materials));
        add_ms(profile, &types::SolveProfile::linear_stiffness_assembly_ms, stage);
        stage = Clock::now();
        const std::vector<size_t> dirichlet = apply_model_constraints(coo, mesh, system.n_pole_pitches);
        add_ms(profile, &types::SolveProfile::constraint_apply_ms, stage);
        stage = Clock::now();
        k = coo.to_csr();
        add_ms(profile, &types::SolveProfile::csr_conversion_ms, stage);
        stage = Clock::now();
        k.apply_dirichlet(out.b, dirichlet);
        add_ms(profile, &types::SolveProfile::dirichlet_apply_ms, stage);
    }
    return {};
}

Result<LinearSolveResult> solve_linear_system(const MotorSystem& system,
                                              std::span<const materials::MaterialProps> materials, double tolerance,
                                              std::optional<std::span<const double>> guess,
                                              const LinearSolveSettings& settings, types::SolveProfile* profile,
                                              LinearWorkspace* workspace) {
    const auto start = Clock::now();
    if (profile) profile->linear_solve_calls += 1;
    const field::PreparedFieldSystem* prepared = system.prepared;
    ConstrainedSystem own;
    ConstrainedSystem& sys = prepared && workspace ? workspace->system : own;
    STROVANE_TRY_VOID(assemble_constrained_system(system, materials, sys, profile, workspace));
    const sparse::CsrMatrix& k = sys.k;
    const std::vector<double>& rhs = sys.b;
    LinearSolveResult out;
    out.assembly_ms = whole_ms(start);

    const auto solve_start = Clock::now();
    if (prepared && settings.use_direct) {
        constexpr const char* kChanged = "prepared motor field system CSR pattern changed during refill";
        if (!prepared->assert_pattern_identity(k).ok()) return fail(kChanged);
        if (system.solved_once == prepared) system.solved_once->pattern = sparse::ElementCsrAssemblyPattern{};
        const auto& cache = settings.newton_factor ? prepared->newton_cache : prepared->direct_cache;
        sparse::DirectSolveOutcome direct = cache.solve_checked(k, rhs);
        if (direct.kind == sparse::DirectSolveKind::StructurallyDifferent) return fail(kChanged);
        if (direct.kind == sparse::DirectSolveKind::Solved) {
            out.solve_ms = whole_ms(solve_start);
            if (profile) {
                profile->direct_cholesky_solves += 1;
                profile->direct_cholesky_solve_ms += out.solve_ms;
            }
            out.az = std::move(direct.x);
            if (system.solved_once == prepared) {
                (settings.newton_factor ? system.solved_once->newton_cache : system.solved_once->direct_cache)
                    .release();
                sys = ConstrainedSystem{};
            }
            return out;
        }
        // Unavailable: fall back to conjugate gradients.
    }

    const uint64_t max_iterations = motor_pcg_iteration_limit(system.n_pole_pitches);
    sparse::PcgStats stats;
    stats.solve_calls = 1;
    auto az = sparse::pcg_solve_with_options(k, rhs, static_cast<size_t>(max_iterations), guess, tolerance,
                                             settings.pcg_options(), &stats);
    if (profile) profile->pcg += stats;
    if (!az.ok()) return fail(std::move(az).error());
    // A tight solve must converge; a loose one may stop at its last iterate.
    if (stats.max_iter_calls != 0 && tolerance <= kTightLinearTolerance) {
        return fail("motor field PCG failed to converge within " + std::to_string(max_iterations) +
                    " iterations at relative tolerance " + number_format::fmt_e(tolerance, 3));
    }
    out.solve_ms = whole_ms(solve_start);
    out.az = std::move(*az);
    return out;
}

}  // namespace strovane::solve
