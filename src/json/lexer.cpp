// The reader's scanner: whitespace, scalars (numbers, strings, literals),
// container delimiters and the positions of its errors.
#include "json/reader.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "common/number_format.hpp"
#include "common/text.hpp"

namespace strovane::json {
namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

Error error_at(std::string_view s, size_t index, std::string message) {
    // Line and column are counted only when an error is made, so the
    // scanner itself never tracks them.
    uint64_t line = 1;
    size_t line_start = 0;
    const char* base = s.data();
    const char* p = base;
    const char* end = base + index;
    while (p < end) {
        const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
        if (!nl) break;
        ++line;
        p = static_cast<const char*>(nl) + 1;
        line_start = static_cast<size_t>(p - base);
    }
    return Error{std::move(message), line, static_cast<uint64_t>(index - line_start)};
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the well-formed UTF-8 sequence starting at s[i] (a byte >= 0x80),
// or 0 when it is not well formed (overlong forms, surrogates and code points
// above U+10FFFF are refused).
size_t utf8_sequence(std::string_view s, size_t i) {
    auto b = [&](size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    unsigned c0 = b(0);
    auto cont = [&](unsigned c) { return (c & 0xC0) == 0x80; };
    if (c0 >= 0xC2 && c0 <= 0xDF) return cont(b(1)) ? 2 : 0;
    if (c0 >= 0xE0 && c0 <= 0xEF) {
        unsigned c1 = b(1);
        if (!cont(c1) || !cont(b(2))) return 0;
        if (c0 == 0xE0 && c1 < 0xA0) return 0;
        if (c0 == 0xED && c1 >= 0xA0) return 0;
        return 3;
    }
    if (c0 >= 0xF0 && c0 <= 0xF4) {
        unsigned c1 = b(1);
        if (!cont(c1) || !cont(b(2)) || !cont(b(3))) return 0;
        if (c0 == 0xF0 && c1 < 0x90) return 0;
        if (c0 == 0xF4 && c1 >= 0x90) return 0;
        return 4;
    }
    return 0;
}

}  // namespace

std::string one_of_text(const std::vector<std::string_view>& names) {
    std::string out;
    if (names.size() == 1) {
        out = "`" + std::string(names[0]) + "`";
    } else if (names.size() == 2) {
        out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    } else {
        out = "one of ";
        for (size_t i = 0; i < names.size(); ++i) {
            if (i) out += ", ";
            out += "`";
            out += names[i];
            out += "`";
        }
    }
    return out;
}

std::string unknown_variant_message(std::string_view variant, const std::vector<std::string_view>& variants) {
    std::string m = "unknown variant `" + std::string(variant) + "`, ";
    if (variants.empty()) return m + "there are no variants";
    return m + "expected " + one_of_text(variants);
}

Reader::Reader(std::string_view text) : s_(text) {}

Error Reader::error(std::string message) const { return error_at(s_, pos_, std::move(message)); }

Error Reader::peek_error(std::string message) const {
    return error_at(s_, pos_ + 1 < s_.size() ? pos_ + 1 : s_.size(), std::move(message));
}

// ---- scalars -----------------------------------------------------------------

namespace {

// Exact fast path: a significand of at most 2^53 and a power of ten up
// to 10^22 are both exact doubles, so one multiplication or division
// rounds correctly, to the same double as the full conversion. Empty when
// the decimal `digits` x 10^e10 is outside that range.
std::optional<double> exact_small_decimal(bool long_int, int digit_count, uint64_t digits, long e10) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (!long_int && digit_count <= 19 && digits <= (uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
        double v = static_cast<double>(digits);
        v = e10 < 0 ? v / kPow10[-e10] : v * kPow10[e10];
        return v;
    }
    return std::nullopt;
}

}  // namespace

JStatus Reader::parse_ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
        if (pos_ >= s_.size()) return fail(error("EOF while parsing a value"));
        char c = s_[pos_++];
        if (c != *p) return fail(error("expected ident"));
    }
    return {};
}

// What the scan of a number's text found: the sign, the integer part as a
// 64-bit value while it fits, the leading digits as one integer for the
// exact fast path, and the decimal exponent.
struct Reader::NumberScan {
    size_t start = 0;
    bool neg = false;
    uint64_t sig = 0;
    bool long_int = false;  // integer part does not fit 64 bits
    int int_digits = 0;     // significant digits of the integer part
    bool is_float = false;
    int frac_leading_zeros = 0;
    bool frac_nonzero = false;
    // All digits as one integer while they fit 19 digits.
    uint64_t digits = 0;
    int digit_count = 0;
    int frac_digits = 0;
    long exp10 = 0;
};

// Optional minus and the integer part: one "0", or a digit run without a
// leading zero, accumulated while it fits 64 bits.
Reader::NumberFault Reader::scan_sign_and_integer(NumberScan& sc) {
    const size_t n = s_.size();
    if (s_[pos_] == '-') {
        sc.neg = true;
        ++pos_;
    }
    if (pos_ >= n) return NumberFault::EofHere;
    const char c = s_[pos_];
    if (c == '0') {
        ++pos_;
        if (pos_ < n && is_digit(s_[pos_])) return NumberFault::InvalidNext;
    } else if (c >= '1' && c <= '9') {
        constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
        while (pos_ < n && is_digit(s_[pos_])) {
            unsigned d = static_cast<unsigned>(s_[pos_] - '0');
            if (!sc.long_int && (sc.sig > kMax / 10 || (sc.sig == kMax / 10 && d > kMax % 10))) sc.long_int = true;
            if (!sc.long_int) sc.sig = sc.sig * 10 + d;
            ++sc.int_digits;
            ++pos_;
        }
    } else {
        ++pos_;
        return NumberFault::InvalidHere;
    }
    sc.is_float = sc.long_int;
    sc.digits = sc.sig;
    sc.digit_count = sc.int_digits;
    return NumberFault::None;
}

// "." and at least one digit. The digits join the fast-path integer while
// it holds at most 19 significant digits; the leading zeros are counted for
// telling underflow from overflow.
Reader::NumberFault Reader::scan_fraction(NumberScan& sc) {
    const size_t n = s_.size();
    if (!(pos_ < n && s_[pos_] == '.')) return NumberFault::None;
    ++pos_;
    const size_t fstart = pos_;
    while (pos_ < n && is_digit(s_[pos_])) {
        if (!sc.frac_nonzero) {
            if (s_[pos_] == '0') ++sc.frac_leading_zeros;
            else sc.frac_nonzero = true;
        }
        if (sc.digit_count < 19) {
            sc.digits = sc.digits * 10 + static_cast<unsigned>(s_[pos_] - '0');
            ++sc.frac_digits;
            if (sc.digits) ++sc.digit_count;
        } else {
            sc.digit_count = 20;  // too many digits for the fast path
        }
        ++pos_;
    }
    if (pos_ == fstart) {
        if (pos_ < n) return NumberFault::InvalidNext;
        return NumberFault::EofNext;
    }
    sc.is_float = true;
    return NumberFault::None;
}

// "e" or "E", an optional sign and at least one digit. The magnitude stops
// growing once past 10^8, far beyond every double's range, so it cannot
// overflow a long.
Reader::NumberFault Reader::scan_exponent(NumberScan& sc) {
    const size_t n = s_.size();
    if (!(pos_ < n && (s_[pos_] == 'e' || s_[pos_] == 'E'))) return NumberFault::None;
    ++pos_;
    bool eneg = false;
    if (pos_ < n && (s_[pos_] == '+' || s_[pos_] == '-')) {
        eneg = s_[pos_] == '-';
        ++pos_;
    }
    if (pos_ >= n) return NumberFault::EofHere;
    if (!is_digit(s_[pos_])) {
        ++pos_;
        return NumberFault::InvalidHere;
    }
    while (pos_ < n && is_digit(s_[pos_])) {
        if (sc.exp10 < 100000000) sc.exp10 = sc.exp10 * 10 + (s_[pos_] - '0');
        ++pos_;
    }
    if (eneg) sc.exp10 = -sc.exp10;
    sc.is_float = true;
    return NumberFault::None;
}

// A number without fraction or exponent: unsigned when not negative, signed
// while it fits int64, else the nearest double. "-0" has no integer form; it
// is the float negative zero.
Reader::Number Reader::integer_number(const NumberScan& sc) {
    Number num;
    if (!sc.neg) {
        num.kind = Number::U64;
        num.u = sc.sig;
    } else if (sc.sig == 0) {
        num.kind = Number::F64;
        num.f = -0.0;
    } else if (sc.sig <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
        num.kind = Number::I64;
        num.i = static_cast<int64_t>(0 - sc.sig);
    } else {
        num.kind = Number::F64;
        num.f = -static_cast<double>(sc.sig);
    }
    return num;
}

// The correctly rounded double of the scanned text: the exact fast path when
// it applies, else the full conversion. Underflow reads as a signed zero,
// overflow is an error.
JResult<Reader::Number> Reader::float_number(const NumberScan& sc) {
    Number num;
    num.kind = Number::F64;
    if (const auto fast = exact_small_decimal(sc.long_int, sc.digit_count, sc.digits, sc.exp10 - sc.frac_digits)) {
        const double v = *fast;
        num.f = sc.neg ? -v : v;
        return num;
    }
    double v = 0.0;
    auto r = std::from_chars(s_.data() + sc.start, s_.data() + pos_, v);
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars reports both overflow and underflow; the decimal exponent
        // of the first significant digit tells them apart.
        bool zero = sc.int_digits == 0 && !sc.frac_nonzero;
        long mag = sc.int_digits > 0 ? sc.int_digits - 1 + sc.exp10 : -(sc.frac_leading_zeros + 1) + sc.exp10;
        if (!zero && mag >= 0) return fail(error("number out of range"));
        v = sc.neg ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
        return fail(error("invalid number"));
    }
    num.f = v;
    return num;
}

// The message of a syntax fault, at the character that broke the grammar
// (here) or at the one after it (next).
Error Reader::number_fault_error(NumberFault f) const {
    switch (f) {
        case NumberFault::EofHere: return error("EOF while parsing a value");
        case NumberFault::InvalidHere: return error("invalid number");
        case NumberFault::EofNext: return peek_error("EOF while parsing a value");
        case NumberFault::InvalidNext:
        case NumberFault::None: break;
    }
    return peek_error("invalid number");
}

// The common number at local pointers (the stores to the scan's members
// would otherwise make every character load again): at most 19 digits in
// all, and one multiplication or division by a power of ten, or
// from_chars, without a fault. False, with nothing consumed, where the
// text needs the full scan: a fault, more digits, or a range error.
bool Reader::plain_number(Number& out) {
    const char* const begin = s_.data();
    const char* const end = begin + s_.size();
    const char* const start = begin + pos_;
    const char* p = start;
    bool neg = false;
    if (p < end && *p == '-') {
        neg = true;
        ++p;
    }
    if (p >= end) return false;
    uint64_t digits = 0;
    int digit_count = 0;
    if (*p == '0') {
        ++p;
        if (p < end && is_digit(*p)) return false;
    } else if (*p >= '1' && *p <= '9') {
        const char* const first = p;
        while (p < end && is_digit(*p)) {
            digits = digits * 10 + static_cast<unsigned>(*p - '0');
            ++p;
        }
        digit_count = static_cast<int>(p - first);
        if (digit_count > 19) return false;
    } else {
        return false;
    }
    bool is_float = false;
    int frac_digits = 0;
    if (p < end && *p == '.') {
        ++p;
        const char* const first = p;
        while (p < end && is_digit(*p)) {
            if (digit_count >= 19) return false;
            digits = digits * 10 + static_cast<unsigned>(*p - '0');
            ++frac_digits;
            if (digits) ++digit_count;
            ++p;
        }
        if (p == first) return false;
        is_float = true;
    }
    long exp10 = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool eneg = false;
        if (p < end && (*p == '+' || *p == '-')) {
            eneg = *p == '-';
            ++p;
        }
        if (p >= end || !is_digit(*p)) return false;
        while (p < end && is_digit(*p)) {
            if (exp10 < 100000000) exp10 = exp10 * 10 + (*p - '0');
            ++p;
        }
        if (eneg) exp10 = -exp10;
        is_float = true;
    }
    if (!is_float) {
        if (neg && digits == 0) {
            out.kind = Number::F64;
            out.f = -0.0;
        } else if (neg) {
            out.kind = Number::I64;
            out.i = static_cast<int64_t>(0 - digits);
            // 19 digits fit int64 only below 2^63: the full scan takes the rest.
            if (digits > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        } else {
            out.kind = Number::U64;
            out.u = digits;
        }
        pos_ = static_cast<size_t>(p - begin);
        return true;
    }
    out.kind = Number::F64;
    if (const auto fast = exact_small_decimal(false, digit_count, digits, exp10 - frac_digits)) {
        out.f = neg ? -*fast : *fast;
    } else {
        double v = 0.0;
        const auto r = std::from_chars(start, p, v);
        if (r.ec != std::errc() || r.ptr != p) return false;
        out.f = v;
    }
    pos_ = static_cast<size_t>(p - begin);
    return true;
}

JResult<Reader::Number> Reader::parse_number() {
    if (Number num; plain_number(num)) return num;
    NumberScan sc;
    sc.start = pos_;
    NumberFault fault = scan_sign_and_integer(sc);
    if (fault == NumberFault::None) fault = scan_fraction(sc);
    if (fault == NumberFault::None) fault = scan_exponent(sc);
    if (fault != NumberFault::None) return fail(number_fault_error(fault));
    if (!sc.is_float) return integer_number(sc);
    return float_number(sc);
}

std::string Reader::number_text(const Number& n) {
    switch (n.kind) {
        case Number::U64: return "integer `" + std::to_string(n.u) + "`";
        case Number::I64: return "integer `" + std::to_string(n.i) + "`";
        case Number::F64: break;
    }
    return "floating point `" + number_format::fmt_debug(n.f) + "`";
}

// Reads the rest of a string whose opening quote was consumed. `out` may be
// null (the string is only checked).
JStatus Reader::parse_str(std::string* out) {
    const size_t n = s_.size();
    for (;;) {
        size_t run = pos_;
        while (pos_ < n) {
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++pos_;
        }
        if (out && pos_ > run) out->append(s_.data() + run, pos_ - run);
        if (pos_ >= n) return fail(error("EOF while parsing a string"));
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"') {
            ++pos_;
            return {};
        }
        if (c >= 0x80) {
            size_t len = utf8_sequence(s_, pos_);
            if (len == 0) {
                ++pos_;
                return fail(error("invalid unicode code point"));
            }
            if (out) out->append(s_.data() + pos_, len);
            pos_ += len;
            continue;
        }
        if (c < 0x20) {
            ++pos_;
            return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        // Escape.
        ++pos_;
        if (pos_ >= n) return fail(error("EOF while parsing a string"));
        char e = s_[pos_++];
        char lit = 0;
        switch (e) {
            case '"': lit = '"'; break;
            case '\\': lit = '\\'; break;
            case '/': lit = '/'; break;
            case 'b': lit = '\b'; break;
            case 'f': lit = '\f'; break;
            case 'n': lit = '\n'; break;
            case 'r': lit = '\r'; break;
            case 't': lit = '\t'; break;
            case 'u': {
                STROVANE_TRY(uint32_t cp, hex_escape());
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // A leading surrogate must be followed by the escaped trailing one.
                    if (pos_ >= n) return fail(error("EOF while parsing a string"));
                    if (s_[pos_] != '\\') {
                        ++pos_;
                        return fail(error("unexpected end of hex escape"));
                    }
                    ++pos_;
                    if (pos_ >= n) return fail(error("EOF while parsing a string"));
                    if (s_[pos_] != 'u') {
                        ++pos_;
                        return fail(error("unexpected end of hex escape"));
                    }
                    ++pos_;
                    STROVANE_TRY(uint32_t lo, hex_escape());
                    if (lo < 0xDC00 || lo > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
                    cp = (((cp - 0xD800) << 10) | (lo - 0xDC00)) + 0x10000;
                }
                if (out) append_utf8(*out, cp);
                continue;
            }
            default: return fail(error("invalid escape"));
        }
        if (out) out->push_back(lit);
    }
}

JResult<uint32_t> Reader::hex_escape() {
    if (s_.size() - pos_ < 4) {
        pos_ = s_.size();
        return fail(error("EOF while parsing a string"));
    }
    uint32_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        int h = hex_value(s_[pos_ + static_cast<size_t>(k)]);
        if (h < 0) ok = false;
        v = (v << 4) | static_cast<uint32_t>(h < 0 ? 0 : h);
    }
    pos_ += 4;
    if (!ok) return fail(error("invalid escape"));
    return v;
}

// The error for a value of the wrong type: the offending scalar is consumed
// first (the position is after it), containers are named without consuming.
Error Reader::invalid_type(std::string_view expected) {
    int c = peek();
    std::string found;
    switch (c) {
        case -1: return peek_error("EOF while parsing a value");
        case 'n': {
            ++pos_;
            auto st = parse_ident("ull");
            if (!st.ok()) return std::move(st).error();
            found = "null";
            break;
        }
        case 't': {
            ++pos_;
            auto st = parse_ident("rue");
            if (!st.ok()) return std::move(st).error();
            found = "boolean `true`";
            break;
        }
        case 'f': {
            ++pos_;
            auto st = parse_ident("alse");
            if (!st.ok()) return std::move(st).error();
            found = "boolean `false`";
            break;
        }
        case '"': {
            ++pos_;
            std::string s;
            auto st = parse_str(&s);
            if (!st.ok()) return std::move(st).error();
            found = "string " + text::debug_quote(s);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (c == '-' || is_digit(static_cast<char>(c))) {
                auto num = parse_number();
                if (!num.ok()) return std::move(num).error();
                found = number_text(*num);
                break;
            }
            return peek_error("expected value");
    }
    return error("invalid type: " + found + ", expected " + std::string(expected));
}

JResult<double> Reader::read_f64() {
    int c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
        STROVANE_TRY(Number num, parse_number());
        switch (num.kind) {
            case Number::U64: return static_cast<double>(num.u);
            case Number::I64: return static_cast<double>(num.i);
            case Number::F64: return num.f;
        }
    }
    return fail(invalid_type("f64"));
}

JResult<uint64_t> Reader::read_u64() {
    int c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
        STROVANE_TRY(Number num, parse_number());
        if (num.kind == Number::U64) return num.u;
        if (num.kind == Number::I64) return fail(error("invalid value: " + number_text(num) + ", expected u64"));
        return fail(error("invalid type: " + number_text(num) + ", expected u64"));
    }
    return fail(invalid_type("u64"));
}

JResult<uint32_t> Reader::read_u32() {
    int c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
        STROVANE_TRY(Number num, parse_number());
        if (num.kind == Number::U64 && num.u <= std::numeric_limits<uint32_t>::max())
            return static_cast<uint32_t>(num.u);
        if (num.kind == Number::F64) return fail(error("invalid type: " + number_text(num) + ", expected u32"));
        return fail(error("invalid value: " + number_text(num) + ", expected u32"));
    }
    return fail(invalid_type("u32"));
}

JResult<int64_t> Reader::read_i64() {
    int c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
        STROVANE_TRY(Number num, parse_number());
        if (num.kind == Number::I64) return num.i;
        if (num.kind == Number::U64) {
            if (num.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(num.u);
            return fail(error("invalid value: " + number_text(num) + ", expected i64"));
        }
        return fail(error("invalid type: " + number_text(num) + ", expected i64"));
    }
    return fail(invalid_type("i64"));
}

JResult<bool> Reader::read_bool() {
    int c = peek();
    if (c == 't') {
        ++pos_;
        STROVANE_TRY_VOID(parse_ident("rue"));
        return true;
    }
    if (c == 'f') {
        ++pos_;
        STROVANE_TRY_VOID(parse_ident("alse"));
        return false;
    }
    return fail(invalid_type("a boolean"));
}

JResult<std::string> Reader::read_string() {
    if (peek() == '"') {
        ++pos_;
        std::string s;
        STROVANE_TRY_VOID(parse_str(&s));
        return s;
    }
    return fail(invalid_type("a string"));
}

JResult<bool> Reader::read_null() {
    if (peek() != 'n') return false;
    ++pos_;
    STROVANE_TRY_VOID(parse_ident("ull"));
    return true;
}

JResult<size_t> Reader::match_variant(std::string_view name, const std::vector<std::string_view>& variants) {
    for (size_t i = 0; i < variants.size(); ++i)
        if (variants[i] == name) return i;
    return fail(error(unknown_variant_message(name, variants)));
}

JResult<size_t> Reader::read_variant_string(const std::vector<std::string_view>& variants, std::string_view expecting) {
    if (peek() != '"') return fail(invalid_type(expecting));
    ++pos_;
    // A view into the text: an enumeration read per element (a mesh's
    // region names) builds no string.
    std::string_view name;
    STROVANE_TRY_VOID(parse_str_view(name));
    return match_variant(name, variants);
}

JResult<size_t> Reader::read_variant(const std::vector<std::string_view>& variants, std::string_view expecting) {
    int c = peek();
    if (c != '{') return read_variant_string(variants, expecting);
    // One-member object {"spelling": null}: the same unit variant.
    if (depth_ + 1 > kMaxDepth) return fail(peek_error("recursion limit exceeded"));
    ++pos_;
    ++depth_;
    if (peek() != '"') return fail(invalid_type("variant identifier"));
    ++pos_;
    std::string_view name;
    STROVANE_TRY_VOID(parse_str_view(name));
    STROVANE_TRY(size_t idx, match_variant(name, variants));
    STROVANE_TRY_VOID(expect_colon());
    int v = peek();
    if (v == 'n') {
        ++pos_;
        STROVANE_TRY_VOID(parse_ident("ull"));
    } else {
        return fail(invalid_type("unit"));
    }
    int e = peek();
    if (e == '}') {
        ++pos_;
        --depth_;
        return idx;
    }
    if (e == -1) return fail(error("EOF while parsing an object"));
    return fail(error("expected value"));
}

// ---- containers --------------------------------------------------------------

JStatus Reader::open() {
    if (depth_ + 1 > kMaxDepth) return fail(peek_error("recursion limit exceeded"));
    ++pos_;
    ++depth_;
    first_.push_back(1);
    return {};
}

JResult<Reader::Container> Reader::begin_record(std::string_view expecting) {
    int c = peek();
    if (c == '{') {
        STROVANE_TRY_VOID(open());
        return Container::ObjectForm;
    }
    if (c == '[') {
        STROVANE_TRY_VOID(open());
        return Container::ArrayForm;
    }
    return fail(invalid_type(expecting));
}

JResult<Reader::Container> Reader::begin_record(std::string_view word, std::string_view name) {
    int c = peek();
    if (c == '{' || c == '[') {
        STROVANE_TRY_VOID(open());
        return c == '{' ? Container::ObjectForm : Container::ArrayForm;
    }
    std::string expecting(word);
    expecting += ' ';
    expecting += name;
    return fail(invalid_type(expecting));
}

JStatus Reader::begin_object(std::string_view expecting) {
    if (peek() == '{') return open();
    return fail(invalid_type(expecting));
}

JStatus Reader::begin_array_slow(std::string_view expecting) {
    if (peek() == '[') return open();
    return fail(invalid_type(expecting));
}

// Moves to the next key of the open object: true with the opening quote
// consumed, false at '}' (not consumed).
JResult<bool> Reader::key_start() {
    int c = peek();
    if (c == '}') return false;
    uint8_t& first = first_.back();
    if (c == ',' && !first) {
        ++pos_;
        c = peek();
    } else if (c == -1) {
        return fail(peek_error("EOF while parsing an object"));
    } else if (first) {
        first = 0;
    } else {
        return fail(peek_error("expected `,` or `}`"));
    }
    if (c == '"') {
        ++pos_;
        return true;
    }
    if (c == '}') return fail(peek_error("trailing comma"));
    if (c == -1) return fail(peek_error("EOF while parsing a value"));
    return fail(peek_error("key must be a string"));
}

JResult<bool> Reader::next_key_only(std::string& key) {
    STROVANE_TRY(bool more, key_start());
    if (!more) return false;
    key.clear();
    STROVANE_TRY_VOID(parse_str(&key));
    return true;
}

JResult<bool> Reader::next_key_view(std::string_view& key) {
    STROVANE_TRY(bool more, key_start());
    if (!more) return false;
    STROVANE_TRY_VOID(parse_str_view(key));
    return true;
}

JStatus Reader::parse_str_view(std::string_view& out) {
    // Plain ASCII without escapes is the common key: view it in place.
    const size_t n = s_.size();
    size_t i = pos_;
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s_[i]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i;
    }
    if (i < n && s_[i] == '"') {
        out = s_.substr(pos_, i - pos_);
        pos_ = i + 1;
        return {};
    }
    scratch_.clear();
    STROVANE_TRY_VOID(parse_str(&scratch_));
    out = scratch_;
    return {};
}

JStatus Reader::expect_colon() {
    int c = peek();
    if (c == ':') {
        ++pos_;
        return {};
    }
    if (c == -1) return fail(peek_error("EOF while parsing an object"));
    return fail(peek_error("expected `:`"));
}

JResult<bool> Reader::next_key(std::string& key) {
    STROVANE_TRY(bool more, next_key_only(key));
    if (!more) return false;
    STROVANE_TRY_VOID(expect_colon());
    return true;
}

Error Reader::element_error(int c, bool after_comma) const {
    if (after_comma) return peek_error(c == ']' ? "trailing comma" : "EOF while parsing a value");
    if (c == -1) return peek_error("EOF while parsing a list");
    return peek_error("expected `,` or `]`");
}

JStatus Reader::end_object() {
    int c = peek();
    if (c == '}') {
        ++pos_;
        --depth_;
        first_.pop_back();
        return {};
    }
    if (c == ',') return fail(peek_error("trailing comma"));
    if (c == -1) return fail(peek_error("EOF while parsing an object"));
    return fail(peek_error("trailing characters"));
}

JStatus Reader::end_array_slow() {
    int c = peek();
    if (c == ']') {
        ++pos_;
        --depth_;
        first_.pop_back();
        return {};
    }
    if (c == ',') {
        ++pos_;
        if (peek() == ']') return fail(peek_error("trailing comma"));
        return fail(peek_error("trailing characters"));
    }
    if (c == -1) return fail(peek_error("EOF while parsing a list"));
    return fail(peek_error("trailing characters"));
}

JStatus Reader::finish() {
    if (peek() != -1) return fail(peek_error("trailing characters"));
    return {};
}

Reader::Mark Reader::mark() const { return Mark{pos_, depth_}; }

void Reader::reset(Mark m) {
    pos_ = m.pos;
    depth_ = m.depth;
    first_.resize(static_cast<size_t>(depth_ < 0 ? 0 : depth_), 0);
}

}  // namespace strovane::json
