#include "common/number_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace strovane::number_format;

TEST(NumberFormat, JsonFloatLayout) {
    struct Case { double v; const char* text; };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {5.0, "5.0"}, {1e16, "1e+16"}, {1e15, "1000000000000000.0"}, {1e-5, "0.00001"},
        {1e-6, "1e-6"}, {1.5e-7, "1.5e-7"}, {2.5e-300, "2.5e-300"}, {-0.0, "-0.0"},
        {0.0, "0.0"}, {5e-324, "5e-324"}, {0.1, "0.1"}, {795774.7154594767, "795774.7154594767"},
        {1.7976931348623157e308, "1.7976931348623157e+308"}, {9999999999999998.0, "9999999999999998.0"},
        {-123.25, "-123.25"}, {std::nan(""), "null"}, {inf, "null"}, {-inf, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_json_f64(c.v), c.text) << c.text;
}

TEST(NumberFormat, MessagePlaceholders) {
    EXPECT_EQ(fmt_e(4.27e-9, 2), "4.27e-9");
    EXPECT_EQ(fmt_e(1.0, 2), "1.00e0");
    EXPECT_EQ(fmt_e(350.0, 2), "3.50e2");
    EXPECT_EQ(fmt_e(-1.5e-12, 3), "-1.500e-12");
    EXPECT_EQ(fmt_e(0.0, 2), "0.00e0");
    EXPECT_EQ(fmt_e(std::nan(""), 2), "NaN");
    EXPECT_EQ(fmt_e(std::numeric_limits<double>::infinity(), 2), "inf");
    EXPECT_EQ(fmt_fixed(12.3456, 1), "12.3");
    EXPECT_EQ(fmt_fixed(-0.04, 1), "-0.0");
    EXPECT_EQ(fmt_fixed(2.5, 0), "2");
    EXPECT_EQ(fmt_fixed(-std::numeric_limits<double>::infinity(), 3), "-inf");
}

TEST(NumberFormat, DisplayAndDebugForms) {
    EXPECT_EQ(fmt_display(1.0), "1");
    EXPECT_EQ(fmt_display(0.1), "0.1");
    EXPECT_EQ(fmt_display(1e16), "10000000000000000");
    EXPECT_EQ(fmt_display(1e-7), "0.0000001");
    EXPECT_EQ(fmt_display(-0.0), "-0");
    EXPECT_EQ(fmt_debug(1.0), "1.0");
    EXPECT_EQ(fmt_debug(1e16), "1e16");
    EXPECT_EQ(fmt_debug(1e-5), "1e-5");
    EXPECT_EQ(fmt_debug(1e-4), "0.0001");
    EXPECT_EQ(fmt_debug(1.5e-7), "1.5e-7");
    const double xs[] = {1.0, 2.5};
    EXPECT_EQ(fmt_debug_list(xs, 2), "[1.0, 2.5]");
}
