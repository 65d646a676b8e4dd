#include "assembly/motor_system.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <cmath>
#include <numbers>
#include <optional>

#include "materials/props.hpp"
#include "support/scattered_grid.hpp"

namespace strovane::assembly {
namespace {

using materials::MaterialProps;
using materials::reluctivities;
using materials::source_coefficients;

MaterialProps with_nu(double nu, double br_t = 0.0, double angle = 0.0) {
    MaterialProps p;
    p.nu = nu;
    p.br_t = br_t;
    p.magnetization_angle = angle;
    return p;
}

// Unit square split along its diagonal: triangle 0 = (0,0),(1,0),(1,1), triangle 1 = (0,0),(1,1),(0,1).
mesh::TriMesh unit_square() {
    mesh::TriMesh m;
    m.nodes = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    m.triangles = {{0, 1, 2}, {0, 2, 3}};
    m.regions = {mesh::Region::StatorYoke, mesh::Region::Magnet};
    return m;
}

std::vector<std::vector<double>> dense(const sparse::CsrMatrix& a) {
    std::vector<std::vector<double>> d(a.nrows, std::vector<double>(a.ncols, 0.0));
    for (size_t r = 0; r < a.nrows; ++r) {
        for (size_t p = a.row_ptr[r]; p < a.row_ptr[r + 1]; ++p) d[r][a.col_idx[p]] += a.values[p];
    }
    return d;
}

TEST(MotorStiffness, RightTriangleTriplesInRowMajorOrder) {
    mesh::TriMesh m;
    m.nodes = {{0, 0}, {1, 0}, {0, 1}};
    m.triangles = {{0, 1, 2}};
    const std::vector<MaterialProps> props = {with_nu(1.0)};
    sparse::CooMatrix coo = assemble_stiffness(m, reluctivities(props));
    // The couplings (1,2) and (2,1) are exact zeros and are not stored.
    EXPECT_EQ(coo.rows, (std::vector<size_t>{0, 0, 0, 1, 1, 2, 2}));
    EXPECT_EQ(coo.cols, (std::vector<size_t>{0, 1, 2, 0, 1, 0, 2}));
    EXPECT_EQ(coo.values, (std::vector<double>{1.0, -0.5, -0.5, -0.5, 0.5, -0.5, 0.5}));
    EXPECT_EQ(coo.nrows, 3u);
}

TEST(MotorStiffness, TwoMaterialSquareMatchesHandAssembly) {
    // nu = 1 in triangle 0 and nu = 2 in triangle 1; each triangle has area
    // 1/2 and gradients (-1,0),(1,-1),(0,1) resp. (0,-1),(1,0),(-1,1).
    const std::vector<MaterialProps> props = {with_nu(1.0), with_nu(2.0)};
    mesh::TriMesh m = unit_square();
    const std::vector<std::vector<double>> expected = {
        {1.5, -0.5, 0.0, -1.0},
        {-0.5, 1.0, -0.5, 0.0},
        {0.0, -0.5, 1.5, -1.0},
        {-1.0, 0.0, -1.0, 2.0},
    };
    sparse::CsrMatrix k = assemble_stiffness(m, reluctivities(props)).to_csr();
    EXPECT_EQ(dense(k), expected);
    // The zero couplings of the diagonal (0,2) and of (1,3) are not part of the structure.
    EXPECT_EQ(k.values.size(), 12u);

    // Vertex order does not change the matrix.
    m.triangles = {{2, 1, 0}, {3, 2, 0}};
    EXPECT_EQ(dense(assemble_stiffness(m, reluctivities(props)).to_csr()), expected);

    // A degenerate triangle adds nothing.
    m.nodes.push_back({2, 2});
    m.triangles.push_back({0, 2, 4});  // collinear
    const std::vector<MaterialProps> three = {with_nu(1.0), with_nu(2.0), with_nu(5.0)};
    sparse::CooMatrix coo = assemble_stiffness(m, reluctivities(three));
    EXPECT_EQ(coo.values.size(), 14u);
}

TEST(MotorSource, CurrentAndMagnetLoadsMatchHandComputation) {
    mesh::TriMesh m = unit_square();
    // Triangle 0 carries 3 A/m^2; triangle 1 is a magnet, br 1 T, nu 2.
    const std::vector<double> j = {3.0, 0.0};
    const double half_pi = std::numbers::pi / 2;

    // theta = 0: node load g_y nu br area -> node 0: -1, node 2: 0, node 3: +1.
    std::vector<double> b = assemble_source(
        m, source_coefficients(std::vector<MaterialProps>{with_nu(1.0), with_nu(2.0, 1.0, 0.0)}).view(), j);
    ASSERT_EQ(b.size(), 4u);
    EXPECT_DOUBLE_EQ(b[0], 0.5 - 1.0);
    EXPECT_DOUBLE_EQ(b[1], 0.5);
    EXPECT_DOUBLE_EQ(b[2], 0.5);
    EXPECT_DOUBLE_EQ(b[3], 1.0);

    // theta = 90 degrees: node load -g_x nu br area -> node 2: -1, node 3: +1.
    b = assemble_source(
        m, source_coefficients(std::vector<MaterialProps>{with_nu(1.0), with_nu(2.0, 1.0, half_pi)}).view(), j);
    EXPECT_NEAR(b[0], 0.5, 1e-15);
    EXPECT_DOUBLE_EQ(b[2], 0.5 - 1.0);
    EXPECT_NEAR(b[3], 1.0, 1e-15);

    // Magnet weights scale the magnet term only; a zero weight switches it off.
    const std::vector<MaterialProps> magnets = {with_nu(1.0, 1.0, 0.0), with_nu(2.0, 1.0, 0.0)};
    const std::vector<double> weights = {0.0, 0.5};
    b = assemble_source(m, source_coefficients(magnets).view(), j, std::span<const double>(weights));
    EXPECT_DOUBLE_EQ(b[0], 0.5 - 0.5);
    EXPECT_DOUBLE_EQ(b[1], 0.5);
    EXPECT_DOUBLE_EQ(b[3], 0.5);

    // No remanence, no magnet load, whatever the angle.
    b = assemble_source(m, source_coefficients(std::vector<MaterialProps>{with_nu(1.0), with_nu(2.0, 0.0, 1.0)}).view(),
                        std::vector<double>{0, 0});
    EXPECT_EQ(b, (std::vector<double>{0, 0, 0, 0}));
}

TEST(MotorSource, CurrentThresholdAndDegenerateTriangles) {
    mesh::TriMesh m = unit_square();
    const std::vector<MaterialProps> air = {with_nu(1.0), with_nu(1.0)};
    EXPECT_EQ(assemble_source(m, source_coefficients(air).view(), std::vector<double>{1e-13, -1e-13}),
              (std::vector<double>{0, 0, 0, 0}));
    std::vector<double> b = assemble_source(m, source_coefficients(air).view(), std::vector<double>{1e-11, 0.0});
    EXPECT_DOUBLE_EQ(b[1], 0.5 * 1e-11 / 3.0);
    EXPECT_EQ(b[3], 0.0);

    mesh::TriMesh line;
    line.nodes = {{0, 0}, {1, 1}, {2, 2}};
    line.triangles = {{0, 1, 2}};
    b = assemble_source(line, source_coefficients(std::vector<MaterialProps>{with_nu(1.0, 1.2, 0.3)}).view(),
                        std::vector<double>{5e6});
    EXPECT_EQ(b, (std::vector<double>{0, 0, 0}));
}

// A grid of 120 x 120 cells (28,800 triangles: the loads are split by node
// ranges over the pool) with its node numbers scattered as a mesher's are and
// its nodes moved off the grid lines; magnets, currents and both at once in
// different triangles, so that a node's loads differ and their sum has the
// bits of one order only. Some triangles take each early out: a current
// below the threshold, a zero magnet weight, a weight or current missing, a
// node out of range.
TEST(MotorSource, LoadsHaveOneThreadsBitsOnAnyPool) {
    mesh::TriMesh m = strovane::testing::scattered_grid(120);
    const size_t kNodes = m.nodes.size();
    m.triangles.push_back({m.triangles[0][0], m.triangles[0][1], kNodes});  // out of range: skipped
    const size_t n = m.triangles.size();
    std::vector<MaterialProps> props(n);
    std::vector<double> j(n - 100, 0.0), weights(n - 100, 1.0);
    for (size_t t = 0; t < n; ++t) {
        const double td = static_cast<double>(t);
        props[t] =
            t % 3 == 0 ? with_nu(700.0 + td, 1.0 + 0.01 * static_cast<double>(t % 13), 0.7 * td) : with_nu(800.0);
        if (t < j.size())
            j[t] = t % 11 == 0 ? 1e-13 : (t % 2 == 0 ? 1e6 * (1.0 + 0.1 * static_cast<double>(t % 7)) : 0.0);
        if (t < weights.size() && t % 4 == 1) weights[t] = 0.0;
        if (t < weights.size() && t % 4 == 2) weights[t] = 0.25 + 0.5 * static_cast<double>(t % 5);
    }
    const auto coefficients = source_coefficients(props);
    const struct {
        const char* name;
        std::optional<std::span<const double>> weight;
    } cases[] = {{"no magnet weights", std::nullopt}, {"magnet weights", std::span<const double>(weights)}};
    for (const auto& c : cases) {
        std::vector<double> one;
        tbb::task_arena(1).execute([&] { one = assemble_source(m, coefficients.view(), j, c.weight); });
        ASSERT_EQ(one.size(), kNodes);
        EXPECT_GT(std::count_if(one.begin(), one.end(), [](double b) { return b != 0.0; }),
                  0.9 * static_cast<double>(kNodes))
            << c.name;
        for (int threads : {2, 3, 8}) {
            std::vector<double> b;
            tbb::task_arena(threads).execute([&] { b = assemble_source(m, coefficients.view(), j, c.weight); });
            EXPECT_EQ(b, one) << c.name << ", " << threads << " threads";
        }
    }
}

TEST(MotorSystem, SolvedSquareAgreesWithTheHandSolution) {
    // Nodes 0, 1, 3 held at A = 0, node 2 free: K22 A2 = b2.
    const std::vector<MaterialProps> props = {with_nu(1.0), with_nu(2.0)};
    mesh::TriMesh m = unit_square();
    sparse::CsrMatrix k = assemble_stiffness(m, reluctivities(props)).to_csr();
    std::vector<double> b = assemble_source(m, source_coefficients(props).view(), std::vector<double>{3.0, 6.0});
    // b2 = 0.5 * 3 / 3 + 0.5 * 6 / 3 = 1.5; K22 = 1.5 -> A2 = 1.
    const std::vector<size_t> fixed = {0, 1, 3};
    k.apply_dirichlet(b, fixed);
    EXPECT_DOUBLE_EQ(b[2], 1.5);
    EXPECT_DOUBLE_EQ(dense(k)[2][2], 1.5);
    std::vector<double> x = {0, 0, 1.0, 0}, y(4, 0.0);
    k.mul_vec_serial(x, y);
    for (size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(y[i], b[i]) << i;
}

}  // namespace
}  // namespace strovane::assembly
