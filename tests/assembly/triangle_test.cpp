/*
 * Checks triangle_gradients and triangle_has_area on small node lists with hand-known answers.
 * Degenerate and non-finite triangles must give exact zeros, and the two functions must agree on
 * what counts as having area. The remaining tests pin the gradient values, their order under
 * either orientation, and their action on a linear field.
 */
#include "assembly/triangle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace strovane::assembly {
namespace {

using Nodes = std::vector<std::array<double, 2>>;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The first two cases have a twice-area of exactly 0, such as 1*2 - 2*1 for the collinear points;
// in the other two it is infinite or NaN. Comparing with 0.0 also catches a NaN leaking into a
// gradient, since NaN equals nothing.
TEST(TriangleGradients, DegenerateTrianglesGiveZeroAreaAndGradients) {
    const struct {
        const char* name;
        Nodes nodes;
    } cases[] = {
        {"collinear", {{0, 0}, {1, 1}, {2, 2}}},
        {"repeated point", {{0, 0}, {1, 0}, {1, 0}}},
        {"point at infinity", {{0, 0}, {kInf, 0}, {0, 1}}},
        {"NaN coordinate", {{0, 0}, {1, 0}, {0, kNaN}}},
    };
    for (const auto& c : cases) {
        const auto g = triangle_gradients(c.nodes, 0, 1, 2);
        EXPECT_EQ(g.area, 0.0) << c.name;
        for (const auto& d : g.gradients) {
            EXPECT_EQ(d[0], 0.0) << c.name;
            EXPECT_EQ(d[1], 0.0) << c.name;
        }
    }
}

// The mesh check's division-free test answers as the gradients' area does,
// on triangles of either orientation and at the edges of the double range:
// a twice-area that overflows, one whose half underflows to 0, and one just
// above that.
TEST(TriangleGradients, HasAreaAgreesWithTheGradientsArea) {
    // The least positive double. With nodes (0,0), (tiny,0), (0,1) the twice-area is tiny, and its
    // half rounds to 0, so there is no area; 2 * tiny halves exactly to tiny and counts.
    const double tiny = std::numeric_limits<double>::denorm_min();
    // Each coordinate is finite here, but big * big overflows to infinity, so finite inputs alone
    // do not guarantee an area.
    const double big = std::numeric_limits<double>::max();
    const struct {
        const char* name;
        Nodes nodes;
        bool has_area;
    } cases[] = {
        {"counter-clockwise", {{0, 0}, {1, 0}, {0, 1}}, true},
        {"clockwise", {{0, 0}, {0, 1}, {1, 0}}, true},
        {"collinear", {{0, 0}, {1, 1}, {2, 2}}, false},
        {"repeated point", {{0, 0}, {1, 0}, {1, 0}}, false},
        {"point at infinity", {{0, 0}, {kInf, 0}, {0, 1}}, false},
        {"NaN coordinate", {{0, 0}, {1, 0}, {0, kNaN}}, false},
        {"twice-area overflows", {{0, 0}, {big, 0}, {0, big}}, false},
        {"half of the least twice-area is 0", {{0, 0}, {tiny, 0}, {0, 1}}, false},
        {"twice-area of two least steps", {{0, 0}, {2 * tiny, 0}, {0, 1}}, true},
    };
    for (const auto& c : cases) {
        // Both functions are held to the hand-set answer, not just to each other, so a mistake
        // they share would still fail.
        EXPECT_EQ(triangle_has_area(c.nodes, 0, 1, 2), c.has_area) << c.name;
        EXPECT_EQ(triangle_gradients(c.nodes, 0, 1, 2).area > 0.0, c.has_area) << c.name;
    }
}

TEST(TriangleGradients, RightTriangleInEitherOrientation) {
    const Nodes nodes = {{0, 0}, {1, 0}, {0, 1}};
    const auto ccw = triangle_gradients(nodes, 0, 1, 2);
    EXPECT_EQ(ccw.area, 0.5);
    // The corner functions are 1 - x - y, x and y, and these are their gradients. With coordinates
    // of 0 and 1 nothing rounds, which allows exact comparison.
    const double expected[3][2] = {{-1, -1}, {1, 0}, {0, 1}};
    for (size_t a = 0; a < 3; ++a) {
        EXPECT_EQ(ccw.gradients[a][0], expected[a][0]) << a;
        EXPECT_EQ(ccw.gradients[a][1], expected[a][1]) << a;
    }
    // Clockwise listing (0, 2, 1): same area, each corner the same gradient.
    const auto cw = triangle_gradients(nodes, 0, 2, 1);
    EXPECT_EQ(cw.area, 0.5);
    EXPECT_EQ(cw.gradients[0], ccw.gradients[0]);
    // Gradients follow the argument position, not the node number: node 2 was passed second, so
    // its gradient sits at index 1 here and at index 2 in ccw.
    EXPECT_EQ(cw.gradients[1], ccw.gradients[2]);
    EXPECT_EQ(cw.gradients[2], ccw.gradients[1]);
}

TEST(TriangleGradients, GradientsReproduceALinearField) {
    // For u = 3x - 2y + 1, sum_a u_a grad N_a = (3, -2) on any triangle.
    const Nodes nodes = {{0.1, 0.2}, {1.3, -0.4}, {0.7, 0.9}};
    const auto g = triangle_gradients(nodes, 0, 1, 2);
    double gx = 0, gy = 0;
    for (size_t a = 0; a < 3; ++a) {
        // The nodal values are 0.9, 5.7 and 1.3. The constant 1 must drop out, because the three
        // gradients sum to zero.
        const double u = 3 * nodes[a][0] - 2 * nodes[a][1] + 1;
        gx += u * g.gradients[a][0];
        gy += u * g.gradients[a][1];
    }
    // These coordinates are not exact in binary, so the sums carry rounding and need a tolerance.
    EXPECT_NEAR(gx, 3.0, 1e-14);
    EXPECT_NEAR(gy, -2.0, 1e-14);
    // Twice the signed area, worked out apart from the tested code: 1.2 * 0.7 + 0.6 * 0.6 = 1.2,
    // so the area is about 0.6.
    const double det = (1.3 - 0.1) * (0.9 - 0.2) - (0.7 - 0.1) * (-0.4 - 0.2);
    EXPECT_DOUBLE_EQ(g.area, 0.5 * std::fabs(det));
}

}  // namespace
}  // namespace strovane::assembly
