/*
 * Checks the string helpers and the environment value parsers on short inputs with exact expected
 * results. Non-ASCII text is spelled as UTF-8 bytes, so each case fixes the very bytes a helper
 * sees. The larger groups run from tables, and a failed row prints its own input.
 */
#include "common/env.hpp"
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

using namespace strovane;

TEST(Text, TrimLowerQuote) {
    EXPECT_EQ(text::trim_unicode("\xE2\x80\x83 Field\t\xC2\xA0"), "Field");
    EXPECT_EQ(text::trim_unicode(" \xC3\xA9 "), "\xC3\xA9");
    EXPECT_EQ(text::trim_ascii("\t x \r\n"), "x");
    // Only ASCII letters are lowered: C3 89 is a capital E with acute and keeps its bytes.
    EXPECT_EQ(text::ascii_lower("MiXeD\xC3\x89"), "mixed\xC3\x89");
    // The NUL is joined as a one-character std::string because a NUL inside the literal would end
    // its conversion to std::string.
    EXPECT_EQ(text::debug_quote("a\"b\\c\n\t\r" + std::string(1, '\0') + "\x1b'"),
              "\"a\\\"b\\\\c\\n\\t\\r\\0\\u{1b}'\"");
    EXPECT_TRUE(text::is_valid_utf8("plain \xE2\x82\xAC"));
    EXPECT_FALSE(text::is_valid_utf8("\xFF"));
    EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));  // surrogate
    EXPECT_FALSE(text::is_valid_utf8("\xC0\xAF"));      // overlong
}

// Long ASCII runs are checked a word at a time: a fault right after a run,
// inside the last word or split across two words must still be found.
TEST(Text, Utf8AfterAsciiRuns) {
    // 21 is two 8-byte words and 5 bytes over, so text after the run starts inside a word.
    const std::string run(21, 'a');
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {run, true},
        {run + "\xE2\x82\xAC" + run, true},        // euro sign between runs
        {std::string(7, 'a') + "\xC3\xA9", true},  // two bytes across a word boundary
        {std::string(6, 'a') + "\xF0\x9F\x98\x80" + run, true},
        {run + "\xFF", false},
        {std::string(16, 'a') + "\x80" + run, false},  // stray continuation at a word's start
        {run + "\xE2\x82", false},                     // cut short at the end
        {std::string(8, 'a') + "\xED\xA0\x80" + run, false},
        {run + "\xC0\xAF" + run, false},
    };
    for (const auto& c : cases) EXPECT_EQ(text::is_valid_utf8(c.text), c.valid) << text::debug_quote(c.text);
}

TEST(Env, TruthyRule) {
    struct Case {
        const char* v;
        env::Trim trim;
        bool on;
    };
    // The no-break space and "0" are separate literals because a hex escape would take the 0 as a
    // further digit. Untrimmed " no " matches no off word, so it counts as on.
    const Case cases[] = {
        {"1", env::Trim::None, true},
        {"yes", env::Trim::None, true},
        {"", env::Trim::None, false},
        {"0", env::Trim::None, false},
        {"OFF", env::Trim::None, false},
        {"False", env::Trim::None, false},
        {" no ", env::Trim::None, true},
        {" no ", env::Trim::Ascii, false},
        {"\xC2\xA0"
         "0",
         env::Trim::Unicode, false},
        {"\xC2\xA0"
         "0",
         env::Trim::Ascii, true},
    };
    for (const auto& c : cases) EXPECT_EQ(env::truthy_text(c.v, c.trim), c.on) << c.v;
}

TEST(Env, StrictParsers) {
    EXPECT_EQ(env::parse_u64("42").value_or(0), 42u);
    EXPECT_FALSE(env::parse_u64("-1"));
    EXPECT_FALSE(env::parse_u64("4x"));
    EXPECT_FALSE(env::parse_u64(""));
    // Overflow is not a refusal: 1e400 exceeds double's range and gives infinity.
    EXPECT_EQ(env::parse_f64("1e400").value_or(0), std::numeric_limits<double>::infinity());
    EXPECT_EQ(env::parse_f64("-2.5E-1").value_or(0), -0.25);
    EXPECT_TRUE(std::isnan(env::parse_f64("NaN").value_or(0)));
    EXPECT_FALSE(env::parse_f64("1e"));
    EXPECT_FALSE(env::parse_f64("."));
    EXPECT_FALSE(env::parse_f64("0x10"));
}
