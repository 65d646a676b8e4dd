#include "json/compact.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/value.hpp"

namespace strovane::json {
namespace {

// Members in emission order (not sorted), commas only between entries at
// every depth, empty containers, escapes and non-finite numbers.
TEST(JsonCompact, GoldenRecordInEmissionOrder) {
    CompactWriter w;
    w.begin_object();
    w.key("zeta");
    w.u64_value(18446744073709551615ull);
    w.key("alpha");
    w.begin_array();
    w.begin_array();
    w.f64_value(1.5);
    w.f64_value(-0.0);
    w.end_array();
    w.begin_array();
    w.end_array();
    w.f64_value(std::numeric_limits<double>::infinity());
    w.f64_value(std::nan(""));
    w.end_array();
    w.key("q\"uo\\te\n");
    w.string_value(std::string("tab\t nul\x01 \x1f del\x7f \xc3\xa9", 19));
    w.key("empty");
    w.begin_object();
    w.end_object();
    w.key("flags");
    w.begin_array();
    w.bool_value(true);
    w.null_value();
    w.i64_value(-7);
    w.end_array();
    w.end_object();
    EXPECT_EQ(w.take(),
              "{\"zeta\":18446744073709551615,\"alpha\":[[1.5,-0.0],[],null,null],\"q\\\"uo\\\\te\\n\":"
              "\"tab\\t nul\\u0001 \\u001f del\x7f \xc3\xa9\",\"empty\":{},\"flags\":[true,null,-7]}");
}

// Where the members happen to be sorted, the text is that of the value form.
TEST(JsonCompact, SameTextAsTheValueWriterForSortedMembers) {
    CompactWriter w;
    w.begin_object();
    w.key("a");
    w.f64_value(0.1);
    w.key("b");
    w.begin_array();
    w.f64_value(1e-300);
    w.f64_value(123456789012.0);
    w.string_value("\b\f\r");
    w.end_array();
    w.end_object();
    Object o;
    o["a"] = Value(0.1);
    o["b"] = Value(Array{Value(1e-300), Value(123456789012.0), Value(std::string("\b\f\r"))});
    EXPECT_EQ(w.take(), to_compact(Value(std::move(o))));
}

}  // namespace
}  // namespace strovane::json
