#include "solve/problem/linear.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include "assembly/motor_system.hpp"
#include "polar_fixture.hpp"
#include "solve/problem/context.hpp"
#include "solve/problem/problem.hpp"
#include "solve/problem/rotor_regions.hpp"
#include "support/env_guard.hpp"
#include "support/scattered_grid.hpp"

namespace strovane::solve {
namespace {

using strovane::testing::EnvGuard;
using strovane::testing::kFixturePi;

mesh::TriMesh metres(mesh::TriMesh m) {
    for (auto& p : m.nodes) {
        p[0] *= 0.001;
        p[1] *= 0.001;
    }
    return m;
}

TEST(OuterDirichletNodes, OnTheStatorRadiusOrAllBoundaryNodes) {
    auto m = metres(strovane::testing::polar_fixture_mesh({2, false, true}));
    const size_t cols = 49;  // 180 degrees in 3.75-degree cells, both edges
    // Add shaft nodes and an invalid index to the boundary list: only the outer ring qualifies.
    m.boundary_nodes.insert(m.boundary_nodes.begin(), {0, 1, 2, 999999});
    auto outer = outer_dirichlet_boundary_nodes(m);
    ASSERT_EQ(outer.size(), cols);
    for (size_t n : outer) EXPECT_NEAR(std::hypot(m.nodes[n][0], m.nodes[n][1]), 0.030, 1e-15);

    m.info.stator_outer_radius_mm = 31.0;  // no node there
    auto all = outer_dirichlet_boundary_nodes(m);
    EXPECT_EQ(all, std::vector<size_t>(m.boundary_nodes.begin(), m.boundary_nodes.end()));
}

TEST(ModelConstraints, SectorCouplingsByPolePitchCount) {
    const auto m = metres(strovane::testing::polar_fixture_mesh({2, false, true}));
    const auto outer = outer_dirichlet_boundary_nodes(m);
    const std::set<size_t> outer_set(outer.begin(), outer.end());
    // One pole pitch couples its edges as every odd count does.
    for (uint32_t npp : {1u, 2u, 3u}) {
        SCOPED_TRACE(npp);
        sparse::CooMatrix coo(m.nodes.size());
        auto d = apply_model_constraints(coo, m, npp);
        EXPECT_EQ(d, outer);
        // The pair on the outer ring is left out; every other pair adds four entries.
        const size_t coupled = m.sector_edge_pairs.size() - 1;
        ASSERT_EQ(coo.values.size(), 4 * coupled);
        const double off = npp % 2 == 0 ? -1e10 : 1e10;
        for (size_t k = 0; k < coupled; ++k) {
            const auto& p = m.sector_edge_pairs[k];
            ASSERT_EQ(outer_set.count(p[0]), 0u);
            EXPECT_EQ(coo.rows[4 * k + 1], p[0]);
            EXPECT_EQ(coo.cols[4 * k + 1], p[1]);
            EXPECT_EQ(coo.values[4 * k], 1e10);
            EXPECT_EQ(coo.values[4 * k + 1], off);
            EXPECT_EQ(coo.values[4 * k + 2], off);
            EXPECT_EQ(coo.values[4 * k + 3], 1e10);
        }
        auto pairs = filtered_sector_edge_pairs(m, outer, sector_coupling_kind(npp));
        EXPECT_EQ(pairs.size(), coupled);
        EXPECT_EQ(pairs[0].kind,
                  npp == 2 ? field::PairedBoundaryKind::Periodic : field::PairedBoundaryKind::AntiPeriodic);
    }
}

// The per-angle problem of the fixture sector with linear steel, and the
// prepared system the driver would build for it.
struct SectorCase {
    context::SolveContext ctx;
    problem::SolveProblem problem;
    std::vector<size_t> dirichlet;
    field::PreparedFieldSystem prepared;
};

SectorCase sector_case(uint32_t npp, double rotor_deg, double amplitude) {
    auto config = strovane::testing::polar_fixture_config();
    ::testing::internal::CaptureStderr();
    auto ctx = context::setup_context(config, strovane::testing::polar_fixture_artifact({npp, false, true}));
    EXPECT_TRUE(ctx.ok()) << ctx.error();
    const double angle = rotor_deg * kFixturePi / 180.0;
    mesh::TriMesh mesh = ctx->mesh;
    auto tags = rotated_rotor_regions(*ctx, config, angle);
    EXPECT_TRUE(tags.ok());
    mesh.regions = *tags;
    auto p = problem::SolveProblem::from_prepared_mesh(
        *ctx, config, std::move(mesh), {.rotor_angle_rad = angle, .current_angle_deg = 0.0, .amplitude_a = amplitude});
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(p.ok()) << p.error().display();
    EXPECT_FALSE(p->is_nonlinear());

    std::vector<size_t> dirichlet = outer_dirichlet_boundary_nodes(p->mesh);
    field::BoundarySet b;
    b.dirichlet_az_zero_nodes = dirichlet;
    b.paired_nodes = filtered_sector_edge_pairs(p->mesh, dirichlet, sector_coupling_kind(npp));
    b.periodic_penalty = kSectorPenalty;
    field::MagnetostaticProblem fp;
    fp.nodes = p->mesh.nodes;
    for (const auto& t : p->mesh.triangles) fp.triangles.push_back({t[0], t[1], t[2]});
    auto prepared = field::PreparedFieldSystem::create(fp, b);
    EXPECT_TRUE(prepared.ok()) << prepared.error();
    return SectorCase{std::move(*ctx), std::move(*p), std::move(dirichlet), std::move(*prepared)};
}

double max_abs(const std::vector<double>& v) {
    double m = 0.0;
    for (double x : v) m = std::max(m, std::fabs(x));
    return m;
}

TEST(SolveLinearSystem, BothRoutesAgreeOnTheSectorWithLinearSteel) {
    EnvGuard g;
    g.set("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL", "1000");
    for (uint32_t npp : {2u, 3u}) {
        SCOPED_TRACE(npp);
        auto sc = sector_case(npp, 7.5, 50.0);
        const auto& p = sc.problem;
        LinearSolveSettings direct;
        LinearSolveSettings pcg;
        pcg.use_direct = false;

        const MotorSystem prepared_system{.mesh = &p.mesh,
                                          .n_pole_pitches = npp,
                                          .current_density = p.current_density_a_per_m2,
                                          .prepared = &sc.prepared};
        MotorSystem plain_system = prepared_system;
        plain_system.prepared = nullptr;

        types::SolveProfile prof_direct, prof_plain;
        ::testing::internal::CaptureStderr();
        auto a = solve_linear_system(prepared_system, p.materials, 1e-10, std::nullopt, direct, &prof_direct);
        auto b = solve_linear_system(plain_system, p.materials, 1e-10, std::nullopt, direct, &prof_plain);
        auto c = solve_linear_system(prepared_system, p.materials, 1e-10, std::nullopt, pcg, nullptr);
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(a.ok()) << a.error();
        ASSERT_TRUE(b.ok()) << b.error();
        ASSERT_TRUE(c.ok()) << c.error();
        ASSERT_EQ(a->az.size(), p.mesh.nodes.size());

        const double scale = max_abs(a->az);
        ASSERT_GT(scale, 1e-6);  // magnets and currents drive a real field
        for (size_t n = 0; n < a->az.size(); ++n) {
            ASSERT_NEAR(b->az[n], a->az[n], 1e-6 * scale) << n;
            ASSERT_NEAR(c->az[n], a->az[n], 1e-6 * scale) << n;
        }
        for (const auto* az : {&a->az, &b->az, &c->az}) {
            for (size_t n : sc.dirichlet) ASSERT_EQ((*az)[n], 0.0) << n;
            // Periodic (even) or anti-periodic (odd) across the sector edges, to the penalty's accuracy.
            const double sign = npp % 2 == 0 ? 1.0 : -1.0;
            for (const auto& pr : filtered_sector_edge_pairs(p.mesh, sc.dirichlet, field::PairedBoundaryKind::Periodic))
                ASSERT_NEAR((*az)[pr.nodes[0]], sign * (*az)[pr.nodes[1]], 1e-4 * scale);
        }
        // An antisymmetric check that would fail for the wrong kind: some edge node carries field.
        double edge = 0.0;
        for (const auto& pr : p.mesh.sector_edge_pairs) edge = std::max(edge, std::fabs(a->az[pr[0]]));
        EXPECT_GT(edge, 1e-3 * scale);

        EXPECT_EQ(prof_direct.linear_solve_calls, 1u);
        EXPECT_EQ(prof_direct.direct_cholesky_solves, 1u);
        EXPECT_EQ(prof_direct.pcg.solve_calls, 0u);
        EXPECT_EQ(prof_plain.direct_cholesky_solves, 0u);
        EXPECT_EQ(prof_plain.pcg.solve_calls, 1u);
        EXPECT_EQ(prof_plain.pcg.converged_calls, 1u);
    }
}

// A workspace's system is refilled in place, whatever the materials of the
// assembly before: every refill has the bits of a fresh assembly, the first
// (from the mesh) as the later ones (from the geometry table). The plain
// route constrains the same rows of b and applies the same operator.
TEST(AssembleConstrainedSystem, WorkspaceRefillsAndBothRoutesAgree) {
    EnvGuard g;
    g.set("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL", "1000");
    auto sc = sector_case(2, 7.5, 50.0);
    const auto& p = sc.problem;
    const MotorSystem prepared_system{
        .mesh = &p.mesh, .n_pole_pitches = 2, .current_density = p.current_density_a_per_m2, .prepared = &sc.prepared};
    MotorSystem plain_system = prepared_system;
    plain_system.prepared = nullptr;

    ConstrainedSystem fresh;
    ASSERT_TRUE(assemble_constrained_system(prepared_system, p.materials, fresh, nullptr).ok());
    std::vector<materials::MaterialProps> stiffer = p.materials;
    for (auto& m : stiffer) m.nu *= 3.0;
    LinearWorkspace ws;
    const std::vector<materials::MaterialProps>* in_turn[] = {&p.materials, &stiffer, &p.materials};
    for (size_t i = 0; i < std::size(in_turn); ++i) {
        ASSERT_TRUE(assemble_constrained_system(prepared_system, *in_turn[i], ws.system, nullptr, &ws).ok());
        if (in_turn[i] != &p.materials) continue;
        EXPECT_EQ(ws.system.k.row_ptr, fresh.k.row_ptr) << i;
        EXPECT_EQ(ws.system.k.col_idx, fresh.k.col_idx) << i;
        EXPECT_EQ(ws.system.k.values, fresh.k.values) << i;
        EXPECT_EQ(ws.system.b, fresh.b) << i;
    }

    types::SolveProfile prof;
    ConstrainedSystem plain;
    ASSERT_TRUE(assemble_constrained_system(plain_system, p.materials, plain, &prof).ok());
    EXPECT_EQ(plain.b, fresh.b);
    EXPECT_EQ(prof.linear_solve_calls, 0u);  // an assembly is not a solve
    // The same operator on a field that is not zero on the sector edges.
    std::vector<double> x(p.mesh.nodes.size());
    for (size_t n = 0; n < x.size(); ++n) x[n] = p.mesh.nodes[n][0] + 2.0 * p.mesh.nodes[n][1];
    std::vector<double> kx_prepared(x.size()), kx_plain(x.size());
    fresh.k.mul_vec_serial(x, kx_prepared);
    plain.k.mul_vec_serial(x, kx_plain);
    const double scale = max_abs(kx_prepared);
    ASSERT_GT(scale, 0.0);
    for (size_t n = 0; n < x.size(); ++n) ASSERT_NEAR(kx_plain[n], kx_prepared[n], 1e-12 * scale) << n;
}

// One pole pitch is anti-periodic like any odd count: its edges are not
// pinned to A_z = 0 (they are flux lines only at no load with the poles
// centred on them), their nodes take opposite potentials.
TEST(SolveLinearSystem, SinglePolePitchCouplesTheSectorEdgesAntiPeriodically) {
    EnvGuard g;
    g.set("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL", "1000");
    auto sc = sector_case(1, 0.0, 50.0);
    const auto& p = sc.problem;
    ::testing::internal::CaptureStderr();
    const MotorSystem system{.mesh = &p.mesh, .n_pole_pitches = 1, .current_density = p.current_density_a_per_m2};
    auto r = solve_linear_system(system, p.materials, 1e-10, std::nullopt, LinearSolveSettings{}, nullptr);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error();
    const double scale = max_abs(r->az);
    ASSERT_GT(scale, 0.0);
    double edge = 0.0;
    for (const auto& pr : p.mesh.sector_edge_pairs) {
        EXPECT_NEAR(r->az[pr[0]], -r->az[pr[1]], 1e-4 * scale);  // the penalty's residual coupling
        edge = std::max(edge, std::fabs(r->az[pr[0]]));
    }
    EXPECT_GT(edge, 1e-3 * scale);  // the edges carry flux: not pinned
}

// A long two-row strip: Jacobi-preconditioned conjugate gradients need about
// one iteration per column, far more than the 2000 allowed here.
mesh::TriMesh strip(size_t columns) {
    mesh::TriMesh m;
    for (size_t j = 0; j < columns; ++j) {
        m.nodes.push_back({0.001 * static_cast<double>(j), 0.0});
        m.nodes.push_back({0.001 * static_cast<double>(j), 0.001});
    }
    for (size_t j = 0; j + 1 < columns; ++j) {
        const uint64_t a = 2 * j, b = 2 * j + 2, c = 2 * j + 3, d = 2 * j + 1;
        m.triangles.push_back({a, b, c});
        m.triangles.push_back({a, c, d});
        m.regions.push_back(mesh::Region::SlotWinding);
        m.regions.push_back(mesh::Region::SlotWinding);
    }
    m.boundary_nodes = {0, 1};
    m.info.n_pole_pitches = 1;
    m.info.stator_outer_radius_mm = 1000.0;
    return m;
}

TEST(SolveLinearSystem, ConjugateGradientIterationLimit) {
    const auto m = strip(6000);
    const std::vector<materials::MaterialProps> mats(m.triangles.size(), materials::MaterialProps::air());
    const std::vector<double> j(m.triangles.size(), 1e6);
    LinearSolveSettings s;
    s.pcg_jacobi = true;
    types::SolveProfile prof;
    ::testing::internal::CaptureStderr();
    const MotorSystem system{.mesh = &m, .n_pole_pitches = 1, .current_density = j};
    auto tight = solve_linear_system(system, mats, 1e-8, std::nullopt, s, &prof);
    auto loose = solve_linear_system(system, mats, 1e-5, std::nullopt, s, nullptr);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(tight.ok());
    EXPECT_EQ(tight.error(),
              "motor field PCG failed to converge within 2000 iterations at relative tolerance 1.000e-8");
    EXPECT_EQ(prof.linear_solve_calls, 1u);  // counters before the failure are kept
    EXPECT_EQ(prof.pcg.max_iter_calls, 1u);
    EXPECT_EQ(prof.pcg.iterations, 2000u);
    ASSERT_TRUE(loose.ok()) << loose.error();  // the last iterate
    EXPECT_EQ(loose->az.size(), m.nodes.size());
}

TEST(SolveMatrixPatternTest, RefillMatchesPlainAssembly) {
    auto m = metres(strovane::testing::polar_fixture_mesh({2, false, true}));
    std::vector<materials::MaterialProps> mats(m.triangles.size(), materials::MaterialProps::air());
    for (size_t t = 0; t < mats.size(); t += 3) mats[t].nu *= 0.001;
    std::vector<std::array<size_t, 3>> tris;
    for (const auto& t : m.triangles) tris.push_back({t[0], t[1], t[2]});
    auto pattern = sparse::ElementCsrAssemblyPattern::from_triangles(m.nodes.size(), tris, {});
    ASSERT_TRUE(pattern.ok());
    auto k = SolveMatrixPattern::assemble_stiffness(*pattern, m, mats);
    ASSERT_TRUE(k.ok());
    const auto plain = assembly::assemble_stiffness(m, materials::reluctivities(mats)).to_csr();
    ASSERT_EQ(k->row_ptr, plain.row_ptr);
    ASSERT_EQ(k->col_idx, plain.col_idx);
    for (size_t i = 0; i < plain.values.size(); ++i)
        ASSERT_NEAR(k->values[i], plain.values[i], 1e-12 * std::fabs(plain.values[i]) + 1e-300) << i;
    mats.pop_back();
    EXPECT_FALSE(SolveMatrixPattern::assemble_stiffness(*pattern, m, mats).ok());
}

// A grid of 120 x 120 cells (28,800 triangles: the assembly splits its rows
// over the pool) with its node numbers scattered as a mesher's are, so that
// most triangles have nodes in more than one row range, and its nodes moved
// off the grid lines, with a reluctivity of its own for each triangle: an
// entry's contributions differ, so its sum has the bits of one order only.
struct ScatteredGrid {
    mesh::TriMesh mesh;
    std::vector<materials::MaterialProps> materials;
    sparse::ElementCsrAssemblyPattern pattern;
};

ScatteredGrid scattered_grid() {
    ScatteredGrid g;
    g.mesh = strovane::testing::scattered_grid(120);
    const size_t kNodes = g.mesh.nodes.size();
    std::vector<std::array<size_t, 3>> tris;
    for (const auto& t : g.mesh.triangles) tris.push_back({t[0], t[1], t[2]});
    g.materials.assign(tris.size(), materials::MaterialProps::air());
    for (size_t t = 0; t < tris.size(); ++t) g.materials[t].nu *= 1.0 + 0.37 * static_cast<double>(t % 11);
    auto p = sparse::ElementCsrAssemblyPattern::from_triangles(kNodes, tris, {});
    EXPECT_TRUE(p.ok());
    g.pattern = std::move(*p);
    return g;
}

// Every route to the stiffness gives one thread's bits on any number of
// threads: the plain assembly, a workspace's first (from the mesh) and its
// later ones (from the geometry table, after other materials).
TEST(SolveMatrixPatternTest, StiffnessHasOneThreadsBitsOnAnyPool) {
    const ScatteredGrid g = scattered_grid();
    const std::vector<materials::MaterialProps> stiffer = [&] {
        std::vector<materials::MaterialProps> s = g.materials;
        for (auto& m : s) m.nu *= 3.0;
        return s;
    }();
    using Assemble = std::function<std::vector<double>()>;
    const struct {
        const char* route;
        Assemble assemble;
    } cases[] = {
        {"plain",
         [&] {
             auto k = SolveMatrixPattern::assemble_stiffness(g.pattern, g.mesh, g.materials);
             EXPECT_TRUE(k.ok());
             return k->values;
         }},
        {"workspace, from the mesh",
         [&] {
             sparse::CsrMatrix k;
             LinearWorkspace ws;
             EXPECT_TRUE(SolveMatrixPattern::assemble_stiffness_into(g.pattern, g.mesh, g.materials, k, ws).ok());
             EXPECT_TRUE(ws.geometry.empty());
             return k.values;
         }},
        {"workspace, from the geometry table",
         [&] {
             sparse::CsrMatrix k;
             LinearWorkspace ws;
             for (const auto* mats : {&stiffer, &g.materials})
                 EXPECT_TRUE(SolveMatrixPattern::assemble_stiffness_into(g.pattern, g.mesh, *mats, k, ws).ok());
             EXPECT_EQ(ws.geometry.size(), g.mesh.triangles.size());
             return k.values;
         }},
    };
    std::vector<double> one;
    tbb::task_arena(1).execute([&] { one = cases[0].assemble(); });
    ASSERT_EQ(one.size(), g.pattern.col_idx.size());
    // Eight threads whatever the machine's cores (the geometry table is split
    // from six threads on).
    const tbb::global_control eight(tbb::global_control::max_allowed_parallelism, 8);
    for (const auto& c : cases) {
        for (int threads : {1, 2, 3, 6, 8}) {
            std::vector<double> values;
            tbb::task_arena(threads).execute([&] { values = c.assemble(); });
            EXPECT_EQ(values, one) << c.route << ", " << threads << " threads";
        }
    }
}

}  // namespace
}  // namespace strovane::solve
