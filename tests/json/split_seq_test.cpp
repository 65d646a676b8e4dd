#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "json/reader.hpp"

namespace strovane::json {
namespace {

// {"list": <list>, "after": 7}: the list read by `read`, then the member
// after it, so that a list read side by side must leave the reader where
// the one-by-one read leaves it. The outcome as text: the error's display,
// or "ok" and the member after the list.
template <class T>
std::string read_document_with(const std::string& text, std::vector<T>& out,
                               const std::function<JStatus(Reader&, std::vector<T>&)>& read) {
    Reader r(text);
    auto outcome = [&]() -> JStatus {
        STROVANE_TRY_VOID(r.begin_object("a map"));
        std::string key;
        STROVANE_TRY_VOID(r.next_key(key));
        STROVANE_TRY_VOID(read(r, out));
        STROVANE_TRY(bool more, r.next_key(key));
        if (!more || key != "after") return fail(r.error("no member after the list"));
        STROVANE_TRY(uint64_t after, r.read_u64());
        if (after != 7) return fail(r.error("wrong member after the list"));
        STROVANE_TRY_VOID(r.end_object());
        return r.finish();
    }();
    return outcome.ok() ? "ok" : outcome.error().display();
}

// Both readers on one text: the same outcome and, when it is read, the same list.
template <class T, class F>
void expect_same_reading(const std::string& text, F elem, const char* what) {
    std::vector<T> one, split;
    const std::string a =
        read_document_with<T>(text, one, [&](Reader& r, std::vector<T>& v) { return read_seq(r, v, elem); });
    // A pool of four whatever the machine: the split reading needs more than one thread.
    tbb::task_arena four(4);
    const std::string b = four.execute([&] {
        return read_document_with<T>(text, split,
                                     [&](Reader& r, std::vector<T>& v) { return read_seq_split(r, v, elem); });
    });
    EXPECT_EQ(a, b) << what;
    if (a == "ok") { EXPECT_TRUE(one == split) << what; }
}

// A pretty list of `n` elements, element i written by `element(i)`, long
// enough for many stretches.
std::string list_document(size_t n, const std::function<std::string(size_t)>& element) {
    std::string text = "{\n  \"list\": [";
    for (size_t i = 0; i < n; ++i) {
        text += i ? ",\n    " : "\n    ";
        text += element(i);
    }
    text += "\n  ],\n  \"after\": 7\n}";
    return text;
}

constexpr size_t kElements = 24000;  // some 30 stretches of pairs

std::string pair_text(size_t i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "[\n      %.17g,\n      %zu\n    ]", 0.001 * static_cast<double>(i) - 3.5, i);
    return buf;
}

TEST(ReadSeqSplit, PairsAndTheirFaultsReadAsOneByOne) {
    auto pair = [](Reader& r, std::array<double, 2>& p) { return read_into(r, p); };
    const size_t mid = kElements / 2;
    struct Case {
        const char* what;
        std::function<std::string(size_t)> element;
    };
    const Case cases[] = {
        {"well formed", pair_text},
        {"a bad literal mid-list", [&](size_t i) { return i == mid ? std::string("[tru, 1]") : pair_text(i); }},
        {"a third entry mid-list", [&](size_t i) { return i == mid ? std::string("[1, 2, 3]") : pair_text(i); }},
        {"a string in the last element",
         [&](size_t i) { return i + 1 == kElements ? std::string("[1, \"x\"]") : pair_text(i); }},
        {"a deeper element", [&](size_t i) { return i == 7 ? std::string("[[1], 2]") : pair_text(i); }},
        {"an empty element", [&](size_t i) { return i == mid ? std::string("[]") : pair_text(i); }},
        {"a missing comma", [&](size_t i) { return i == mid ? pair_text(i) + " " : pair_text(i); }},
    };
    for (const auto& c : cases)
        expect_same_reading<std::array<double, 2>>(list_document(kElements, c.element), pair, c.what);

    // Faults of the list's own punctuation.
    const std::string good = list_document(kElements, pair_text);
    const size_t close = good.rfind(']');
    std::string trailing_comma = good;
    trailing_comma.insert(close - 3, ",");
    std::string double_comma = good;
    double_comma.insert(good.find(",\n    [", good.size() / 2), ",");
    std::string brace_close = good;
    brace_close[close] = '}';
    const std::pair<const char*, std::string> texts[] = {
        {"a trailing comma", trailing_comma},
        {"two commas mid-list", double_comma},
        {"closed by a brace", brace_close},
        {"cut off mid-list", good.substr(0, good.size() / 2)},
        {"cut off after the list", good.substr(0, close + 1)},
        {"a comma after the list", good.substr(0, close + 1) + ",,"},
        {"a list of bare commas", "{\n  \"list\": [" + std::string(200000, ',') + "],\n  \"after\": 7\n}"},
    };
    for (const auto& [what, text] : texts) expect_same_reading<std::array<double, 2>>(text, pair, what);
}

// The skim finds the list's close and element starts past commas of the
// list's own level, and the stretches between them read the whole list.
TEST(ReadSeqSplit, SkimSplitsAtElementStarts) {
    const std::string text = list_document(kElements, pair_text);
    Reader r(text);
    ASSERT_TRUE(r.begin_object("a map").ok());
    std::string key;
    ASSERT_TRUE(r.next_key(key).ok());
    const auto skim = r.skim_array(kSplitSeqBytes);
    ASSERT_TRUE(skim.has_value());
    EXPECT_EQ(skim->close, text.rfind(']'));
    EXPECT_GE(skim->starts.size(), 8u);
    for (size_t start : skim->starts) {
        EXPECT_EQ(text[start - 1], ',');
        EXPECT_EQ(text.compare(start, 6, "\n    ["), 0) << start;
    }
    // Each stretch's element count, from its commas, places it in the list.
    const size_t stretches = skim->starts.size() + 1;
    ASSERT_EQ(skim->elements.size(), stretches);
    std::vector<size_t> at(stretches + 1, 0);
    for (size_t i = 0; i < stretches; ++i) at[i + 1] = at[i] + skim->elements[i];
    ASSERT_EQ(at[stretches], kElements);
    std::vector<std::array<double, 2>> list(kElements);
    auto pair = [](Reader& s, std::array<double, 2>& p) { return read_into(s, p); };
    const bool clean = read_split_stretches(r, *skim, [&](Reader& s, size_t i, size_t end) {
        return read_stretch(s, end, i + 1 == stretches, list.data() + at[i], skim->elements[i], pair);
    });
    EXPECT_TRUE(clean);
    for (size_t i = 0; i < kElements; i += 997)
        EXPECT_EQ(list[i], (std::array<double, 2>{0.001 * static_cast<double>(i) - 3.5, static_cast<double>(i)})) << i;
    // A stretch told one element fewer or more than it holds is not clean.
    for (const size_t wrong : {skim->elements[0] - 1, skim->elements[0] + 1}) {
        Reader first = r.element_reader(r.offset() + 1);
        std::vector<std::array<double, 2>> room(wrong + 1);
        EXPECT_FALSE(read_stretch(first, skim->starts[0] - 1, false, room.data(), wrong, pair)) << wrong;
    }
    // A nested list's commas are not its own: no start inside the pairs.
    EXPECT_TRUE(r.skim_array(1)->starts.size() == kElements - 1);
}

// Skimmed side by side in chunks, a list gives the close and the element
// count of the byte-by-byte skim, its stretches at elements of its own
// level: with strings holding the bytes the skim counts (chunks starting
// inside them), and where a chunk that ends just past a backslash in a
// string or an element nested deeper than a chunk hands the rest of the
// list to the byte-by-byte skim.
TEST(ReadSeqSplit, ChunkedSkimAgreesWithTheByteByByteOne) {
    const size_t odd = 3 * kElements / 4;
    // Twelve chunks long, escapes all through it: some chunk ends
    // just past one of its backslashes.
    std::string escapes = "\"";
    while (escapes.size() < 12 * kSplitSeqBytes) escapes += "a\\\\],\\\"[b\\n";
    escapes += "\"";
    const std::pair<const char*, std::function<std::string(size_t)>> cases[] = {
        {"pairs", pair_text},
        {"a string mid-list", [&](size_t i) { return i == odd ? std::string("[\"a], [b,\", 1]") : pair_text(i); }},
        {"strings throughout",
         [](size_t i) {
             return i % 3 == 0 ? std::string("\"q\\\"],\\\\\"")
                               : "\"" + std::to_string(i) + ", [ as long as a pair of numbers\"";
         }},
        {"a long string of escapes", [&](size_t i) { return i == odd ? escapes : pair_text(i); }},
        {"a deep element",
         [&](size_t i) { return i == odd ? std::string(12, '[') + "1" + std::string(12, ']') : pair_text(i); }},
    };
    for (const auto& [what, element] : cases) {
        const std::string text = list_document(kElements, element);
        const auto skim = [&text] {
            Reader r(text);
            EXPECT_TRUE(r.begin_object("a map").ok());
            std::string key;
            EXPECT_TRUE(r.next_key(key).ok());
            return r.skim_array(kSplitSeqBytes);
        };
        const auto one = tbb::task_arena(1).execute(skim);
        const auto side = tbb::task_arena(4).execute(skim);
        ASSERT_TRUE(one && side) << what;
        EXPECT_EQ(side->close, one->close) << what;
        EXPECT_EQ(side->close, text.rfind(']')) << what;
        size_t total = 0;
        for (size_t e : side->elements) total += e;
        EXPECT_EQ(total, kElements) << what;
        EXPECT_GE(side->starts.size(), 8u) << what;
        for (size_t start : side->starts)
            EXPECT_TRUE(text.compare(start - 1, 6, ",\n    ") == 0 && text[start + 5] != ' ') << what << " " << start;
    }
}

// Strings hold every byte the skim counts; a string cut short never closes.
TEST(ReadSeqSplit, StringsWithBracketsQuotesAndCommas) {
    auto str = [](Reader& r, std::string& s) { return read_into(r, s); };
    auto tricky = [](size_t i) {
        static const char* forms[] = {"\"plain\"", "\"a], [b\"", "\"q\\\"],\\\\\"", "\"{\\\"k\\\": [1,\"",
                                      "\"\\u005d,\""};
        return std::string(forms[i % 5]);
    };
    expect_same_reading<std::string>(list_document(kElements, tricky), str, "well formed");
    const std::string good = list_document(kElements, tricky);
    expect_same_reading<std::string>(good.substr(0, good.size() / 2 + 3), str, "cut off in a string");
    expect_same_reading<std::string>(
        list_document(kElements,
                      [&](size_t i) { return i == kElements / 3 ? std::string("\"bad \\x escape\"") : tricky(i); }),
        str, "a bad escape");
}

// Numbers and nulls, as the per-triangle lists hold them.
TEST(ReadSeqSplit, NumbersOrNull) {
    auto number_or_null = [](Reader& r, double& x) -> JStatus {
        STROVANE_TRY(bool null, r.read_null());
        if (null) {
            x = -1.0;
            return {};
        }
        return read_into(r, x);
    };
    auto element = [](size_t i) { return i % 3 == 0 ? std::string("null") : std::to_string(i) + ".25"; };
    expect_same_reading<double>(list_document(kElements * 4, element), number_or_null, "well formed");
    expect_same_reading<double>(
        list_document(kElements * 4, [&](size_t i) { return i == kElements ? std::string("nul") : element(i); }),
        number_or_null, "a bad literal");
    expect_same_reading<double>(list_document(3, element), number_or_null, "a short list");
    expect_same_reading<double>("{\"list\": [], \"after\": 7}", number_or_null, "an empty list");
}

}  // namespace
}  // namespace strovane::json
