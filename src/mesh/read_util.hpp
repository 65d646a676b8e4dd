#pragma once
// Small typed-reading pieces shared by the document readers of the machine
// description: fixed-length number arrays and enumerations written either as
// a string or as a one-member object holding null.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"

namespace strovane::mesh::read_util {

// Reads [e0, ..., eN-1] with exactly N elements: fewer give "invalid length n,
// expected an array of length N", more "trailing characters".
template <size_t N, class T, class F>
json::JStatus read_fixed(json::Reader& r, std::array<T, N>& out, F elem) {
    const std::string expecting = "an array of length " + std::to_string(N);
    auto st = r.begin_array(expecting);
    if (!st.ok()) return st;
    for (size_t i = 0; i < N; ++i) {
        auto more = r.next_element();
        if (!more.ok()) return fail(std::move(more).error());
        if (!*more) return fail(r.error("invalid length " + std::to_string(i) + ", expected " + expecting));
        auto e = elem(r, out[i]);
        if (!e.ok()) return e;
    }
    return r.end_array();
}

template <size_t N, class T>
json::JStatus read_fixed(json::Reader& r, std::array<T, N>& out) {
    return read_fixed<N>(r, out, [](json::Reader& rr, T& x) { return json::read_into(rr, x); });
}

// An enumeration value: "Name", or {"Name": null}. Returns the index into
// `spellings`; an unknown name gives the unknown-variant error listing them.
json::JResult<size_t> read_enum(json::Reader& r, const std::vector<std::string_view>& spellings,
                                std::string_view expecting);

}  // namespace strovane::mesh::read_util
