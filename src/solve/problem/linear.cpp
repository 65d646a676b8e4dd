#include "solve/problem/linear.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "assembly/motor_system.hpp"
#include "assembly/triangle.hpp"
#include "common/number_format.hpp"
#include "common/parallel.hpp"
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

// Adds the couplings of triangle t in the rows `own` takes (all of them, or
// one range's), in the order i, j.
template <class Own>
inline void add_triangle_stiffness(const sparse::ElementCsrAssemblyPattern& pattern, const mesh::TriMesh& mesh,
                                   std::span<const materials::MaterialProps> materials, std::vector<double>& values,
                                   size_t t, Own&& own) {
    const auto& tri = mesh.triangles[t];
    const auto g = assembly::triangle_gradients(mesh.nodes, tri[0], tri[1], tri[2]);
    if (!(g.area > 0.0)) return;
    const double nu = materials[t].nu;
    const auto& slots = pattern.element_slots[t];
    for (size_t i = 0; i < 3; ++i) {
        if (!own(tri[i])) continue;
        for (size_t j = 0; j < 3; ++j) {
            const double kij =
                nu * (g.gradients[i][0] * g.gradients[j][0] + g.gradients[i][1] * g.gradients[j][1]) * g.area;
            if (std::fabs(kij) > 1e-30) values[slots[i * 3 + j]] += kij;
        }
    }
}

// Adds every triangle's couplings, in triangle order, to values that start at 0.0.
void add_stiffness(const sparse::ElementCsrAssemblyPattern& pattern, const mesh::TriMesh& mesh,
                   std::span<const materials::MaterialProps> materials, std::vector<double>& values) {
    for (size_t t = 0; t < mesh.triangles.size(); ++t) {
        common::prefetch_triangle_nodes(mesh.triangles, t, mesh.nodes);
        prefetch_entries(pattern, t, values);
        add_triangle_stiffness(pattern, mesh, materials, values, t, [](size_t) { return true; });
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

// Adds triangle t's couplings from its geometry row at the value slots `own`
// takes, in slot order.
template <class Own>
inline void add_triangle_geometry(const sparse::ElementCsrAssemblyPattern& pattern,
                                  const std::vector<std::array<double, 10>>& geometry,
                                  std::span<const materials::MaterialProps> materials, std::vector<double>& values,
                                  size_t t, Own&& own) {
    const auto& e = geometry[t];
    if (!(e[9] > 0.0)) return;
    const double nu = materials[t].nu;
    const auto& slots = pattern.element_slots[t];
    for (size_t q = 0; q < 9; ++q) {
        if (!own(slots[q])) continue;
        const double kij = nu * e[q] * e[9];
        if (std::fabs(kij) > 1e-30) values[slots[q]] += kij;
    }
}

void add_stiffness_from_geometry(const sparse::ElementCsrAssemblyPattern& pattern,
                                 const std::vector<std::array<double, 10>>& geometry,
                                 std::span<const materials::MaterialProps> materials, std::vector<double>& values) {
    for (size_t t = 0; t < geometry.size(); ++t) {
        prefetch_entries(pattern, t, values);
        add_triangle_geometry(pattern, geometry, materials, values, t, [](uint32_t) { return true; });
    }
}

// On the pool the rows are split into contiguous ranges, one task each (a
// range's rows own the value slots [row_ptr[r0], row_ptr[r1])). Every task
// runs over all triangles in ascending order and adds only the couplings of
// its own rows, by the expressions of the loops above: each entry gets its
// contributions in the serial order, so it has the serial bits whatever the
// split and the thread count. A triangle with nodes in two or three ranges
// has its couplings computed in each; with a mesher's node numbers that is
// 1.55 times the serial work at eight ranges and 1.76 at sixteen (1.7M
// triangles), and one range a thread is the fastest split measured.
constexpr size_t kRangesPerThread = 1;
// Below this the tasks' start and their scans of the triangles cost about
// what they save.
constexpr size_t kParallelStiffnessTriangles = 16384;
// The geometry table's loop is a stream of nine products a triangle, bound
// by memory; split by rows it reads 1.55 times the table, out of order, and
// gains only from six threads on (some 10-25% at eight; below six it loses).
constexpr size_t kGeometryRangeThreads = 6;

// Row bounds r_0 = 0 < r_1 < ... < r_m = nrows of about equal stored
// entries, kRangesPerThread ranges a thread.
std::vector<size_t> row_ranges(const std::vector<size_t>& row_ptr, size_t threads) {
    const size_t ranges = kRangesPerThread * threads;
    const size_t nrows = row_ptr.size() - 1, entries = row_ptr.back();
    std::vector<size_t> bounds{0};
    for (size_t k = 1; k < ranges; ++k) {
        const auto at = std::lower_bound(row_ptr.begin(), row_ptr.end(), entries * k / ranges);
        const size_t r = static_cast<size_t>(at - row_ptr.begin());
        if (r > bounds.back() && r < nrows) bounds.push_back(r);
    }
    bounds.push_back(nrows);
    return bounds;
}

// add(t) for the triangles t < count that owns(t) takes, in ascending order.
// A range's triangles lie scattered over the arrays, which the hardware then
// no longer streams in, and its entries over a window of the values: each
// triangle waits in a queue kQueue deep, ask(t) asks for its inputs when it
// is found and ask_entries(t) for its entries halfway through. The callers'
// asking lambdas are inlined by force: GCC takes a function that only
// prefetches for one without effects and drops its calls.
template <class Owns, class Ask, class AskEntries, class Add>
void for_owned_triangles(size_t count, Owns&& owns, Ask&& ask, AskEntries&& ask_entries, Add&& add) {
    constexpr size_t kQueue = 16;
    size_t queue[kQueue];
    size_t found = 0, done = 0;
    for (size_t t = 0; t < count; ++t) {
        if (!owns(t)) continue;
        ask(t);
        if (found - done == kQueue) add(queue[done++ % kQueue]);
        queue[found++ % kQueue] = t;
        if (found - done > kQueue / 2) ask_entries(queue[(found - 1 - kQueue / 2) % kQueue]);
    }
    while (done < found) add(queue[done++ % kQueue]);
}

// The entries of the rows of triangle t that lie in [r0, r1): a row's three
// lie within its few stored columns, its first and last cover them.
// Inlined by force, for the reason above.
__attribute__((always_inline)) inline void prefetch_own_entries(const sparse::ElementCsrAssemblyPattern& pattern,
                                                                const mesh::Triangle& tri, size_t t, size_t r0,
                                                                size_t r1, const std::vector<double>& values) {
    const auto& slots = pattern.element_slots[t];
    for (size_t i = 0; i < 3; ++i) {
        if (tri[i] - r0 >= r1 - r0) continue;
        common::prefetch_write(&values[slots[i * 3]]);
        common::prefetch_write(&values[slots[i * 3 + 2]]);
    }
}

// add_stiffness for the rows [r0, r1) only.
void add_stiffness_rows(const sparse::ElementCsrAssemblyPattern& pattern, const mesh::TriMesh& mesh,
                        std::span<const materials::MaterialProps> materials, std::vector<double>& values, size_t r0,
                        size_t r1) {
    const auto& tris = mesh.triangles;
    for_owned_triangles(
        tris.size(),
        [&](size_t t) {
            const auto& tri = tris[t];
            return tri[0] - r0 < r1 - r0 || tri[1] - r0 < r1 - r0 || tri[2] - r0 < r1 - r0;
        },
        [&](size_t t) __attribute__((always_inline)) {
            for (const auto n : tris[t]) common::prefetch_read(&mesh.nodes[n]);
            common::prefetch_read(&pattern.element_slots[t]);
            common::prefetch_read(&materials[t]);
        },
        [&](size_t t) __attribute__((always_inline)) { prefetch_own_entries(pattern, tris[t], t, r0, r1, values); },
        [&](size_t t) {
            add_triangle_stiffness(pattern, mesh, materials, values, t, [&](size_t n) { return n - r0 < r1 - r0; });
        });
}

// add_stiffness_from_geometry for the rows [r0, r1) only. Their entries are
// the value slots [row_ptr[r0], row_ptr[r1]), so the test reads the slots the
// adds need anyway, not the mesh.
void add_stiffness_from_geometry_rows(const sparse::ElementCsrAssemblyPattern& pattern,
                                      const std::vector<std::array<double, 10>>& geometry,
                                      std::span<const materials::MaterialProps> materials, std::vector<double>& values,
                                      size_t r0, size_t r1) {
    const size_t s0 = pattern.row_ptr[r0], width = pattern.row_ptr[r1] - s0;
    const auto add = [&](size_t t) {
        add_triangle_geometry(pattern, geometry, materials, values, t, [&](uint32_t q) { return q - s0 < width; });
    };
    for_owned_triangles(
        geometry.size(),
        [&](size_t t) __attribute__((always_inline)) {
            // Owned by a row in the range: its entries are asked for at once.
            const auto& slots = pattern.element_slots[t];
            bool own = false;
            for (size_t i = 0; i < 3; ++i) {
                if (slots[i * 3] - s0 >= width) continue;
                own = true;
                common::prefetch_write(&values[slots[i * 3]]);
                common::prefetch_write(&values[slots[i * 3 + 2]]);
            }
            return own;
        },
        [&](size_t t) __attribute__((always_inline)) {
            common::prefetch_read(&geometry[t][0]);
            common::prefetch_read(&geometry[t][9]);
            common::prefetch_read(&materials[t]);
        },
        [](size_t) {}, add);
}

// The assemblies on the pool by row ranges where that pays, else the plain
// loops.
void add_stiffness_any(const sparse::ElementCsrAssemblyPattern& pattern, const mesh::TriMesh& mesh,
                       std::span<const materials::MaterialProps> materials, std::vector<double>& values) {
    const size_t threads = common::threads_that_can_help();
    if (threads < 2 || mesh.triangles.size() < kParallelStiffnessTriangles)
        return add_stiffness(pattern, mesh, materials, values);
    common::for_each_range(row_ranges(pattern.row_ptr, threads),
                           [&](size_t r0, size_t r1) { add_stiffness_rows(pattern, mesh, materials, values, r0, r1); });
}

void add_stiffness_from_geometry_any(const sparse::ElementCsrAssemblyPattern& pattern,
                                     const std::vector<std::array<double, 10>>& geometry,
                                     std::span<const materials::MaterialProps> materials, std::vector<double>& values) {
    const size_t threads = common::threads_that_can_help();
    if (threads < kGeometryRangeThreads || geometry.size() < kParallelStiffnessTriangles)
        return add_stiffness_from_geometry(pattern, geometry, materials, values);
    common::for_each_range(row_ranges(pattern.row_ptr, threads), [&](size_t r0, size_t r1) {
        add_stiffness_from_geometry_rows(pattern, geometry, materials, values, r0, r1);
    });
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
    add_stiffness_any(pattern, mesh, materials, k.values);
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
            add_stiffness_any(pattern, mesh, materials, k.values);
            return {};
        }
        build_geometry(mesh, ws.geometry);
    }
    add_stiffness_from_geometry_any(pattern, ws.geometry, materials, k.values);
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
        // A system solved once lets its pattern go before the factorisation,
        // and its cache lets the matrix's index arrays and the factorisation's
        // plan go while it solves (they come back for the fallback); an
        // angle's only solve on a system solved one angle at a time does the
        // same but for the pattern and the analysis.
        field::PreparedFieldSystem* const once = system.solved_once == prepared ? system.solved_once : nullptr;
        if (once) once->pattern = sparse::ElementCsrAssemblyPattern{};
        // The factor's cache, Newton's or the direct one (non-const where the
        // system is solved once and its cache lets the matrix go).
        const auto cache_of = [&](auto& s) -> auto& {
            return settings.newton_factor ? s.newton_cache : s.direct_cache;
        };
        const bool alone = !once && system.solved_alone;
        sparse::DirectSolveOutcome direct = once    ? cache_of(*once).solve_last(sys.k, rhs)
                                            : alone ? cache_of(*prepared).solve_alone(sys.k, rhs)
                                                    : cache_of(*prepared).solve_checked(k, rhs);
        if (direct.kind == sparse::DirectSolveKind::StructurallyDifferent) return fail(kChanged);
        if (direct.kind == sparse::DirectSolveKind::Solved) {
            out.solve_ms = whole_ms(solve_start);
            if (profile) {
                profile->direct_cholesky_solves += 1;
                profile->direct_cholesky_solve_ms += out.solve_ms;
            }
            out.az = std::move(direct.x);
            if (once || alone) sys = ConstrainedSystem{};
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
