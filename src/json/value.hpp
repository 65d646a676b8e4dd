#pragma once
// Generic in-memory JSON value. Object members are kept sorted by byte order
// of the key at every level (std::map<std::string, ...> compares unsigned
// bytes); arrays keep their order. Integers are kept apart from floats.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace strovane::json {

struct Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;

struct Value {
    enum class Kind { Null, Bool, U64, I64, F64, String, ArrayValue, ObjectValue };
    std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> data;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data(b) {}
    Value(uint64_t u) : data(u) {}
    Value(uint32_t u) : data(uint64_t{u}) {}
    Value(int64_t i) : data(i) {}
    Value(int i) : data(int64_t{i}) {}
    Value(double d) : data(d) {}
    Value(std::string s) : data(std::move(s)) {}
    Value(const char* s) : data(std::string(s)) {}
    Value(Array a) : data(std::move(a)) {}
    Value(Object o) : data(std::move(o)) {}

    Kind kind() const { return static_cast<Kind>(data.index()); }
    bool is_null() const { return data.index() == 0; }
    const Object* as_object() const { return std::get_if<Object>(&data); }
    Object* as_object() { return std::get_if<Object>(&data); }
    const Array* as_array() const { return std::get_if<Array>(&data); }
    // Member lookup; nullptr when not an object or key absent.
    const Value* find(const std::string& key) const;
    bool operator==(const Value& o) const { return data == o.data; }
};

// Pretty text (two-space indent, the layout rules of the JSON writer), no trailing newline.
std::string to_pretty(const Value& v);
// Compact text: no white space at all.
std::string to_compact(const Value& v);

}  // namespace strovane::json
