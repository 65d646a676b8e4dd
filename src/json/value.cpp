/*
 * Looks up object members in a JSON value and renders whole values as text. Compact text comes
 * from a recursive walk that appends to one shared string, while pretty text is left to a
 * PrettyWriter that is given the root value and then asked for its result.
 */
#include "json/value.hpp"

#include "common/number_format.hpp"
#include "json/sink.hpp"

namespace strovane::json {

// The pointer refers to the value inside this object's map, so it dangles once that member is
// erased or the object is replaced.
const Value* Value::find(const std::string& key) const {
    const Object* o = as_object();
    if (!o) return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
}

std::string to_pretty(const Value& v) {
    PrettyWriter w;
    w.value(v);
    return w.take();
}

namespace {

// Kind names its cases in the order of the variant's alternatives; if the two orders drifted
// apart, std::get would throw here. Recursion goes as deep as the value is nested.
void write_compact(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: out += "null"; break;
        case Value::Kind::Bool: out += std::get<bool>(v.data) ? "true" : "false"; break;
        case Value::Kind::U64: out += std::to_string(std::get<uint64_t>(v.data)); break;
        case Value::Kind::I64: out += std::to_string(std::get<int64_t>(v.data)); break;
        case Value::Kind::F64: number_format::append_json_f64(out, std::get<double>(v.data)); break;
        case Value::Kind::String: append_quoted(out, std::get<std::string>(v.data)); break;
        case Value::Kind::ArrayValue: {
            out.push_back('[');
            bool first = true;
            for (const Value& e : std::get<Array>(v.data)) {
                if (!first) out.push_back(',');
                first = false;
                write_compact(out, e);
            }
            out.push_back(']');
            break;
        }
        case Value::Kind::ObjectValue: {
            out.push_back('{');
            bool first = true;
            // Map order decides the text, not insertion order: adding b=1 and then a=2 gives
            // {"a":2,"b":1}.
            for (const auto& [k, e] : std::get<Object>(v.data)) {
                if (!first) out.push_back(',');
                first = false;
                append_quoted(out, k);
                out.push_back(':');
                write_compact(out, e);
            }
            out.push_back('}');
            break;
        }
    }
}

}  // namespace

std::string to_compact(const Value& v) {
    std::string out;
    write_compact(out, v);
    return out;
}

}  // namespace strovane::json
