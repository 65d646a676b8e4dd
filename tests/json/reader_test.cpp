/*
 * Feeds JSON texts to the reader and compares the values, or the error text with its line and
 * column. Small helpers turn a read into one string, either the result or the displayed error, so
 * that tables can list inputs beside expected outputs. The tests go from whole documents to typed
 * scalars, variants, arrays and records, then to rereading, the nesting limit, skipped values and
 * number text. A Reader is a cursor over its text: each read moves it on, and finish() checks that
 * nothing but white space is left.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/number_format.hpp"

namespace strovane::json {
namespace {

// Success becomes a marker text, so a faulty input that is accepted shows up as a plain mismatch
// instead of a read of an error that does not exist.
std::string parse_error(std::string_view text) {
    auto v = parse(text);
    if (v.ok()) return "<ok>";
    return v.error().display();
}

// Also used by the record and skip tests, which pass the text to another helper. The message
// includes the position, so a change in when a fault is noticed breaks a row even if the wording
// stays.
struct ErrCase {
    const char* text;
    const char* message;
};

TEST(JsonReaderSyntax, ErrorTextsAndPositions) {
    const ErrCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"[1]\n]", "trailing characters at line 2 column 1"},
        {"\n\n  x", "expected value at line 3 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[,1]", "expected value at line 1 column 2"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"+1", "expected value at line 1 column 1"},
        {"nan", "expected ident at line 1 column 2"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"tru e", "expected ident at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1.8e308", "number out of range at line 1 column 8"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\uZZZZ\"", "invalid escape at line 1 column 7"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
        {"{\"a\":{\"b\":1,\"b\":1}}", "duplicate field `b` at line 1 column 15"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << "input: " << c.text;
}

TEST(JsonReaderValue, ScalarsKeepIntegerAndFloatApart) {
    struct Case {
        const char* text;
        Value expected;
    };
    // The spelling decides the kind. Digits alone give an unsigned integer, or a signed one after
    // a minus, as long as they fit in 64 bits; 18446744073709551616 is one too large and becomes a
    // double. A fraction or an exponent always gives a double, so 2.0 and 2e0 do not turn into the
    // integer 2. Too small a number reads as zero, while too large a one is an error.
    const Case cases[] = {
        {"0", Value(uint64_t{0})},
        {"18446744073709551615", Value(uint64_t{18446744073709551615ull})},
        {"18446744073709551616", Value(18446744073709551616.0)},
        {"-9223372036854775808", Value(int64_t{INT64_MIN})},
        {"-9223372036854775809", Value(-9223372036854775809.0)},
        {"-1", Value(int64_t{-1})},
        {"9999999999999999999", Value(uint64_t{9999999999999999999ull})},
        {"-9223372036854775807", Value(int64_t{-9223372036854775807})},
        {"12.681573321296655", Value(12.681573321296655)},
        {"-0.000000000000000000000012345678901234567", Value(-0.000000000000000000000012345678901234567)},
        {"1.2345678901234567890123", Value(1.2345678901234567890123)},
        {"123456789012345678.5e-3", Value(123456789012345678.5e-3)},
        {"2.0", Value(2.0)},
        {"2e0", Value(2.0)},
        {"1E-2", Value(0.01)},
        {"1e-400", Value(0.0)},
        {"4.9406564584124654e-324", Value(5e-324)},
        {" true ", Value(true)},
        {"null", Value()},
        {"\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\u00e9\"", Value("a\"\\/\b\f\n\r\tA\xc3\xa9")},
        {"\"\\ud83d\\ude00\"", Value("\xf0\x9f\x98\x80")},
        {"\"\xe2\x82\xac\"", Value("\xe2\x82\xac")},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().display();
        // The kind is compared on its own so that a mix-up of integer and float is named as such
        // in the failure.
        EXPECT_EQ(v->kind(), c.expected.kind()) << c.text;
        EXPECT_TRUE(*v == c.expected) << c.text;
    }
    // Integers have no negative zero, so this text becomes a double although it has no fraction.
    // The sign bit is tested because -0.0 == 0.0 would hide a lost sign.
    auto nz = parse("-0");
    ASSERT_TRUE(nz.ok());
    ASSERT_EQ(nz->kind(), Value::Kind::F64);
    EXPECT_TRUE(std::signbit(std::get<double>(nz->data)));
    // The value underflows to zero and must still keep its sign.
    auto nu = parse("-1e-400");
    ASSERT_TRUE(nu.ok());
    EXPECT_TRUE(std::signbit(std::get<double>(nu->data)));
}

TEST(JsonReaderValue, ObjectsSortedByKeyBytes) {
    // Bytes are compared, not letters: B is 0x42 and comes before a at 0x61, and the two-byte
    // letter starts with 0xC3 and comes after z. The order applies inside nested objects too,
    // while the array keeps its own order.
    auto v = parse("{\"b\":1,\"a\":[true,null,-1,1.5,\"x\",{}],\"B\":{\"z\":[],\"\xc3\xa9\":0,\"y\":2}}");
    ASSERT_TRUE(v.ok()) << v.error().display();
    EXPECT_EQ(to_compact(*v), "{\"B\":{\"y\":2,\"z\":[],\"\xc3\xa9\":0},\"a\":[true,null,-1,1.5,\"x\",{}],\"b\":1}");
    ASSERT_NE(v->find("b"), nullptr);
    EXPECT_EQ(v->find("c"), nullptr);
}

// ---- typed scalars ---------------------------------------------------------------

template <class F>
std::string typed_error(std::string_view text, F read) {
    // Reads a single value and does not call finish(), so text left behind it would go unnoticed
    // here.
    Reader r(text);
    auto v = read(r);
    if (v.ok()) return "<ok>";
    return v.error().display();
}

TEST(JsonReaderTyped, InvalidTypeAndValueTexts) {
    auto u32 = [](Reader& r) { return r.read_u32(); };
    auto u64 = [](Reader& r) { return r.read_u64(); };
    auto i64 = [](Reader& r) { return r.read_i64(); };
    auto f64 = [](Reader& r) { return r.read_f64(); };
    auto boolean = [](Reader& r) { return r.read_bool(); };
    auto str = [](Reader& r) { return r.read_string(); };
    // A number with a fraction or exponent is the wrong type for an integer even when it is whole.
    // An integer outside the target's range is of the right type but an invalid value, as with -1
    // and 4294967296 below.
    EXPECT_EQ(typed_error("12.0", u32), "invalid type: floating point `12.0`, expected u32 at line 1 column 4");
    // The message shows the parsed number, not the input, so 1e2 appears as 100.0.
    EXPECT_EQ(typed_error("1e2", u32), "invalid type: floating point `100.0`, expected u32 at line 1 column 3");
    EXPECT_EQ(typed_error("-0", u64), "invalid type: floating point `-0.0`, expected u64 at line 1 column 2");
    EXPECT_EQ(typed_error("1e-7", u64), "invalid type: floating point `1e-7`, expected u64 at line 1 column 4");
    // Error texts write 1e16 without a plus sign, unlike format_json_f64, which gives 1e+16.
    EXPECT_EQ(typed_error("1e16", u64), "invalid type: floating point `1e16`, expected u64 at line 1 column 4");
    EXPECT_EQ(typed_error("-1", u32), "invalid value: integer `-1`, expected u32 at line 1 column 2");
    EXPECT_EQ(typed_error("-1", u64), "invalid value: integer `-1`, expected u64 at line 1 column 2");
    EXPECT_EQ(typed_error("4294967296", u32), "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
    EXPECT_EQ(typed_error("9223372036854775808", i64),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
    EXPECT_EQ(typed_error("\"abc\"", u64), "invalid type: string \"abc\", expected u64 at line 1 column 5");
    EXPECT_EQ(typed_error("\"a\\\"b\"", f64), "invalid type: string \"a\\\"b\", expected f64 at line 1 column 6");
    // A list or map is refused before its bracket is taken, so the column counts the one space in
    // front of it. Scalars are read first and reported at their last byte.
    EXPECT_EQ(typed_error(" [1]", f64), "invalid type: sequence, expected f64 at line 1 column 1");
    EXPECT_EQ(typed_error("\n{}", f64), "invalid type: map, expected f64 at line 2 column 0");
    EXPECT_EQ(typed_error("null", f64), "invalid type: null, expected f64 at line 1 column 4");
    EXPECT_EQ(typed_error("1", boolean), "invalid type: integer `1`, expected a boolean at line 1 column 1");
    EXPECT_EQ(typed_error("true", str), "invalid type: boolean `true`, expected a string at line 1 column 4");
    EXPECT_EQ(typed_error("false", str), "invalid type: boolean `false`, expected a string at line 1 column 5");
    EXPECT_EQ(typed_error("", f64), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(typed_error("x", f64), "expected value at line 1 column 1");
    EXPECT_EQ(typed_error("nul", f64), "EOF while parsing a value at line 1 column 3");

    // Values in a row need no commas at this level; white space is enough. The integer text 60 is
    // accepted as a double, though the reverse is refused above.
    Reader ok("4294967295 -9223372036854775808 60 1.5e3");
    EXPECT_EQ(*ok.read_u32(), 4294967295u);
    EXPECT_EQ(*ok.read_i64(), INT64_MIN);
    EXPECT_EQ(*ok.read_f64(), 60.0);
    EXPECT_EQ(*ok.read_f64(), 1500.0);
    EXPECT_TRUE(ok.finish().ok());
}

TEST(JsonReaderTyped, Variants) {
    const std::vector<std::string_view> units = {"m", "mm", "cm"};
    auto read = [&](std::string_view text) -> std::string {
        Reader r(text);
        // The result is the position of the name in the list, so m, mm and cm give 0, 1 and 2.
        // Reordering the list changes what callers get.
        auto v = r.read_variant(units, "enum LengthUnit");
        if (!v.ok()) return v.error().display();
        auto f = r.finish();
        if (!f.ok()) return f.error().display();
        return std::to_string(*v);
    };
    EXPECT_EQ(read("\"mm\""), "1");
    // A variant may also be written as a map with the name as its key; its value must be null, as
    // the row with 1 shows.
    EXPECT_EQ(read(" { \"cm\" : null } "), "2");
    EXPECT_EQ(read("\"m\\u006d\""), "1");  // an escaped spelling names the same variant
    EXPECT_EQ(read("\"MM\""), "unknown variant `MM`, expected one of `m`, `mm`, `cm` at line 1 column 4");
    EXPECT_EQ(read("{\"MM\": null}"), "unknown variant `MM`, expected one of `m`, `mm`, `cm` at line 1 column 5");
    EXPECT_EQ(read("{\"mm\": 1}"), "invalid type: integer `1`, expected unit at line 1 column 8");
    EXPECT_EQ(read("5"), "invalid type: integer `5`, expected enum LengthUnit at line 1 column 1");
    EXPECT_EQ(read("null"), "invalid type: null, expected enum LengthUnit at line 1 column 4");

    // The wording depends on the number of names: one stands alone, two are joined by or, and
    // three or more are introduced by one of.
    const std::vector<std::string_view> one = {"periodic"};
    const std::vector<std::string_view> two = {"periodic", "anti_periodic"};
    Reader r1("\"x\"");
    EXPECT_EQ(r1.read_variant(one, "e").error().message, "unknown variant `x`, expected `periodic`");
    Reader r2("\"x\"");
    EXPECT_EQ(r2.read_variant(two, "e").error().message, "unknown variant `x`, expected `periodic` or `anti_periodic`");
    // This form takes a string and nothing else, so the map that read_variant() accepts is refused
    // at its bracket.
    Reader r3("{\"periodic\": null}");
    EXPECT_EQ(r3.read_variant_string(two, "a tag").error().display(),
              "invalid type: map, expected a tag at line 1 column 0");
}

TEST(JsonReaderTyped, FixedArraysAndSequences) {
    auto pt = [](std::string_view text) -> std::string {
        Reader r(text);
        std::array<double, 2> p{};
        auto st = read_into(r, p);
        if (!st.ok()) return st.error().display();
        return number_format::format_json_f64(p[0]) + "," + number_format::format_json_f64(p[1]);
    };
    EXPECT_EQ(pt("[1, 2.5]"), "1.0,2.5");
    // The length is known once the closing bracket is read, so the column points at the bracket.
    EXPECT_EQ(pt("[1]"), "invalid length 1, expected an array of length 2 at line 1 column 3");
    EXPECT_EQ(pt("[1,\n]"), "trailing comma at line 2 column 1");
    // Two values are read and then a closing bracket is expected. The third value is at byte 8 and
    // counts as trailing text, not as a wrong length.
    EXPECT_EQ(pt("[1, 2, 3]"), "trailing characters at line 1 column 8");
    EXPECT_EQ(pt("{\"x\": 1}"), "invalid type: map, expected an array of length 2 at line 1 column 0");

    Reader r("[[0, 1, 2], [2, 3, 1]]");
    std::vector<std::array<uint64_t, 3>> tris;
    ASSERT_TRUE(read_into(r, tris).ok());
    ASSERT_EQ(tris.size(), 2u);
    EXPECT_EQ(tris[1][2], 1u);

    // Indices are integers, and the type rule holds inside nested arrays as it does for a single
    // value.
    Reader bad("[[0, 1, 2.0]]");
    EXPECT_EQ(read_into(bad, tris).error().display(),
              "invalid type: floating point `2.0`, expected u64 at line 1 column 11");
    Reader notseq("{}");
    std::vector<double> xs;
    EXPECT_EQ(read_into(notseq, xs).error().display(), "invalid type: map, expected a sequence at line 1 column 0");
    // A null becomes an empty optional and keeps its place in the list, so later entries do not
    // move up.
    Reader opt("[null, 1.5]");
    std::vector<std::optional<double>> os;
    ASSERT_TRUE(read_into(opt, os).ok());
    EXPECT_FALSE(os[0].has_value());
    EXPECT_EQ(*os[1], 1.5);
}

// A long list read element by element grows by doubling; what it keeps
// unused would live as long as the list (a mesh's lists live through a run).
TEST(JsonReaderTyped, LongSequencesKeepNoLargeUnusedCapacity) {
    std::string text = "[";
    const size_t n = 300000;  // 2.4 MB of doubles: doubling to 2^19 leaves 1.8 MB unused
    for (size_t i = 0; i < n; ++i) text += i ? ",0.5" : "0.5";
    text += "]";
    Reader r(text);
    std::vector<double> xs;
    ASSERT_TRUE(read_into(r, xs).ok());
    ASSERT_EQ(xs.size(), n);
    // The limit is in bytes, not elements, so a small amount of unused room is allowed to stay.
    EXPECT_LT((xs.capacity() - xs.size()) * sizeof(double), kShrinkSlackBytes);
    EXPECT_EQ(xs[n - 1], 0.5);
}

// ---- records -----------------------------------------------------------------

struct Stator {
    // The zeros of the required fields cannot reach a caller, since a missing one is an error. The
    // empty id_mm and the 1.0 in scale do remain when the input leaves them out.
    double od_mm = 0;
    std::optional<double> id_mm;
    uint32_t slot_count = 0;
    double yoke_mm = 0;
    double scale = 1.0;  // defaulted
};

// The order of the fields is part of the format: it sets the positions in the array form, the
// order of names in the unknown field message and which missing field is reported. A minimum
// length of 4 lets an array stop before scale, the last field.
RecordDesc<Stator> stator_desc(UnknownKeys unknown, size_t min_len = 4) {
    return RecordDesc<Stator>{
        "Stator",
        {
            required<Stator>("OD_mm", [](Reader& r, Stator& s) { return read_into(r, s.od_mm); }),
            optional<Stator>("ID_mm", [](Reader& r, Stator& s) { return read_into(r, s.id_mm); }),
            required<Stator>("slot_count", [](Reader& r, Stator& s) { return read_into(r, s.slot_count); }),
            required<Stator>("yoke_thickness_mm", [](Reader& r, Stator& s) { return read_into(r, s.yoke_mm); }),
            defaulted<Stator>("scale", [](Reader& r, Stator& s) { return read_into(r, s.scale); }),
        },
        unknown,
        min_len,
    };
}

// Prints the fields joined by bars, with a dash for an absent inner diameter, so one comparison
// covers the whole record. The document read also refuses text after the record.
std::string read_stator(std::string_view text, UnknownKeys unknown = UnknownKeys::Ignore) {
    auto desc = stator_desc(unknown);
    auto v = read_document<Stator>(text, [&](Reader& r) { return read_record(r, desc); });
    if (!v.ok()) return v.error().display();
    const Stator& s = *v;
    return number_format::format_json_f64(s.od_mm) + "|" + (s.id_mm ? number_format::format_json_f64(*s.id_mm) : "-") +
           "|" + std::to_string(s.slot_count) + "|" + number_format::format_json_f64(s.yoke_mm) + "|" +
           number_format::format_json_f64(s.scale);
}

TEST(JsonRecord, ObjectAndArrayForms) {
    EXPECT_EQ(read_stator("{\"OD_mm\": 60, \"slot_count\": 12, \"yoke_thickness_mm\": 5}"), "60.0|-|12|5.0|1.0");
    EXPECT_EQ(read_stator("{\"yoke_thickness_mm\": 5, \"ID_mm\": 30, \"slot_count\": 12, \"OD_mm\": 60.5}"),
              "60.5|30.0|12|5.0|1.0");
    // For an optional field null means the same as leaving it out. The unknown key x is skipped
    // together with its nested value.
    EXPECT_EQ(
        read_stator("{\"OD_mm\": 60, \"ID_mm\": null, \"slot_count\": 12, \"yoke_thickness_mm\": 5, \"x\": [{}]}"),
        "60.0|-|12|5.0|1.0");
    // In the array form the null is needed to hold the second place; the fifth value is missing,
    // so scale stays at 1.0.
    EXPECT_EQ(read_stator("[60, null, 12, 5]"), "60.0|-|12|5.0|1.0");
    EXPECT_EQ(read_stator("[60, 30, 12, 5, 2]"), "60.0|30.0|12|5.0|2.0");
    EXPECT_EQ(read_stator(" [60,30,12,5] \n"), "60.0|30.0|12|5.0|1.0");
}

TEST(JsonRecord, ErrorTextsAndPositions) {
    // Missing fields are reported in declared order: with slot_count alone, both OD_mm and the
    // yoke are missing and OD_mm is named. A null still counts as a value given, so a second ID_mm
    // is a duplicate. A defaulted field may be left out but, unlike an optional one, may not be
    // null. The array message speaks of 5 elements although 4 are enough.
    const ErrCase cases[] = {
        {"{\n  \"OD_mm\": 60\n}", "missing field `slot_count` at line 3 column 1"},
        {"{\"slot_count\": 12}", "missing field `OD_mm` at line 1 column 18"},
        {"{}", "missing field `OD_mm` at line 1 column 2"},
        {"{\"OD_mm\": 1, \"OD_mm\": 2}", "duplicate field `OD_mm` at line 1 column 20"},
        {"{\"ID_mm\": null, \"ID_mm\": 2}", "duplicate field `ID_mm` at line 1 column 23"},
        {"[60, null, 12]", "invalid length 3, expected struct Stator with 5 elements at line 1 column 14"},
        {"[]", "invalid length 0, expected struct Stator with 5 elements at line 1 column 2"},
        {"[60, null, 12, 5, 6, 7]", "trailing characters at line 1 column 22"},
        {"\"x\"", "invalid type: string \"x\", expected struct Stator at line 1 column 3"},
        {"5", "invalid type: integer `5`, expected struct Stator at line 1 column 1"},
        {"{\"OD_mm\": null}", "invalid type: null, expected f64 at line 1 column 14"},
        {"{\"scale\": null}", "invalid type: null, expected f64 at line 1 column 14"},
        {"{\"slot_count\": 12.0}", "invalid type: floating point `12.0`, expected u32 at line 1 column 19"},
        {"{\"OD_mm\": 60 \"x\": 1}", "expected `,` or `}` at line 1 column 14"},
        {"{\"OD_mm\": 60, \"slot_count\": 12, \"yoke_thickness_mm\": 5} x", "trailing characters at line 1 column 57"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_stator(c.text), c.message) << "input: " << c.text;

    // An unknown key is refused as soon as its closing quote is read, at byte 5, before the value
    // is looked at.
    EXPECT_EQ(
        read_stator("{\"od\": 1}", UnknownKeys::Reject),
        "unknown field `od`, expected one of `OD_mm`, `ID_mm`, `slot_count`, `yoke_thickness_mm`, `scale` at line 1 "
        "column 5");
}

TEST(JsonRecord, StructWordAndSingularExpectation) {
    struct Units {
        // The list has three names, so 9 is no valid position, and the 1 expected further down can
        // come only from the read.
        size_t length = 9;
    };
    const std::vector<std::string_view> lengths = {"m", "mm", "cm"};
    RecordDesc<Units> desc{"FieldUnits",
                           {required<Units>("length",
                                            [&](Reader& r, Units& u) -> JStatus {
                                                STROVANE_TRY(u.length, r.read_variant(lengths, "enum LengthUnit"));
                                                return {};
                                            })},
                           UnknownKeys::Reject};
    Reader a("[]");
    EXPECT_EQ(read_record(a, desc).error().message, "invalid length 0, expected struct FieldUnits with 1 element");
    // The first key is read without trouble and the second differs in its first letter alone, so
    // names are matched with letter case.
    Reader b("{\"length\": \"cm\", \"Length\": 1}");
    EXPECT_EQ(read_record(b, desc).error().display(), "unknown field `Length`, expected `length` at line 1 column 25");
    // Combines the array form of the record with the map form of the variant; mm is at position 1.
    Reader c("[{\"mm\": null}]");
    EXPECT_EQ(read_record(c, desc)->length, 1u);
    // The noun and the name in the message come from the description, so a record that is one form
    // of a variant can be named as such.
    desc.struct_word = "struct variant";
    desc.name = "MaterialModel::Linear";
    Reader d("[]");
    EXPECT_EQ(read_record(d, desc).error().message,
              "invalid length 0, expected struct variant MaterialModel::Linear with 1 element");
}

TEST(JsonReader, MarkAndResetRereadHeldValue) {
    Reader r("{\"mu_r\": [1, 2], \"kind\": \"linear\"}");
    ASSERT_TRUE(r.begin_object("map").ok());
    std::string key;
    ASSERT_TRUE(*r.next_key(key));
    // The mark is taken after the key, so it points at the value. This is for a value whose
    // meaning depends on a later member: here kind follows mu_r, so mu_r is skipped first and read
    // once kind is known.
    Reader::Mark held = r.mark();
    ASSERT_TRUE(r.skip_value().ok());
    ASSERT_TRUE(*r.next_key(key));
    EXPECT_EQ(*r.read_string(), "linear");
    ASSERT_FALSE(*r.next_key(key));
    ASSERT_TRUE(r.end_object().ok());
    Reader::Mark end = r.mark();
    // Going back works even after the object has been closed.
    r.reset(held);
    std::vector<double> mu;
    ASSERT_TRUE(read_into(r, mu).ok());
    EXPECT_EQ(mu.size(), 2u);
    // Without this jump the reader would stand behind the array, with the kind member still ahead,
    // and finish() would find text left over.
    r.reset(end);
    EXPECT_TRUE(r.finish().ok());
}

// ---- nesting limit -------------------------------------------------------------

std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonReaderDepth, LimitAt128Levels) {
    EXPECT_TRUE(parse(nested(127)).ok());
    EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
    // Arrays and objects share one count: 127 lists and one object make 128 levels, and the
    // bracket that opens the last is refused.
    EXPECT_EQ(parse_error(std::string(127, '[') + "{\"a\": 1}" + std::string(127, ']')),
              "recursion limit exceeded at line 1 column 128");
    // Skipping a value has to keep the same limit as building one; otherwise unknown members could
    // nest deeper than known ones.
    const std::string ok = nested(127), bad = nested(128);
    {
        Reader r(ok);
        EXPECT_TRUE(r.skip_value().ok());
        EXPECT_TRUE(r.finish().ok());
    }
    {
        Reader r(bad);
        EXPECT_EQ(r.skip_value().error().display(), "recursion limit exceeded at line 1 column 128");
    }
    // Deep input far beyond the limit fails cleanly (no recursion on the C++ stack).
    std::string huge(1000000, '[');
    // The column is still 128, so reading stops at the first bracket past the limit and does not
    // go through the remaining text.
    EXPECT_EQ(parse_error(huge), "recursion limit exceeded at line 1 column 128");
    Reader r(huge);
    EXPECT_FALSE(r.skip_value().ok());
}

TEST(JsonReaderDepth, SkippedUnknownMemberCountsItsLevels) {
    // The record itself is level 1, so a skipped member may nest 126 more levels.
    std::string head = "{\"OD_mm\": 60, \"slot_count\": 12, \"yoke_thickness_mm\": 5, \"deep\": ";
    EXPECT_EQ(read_stator(head + nested(126) + "}"), "60.0|-|12|5.0|1.0");
    // The record takes level 1, so the 127th bracket of the value is level 128. The column is
    // therefore the length of the text before the value plus 127.
    EXPECT_EQ(read_stator(head + nested(127) + "}"),
              "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 127));
    // The inner object takes a level of its own and five bytes up to its colon, so 126 more
    // brackets are enough to reach level 128.
    EXPECT_EQ(read_stator(head + "{\"x\":" + nested(126) + "}}"),
              "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 5 + 126));
}

TEST(JsonReaderSkip, SkippedValuesAreStillChecked) {
    // Unknown members are ignored here, yet their syntax is read in full. Most rows also lack the
    // required fields, but the syntax fault comes first and is the one reported.
    const ErrCase cases[] = {
        {"{\"u\": [1, 2,], \"OD_mm\": 1}", "trailing comma at line 1 column 13"},
        {"{\"u\": {\"a\" 1}}", "expected `:` at line 1 column 12"},
        {"{\"u\": {\"a\": 1,}}", "trailing comma at line 1 column 15"},
        {"{\"u\": [1 2]}", "expected `,` or `]` at line 1 column 10"},
        {"{\"u\": \"\\q\"}", "invalid escape at line 1 column 9"},
        {"{\"u\": 01}", "invalid number at line 1 column 8"},
        {"{\"u\": [", "EOF while parsing a list at line 1 column 7"},
        {"{\"u\": {", "EOF while parsing an object at line 1 column 7"},
        {"{\"u\": {1: 2}}", "key must be a string at line 1 column 8"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_stator(c.text), c.message) << "input: " << c.text;
}

// ---- number text round trips ---------------------------------------------------

TEST(JsonNumbers, RoundTripAcrossPlainScientificBoundary) {
    struct Case {
        double v;
        const char* text;
    };
    // Plain notation covers 1e-5 up to just below 1e16; outside that range an exponent is used,
    // with a plus sign when it is positive. A whole number keeps its .0 so that it reads back as a
    // float and not as an integer.
    const Case cases[] = {
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {9.999999999999998e15, "9999999999999998.0"},
        {0.1, "0.1"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {5.0, "5.0"},
        {1.5e-7, "1.5e-7"},
        {2.5e-300, "2.5e-300"},
        {0.00001234, "0.00001234"},
        {123456.789, "123456.789"},
    };
    for (const auto& c : cases) {
        std::string text = number_format::format_json_f64(c.v);
        EXPECT_EQ(text, c.text);
        Reader r(text);
        auto back = r.read_f64();
        ASSERT_TRUE(back.ok()) << text;
        // The bits are compared because == treats -0.0 and 0.0 as equal and would miss a lost
        // sign.
        uint64_t a, b;
        double bv = *back;
        std::memcpy(&a, &c.v, 8);
        std::memcpy(&b, &bv, 8);
        EXPECT_EQ(a, b) << text;
    }
    // JSON has no text for these values, so they do not survive a round trip: read_f64() refuses
    // the null.
    EXPECT_EQ(number_format::format_json_f64(std::nan("")), "null");
    EXPECT_EQ(number_format::format_json_f64(-INFINITY), "null");
}

// Decimal texts at the edges of the exact short-significand conversion
// (19 digits, 2^53, 10^22) and random ones: every text reads as the double
// std::from_chars gives for it.
TEST(JsonNumbers, FloatTextsReadAsTheCorrectlyRoundedDouble) {
    // 9007199254740993 is 2^53 + 1 and lies midway between two doubles, so the result shows how a
    // tie is rounded. 10^22 is the largest power of ten that a double holds exactly, and 1e23 is
    // just past it.
    std::vector<std::string> texts = {
        "9007199254740992.5",
        "9007199254740993.0",
        "0.9007199254740993",
        "9007199254740992e-22",
        "9007199254740993e-22",
        "1e22",
        "1e23",
        "1.0e-22",
        "123e-24",
        "1234567890123456789.5",
        "0.1234567890123456789",
        "0.12345678901234567891",
        "-0.0",
        "0.0000000000000000000000001",
        "4.9e-324",
        "2.2250738585072014e-308",
        "1.7976931348623157e308",
        "-1.5e-7",
        "12.000000000000000000001",
        "21.19499456152669",
        "-3.608629315523685",
        "1E2",
        "1e+2",
        "0.0e0",
    };
    // A fixed start value gives the same texts on every run, so a failure can be repeated.
    uint64_t state = 12345;
    auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The low bits of such a generator repeat after short periods, so the lowest 11 are
        // dropped.
        return state >> 11;
    };
    for (int i = 0; i < 20000; ++i) {
        std::string t = std::to_string(next() % 100000000000000000ull);
        // The range includes the length itself, which means that no point is inserted and the text
        // stays a plain integer.
        const size_t point = next() % (t.size() + 1);
        // JSON needs a digit before the point, so position 0 is moved to 1. With the single digit
        // 7 this gives 7 and a bare point, and the next line adds the missing 0.
        if (point < t.size()) t.insert(t.begin() + static_cast<long>(point == 0 ? 1 : point), '.');
        if (t.back() == '.') t += '0';
        if (t.size() > 1 && t[0] == '0' && t[1] != '.') t.insert(t.begin() + 1, '.');
        // Every third text gets an exponent from -30 to 29, which reaches past 10^22 on both
        // sides.
        if (i % 3 == 0) t += "e" + std::to_string(static_cast<int>(next() % 60) - 30);
        if (i % 2) t.insert(t.begin(), '-');
        texts.push_back(t);
    }
    for (const std::string& t : texts) {
        Reader r(t);
        auto v = r.read_f64();
        ASSERT_TRUE(v.ok()) << t << ": " << v.error().display();
        double want = 0.0;
        // The standard conversion serves as the reference. It rounds correctly and does not depend
        // on the locale, and it takes the leading minus that half of the random texts have.
        std::from_chars(t.data(), t.data() + t.size(), want);
        uint64_t a, b;
        const double got = *v;
        std::memcpy(&a, &got, 8);
        std::memcpy(&b, &want, 8);
        EXPECT_EQ(a, b) << t;
    }
}

}  // namespace
}  // namespace strovane::json
