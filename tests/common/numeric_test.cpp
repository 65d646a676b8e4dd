#include "common/numeric.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mesh/geometry.hpp"

using namespace strovane;

namespace {
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Equal as values, with NaN equal to NaN.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }
}  // namespace

// The two NaN rules differ only where the first operand is NaN.
TEST(Numeric, NanRulesOfMaximumAndMinimum) {
    struct Case {
        double a, b, ignoring_max, ignoring_min, skipping_max;
    } cases[] = {
        {1.0, 2.0, 2.0, 1.0, 2.0},
        {2.0, kNan, 2.0, 2.0, 2.0},
        {kNan, 2.0, 2.0, 2.0, kNan},
        {kNan, kNan, kNan, kNan, kNan},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(same(numeric::max_ignoring_nan(c.a, c.b), c.ignoring_max)) << c.a << " " << c.b;
        EXPECT_TRUE(same(numeric::min_ignoring_nan(c.a, c.b), c.ignoring_min)) << c.a << " " << c.b;
        EXPECT_TRUE(same(numeric::max_skipping_nan_value(c.a, c.b), c.skipping_max)) << c.a << " " << c.b;
    }
}

TEST(Numeric, EuclideanRemainderAndCircleSpans) {
    EXPECT_EQ(numeric::rem_euclid(-90.0, 360.0), 270.0);
    EXPECT_EQ(numeric::rem_euclid(725.0, 360.0), 5.0);
    EXPECT_TRUE(mesh::spans_full_circle(360.0 + 5e-7));
    EXPECT_FALSE(mesh::spans_full_circle(-360.0));
    EXPECT_TRUE(mesh::spans_full_circle_either_sense(-360.0));
    EXPECT_FALSE(mesh::spans_full_circle_either_sense(90.0));
}

// Nearest pole of a 4-pole rotor whose pole 0 sits at 10 degrees; a
// direction past the last pole wraps to pole 0.
TEST(Numeric, NearestPoleAxis) {
    const double off = 10.0 * numeric::kDegToRad;
    const auto a = mesh::nearest_pole_axis(110.0 * numeric::kDegToRad, off, 4);
    EXPECT_EQ(a.index, 1u);
    EXPECT_NEAR(a.angle_rad, 100.0 * numeric::kDegToRad, 1e-12);
    const auto b = mesh::nearest_pole_axis(-30.0 * numeric::kDegToRad, off, 4);
    EXPECT_EQ(b.index, 0u);
    EXPECT_NEAR(b.angle_rad, off, 1e-12);
    EXPECT_TRUE(std::isnan(mesh::nearest_pole_axis(0.5, 0.0, 0).angle_rad));
}
