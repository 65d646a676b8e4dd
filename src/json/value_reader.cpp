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

struct Reader::ValueFrame {
    explicit ValueFrame(bool is_object) : object(is_object), value(is_object ? Value(Object{}) : Value(Array{})) {}
    bool object;
    Value value;
    std::string key;
};

// The next value's first token: a scalar read whole into `scalar`, or a
// container opened onto the stack (`opened`).
JStatus Reader::read_value_head(std::vector<ValueFrame>& stack, Value& scalar, bool& opened) {
    const int c = peek();
    switch (c) {
        case -1: return fail(peek_error("EOF while parsing a value"));
        case 'n':
            ++pos_;
            STROVANE_TRY_VOID(parse_ident("ull"));
            return {};
        case 't':
            ++pos_;
            STROVANE_TRY_VOID(parse_ident("rue"));
            scalar = Value(true);
            return {};
        case 'f':
            ++pos_;
            STROVANE_TRY_VOID(parse_ident("alse"));
            scalar = Value(false);
            return {};
        case '"': {
            ++pos_;
            std::string s;
            STROVANE_TRY_VOID(parse_str(&s));
            scalar = Value(std::move(s));
            return {};
        }
        case '[':
        case '{':
            if (depth_ + 1 > kMaxDepth) return fail(peek_error("recursion limit exceeded"));
            ++pos_;
            ++depth_;
            stack.emplace_back(c == '{');
            opened = true;
            return {};
        default:
            if (starts_number(c)) {
                STROVANE_TRY(Number num, parse_number());
                if (num.kind == Number::U64) scalar = Value(num.u);
                else if (num.kind == Number::I64) scalar = Value(num.i);
                else scalar = Value(num.f);
                return {};
            }
            return fail(peek_error("expected value"));
    }
}

// A member's key and its ':' (the opening quote is next).
JStatus Reader::read_member_key(ValueFrame& f) {
    ++pos_;
    f.key.clear();
    STROVANE_TRY_VOID(parse_str(&f.key));
    if (f.value.as_object()->count(f.key)) return fail(error("duplicate field `" + f.key + "`"));
    return expect_colon();
}

// Just after a container opened: true when it closes at once (its empty
// value then in `scalar`), false when a first element or member follows.
JResult<bool> Reader::close_if_empty(std::vector<ValueFrame>& stack, Value& scalar) {
    ValueFrame& f = stack.back();
    const int d = peek();
    const char close = f.object ? '}' : ']';
    if (d != close) {
        if (f.object) {
            if (d == -1) return fail(peek_error("EOF while parsing an object"));
            if (d != '"') return fail(peek_error("key must be a string"));
            STROVANE_TRY_VOID(read_member_key(f));
        } else if (d == -1) {
            return fail(peek_error("EOF while parsing a list"));
        }
        return false;
    }
    ++pos_;
    --depth_;
    scalar = std::move(f.value);
    stack.pop_back();
    return true;
}

// `scalar` holds a complete value: attaches it and closes the containers it
// completes. True when the outermost value is complete (then in `scalar`),
// false when another element or member follows.
JResult<bool> Reader::attach_complete_value(std::vector<ValueFrame>& stack, Value& scalar) {
    for (;;) {
        if (stack.empty()) return true;
        ValueFrame& f = stack.back();
        if (f.object) f.value.as_object()->emplace(std::move(f.key), std::move(scalar));
        else std::get<Array>(f.value.data).push_back(std::move(scalar));
        const char close = f.object ? '}' : ']';
        const int d = peek();
        if (d == ',') {
            ++pos_;
            const int e = peek();
            if (e == close) return fail(peek_error("trailing comma"));
            if (f.object) {
                if (e == -1) return fail(peek_error("EOF while parsing a value"));
                if (e != '"') return fail(peek_error("key must be a string"));
                STROVANE_TRY_VOID(read_member_key(f));
            }
            return false;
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

// GCC 12, inlining the stages, takes the variant alternatives they assign
// for possibly uninitialised where the finished value is moved into the
// result (a false -Wmaybe-uninitialized, as in its std::variant elsewhere).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
JResult<Value> Reader::read_value() {
    std::vector<ValueFrame> stack;
    for (;;) {
        Value scalar;
        bool opened = false;
        STROVANE_TRY_VOID(read_value_head(stack, scalar, opened));
        if (opened) {
            STROVANE_TRY(const bool closed, close_if_empty(stack, scalar));
            if (!closed) continue;
        }
        STROVANE_TRY(const bool done, attach_complete_value(stack, scalar));
        if (done) return scalar;
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

JResult<Value> parse(std::string_view text) {
    return read_document<Value>(text, [](Reader& r) { return r.read_value(); });
}

}  // namespace strovane::json
