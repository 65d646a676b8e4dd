/*
 * Turns an enumeration value in a JSON document into its index in a caller's list of spellings.
 * Text that does not start an object goes to the reader's own variant lookup, while an object is
 * walked here step by step, each failing step returning its error at once.
 */
#include "mesh/read_util.hpp"

namespace strovane::mesh::read_util {

namespace {

// Two spellings give "expected `a` or `b`", three give "expected one of `a`, `b`, `c`", and one
// stands alone.
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& spellings) {
    std::string m = "unknown variant `";
    m.append(name).append("`, expected ");
    if (spellings.size() > 2) m.append("one of ");
    for (size_t i = 0; i < spellings.size(); ++i) {
        if (i > 0) m.append(spellings.size() == 2 ? " or " : ", ");
        m.append("`").append(spellings[i]).append("`");
    }
    return m;
}

}  // namespace

json::JResult<size_t> read_enum(json::Reader& r, const std::vector<std::string_view>& spellings,
                                std::string_view expecting) {
    if (r.peek() != '{') return r.read_variant(spellings, expecting);
    // Externally tagged unit variant: exactly one member, named by the variant, holding null.
    auto st = r.begin_object(expecting);
    if (!st.ok()) return fail(std::move(st).error());
    std::string key;
    auto has = r.next_key(key);
    if (!has.ok()) return fail(std::move(has).error());
    if (!*has) return fail(r.peek_error("invalid type: map, expected " + std::string(expecting)));
    // The list's size stands for "not found", since no valid index reaches it.
    size_t index = spellings.size();
    for (size_t i = 0; i < spellings.size(); ++i)
        if (spellings[i] == key) index = i;
    if (index == spellings.size()) return fail(r.error(unknown_variant(key, spellings)));
    auto is_null = r.read_null();
    if (!is_null.ok()) return fail(std::move(is_null).error());
    if (!*is_null) {
        // Skipping the value first lets malformed JSON inside it report its own error ahead of the
        // type error.
        auto skipped = r.skip_value();
        if (!skipped.ok()) return fail(std::move(skipped).error());
        return fail(r.error("invalid type: value, expected unit variant " + std::string(expecting) + "::" + key));
    }
    // This may overwrite key, but index is already settled. Even a repeat of the same name counts
    // as a second member.
    auto again = r.next_key(key);
    if (!again.ok()) return fail(std::move(again).error());
    if (*again) return fail(r.error("invalid length 2, expected a map with a single key"));
    auto end = r.end_object();
    if (!end.ok()) return fail(std::move(end).error());
    return index;
}

}  // namespace strovane::mesh::read_util
