/*
 * Walks a JSON text alongside a tree of schemas and collects the object keys that the schemas do
 * not list, each with a suggested spelling. unknown_members builds a Walk around its own Reader,
 * and the two value overloads descend together: a null schema skips the value whole, otherwise the
 * schema decides between map, array form and object form. The dotted path grows with each level of
 * the recursion, while the findings gather in one list shared by the entire walk.
 */
#include "json/members.hpp"

#include <algorithm>
#include <vector>

#include "json/reader.hpp"

namespace strovane::json {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Keeps one row of the distance table, where row[j] is the cost of turning the part of `a` read so
// far into the first j bytes of `b`. For "ab" against "b" the row goes 0 1, then 1 1, then 2 1,
// giving 1.
size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saved before it is overwritten, since the next column needs the previous row's value
            // as its diagonal.
            const size_t above = row[j];
            const bool same = lower(a[i - 1]) == lower(b[j - 1]);
            row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

class Walk {
public:
    explicit Walk(std::string_view text) : r_(text) {}

    // Moves found_ out and leaves the reader advanced, so a Walk serves for one run.
    std::vector<UnknownMember> run(const MemberSchema& root) {
        (void)value(root, "");
        return std::move(found_);
    }

private:
    static std::string joined(const std::string& path, std::string_view key) {
        return path.empty() ? std::string(key) : path + "." + std::string(key);
    }

    // One value of the shape `s` (none: a value of no record) at `path`.
    JStatus value(const MemberSchema* s, const std::string& path) {
        if (s == nullptr) return r_.skip_value();
        return value(*s, path);
    }

    JStatus value(const MemberSchema& s, const std::string& path) {
        const int c = r_.peek();
        // Scalars, such as a null in place of a record, hold no keys to check. peek() leaves the
        // bracket unread for the begin calls below.
        if (c != '{' && c != '[') return r_.skip_value();
        if (s.map_of != nullptr) {
            if (c != '{') return r_.skip_value();
            STROVANE_TRY_VOID(r_.begin_object("a map"));
            std::string key;
            for (;;) {
                STROVANE_TRY(bool more, r_.next_key(key));
                if (!more) break;
                STROVANE_TRY_VOID(value(*s.map_of, joined(path, key)));
            }
            return r_.end_object();
        }
        STROVANE_TRY(Reader::Container form, r_.begin_record("a record"));
        if (form == Reader::Container::ArrayForm) {
            for (size_t i = 0;; ++i) {
                STROVANE_TRY(bool more, r_.next_element());
                if (!more) break;
                // Elements past the declared members get a null schema and are skipped, so their
                // path is never used.
                const MemberSchema* child = i < s.members.size() ? s.members[i].second : nullptr;
                const std::string_view key = i < s.members.size() ? s.members[i].first : std::string_view();
                STROVANE_TRY_VOID(value(child, joined(path, key)));
            }
            return r_.end_array();
        }
        std::string key;
        for (;;) {
            STROVANE_TRY(bool more, r_.next_key(key));
            if (!more) break;
            const auto it =
                std::find_if(s.members.begin(), s.members.end(), [&](const auto& m) { return m.first == key; });
            if (it == s.members.end()) {
                std::vector<std::string_view> names;
                names.reserve(s.members.size());
                for (const auto& m : s.members) names.push_back(m.first);
                // Recorded before the value is skipped, so the key is kept even if that value
                // turns out malformed. Nothing inside an unknown member is reported separately.
                found_.push_back({joined(path, key), nearest_name(key, names)});
                STROVANE_TRY_VOID(r_.skip_value());
                continue;
            }
            STROVANE_TRY_VOID(value(it->second, joined(path, key)));
        }
        return r_.end_object();
    }

    Reader r_;
    std::vector<UnknownMember> found_;
};

}  // namespace

std::string nearest_name(std::string_view key, const std::vector<std::string_view>& names) {
    // Integer division, held between 1 and 3: a 2-byte key still allows 1 edit, 8 bytes allow 2,
    // 12 bytes allow 3.
    const size_t allowed = std::min<size_t>(3, std::max<size_t>(1, key.size() / 3));
    std::string_view best;
    // One above the limit, so the strict comparison accepts a distance equal to `allowed`; on a
    // tie the earlier name stays.
    size_t best_distance = allowed + 1;
    for (std::string_view name : names) {
        const size_t d = edit_distance(key, name);
        if (d < best_distance) {
            best_distance = d;
            best = name;
        }
    }
    return std::string(best);
}

std::vector<UnknownMember> unknown_members(std::string_view text, const MemberSchema& root) {
    return Walk(text).run(root);
}

}  // namespace strovane::json
