#include "json/members.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace strovane::json {
namespace {

// A misspelling is suggested only when it is near: up to a third of the
// key's length in edits (at least one, at most three), letter case free.
TEST(JsonMembers, NearestNameWithinAThirdOfTheKey) {
    const std::vector<std::string_view> names = {"OD_mm", "slot_count", "slot_opening_mm", "cogging_torque", "id"};
    struct Case {
        const char* key;
        const char* nearest;
    };
    const Case cases[] = {
        {"OD_MM", "OD_mm"},                     // case only: no edit
        {"cogging_torqe", "cogging_torque"},    // one deletion
        {"slot_cont", "slot_count"},            // the nearer of two
        {"slotcount", "slot_count"},            // one insertion
        {"sloot_openin_m", "slot_opening_mm"},  // three edits: the cap
        {"slot_opening_mmxxxx", ""},            // four edits, past the cap
        {"ix", "id"},                           // one edit allowed for a short key
        {"xy", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(nearest_name(c.key, names), c.nearest) << c.key;
    EXPECT_EQ(nearest_name("od_mm", {}), "");
}

// The walk follows the shapes given: nested records, array forms, a map of
// records, and any value where no shape is given (skipped whole).
TEST(JsonMembers, UnknownKeysByPathThroughEveryForm) {
    static const MemberSchema leaf{{{"a", nullptr}, {"b", nullptr}}, nullptr};
    static const MemberSchema map{{}, &leaf};
    static const MemberSchema root{{{"first", &leaf}, {"list", nullptr}, {"map", &map}}, nullptr};
    struct Case {
        const char* text;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {R"({"first": {"a": 1, "b": 2}, "list": [{"c": 1}], "map": {}})", {}},
        {R"({"first": {"a": 1, "c": {"d": [1, {"e": 2}]}}, "x": null})", {"first.c", "x"}},
        {R"({"map": {"k1": {"a": 1, "z": 0}, "k.2": {"y": 1}}})", {"map.k1.z", "map.k.2.y"}},
        {R"([{"b": 1, "q": 1}, [1, 2, {"z": 1}], {"k": [1, 2, 3]}, {"w": 1}])", {"first.q"}},
        {R"({"first": [1, 2, {"x": 1}]})", {}},
        {R"({"dup": 1, "dup": 2})", {"dup", "dup"}},
        // what was read before a fault is kept
        {R"({"x": 1, "first": {"y": )", {"x", "first.y"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> paths;
        for (const UnknownMember& m : unknown_members(c.text, root)) paths.push_back(m.path);
        EXPECT_EQ(paths, c.paths) << c.text;
    }
}

}  // namespace
}  // namespace strovane::json
