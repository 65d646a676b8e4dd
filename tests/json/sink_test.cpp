#include "json/sink.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "json/reader.hpp"
#include "support/files.hpp"

namespace strovane::json {
namespace {

// A small nested report record: every member kind the writer knows.
struct Inner {
    std::string label;
    std::optional<double> ratio;    // written as null when absent
    std::optional<uint64_t> extra;  // left out when absent
    std::vector<std::array<double, 2>> nodes;
};

void to_json(Sink& s, const Inner& v) {
    s.begin_object();
    member(s, "label", v.label);
    member_or_null(s, "ratio", v.ratio);
    member_or_omit(s, "extra", v.extra);
    member(s, "nodes", v.nodes);
    s.end_object();
}

struct Report {
    uint64_t count = 0;
    int64_t offset = 0;
    bool converged = false;
    double value = 0;
    std::vector<double> series;
    std::vector<uint64_t> empty;
    Inner inner;
    std::optional<Inner> missing;
    Value meta;
};

void to_json(Sink& s, const Report& r) {
    s.begin_object();
    member(s, "zeta_count", r.count);
    member(s, "offset", r.offset);
    member(s, "converged", r.converged);
    member(s, "value", r.value);
    member(s, "series", r.series);
    member(s, "empty", r.empty);
    member(s, "inner", r.inner);
    member_or_null(s, "missing", r.missing);
    member(s, "meta", r.meta);
    s.end_object();
}

Report sample() {
    Report r;
    r.count = 18446744073709551615ull;
    r.offset = -3;
    r.converged = true;
    r.value = 5.0;
    r.series = {1e16, 1e-6, 0.00001, NAN, -INFINITY, -0.0, 0.1};
    r.inner.label = "a\"b\\c/\u00e9\t\n\x01\x1f";
    r.inner.nodes = {{0.0, 1.5}, {-2.0, 3e-7}};
    r.meta = Value(Object{{"b", Value(Array{})}, {"a", Value(Object{})}});
    return r;
}

using strovane::testing::read_file;

TEST(JsonPretty, GoldenNestedRecord) {
    std::string text = to_pretty_text(sample());
    std::string golden = read_file(std::string(STROVANE_SOURCE_DIR) + "/tests/json/data/nested_report.json");
    ASSERT_FALSE(golden.empty());
    // The golden file ends with a newline for editors; the text has none.
    EXPECT_EQ(text + "\n", golden);
}

TEST(JsonPretty, ValueFormHasSameMembersSorted) {
    Value v = to_value(sample());
    EXPECT_EQ(to_compact(v),
              "{\"converged\":true,\"empty\":[],\"inner\":{\"label\":\"a\\\"b\\\\c/\u00e9\\t\\n\\u0001\\u001f\","
              "\"nodes\":[[0.0,1.5],[-2.0,3e-7]],\"ratio\":null},\"meta\":{\"a\":{},\"b\":[]},\"missing\":null,"
              "\"offset\":-3,\"series\":[1e+16,1e-6,0.00001,null,null,-0.0,0.1],\"value\":5.0,"
              "\"zeta_count\":18446744073709551615}");
    // The pretty text read back gives the same value: both forms describe one record.
    auto back = parse(to_pretty_text(sample()));
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_TRUE(*back == v);
    std::string sorted = read_file(std::string(STROVANE_SOURCE_DIR) + "/tests/json/data/nested_report_sorted.json");
    EXPECT_EQ(to_pretty(v) + "\n", sorted);
}

TEST(JsonPretty, TopLevelScalarsAndEmptyContainers) {
    EXPECT_EQ(to_pretty_text(std::vector<double>{}), "[]");
    EXPECT_EQ(to_pretty(Value(Object{})), "{}");
    EXPECT_EQ(to_pretty_text(2.5), "2.5");
    EXPECT_EQ(to_pretty_text(std::vector<std::vector<int>>{{}, {1}}), "[\n  [],\n  [\n    1\n  ]\n]");
    std::string q;
    append_quoted(q, std::string("\0\x7f\b\f\r", 5));
    EXPECT_EQ(q, "\"\\u0000\x7f\\b\\f\\r\"");
}

// Literals are checked a word of eight bytes at a time: a byte to escape at
// any place of a word, after clean words, or in the tail, is escaped, and
// the bytes that only look alike (0x20, 0x7f, 0x80 and up) are not.
TEST(JsonPretty, EscapesAtEveryPlaceOfAWord) {
    struct Special {
        char c;
        const char* text;
    };
    const Special specials[] = {{'"', "\\\""},       {'\\', "\\\\"}, {'\n', "\\n"},    {'\x01', "\\u0001"},
                                {'\x1f', "\\u001f"}, {' ', " "},     {'\x7f', "\x7f"}, {'\xe9', "\xe9"}};
    for (size_t n = 1; n <= 20; ++n)
        for (size_t at = 0; at < n; ++at)
            for (const auto& sp : specials) {
                std::string s(n, 'x');
                s[at] = sp.c;
                s += "yz";  // a clean tail after it
                const std::string want = "\"" + std::string(at, 'x') + sp.text + std::string(n - at - 1, 'x') + "yz\"";
                std::string got;
                append_quoted(got, s);
                ASSERT_EQ(got, want) << n << " " << at << " " << int(sp.c);
                EXPECT_EQ(quoted_size(s), want.size());
            }
}

}  // namespace
}  // namespace strovane::json

namespace strovane::json {
namespace {

TEST(JsonPretty, MisplacedWriterCallsAreDetected) {
    {
        PrettyWriter w;
        w.begin_array();
        w.key("k");  // a key inside an array
        w.end_array();
        EXPECT_FALSE(w.complete());
    }
    {
        PrettyWriter w;
        w.begin_object();
        w.u64_value(1);  // a value without its key
        w.end_object();
        EXPECT_FALSE(w.complete());
    }
    {
        PrettyWriter w;
        w.begin_object();
        w.end_array();  // wrong bracket
        EXPECT_FALSE(w.complete());
    }
    {
        PrettyWriter w;
        w.null_value();
        w.null_value();  // two top-level values
        EXPECT_FALSE(w.complete());
    }
    // A key and its number in one call are checked as a key is: inside an
    // array, at the top level, after a key still waiting for its value.
    const std::function<void(PrettyWriter&)> misplaced_members[] = {
        [](PrettyWriter& w) {
            w.begin_array();
            w.f64_member("k", 1.5);
            w.end_array();
        },
        [](PrettyWriter& w) { w.u64_member("k", 2); },
        [](PrettyWriter& w) {
            w.begin_object();
            w.key("a");
            w.f64_member("k", 1.5);
            w.end_object();
        },
        [](PrettyWriter& w) {
            w.begin_object();
            w.key("a");
            w.u64_member("k", 2);
            w.end_object();
        },
    };
    for (size_t i = 0; i < std::size(misplaced_members); ++i) {
        PrettyWriter w;
        misplaced_members[i](w);
        EXPECT_FALSE(w.complete()) << i;
    }
    PrettyWriter ok;
    ok.begin_object();
    ok.key("a");
    ok.null_value();
    ok.end_object();
    EXPECT_TRUE(ok.complete());
    EXPECT_EQ(ok.text(), "{\n  \"a\": null\n}");
    EXPECT_EQ((Error{"boom", 0, 0}).display(), "boom");
    EXPECT_EQ((Error{"boom", 3, 7}).display(), "boom at line 3 column 7");
}

}  // namespace
}  // namespace strovane::json

namespace strovane::json {
namespace {

// Reference pretty text, built by plain string appends: the layout rules
// written out once more, independent of the writer's buffer handling.
void reference_pretty(std::string& out, const Value& v, size_t depth) {
    auto line = [&](size_t d) {
        out.push_back('\n');
        out.append(2 * d, ' ');
    };
    switch (v.kind()) {
        case Value::Kind::ArrayValue: {
            const Array& a = std::get<Array>(v.data);
            out.push_back('[');
            for (size_t i = 0; i < a.size(); ++i) {
                if (i) out.push_back(',');
                line(depth + 1);
                reference_pretty(out, a[i], depth + 1);
            }
            if (!a.empty()) line(depth);
            out.push_back(']');
            break;
        }
        case Value::Kind::ObjectValue: {
            const Object& o = std::get<Object>(v.data);
            out.push_back('{');
            bool first = true;
            for (const auto& [k, e] : o) {
                if (!first) out.push_back(',');
                first = false;
                line(depth + 1);
                append_quoted(out, k);
                out += ": ";
                reference_pretty(out, e, depth + 1);
            }
            if (!o.empty()) line(depth);
            out.push_back('}');
            break;
        }
        default: out += to_compact(v);
    }
}

// Documents that cross the writer's growth steps and its run of spaces:
// nesting deeper than 128 levels, a string longer than a growth step made
// of escapes, many numbers of the longest forms.
std::vector<std::pair<const char*, Value>> size_cases() {
    std::vector<std::pair<const char*, Value>> cases;
    Value deep(Array{Value(1.5)});
    for (int i = 0; i < 150; ++i) deep = Value(Object{{"k\"" + std::to_string(i), Value(Array{deep, Value(i)})}});
    cases.emplace_back("deep nesting", deep);
    std::string esc;
    for (int i = 0; i < 300000; ++i) esc.push_back(static_cast<char>(i % 40));
    cases.emplace_back("long escaped string", Value(Array{Value(esc), Value("")}));
    Array nums;
    for (int i = 0; i < 10000; ++i) {
        nums.emplace_back(-1.2345678901234567e-300 * i);
        nums.emplace_back(-0.000012345678901234567 * (i + 1));
        nums.emplace_back(std::numeric_limits<int64_t>::min() + i);
        nums.emplace_back(std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(i));
        nums.emplace_back(i % 3 == 0);
        nums.emplace_back(nullptr);
    }
    cases.emplace_back("longest numbers", Value(std::move(nums)));
    cases.emplace_back("empty containers",
                       Value(Array{Value(Array{}), Value(Object{}), Value(Object{{"", Value(Array{})}})}));
    return cases;
}

TEST(JsonPretty, BufferedWriterMatchesTheLayoutRulesAndItsSizeBound) {
    for (const auto& [name, v] : size_cases()) {
        std::string expected;
        reference_pretty(expected, v, 0);
        EXPECT_EQ(to_pretty(v), expected) << name;
        const size_t bound = pretty_size_bound(v);
        EXPECT_GE(bound, expected.size()) << name;
        // A writer sized from the bound writes the same text.
        PrettyWriter w;
        w.reserve(bound);
        w.value(v);
        ASSERT_TRUE(w.complete()) << name;
        EXPECT_EQ(w.take(), expected) << name;
    }
    // Without numbers the count is exact.
    Value words(Object{{"a\n", Value(Array{Value("x\x01y"), Value(Object{})})}, {"b", Value("\"")}});
    EXPECT_EQ(pretty_size_bound(words), to_pretty(words).size());
    // A record with optional, omitted and generic members.
    Report r = sample();
    r.series.clear();
    EXPECT_GE(pretty_size_bound(r), to_pretty_text(r).size());
}

// Long arrays are written in chunks side by side; the text must be the one
// of writing element after element, at any depth, across chunk boundaries,
// with more chunks than are rendered at once, with long arrays inside the
// elements of a long array, and on one thread as on several.
struct Element {
    double a = 0.0;
    std::vector<uint64_t> b;
};

void to_json(Sink& s, const Element& e) {
    s.begin_object();
    member(s, "a", e.a);
    member(s, "b", e.b);
    s.end_object();
}

struct Holder {
    std::vector<Element> items;
    std::vector<std::vector<double>> rows;
};

void to_json(Sink& s, const Holder& h) {
    s.begin_object();
    member(s, "items", h.items);
    member(s, "rows", h.rows);
    s.end_object();
}

TEST(JsonPretty, LongArraysWrittenInChunksGiveTheSameText) {
    struct Case {
        const char* name;
        size_t items, rows, long_row;
    };
    const Case cases[] = {
        {"below the chunked size", kChunkedArrayMin - 1, 3, 10},
        {"at the chunked size", kChunkedArrayMin, 0, 0},
        {"more chunks than rendered at once and a partial chunk", 5 * 16 * 1024 + 17, 5, 3},
        {"long rows inside a long array", 5000, kChunkedArrayMin + 1, kChunkedArrayMin + 2},
    };
    for (const int threads : {1, 4}) {
        tbb::task_arena arena(threads);
        arena.execute([&] {
            for (const Case& c : cases) {
                Holder h;
                for (size_t i = 0; i < c.items; ++i)
                    h.items.push_back({0.1 * static_cast<double>(i) - 7.0, std::vector<uint64_t>(i % 3, i)});
                for (size_t i = 0; i < c.rows; ++i) {
                    std::vector<double> row(i == 1 ? c.long_row : i % 4);
                    for (size_t k = 0; k < row.size(); ++k) row[k] = 1.0 / static_cast<double>(i + k + 1);
                    h.rows.push_back(std::move(row));
                }
                std::string expected;
                reference_pretty(expected, to_value(h), 0);
                PrettyWriter w;
                w.reserve(pretty_size_bound(h));
                emit(w, h);
                ASSERT_TRUE(w.complete()) << c.name << ", " << threads << " threads";
                EXPECT_EQ(w.take(), expected) << c.name << ", " << threads << " threads";

                // Drained in small pieces (smaller than one wave of chunks), the
                // pieces joined are the same text, and the writer still knows a
                // complete value from a second one.
                std::string joined;
                size_t pieces = 0;
                PrettyWriter d;
                d.drain_to(
                    [&](std::string_view piece) {
                        joined.append(piece);
                        ++pieces;
                        return 0;
                    },
                    4096);
                emit(d, h);
                EXPECT_TRUE(d.complete()) << c.name << ", " << threads << " threads";
                EXPECT_EQ(d.finish_drain(), 0);
                EXPECT_EQ(joined, expected) << c.name << ", " << threads << " threads";
                if (expected.size() > 8 * 4096) { EXPECT_GE(pieces, 2u) << c.name << ", " << threads << " threads"; }
                d.null_value();
                EXPECT_FALSE(d.complete()) << c.name << ", " << threads << " threads";

                // A drain that keeps each buffer and hands back another one (none
                // at first, then smaller or larger ones taken earlier): the writer
                // goes on in whatever buffer it is given, with the same text.
                std::string swapped;
                std::vector<std::string> kept;
                PrettyWriter b;
                b.drain_buffers_to(
                    [&](std::string& buffer, size_t used) {
                        swapped.append(buffer.data(), used);
                        std::string next;
                        if (kept.size() >= 2) {
                            next = std::move(kept[kept.size() % 2]);
                            kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(kept.size() % 2));
                        }
                        kept.push_back(std::move(buffer));
                        buffer = std::move(next);
                        return 0;
                    },
                    4096);
                emit(b, h);
                EXPECT_TRUE(b.complete()) << c.name << ", " << threads << " threads";
                EXPECT_EQ(b.finish_drain(), 0);
                EXPECT_EQ(swapped, expected) << c.name << ", " << threads << " threads";
            }
        });
    }

    // The first failed piece is the writer's answer; nothing after it is handed on.
    Holder h;
    for (size_t i = 0; i < 20000; ++i) h.items.push_back({static_cast<double>(i), {}});
    size_t calls = 0;
    PrettyWriter d;
    d.drain_to([&](std::string_view) { return ++calls == 2 ? ENOSPC : 0; }, 4096);
    emit(d, h);
    EXPECT_EQ(d.finish_drain(), ENOSPC);
    EXPECT_EQ(calls, 2u);
}

// A misplaced call inside one chunk still marks the whole text broken.
struct Misplaced {
    bool bad = false;
};

void to_json(Sink& s, const Misplaced& m) {
    if (m.bad) s.key("stray");
    s.null_value();
}

TEST(JsonPretty, MisplacedCallInsideAChunkIsDetected) {
    std::vector<Misplaced> v(3 * kChunkedArrayMin);
    v[2 * kChunkedArrayMin + 5].bad = true;
    PrettyWriter w;
    emit(w, v);
    EXPECT_FALSE(w.complete());
}

}  // namespace
}  // namespace strovane::json
