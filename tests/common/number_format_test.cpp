/*
 * Pins the exact text that doubles get in JSON output and in messages. A table fixes the JSON
 * layout and a sweep over bit patterns checks that this text loses nothing; the remaining tests
 * cover the message forms, from fixed digits to shortened histories. The forms are not
 * interchangeable: 1e16 is 1e+16 in JSON, 10000000000000000 for display and 1e16 for debug. The
 * tests share no state and can run in any order.
 */
#include "common/number_format.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace strovane::number_format;

TEST(NumberFormat, JsonFloatLayout) {
    struct Case {
        double v;
        const char* text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Plain notation holds from 1e-5 up to just below 1e16, with ".0" added to whole numbers;
    // outside it an exponent is used, with a plus sign when positive. Zero keeps its sign. JSON
    // has no token for NaN or infinity, so these become null.
    const Case cases[] = {
        {5.0, "5.0"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {2.5e-300, "2.5e-300"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {5e-324, "5e-324"},
        {0.1, "0.1"},
        {795774.7154594767, "795774.7154594767"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {9999999999999998.0, "9999999999999998.0"},
        {-123.25, "-123.25"},
        {1.25e-5, "0.0000125"},
        {0.00012, "0.00012"},
        {123456.0, "123456.0"},
        {1.5e15, "1500000000000000.0"},
        {12.681573321296655, "12.681573321296655"},
        {1.25e-10, "1.25e-10"},
        {1e100, "1e+100"},
        {-4.5e-100, "-4.5e-100"},
        {std::nan(""), "null"},
        {inf, "null"},
        {-inf, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_json_f64(c.v), c.text) << c.text;
}

// Every finite double reads back from its text to the same bits, in both
// notations and across their border (bit patterns spread over all exponents).
TEST(NumberFormat, JsonFloatReadsBackExactly) {
    // A fixed seed makes every run check the same values; the unsigned multiplication wraps by
    // design of the generator.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    size_t checked = 0;
    for (int i = 0; i < 200000; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        double v = 0.0;
        std::memcpy(&v, &state, sizeof v);
        if (!std::isfinite(v)) continue;
        // Every other value is pulled to 2^-21 .. 2^54, about the plain range.
        if (i % 2 == 1) {
            int exponent = 0;
            // frexp leaves a magnitude in [0.5, 1) and its exponent is dropped for one from -20 to
            // 54. For i = 1 that is -19, giving a magnitude from 2^-20 to below 2^-19.
            v = std::ldexp(std::frexp(v, &exponent), (i % 75) - 20);
        }
        const std::string text = format_json_f64(v);
        double back = 0.0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(r.ec, std::errc()) << text;
        // The whole text must be consumed, otherwise a valid number followed by stray characters
        // would pass.
        ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
        // Compares bits, since == would accept 0.0 for -0.0.
        ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
        ++checked;
    }
    // Guards against a loop that skips nearly everything and so passes without testing.
    EXPECT_GT(checked, 100000u);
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
    // A tie goes to the even digit, so 2.5 gives 2 and not 3.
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
    // Debug form is still plain at 1e-4 but has an exponent at 1e-5, where JSON stays plain.
    EXPECT_EQ(fmt_debug(1e-4), "0.0001");
    EXPECT_EQ(fmt_debug(1.5e-7), "1.5e-7");
    const double xs[] = {1.0, 2.5};
    EXPECT_EQ(fmt_debug_list(xs, 2), "[1.0, 2.5]");
}

// A residual history is written whole up to ten entries; a longer one keeps
// its first and last five and says how many there were.
TEST(NumberFormat, ResidualHistoryKeepsItsEndsAndCount) {
    std::vector<double> h;
    for (int i = 0; i < 1000; ++i) h.push_back(1.0 / (i + 1));
    struct Case {
        size_t n;
        std::string want;
    };
    // Entry k, counted from 1, is 1/k, so the text shows which were kept. With 11 entries just 1/6
    // is dropped, yet the marker and the count already appear.
    const Case cases[] = {
        {0, "[]"},
        {1, "[1.0]"},
        {10,
         "[1.0, 0.5, 0.3333333333333333, 0.25, 0.2, 0.16666666666666666, 0.14285714285714285, 0.125, "
         "0.1111111111111111, 0.1]"},
        {11,
         "[1.0, 0.5, 0.3333333333333333, 0.25, 0.2, ..., 0.14285714285714285, 0.125, 0.1111111111111111, 0.1, "
         "0.09090909090909091] (11 entries)"},
        {1000,
         "[1.0, 0.5, 0.3333333333333333, 0.25, 0.2, ..., 0.001004016064257028, 0.0010030090270812437, "
         "0.001002004008016032, 0.001001001001001001, 0.001] (1000 entries)"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt_debug_history(h.data(), c.n), c.want) << c.n;
}
