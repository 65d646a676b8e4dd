#include "json/sink.hpp"

#include <charconv>
#include <cmath>

#include "json/number_format.hpp"

namespace strovane::json {

void append_quoted(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

void Sink::value(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: null_value(); break;
        case Value::Kind::Bool: bool_value(std::get<bool>(v.data)); break;
        case Value::Kind::U64: u64_value(std::get<uint64_t>(v.data)); break;
        case Value::Kind::I64: i64_value(std::get<int64_t>(v.data)); break;
        case Value::Kind::F64: f64_value(std::get<double>(v.data)); break;
        case Value::Kind::String: string_value(std::get<std::string>(v.data)); break;
        case Value::Kind::Array:
            begin_array();
            for (const Value& e : std::get<Array>(v.data)) value(e);
            end_array();
            break;
        case Value::Kind::Object:
            begin_object();
            for (const auto& [k, e] : std::get<Object>(v.data)) {
                key(k);
                value(e);
            }
            end_object();
            break;
    }
}

// ---- PrettyWriter ------------------------------------------------------------

PrettyWriter::PrettyWriter() = default;

void PrettyWriter::before_value() {
    if (stack_.empty()) {
        if (!out_.empty()) broken_ = true;  // a second top-level value
        return;
    }
    auto& top = stack_.back();
    if (top.first) {
        // Object member: key() wrote the line prefix.
        if (!pending_key_) broken_ = true;
        pending_key_ = false;
        return;
    }
    if (top.second > 0) out_.push_back(',');
    out_.push_back('\n');
    out_.append(2 * stack_.size(), ' ');
    ++top.second;
}

void PrettyWriter::key(std::string_view k) {
    if (stack_.empty() || !stack_.back().first || pending_key_) {
        broken_ = true;
        return;
    }
    auto& top = stack_.back();
    if (top.second > 0) out_.push_back(',');
    out_.push_back('\n');
    out_.append(2 * stack_.size(), ' ');
    append_quoted(out_, k);
    out_ += ": ";
    ++top.second;
    pending_key_ = true;
}

void PrettyWriter::begin_object() {
    before_value();
    out_.push_back('{');
    stack_.emplace_back(true, 0);
}

void PrettyWriter::begin_array() {
    before_value();
    out_.push_back('[');
    stack_.emplace_back(false, 0);
}

void PrettyWriter::close(bool object, char bracket) {
    if (stack_.empty() || stack_.back().first != object || pending_key_) {
        broken_ = true;
        return;
    }
    size_t n = stack_.back().second;
    stack_.pop_back();
    if (n > 0) {
        out_.push_back('\n');
        out_.append(2 * stack_.size(), ' ');
    }
    out_.push_back(bracket);
}

void PrettyWriter::end_object() { close(true, '}'); }
void PrettyWriter::end_array() { close(false, ']'); }

void PrettyWriter::null_value() {
    before_value();
    out_ += "null";
}

void PrettyWriter::bool_value(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void PrettyWriter::u64_value(uint64_t u) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, u);
    out_.append(buf, r.ptr);
}

void PrettyWriter::i64_value(int64_t i) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, r.ptr);
}

void PrettyWriter::f64_value(double d) {
    before_value();
    append_json_f64(out_, d);
}

void PrettyWriter::string_value(std::string_view s) {
    before_value();
    append_quoted(out_, s);
}

// ---- ValueBuilder ------------------------------------------------------------

void ValueBuilder::put(Value v) {
    if (stack_.empty()) {
        root_ = std::move(v);
        has_root_ = true;
        return;
    }
    Value& top = stack_.back();
    if (Object* o = top.as_object()) {
        if (keys_.empty()) return;  // a value without its key has no place
        (*o)[std::move(keys_.back())] = std::move(v);
        keys_.pop_back();
    } else {
        std::get<Array>(top.data).push_back(std::move(v));
    }
}

void ValueBuilder::begin_object() { stack_.emplace_back(Object{}); }
void ValueBuilder::begin_array() { stack_.emplace_back(Array{}); }

void ValueBuilder::end_object() {
    if (stack_.empty()) return;
    Value v = std::move(stack_.back());
    stack_.pop_back();
    put(std::move(v));
}

void ValueBuilder::end_array() {
    if (stack_.empty()) return;
    Value v = std::move(stack_.back());
    stack_.pop_back();
    put(std::move(v));
}

void ValueBuilder::key(std::string_view k) { keys_.emplace_back(k); }
void ValueBuilder::null_value() { put(Value()); }
void ValueBuilder::bool_value(bool b) { put(Value(b)); }
void ValueBuilder::u64_value(uint64_t u) { put(Value(u)); }
void ValueBuilder::i64_value(int64_t i) { put(Value(i)); }
// The value form keeps what the text form shows: a non-finite float is null.
void ValueBuilder::f64_value(double d) { put(std::isfinite(d) ? Value(d) : Value()); }
void ValueBuilder::string_value(std::string_view s) { put(Value(std::string(s))); }
void ValueBuilder::value(const Value& v) { put(v); }

Value ValueBuilder::take() {
    has_root_ = false;
    return std::move(root_);
}

}  // namespace strovane::json
