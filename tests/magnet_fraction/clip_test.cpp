/*
 * Checks clip_half_plane, which cuts a polygon along a line through the origin and keeps one side.
 * The table test compares the result vertex by vertex, so the starting vertex, the order and
 * repeated points all count as part of the contract. The second test feeds one clip's output into
 * another to cut out a wedge between two rays, and there compares only areas through
 * shoelace_area.
 */
#include "magnet_fraction/clip.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace strovane::magnet_fraction {
namespace {

using Poly = std::vector<Vertex>;

// The modulo closes the polygon by pairing the last vertex with the first. The absolute value
// makes the winding direction irrelevant, and an empty polygon gives 0 because the loop never
// runs.
double shoelace_area(const Poly& p) {
    double twice = 0.0;
    for (size_t i = 0; i < p.size(); ++i) {
        const Vertex& a = p[i];
        const Vertex& b = p[(i + 1) % p.size()];
        twice += a[0] * b[1] - b[0] * a[1];
    }
    return std::fabs(twice) / 2.0;
}

TEST(ClipHalfPlane, SutherlandHodgmanCases) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        Poly polygon;
        bool keep_positive;
        // Normal of the cutting line: a vertex's side is the sign of nx*x + ny*y. With (1, 0) the
        // side value is x, so the first case drops both vertices at x = 1 and gains crossings at y
        // = 0.5 and y = -0.5.
        double nx, ny;
        Poly expected;
    };
    const Case cases[] = {
        {"triangle cut to x <= 0", {{1, -1}, {1, 1}, {-1, 0}}, false, 1, 0, {{0, 0.5}, {-1, 0}, {0, -0.5}}},
        {"triangle cut to x >= 0", {{1, -1}, {1, 1}, {-1, 0}}, true, 1, 0, {{1, 1}, {0, 0.5}, {0, -0.5}, {1, -1}}},
        {"wholly inside: starts at p1, ends at p0", {{1, 1}, {2, 1}, {2, 2}}, true, 0, 1, {{2, 1}, {2, 2}, {1, 1}}},
        {"wholly outside", {{1, 1}, {2, 1}, {2, 2}}, false, 0, 1, {}},
        // A vertex on the line is inside on either side; an edge that ends on
        // the line gives the crossing point and then the same point again.
        {"vertex on the line, keep positive", {{0, 0}, {1, -1}, {1, 1}}, true, 0, 1, {{0, 0}, {1, 0}, {1, 1}, {0, 0}}},
        {"vertex on the line, keep negative",
         {{0, 0}, {1, -1}, {1, 1}},
         false,
         0,
         1,
         {{1, -1}, {1, 0}, {0, 0}, {0, 0}}},
        {"sliver within 1e-15, keep positive",
         {{1, 5e-16}, {2, 5e-16}, {2, -1e-16}},
         true,
         0,
         1,
         {{2, 5e-16}, {2, -1e-16}, {1, 5e-16}}},
        {"sliver within 1e-15, keep negative",
         {{1, 5e-16}, {2, 5e-16}, {2, -1e-16}},
         false,
         0,
         1,
         {{2, 5e-16}, {2, -1e-16}, {1, 5e-16}}},
        {"NaN vertex is outside", {{nan, nan}}, true, 0, 1, {}},
        {"one vertex inside", {{1, 1}}, true, 0, 1, {{1, 1}}},
        {"one vertex outside", {{1, -1}}, true, 0, 1, {}},
        {"empty", {}, true, 1, 0, {}},
        // Side values closer than 1e-18: the crossing is the edge's end vertex.
        {"tiny denominator",
         {{-1.0000000001e-15, 0}, {-0.9999999999e-15, 5}},
         true,
         1,
         0,
         {{-0.9999999999e-15, 5}, {-0.9999999999e-15, 5}, {-1.0000000001e-15, 0}}},
    };
    for (const auto& c : cases) {
        Poly out = clip_half_plane(c.polygon, c.keep_positive, c.nx, c.ny);
        // Sizes must match before the loop, which indexes c.expected by positions in out.
        ASSERT_EQ(out.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i][0], c.expected[i][0]) << c.what << " vertex " << i;
            EXPECT_EQ(out[i][1], c.expected[i][1]) << c.what << " vertex " << i;
        }
    }
}

TEST(ClipHalfPlane, TwoPassesKeepAnAngularWindow) {
    // The part of the unit right triangle between the rays at 0 and 45 degrees.
    const Poly tri = {{0, 0}, {1, 0}, {0, 1}};
    const double t1 = 0.0, t2 = std::numbers::pi / 4;
    // With normal (-sin t, cos t), a point at angle a and radius r has side value r*sin(a - t).
    // Keeping the positive side therefore keeps angles from t1 upwards, and the negative side in
    // the next pass those up to t2.
    Poly a = clip_half_plane(tri, true, -std::sin(t1), std::cos(t1));
    Poly b = clip_half_plane(a, false, -std::sin(t2), std::cos(t2));
    // The wedge has corners (0,0), (1,0) and (0.5,0.5), half of the triangle's area of 0.5.
    EXPECT_NEAR(shoelace_area(b), 0.25, 1e-15);
    // The complementary window [45, 90] degrees holds the rest.
    Poly c = clip_half_plane(clip_half_plane(tri, true, -std::sin(t2), std::cos(t2)), false,
                             -std::sin(std::numbers::pi / 2), std::cos(std::numbers::pi / 2));
    EXPECT_NEAR(shoelace_area(c), 0.25, 1e-15);
}

}  // namespace
}  // namespace strovane::magnet_fraction
