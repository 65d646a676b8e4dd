// One linear thermal system: conduction, sources, edge terms, contacts, fixed temperatures.
#include <gtest/gtest.h>

#include <cmath>

#include "sparse/pattern.hpp"
#include "support/thermal_documents.hpp"
#include "thermal/assembly.hpp"
#include "thermal/solve.hpp"

namespace strovane::thermal {
namespace {

// Unit right triangle (0,0), (1,0), (0,1).
mesh::TriMesh unit_triangle() {
    mesh::TriMesh m;
    m.nodes = {{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}};
    m.triangles = {{0, 1, 2}};
    m.regions = {mesh::Region::StatorYoke};
    return m;
}

sparse::ElementCsrAssemblyPattern pattern_of(const mesh::TriMesh& m,
                                             const std::vector<std::pair<size_t, size_t>>& extras = {}) {
    auto p = sparse::ElementCsrAssemblyPattern::from_triangles(m.nodes.size(), m.triangles, extras);
    EXPECT_TRUE(p.ok());
    return std::move(*p);
}

double entry(const sparse::CsrMatrix& k, size_t i, size_t j) {
    for (size_t p = k.row_ptr[i]; p < k.row_ptr[i + 1]; ++p)
        if (k.col_idx[p] == j) return k.values[p];
    return std::nan("");
}

types::ThermalMaterialProps iso(double k) { return {k, std::nullopt, std::nullopt, std::nullopt}; }

TEST(ThermalAssembly, ConductionMatrixOfOneTriangle) {
    const auto m = unit_triangle();
    const auto p = pattern_of(m);
    const auto k = assembly::assemble_thermal_stiffness_with_pattern(p, m, {iso(1.0)});
    EXPECT_DOUBLE_EQ(entry(k, 0, 0), 1.0);
    EXPECT_DOUBLE_EQ(entry(k, 1, 1), 0.5);
    EXPECT_DOUBLE_EQ(entry(k, 2, 2), 0.5);
    EXPECT_DOUBLE_EQ(entry(k, 0, 1), -0.5);
    EXPECT_DOUBLE_EQ(entry(k, 0, 2), -0.5);
    EXPECT_DOUBLE_EQ(entry(k, 1, 0), -0.5);
    EXPECT_EQ(entry(k, 1, 2), 0.0);

    // Orthotropic: k_xx = 2 along x, k_yy = 1 along y (k itself unused).
    const auto ko = assembly::assemble_thermal_stiffness_with_pattern(p, m, {{7.0, 2.0, 1.0, std::nullopt}});
    EXPECT_DOUBLE_EQ(entry(ko, 0, 0), 1.5);
    EXPECT_DOUBLE_EQ(entry(ko, 1, 1), 1.0);
    EXPECT_DOUBLE_EQ(entry(ko, 2, 2), 0.5);

    // A degenerate triangle adds nothing.
    auto flat = m;
    flat.nodes[2] = {2.0, 0.0};
    const auto kf = assembly::assemble_thermal_stiffness_with_pattern(p, flat, {iso(1.0)});
    for (double v : kf.values) EXPECT_EQ(v, 0.0);
}

TEST(ThermalAssembly, NodalSourcesAndEdgeExtras) {
    const auto m = unit_triangle();
    EXPECT_EQ(assembly::assemble_thermal_source(m, {6.0}), (std::vector<double>{1.0, 1.0, 1.0}));
    EXPECT_EQ(assembly::assemble_thermal_source(m, {5e-31}), (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_EQ(assembly::assemble_thermal_source(m, {}), (std::vector<double>{0.0, 0.0, 0.0}));

    const std::vector<bc::ThermalBoundaryCondition> conditions = {
        bc::Dirichlet{{0}, 300.0}, bc::Convection{{{0, 1}}, 1.0, 2.0}, bc::NeumannFlux{{{1, 2}, {1, 2}}, 1.0},
        bc::Radiation{{{2, 0}}, 1.0, 2.0}};
    const auto edges = assembly::boundary_edge_list(conditions);
    EXPECT_EQ(edges, (std::vector<bc::Edge>{{0, 1}, {1, 2}, {1, 2}, {2, 0}}));
    const auto extras = assembly::boundary_pattern_extras(2, {{0, 1}, {1, 5}, {7, 0}});
    EXPECT_EQ(extras, (std::vector<std::pair<size_t, size_t>>{{0, 0}, {1, 1}, {1, 1}, {0, 0}}));
}

TEST(ThermalAssembly, CsrEntryAdditionAndContactStamping) {
    mesh::TriMesh m = unit_triangle();
    m.nodes.push_back({2.0, 2.0});
    auto p = pattern_of(m, {{3, 3}});
    auto k = p.zero_matrix();
    EXPECT_TRUE(bc::add_csr_entry(k, 1, 2, 1.5).ok());
    EXPECT_EQ(entry(k, 1, 2), 1.5);
    EXPECT_EQ(bc::add_csr_entry(k, 4, 0, 1.0).error(), "CSR entry (4,0) out of range");
    EXPECT_EQ(contacts::add_csr_entry(k, 0, 4, 1.0).error(), "CSR entry (0,4) out of range");
    EXPECT_EQ(bc::add_csr_entry(k, 0, 3, 1.0).error(),
              "CSR pattern missing entry (0,3); rebuild pattern with boundary extras");
    EXPECT_EQ(contacts::add_csr_entry(k, 3, 1, 1.0).error(),
              "CSR pattern missing entry (3,1); rebuild pattern with contact extras");

    contacts::ThermalContactSet set{{{"c", 1000.0, {{1, 3, 0.01}}}}};
    EXPECT_EQ(set.pattern_extras(), (std::vector<std::pair<size_t, size_t>>{{1, 1}, {3, 3}, {1, 3}, {3, 1}}));
    EXPECT_EQ(set.apply(k, 1.0).error(), "CSR pattern missing entry (1,3); rebuild pattern with contact extras");
    auto pc = pattern_of(m, set.pattern_extras());
    auto kc = pc.zero_matrix();
    ASSERT_TRUE(set.apply(kc, 1.0).ok());
    EXPECT_DOUBLE_EQ(entry(kc, 1, 1), 10.0);
    EXPECT_DOUBLE_EQ(entry(kc, 3, 3), 10.0);
    EXPECT_DOUBLE_EQ(entry(kc, 1, 3), -10.0);
    EXPECT_DOUBLE_EQ(entry(kc, 3, 1), -10.0);
}

// Solves the unit triangle (k = 1) under `conditions` with stack length `stack`,
// returning the nodal temperatures.
std::vector<double> solve_triangle(std::vector<bc::ThermalBoundaryCondition> conditions, double stack,
                                   const std::vector<double>* previous = nullptr) {
    solve::ThermalSolveRequest req;
    req.mesh = unit_triangle();
    req.materials = {iso(1.0)};
    req.q_w_per_m3 = {0.0};
    req.boundaries.conditions = std::move(conditions);
    req.stack_length_m = stack;
    auto extras = assembly::boundary_pattern_extras(3, assembly::boundary_edge_list(req.boundaries.conditions));
    auto p = pattern_of(req.mesh, extras);
    auto r = solve::solve_linear_thermal(req, req.materials, p, previous);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : std::vector<double>{};
}

TEST(ThermalAssembly, EdgeTermsInOneSolve) {
    // Node 2 fixed; nodes 0 and 1 see the edge [0, 1] of length 1. The fixed
    // node couples to node 0 only (K02 = -0.5, K12 = 0), so node 1 is set by
    // its edge term and its conduction to node 0 alone.
    const bc::Dirichlet hold{{2}, 300.0};
    // Convection h = 10, 300 K ambient: everything sits at 300 K.
    auto tc = solve_triangle({hold, bc::Convection{{{0, 1}}, 10.0, 300.0}}, 1.0);
    for (double v : tc) EXPECT_NEAR(v, 300.0, 1e-9);
    // Heat flux 100 W/m^2 out of edge [0, 1]: 50 W leaves each end. Node 1:
    // 0.5 (T1 - T0) = -50; node 0: T0 - 0.5 T1 - 150 = -50.
    auto tn = solve_triangle({hold, bc::NeumannFlux{{{0, 1}}, 100.0}}, 1.0);
    EXPECT_NEAR(tn[0], 100.0, 1e-7);
    EXPECT_NEAR(tn[1], 0.0, 1e-7);
    EXPECT_NEAR(tn[2], 300.0, 1e-9);
    // With t = 2 every conductance and every heat flow doubles: same temperatures.
    auto tn2 = solve_triangle({hold, bc::NeumannFlux{{{0, 1}}, 100.0}}, 2.0);
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(tn2[i], tn[i], 1e-7);
    // Two Dirichlet conditions on one node: the later one wins.
    auto td = solve_triangle({bc::Dirichlet{{0, 1, 2}, 300.0}, bc::Dirichlet{{1}, 350.0}}, 1.0);
    EXPECT_EQ(td[1], 350.0);
    EXPECT_EQ(td[0], 300.0);
}

TEST(ThermalAssembly, RadiationIsLinearisedAtThePreviousTemperatures) {
    const bc::Dirichlet hold{{2}, 300.0};
    // Without previous temperatures radiation adds nothing: the insulated
    // triangle takes the fixed temperature everywhere.
    auto t0 = solve_triangle({hold, bc::Radiation{{{0, 1}}, 1.0, 0.0}}, 1.0);
    for (double v : t0) EXPECT_NEAR(v, 300.0, 1e-9);
    // Emissivity below 0 is clamped to 0: nothing either.
    const std::vector<double> prev{400.0, 400.0, 400.0};
    auto tneg = solve_triangle({hold, bc::Radiation{{{0, 1}}, -0.2, 0.0}}, 1.0, &prev);
    for (double v : tneg) EXPECT_NEAR(v, 300.0, 1e-9);
    // Emissivity 1.5 acts as 1.
    auto t15 = solve_triangle({hold, bc::Radiation{{{0, 1}}, 1.5, 250.0}}, 1.0, &prev);
    auto t1 = solve_triangle({hold, bc::Radiation{{{0, 1}}, 1.0, 250.0}}, 1.0, &prev);
    ASSERT_EQ(t15.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(t15[i], t1[i]);
    // Linearisation at T* = 400: node 1 balances 0.5 (T1 - T0) + c T1 = r with
    // c = 2 sigma 400^3 and r = sigma (3 400^4 + 250^4) / 2; node 0 likewise
    // with its conduction to node 2. Solve the 2x2 system by hand.
    const double sigma = bc::kStefanBoltzmann;
    const double c = 4.0 * sigma * 400.0 * 400.0 * 400.0 / 2.0;
    const double r = sigma * (3.0 * std::pow(400.0, 4) + std::pow(250.0, 4)) / 2.0;
    // [1 + c, -0.5; -0.5, 0.5 + c] [T0; T1] = [r + 150; r]
    const double a11 = 1.0 + c, a12 = -0.5, a22 = 0.5 + c;
    const double b1 = r + 150.0, b2 = r;
    const double det = a11 * a22 - a12 * a12;
    EXPECT_NEAR(t1[0], (b1 * a22 - a12 * b2) / det, 1e-8);
    EXPECT_NEAR(t1[1], (a11 * b2 - a12 * b1) / det, 1e-8);
    // Previous temperatures of 0 K linearise at 1 K instead.
    const std::vector<double> cold{0.0, 0.0, 0.0};
    const std::vector<double> one{1.0, 1.0, 1.0};
    auto tc = solve_triangle({hold, bc::Radiation{{{0, 1}}, 1.0, 250.0}}, 1.0, &cold);
    auto to = solve_triangle({hold, bc::Radiation{{{0, 1}}, 1.0, 250.0}}, 1.0, &one);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(tc[i], to[i]);
}

}  // namespace
}  // namespace strovane::thermal
