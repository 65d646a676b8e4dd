// Whole JSON values: skipped, or read into a Value tree.
#include "json/reader.hpp"

#include <string>
#include <utility>
#include <vector>

namespace strovane::json {
namespace {

inline bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

}  // namespace

// Scalars and container openings share one scanner for skip_value and
// read_value; containers live on a heap stack, never the C++ stack.
JStatus Reader::skip_value() {
    std::string stack;  // open brackets of the skipped value
    for (;;) {
        int c = peek();
        bool opened = false;
        switch (c) {
            case -1: return fail(peek_error("EOF while parsing a value"));
            case 'n':
                ++pos_;
                STROVANE_TRY_VOID(parse_ident("ull"));
                break;
            case 't':
                ++pos_;
                STROVANE_TRY_VOID(parse_ident("rue"));
                break;
            case 'f':
                ++pos_;
                STROVANE_TRY_VOID(parse_ident("alse"));
                break;
            case '"':
                ++pos_;
                STROVANE_TRY_VOID(parse_str(nullptr));
                break;
            case '[':
            case '{':
                if (depth_ + 1 > kMaxDepth) return fail(peek_error("recursion limit exceeded"));
                ++pos_;
                ++depth_;
                stack.push_back(static_cast<char>(c));
                opened = true;
                break;
            default:
                if (starts_number(c)) {
                    auto num = parse_number();
                    if (!num.ok()) return fail(std::move(num).error());
                    break;
                }
                return fail(peek_error("expected value"));
        }
        if (opened) {
            int d = peek();
            char close = c == '[' ? ']' : '}';
            if (d != close) {
                if (c == '{') {
                    if (d == -1) return fail(peek_error("EOF while parsing an object"));
                    if (d != '"') return fail(peek_error("key must be a string"));
                    ++pos_;
                    STROVANE_TRY_VOID(parse_str(nullptr));
                    STROVANE_TRY_VOID(expect_colon());
                } else if (d == -1) {
                    return fail(peek_error("EOF while parsing a list"));
                }
                continue;  // first element or member value
            }
            ++pos_;
            --depth_;
            stack.pop_back();
        }
        // A value is complete: close finished containers, or move to the next element.
        for (;;) {
            if (stack.empty()) return {};
            char frame = stack.back();
            char close = frame == '[' ? ']' : '}';
            int d = peek();
            if (d == ',') {
                ++pos_;
                int e = peek();
                if (e == close) return fail(peek_error("trailing comma"));
                if (frame == '{') {
                    if (e == -1) return fail(peek_error("EOF while parsing a value"));
                    if (e != '"') return fail(peek_error("key must be a string"));
                    ++pos_;
                    STROVANE_TRY_VOID(parse_str(nullptr));
                    STROVANE_TRY_VOID(expect_colon());
                }
                break;
            }
            if (d == close) {
                ++pos_;
                --depth_;
                stack.pop_back();
                continue;
            }
            if (d == -1)
                return fail(peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
            return fail(peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
        }
    }
}

JResult<Value> Reader::read_value() {
    struct Frame {
        bool object;
        Value value;
        std::string key;
    };
    std::vector<Frame> stack;
    for (;;) {
        int c = peek();
        Value scalar;
        bool opened = false;
        switch (c) {
            case -1: return fail(peek_error("EOF while parsing a value"));
            case 'n':
                ++pos_;
                STROVANE_TRY_VOID(parse_ident("ull"));
                break;
            case 't':
                ++pos_;
                STROVANE_TRY_VOID(parse_ident("rue"));
                scalar = Value(true);
                break;
            case 'f':
                ++pos_;
                STROVANE_TRY_VOID(parse_ident("alse"));
                scalar = Value(false);
                break;
            case '"': {
                ++pos_;
                std::string s;
                STROVANE_TRY_VOID(parse_str(&s));
                scalar = Value(std::move(s));
                break;
            }
            case '[':
            case '{':
                if (depth_ + 1 > kMaxDepth) return fail(peek_error("recursion limit exceeded"));
                ++pos_;
                ++depth_;
                if (c == '[') stack.push_back(Frame{false, Value(Array{}), {}});
                else stack.push_back(Frame{true, Value(Object{}), {}});
                opened = true;
                break;
            default:
                if (starts_number(c)) {
                    STROVANE_TRY(Number num, parse_number());
                    if (num.kind == Number::U64) scalar = Value(num.u);
                    else if (num.kind == Number::I64) scalar = Value(num.i);
                    else scalar = Value(num.f);
                    break;
                }
                return fail(peek_error("expected value"));
        }
        auto read_member_key = [&](Frame& f) -> JStatus {
            ++pos_;
            f.key.clear();
            STROVANE_TRY_VOID(parse_str(&f.key));
            if (f.value.as_object()->count(f.key)) return fail(error("duplicate field `" + f.key + "`"));
            return expect_colon();
        };
        if (opened) {
            Frame& f = stack.back();
            int d = peek();
            char close = f.object ? '}' : ']';
            if (d != close) {
                if (f.object) {
                    if (d == -1) return fail(peek_error("EOF while parsing an object"));
                    if (d != '"') return fail(peek_error("key must be a string"));
                    STROVANE_TRY_VOID(read_member_key(f));
                } else if (d == -1) {
                    return fail(peek_error("EOF while parsing a list"));
                }
                continue;
            }
            ++pos_;
            --depth_;
            scalar = std::move(f.value);
            stack.pop_back();
        }
        // `scalar` holds a complete value: attach it and close finished containers.
        for (;;) {
            if (stack.empty()) return scalar;
            Frame& f = stack.back();
            if (f.object) f.value.as_object()->emplace(std::move(f.key), std::move(scalar));
            else std::get<Array>(f.value.data).push_back(std::move(scalar));
            char close = f.object ? '}' : ']';
            int d = peek();
            if (d == ',') {
                ++pos_;
                int e = peek();
                if (e == close) return fail(peek_error("trailing comma"));
                if (f.object) {
                    if (e == -1) return fail(peek_error("EOF while parsing a value"));
                    if (e != '"') return fail(peek_error("key must be a string"));
                    STROVANE_TRY_VOID(read_member_key(f));
                }
                break;
            }
            if (d == close) {
                ++pos_;
                --depth_;
                scalar = std::move(f.value);
                stack.pop_back();
                continue;
            }
            if (d == -1) return fail(peek_error(f.object ? "EOF while parsing an object" : "EOF while parsing a list"));
            return fail(peek_error(f.object ? "expected `,` or `}`" : "expected `,` or `]`"));
        }
    }
}

JResult<Value> parse(std::string_view text) {
    return read_document<Value>(text, [](Reader& r) { return r.read_value(); });
}

}  // namespace strovane::json
