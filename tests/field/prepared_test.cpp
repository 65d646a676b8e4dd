#include "field/prepared.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/numeric.hpp"
#include "support/field_problems.hpp"

namespace strovane::field {
namespace {

using testing::near_rel;
using testing::square_problem;

BhCurve curve(std::vector<BhPoint> pts, double lo = 1.0, double hi = 10000.0) {
    BhCurve c;
    c.points = std::move(pts);
    c.mu_r_min = lo;
    c.mu_r_max = hi;
    return c;
}

TEST(BhSecant, InterpolatesExtrapolatesAndClamps) {
    const BhCurve c = curve({{0, 0}, {1, 100}}, 1.0, 1e9);
    // B below 1e-4 (and NaN) is evaluated at 1e-4 on the first segment: H = 0.01.
    EXPECT_TRUE(near_rel(c.secant_mu_r(0.0), 1e-4 / (0.01 * numeric::kMu0), 1e-12));
    EXPECT_EQ(c.secant_mu_r(std::nan("")), c.secant_mu_r(0.0));
    EXPECT_EQ(c.secant_mu_r(-0.5), c.secant_mu_r(0.5));
    EXPECT_TRUE(near_rel(c.secant_mu_r(0.5), 0.5 / (50.0 * numeric::kMu0), 1e-12));
    // Above the last point the last slope continues: H(3) = 300.
    EXPECT_TRUE(near_rel(c.secant_mu_r(3.0), 3.0 / (300.0 * numeric::kMu0), 1e-12));
    EXPECT_TRUE(near_rel(curve({{0, 0}, {1, 100}}).secant_mu_r(0.0), 7957.747154594767, 1e-12));
    EXPECT_EQ(curve({{0, 0}, {1, 100}}, 1.0, 5000.0).secant_mu_r(0.0), 5000.0);
    EXPECT_EQ(curve({{0, 0}, {1, 100}}, 1.0, 50.0).secant_mu_r(1.0), 50.0);
    // A flat first segment gives H below 1e-9: the upper clamp decides.
    EXPECT_EQ(curve({{0, 0}, {1, 0}, {2, 100}}).secant_mu_r(0.5), 10000.0);
    // Saturated far out: the lower clamp.
    EXPECT_EQ(curve({{0, 0}, {1, 100}, {2, 1e9}}, 2.0, 100.0).secant_mu_r(50.0), 2.0);
}

// On a table of a few hundred points the segment is found by bisection: at
// every point B_k exactly (the segment that ends there), just above it (the
// next one) and halfway along, the value is that of the segment's own line.
TEST(BhSecant, FindsTheSegmentOnALongTable) {
    std::vector<BhPoint> pts;
    for (int k = 0; k <= 250; ++k) pts.push_back({k / 100.0, 10.0 * k + 0.5 * k * k + std::sqrt(3.0 * k)});
    const BhCurve c = curve(pts, 1.0, 1e9);
    const auto on_segment = [&](size_t k, double b) {
        const BhPoint& p0 = pts[k];
        const BhPoint& p1 = pts[k + 1];
        const double h = p0.h_a_per_m + (p1.h_a_per_m - p0.h_a_per_m) * (b - p0.b_t) / (p1.b_t - p0.b_t);
        return b / (h * numeric::kMu0);
    };
    for (size_t k = 1; k + 1 < pts.size(); ++k) {
        const double b = pts[k].b_t;
        EXPECT_EQ(c.secant_mu_r(b), on_segment(k - 1, b)) << "at point " << k;
        const double above = std::nextafter(b, 10.0);
        EXPECT_EQ(c.secant_mu_r(above), on_segment(k, above)) << "just above point " << k;
        const double mid = 0.5 * (b + pts[k + 1].b_t);
        EXPECT_EQ(c.secant_mu_r(-mid), on_segment(k, mid)) << "inside segment " << k;
    }
    EXPECT_EQ(c.secant_mu_r(2.5), on_segment(249, 2.5));
}

TEST(BhSecant, PicardUpdateRelaxesCapsAndReportsWorst) {
    MagnetostaticProblem p = square_problem();
    // Saturated iron at 1 T gives target mu_r = 1/(mu0 H): choose H for 100 and 5000.
    const double h100 = 1.0 / (100.0 * numeric::kMu0), h5000 = 1.0 / (5000.0 * numeric::kMu0);
    p.materials = {MaterialModel::linear(1.0), MaterialModel::nonlinear(curve({{0, 0}, {1, h100}}, 1.0, 1e6)),
                   MaterialModel::nonlinear(curve({{0, 0}, {1, h5000}}, 1.0, 1e6))};
    p.elements[0].material_id = 0;
    p.elements[1].material_id = 1;
    p.elements[2].material_id = 2;
    p.elements[3].material_id = 1;
    std::vector<ElementMaterialState> states(4, material_state(1000.0));
    std::vector<FieldElementField> fields(4, FieldElementField{1.0, 0.0, 1.0});
    auto worst = update_nonlinear_states_with_policy(p, states, fields, 0.1, 1.5);
    ASSERT_TRUE(worst.has_value());
    EXPECT_EQ(states[0].mu_r, 1000.0);  // linear material keeps its state
    EXPECT_TRUE(near_rel(states[1].mu_r, 910.0, 1e-9));
    EXPECT_TRUE(near_rel(states[2].mu_r, 1400.0, 1e-9));
    EXPECT_TRUE(near_rel(states[1].reluctivity, 1.0 / (910.0 * numeric::kMu0), 1e-9));
    // Relative changes 0.9 (elements 1 and 3) and 4 (element 2).
    EXPECT_EQ(worst->element_index, 2u);
    EXPECT_TRUE(near_rel(worst->relative_change, 4.0, 1e-9));
    EXPECT_TRUE(near_rel(worst->relaxed_change, 0.4, 1e-9));
    EXPECT_EQ(worst->previous_mu_r, 1000.0);

    std::vector<ElementMaterialState> full(4, material_state(1000.0));
    auto capped = update_nonlinear_states_with_policy(p, full, fields, 1.0, 1.5);
    EXPECT_TRUE(near_rel(full[2].mu_r, 1500.0, 1e-12));
    EXPECT_TRUE(near_rel(capped->applied_mu_r, 1500.0, 1e-12));
    EXPECT_TRUE(near_rel(full[1].mu_r, 1000.0 / 1.5, 1e-12));

    // Ties report the first element.
    p.elements[2].material_id = 1;
    std::vector<ElementMaterialState> tie(4, material_state(1000.0));
    EXPECT_EQ(update_nonlinear_states_with_policy(p, tie, fields, 0.1, 1.5)->element_index, 1u);

    // No nonlinear element: no update.
    std::vector<ElementMaterialState> lin(4, material_state(1000.0));
    EXPECT_FALSE(update_nonlinear_states_with_policy(square_problem(), lin, fields, 0.1, 1.5).has_value());
}

TEST(PreparedFieldSystem, PenaltySlotsAndCompletion) {
    MagnetostaticProblem p = testing::slab_problem();
    p.boundaries.paired_nodes = {{{1, 11}, PairedBoundaryKind::Periodic}, {{2, 12}, PairedBoundaryKind::AntiPeriodic}};
    auto sys = PreparedFieldSystem::create(p, p.boundaries);
    ASSERT_TRUE(sys.ok()) << sys.error();
    EXPECT_EQ(sys->pattern_ready, 1u);
    ASSERT_EQ(sys->boundary_slots.size(), 8u);
    const std::pair<size_t, size_t> rc[] = {{1, 1}, {1, 11}, {11, 1}, {11, 11}, {2, 2}, {2, 12}, {12, 2}, {12, 12}};
    const double val[] = {1e10, -1e10, -1e10, 1e10, 1e10, 1e10, 1e10, 1e10};
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(sys->boundary_slots[i].first, *sys->pattern.slot_of(rc[i].first, rc[i].second)) << i;
        EXPECT_EQ(sys->boundary_slots[i].second, val[i]) << i;
    }
    EXPECT_EQ(sys->dirichlet_nodes, p.boundaries.dirichlet_az_zero_nodes);

    std::vector<ElementMaterialState> states(p.elements.size(), material_state(1.0));
    AssembledSystem a = sys->assemble(p, states);
    const double k_1_11_before = a.matrix.values[*sys->pattern.slot_of(1, 11)];
    EXPECT_EQ(k_1_11_before, 0.0);  // no triangle couples 1 and 11
    ASSERT_TRUE(sys->complete(a.matrix, a.rhs).ok());
    EXPECT_EQ(a.matrix.values[*sys->pattern.slot_of(1, 11)], -1e10);
    EXPECT_EQ(a.matrix.values[*sys->pattern.slot_of(2, 12)], 1e10);
    EXPECT_EQ(a.matrix.values[*sys->pattern.slot_of(0, 0)], 1.0);  // Dirichlet row
    EXPECT_EQ(a.rhs[0], 0.0);

    sparse::CsrMatrix other = sys->pattern.zero_matrix();
    EXPECT_TRUE(sys->assert_pattern_identity(other).ok());
    other.col_idx[3] += 1;
    auto bad = sys->assert_pattern_identity(other);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "prepared field system CSR structure changed during refill");

    MagnetostaticProblem broken = p;
    broken.boundaries.paired_nodes.push_back({{6, 6}, PairedBoundaryKind::Periodic});
    auto err = PreparedFieldSystem::create(broken, broken.boundaries);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error(), "paired boundary 2 pairs a node with itself");

    // Unless its caller has just validated the problem, preparing checks
    // the mesh too, and says which triangle is at fault.
    MagnetostaticProblem stray = p;
    stray.triangles[3][1] = stray.nodes.size();
    auto refused = PreparedFieldSystem::create(stray, stray.boundaries);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "triangle 3 contains an out-of-range node index");
}

TEST(PreparedFieldSystem, AssemblySourcesAndDegenerateTriangle) {
    // Unit right triangle (0,0),(1,0),(0,1): gradients (-1,-1), (1,0), (0,1), area 0.5.
    MagnetostaticProblem p;
    p.nodes = {{0, 0}, {1, 0}, {0, 1}, {2, 2}};
    p.triangles = {{0, 1, 2}, {1, 3, 3}};  // the second is degenerate (never validated here)
    p.materials = {MaterialModel::linear(1.0)};
    p.elements = {ElementPhysics{0, 6.0, {1.0, 0.5}, 2.0}, ElementPhysics{0, 6.0, {1.0, 0.5}, 2.0}};
    p.boundaries.dirichlet_az_zero_nodes = {0};
    auto pattern = sparse::ElementCsrAssemblyPattern::from_triangles(4, p.triangles, {});
    ASSERT_TRUE(pattern.ok());
    PreparedFieldSystem sys;
    sys.pattern = std::move(*pattern);
    sys.pattern_ready = 1;
    const ElementMaterialState st{1.0, 1.0};  // nu = 1 for readable numbers
    std::vector<ElementMaterialState> states{st, st};
    AssembledSystem a = sys.assemble(p, states);
    const auto& slots = sys.pattern.element_slots[0];
    const double expected_k[9] = {1.0, -0.5, -0.5, -0.5, 0.5, 0.0, -0.5, 0.0, 0.5};
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(a.matrix.values[slots[i]], expected_k[i]) << i;
    // Node a: (g_ay Mx - My g_ax) nu s area + area J / 3 = (g_ay - 0.5 g_ax) + 1.
    EXPECT_DOUBLE_EQ(a.rhs[0], (-1.0 + 0.5) + 1.0);
    EXPECT_DOUBLE_EQ(a.rhs[1], (0.0 - 0.5) + 1.0);
    EXPECT_DOUBLE_EQ(a.rhs[2], (1.0 - 0.0) + 1.0);
    EXPECT_EQ(a.rhs[3], 0.0);
    auto f = compute_element_fields(p, std::vector<double>{0.0, 1.0, 2.0, 5.0});
    // grad A = (1, 2): bx = 2, by = -1.
    EXPECT_EQ(f[0].bx, 2.0);
    EXPECT_EQ(f[0].by, -1.0);
    EXPECT_DOUBLE_EQ(f[0].b_mag, std::sqrt(5.0));
    EXPECT_EQ(f[1].b_mag, 0.0);
}

}  // namespace
}  // namespace strovane::field
