#pragma once
// Lenient look-ups in a parsed report for tests that read the program's
// output: a missing member or element reads as null, a non-number as NaN, so
// one expectation fails instead of the whole test.
#include <cmath>
#include <cstdint>
#include <string>
#include <variant>

#include "json/value.hpp"

namespace strovane::testing {

inline const json::Value& at(const json::Value& v, const std::string& key) {
    static const json::Value null;
    const json::Value* f = v.find(key);
    return f ? *f : null;
}

inline const json::Value& at(const json::Value& v, size_t i) {
    static const json::Value null;
    const json::Array* a = v.as_array();
    return a && i < a->size() ? (*a)[i] : null;
}

// The number of a double or unsigned member; NaN for anything else.
inline double num(const json::Value& v) {
    if (auto d = std::get_if<double>(&v.data)) return *d;
    if (auto u = std::get_if<uint64_t>(&v.data)) return static_cast<double>(*u);
    return std::nan("");
}

}  // namespace strovane::testing
