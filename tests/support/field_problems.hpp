#pragma once
// Small field problems with known discrete solutions.
#include <cmath>
#include <string>
#include <vector>

#include "common/numeric.hpp"
#include "field/types.hpp"

namespace strovane::field::testing {

// 0.1 m square, corners held at A_z = 0, one centre node, four triangles
// counter-clockwise, mu_r 1, J = 1e6 A/m^2 everywhere. With one unknown the
// discrete solution is exact: A_c = mu0 J L^2 / 12 = pi/3000 Wb/m.
inline MagnetostaticProblem square_problem() {
    MagnetostaticProblem p;
    p.nodes = {{0.0, 0.0}, {0.1, 0.0}, {0.1, 0.1}, {0.0, 0.1}, {0.05, 0.05}};
    p.triangles = {{0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}};
    p.materials = {MaterialModel::linear(1.0)};
    p.elements.assign(4, ElementPhysics{0, 1e6, {0.0, 0.0}, 1.0});
    p.boundaries.dirichlet_az_zero_nodes = {0, 1, 2, 3};
    return p;
}

// The square with a saturable material: with uniform |B| the secant equation
// reduces to H(B) = J L / 6 in every element, whatever the curve.
inline MagnetostaticProblem saturable_square_problem() {
    MagnetostaticProblem p = square_problem();
    BhCurve c;
    c.points = {{0.0, 0.0}, {1.0, 200.0}, {1.5, 1000.0}, {2.0, 20000.0}};
    p.materials = {MaterialModel::nonlinear(c)};
    return p;
}

// A coarse M350-50A-like curve: knots every 0.1 T, steep above 1.5 T.
inline BhCurve electrical_steel_curve() {
    BhCurve c;
    c.points = {{0, 0},         {0.1, 28.8935}, {0.2, 41.435},  {0.3, 51.3664}, {0.4, 60.4011}, {0.5, 69.0224},
                {0.6, 77.4218}, {0.7, 85.7084}, {0.8, 94.044},  {0.9, 102.972}, {1.0, 114.47},  {1.1, 135.005},
                {1.2, 183.576}, {1.3, 310.992}, {1.4, 642.712}, {1.5, 1467.91}, {1.6, 3413.68}, {1.7, 7765.6},
                {1.8, 17016.8}, {1.9, 35717.4}, {2.0, 71568.1}, {2.1, 136287},  {2.2, 244935},  {2.3, 411605},
                {2.4, 640804},  {2.5, 919370}};
    c.mu_r_min = 1.0;
    c.mu_r_max = 10000.0;
    return c;
}

// A 20 mm steel square on an n x n grid (n a multiple of 10; cells split
// along alternating diagonals), A_z = 0 on its edge, with an air coil of
// 4 x 4 mm at the centre carrying J and an air gap one cell high from the coil
// to the right edge, which every flux line around the coil crosses. At
// J = 1e8 A/m^2 more than half of the steel is above 1.6 T.
inline MagnetostaticProblem saturable_core_problem(size_t n, double j) {
    MagnetostaticProblem p;
    const double side = 0.02;
    const double h = side / static_cast<double>(n);
    for (size_t row = 0; row <= n; ++row)
        for (size_t col = 0; col <= n; ++col)
            p.nodes.push_back({h * static_cast<double>(col), h * static_cast<double>(row)});
    p.materials = {MaterialModel::nonlinear(electrical_steel_curve()), MaterialModel::linear(1.0)};
    for (size_t row = 0; row < n; ++row)
        for (size_t col = 0; col < n; ++col) {
            const size_t a = row * (n + 1) + col, b = a + 1, c = a + n + 2, d = a + n + 1;
            const double cx = h * (static_cast<double>(col) + 0.5) - side / 2;
            const double cy = h * (static_cast<double>(row) + 0.5) - side / 2;
            const bool coil = std::fabs(cx) < 0.002 && std::fabs(cy) < 0.002;
            const bool gap = cx > 0.002 && cy > 0.0 && cy < h;
            const ElementPhysics el{size_t{coil || gap ? 1u : 0u}, coil ? j : 0.0, {0.0, 0.0}, 1.0};
            if ((row + col) % 2 == 0) {
                p.triangles.push_back({a, b, c});
                p.triangles.push_back({a, c, d});
            } else {
                p.triangles.push_back({a, b, d});
                p.triangles.push_back({b, c, d});
            }
            p.elements.push_back(el);
            p.elements.push_back(el);
        }
    for (size_t row = 0; row <= n; ++row)
        for (size_t col = 0; col <= n; ++col)
            if (row == 0 || col == 0 || row == n || col == n)
                p.boundaries.dirichlet_az_zero_nodes.push_back(row * (n + 1) + col);
    return p;
}

// 40 x 20 mm slab (in metres), 5 x 3 nodes, every cell split along the same
// diagonal, A_z = 0 on x = 0 and x = W, natural edges at y = 0 and y = H. P1
// reproduces the 1-D solution A(x) = mu0 J x (W - x) / 2 at the nodes.
inline MagnetostaticProblem slab_problem() {
    MagnetostaticProblem p;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 5; ++col) p.nodes.push_back({0.01 * col, 0.01 * row});
    for (size_t row = 0; row < 2; ++row)
        for (size_t col = 0; col < 4; ++col) {
            const size_t a = row * 5 + col, b = a + 1, c = a + 6, d = a + 5;
            p.triangles.push_back({a, b, c});
            p.triangles.push_back({a, c, d});
        }
    p.materials = {MaterialModel::linear(1.0)};
    p.elements.assign(p.triangles.size(), ElementPhysics{0, 1e6, {0.0, 0.0}, 1.0});
    p.boundaries.dirichlet_az_zero_nodes = {0, 5, 10, 4, 9, 14};
    return p;
}

inline double slab_exact(double x) { return numeric::kMu0 * 1e6 * x * (0.04 - x) / 2.0; }

inline bool near_rel(double a, double b, double rel) {
    return std::fabs(a - b) <= rel * std::fmax(std::fabs(a), std::fabs(b));
}

// The square as a document text (object form), for reader and process tests.
inline const char* kSquareDocument = R"({
  "kind": "magnetostatic_problem",
  "version": "1.0",
  "units": {"length": "m"},
  "mesh": {
    "nodes": [[0.0, 0.0], [0.1, 0.0], [0.1, 0.1], [0.0, 0.1], [0.05, 0.05]],
    "triangles": [[0, 1, 4], [1, 2, 4], [2, 3, 4], [3, 0, 4]]
  },
  "materials": [{"kind": "linear", "mu_r": 1.0}],
  "elements": [
    {"material_id": 0, "current_density_z_a_per_m2": 1000000.0},
    {"material_id": 0, "current_density_z_a_per_m2": 1000000.0},
    {"material_id": 0, "current_density_z_a_per_m2": 1000000.0},
    {"material_id": 0, "current_density_z_a_per_m2": 1000000.0}
  ],
  "boundaries": {"dirichlet_az_zero_nodes": [0, 1, 2, 3]}
})";

}  // namespace strovane::field::testing
