#pragma once
// The members of a document that its records do not declare. The typed
// readers skip an unknown key with its value; this walk finds those keys
// again, by their dotted path, so that a misspelt member is said instead of
// silently taking its default.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace strovane::json {

template <class T>
struct RecordDesc;  // json/reader.hpp; member_schema is instantiated where it is complete

// The shape of a record for the walk: its keys in declaration order (the
// array form's element i is member i), each with the shape of its value
// when that value is itself a record or a map of records. A map's keys are
// free; each value is a record of `map_of`.
struct MemberSchema {
    std::vector<std::pair<std::string_view, const MemberSchema*>> members;
    const MemberSchema* map_of = nullptr;
};

// The keys of a record description, in its order, with the nested shapes
// given by key (keys not named have scalar or list values).
template <class T>
MemberSchema member_schema(const RecordDesc<T>& desc,
                           std::vector<std::pair<std::string_view, const MemberSchema*>> nested = {}) {
    MemberSchema s;
    for (const auto& f : desc.fields) {
        const MemberSchema* child = nullptr;
        for (const auto& [key, shape] : nested)
            if (key == f.key) child = shape;
        s.members.emplace_back(f.key, child);
    }
    return s;
}

struct UnknownMember {
    std::string path;     // dotted, e.g. "solve_params.current_amplitude_convetion"
    std::string nearest;  // the closest declared key of the same record when it is a likely misspelling, else ""
};

// Every key of `text` that its record does not declare, in document order.
// Meant for a text the typed reader has already accepted; should the walk
// meet malformed JSON it returns what it found up to there.
std::vector<UnknownMember> unknown_members(std::string_view text, const MemberSchema& root);

// The declared name closest to `key` in edits (insertions, deletions,
// substitutions, ASCII case ignored), when it is near enough to be a
// misspelling of it (at most a third of the key's length, and at most 3);
// "" otherwise.
std::string nearest_name(std::string_view key, const std::vector<std::string_view>& names);

}  // namespace strovane::json
