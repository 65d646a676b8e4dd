/*
 * Reads environment variables as text and turns text into flags and numbers, with nullopt for what
 * cannot be read. A flag passes through get and then truthy_text, which trims by the caller's mode
 * before comparing. The number parsers neither read the environment nor trim, so a surrounding
 * blank makes them fail.
 */
#include "common/env.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/text.hpp"

namespace strovane::env {
namespace {

std::string_view apply_trim(std::string_view v, Trim trim) {
    switch (trim) {
        case Trim::Ascii: return text::trim_ascii(v);
        case Trim::Unicode: return text::trim_unicode(v);
        case Trim::None: break;
    }
    return v;
}

}  // namespace

std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    // Badly encoded text is reported like an unset variable, so callers have a single absent case
    // to handle.
    if (!text::is_valid_utf8(s)) return std::nullopt;
    return s;
}

bool truthy_text(std::string_view value, Trim trim) {
    std::string v = text::ascii_lower(apply_trim(value, trim));
    return !(v.empty() || v == "0" || v == "no" || v == "off" || v == "false");
}

std::optional<bool> flag(const char* name, Trim trim) {
    auto v = get(name);
    if (!v) return std::nullopt;
    return truthy_text(*v, trim);
}

std::optional<uint64_t> parse_u64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    // from_chars takes no leading plus, so one is dropped here; the digit test below then refuses
    // "+", "++5" and "-5".
    if (s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    uint64_t out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // Stopping early is a failure, as in "12x", and so is a value past the 64-bit maximum, which
    // is refused rather than clamped.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return out;
}

std::optional<double> parse_f64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    std::string_view body = s;
    // The sign is taken off first because from_chars rejects a plus; it is put back on return, so
    // "-0" yields negative zero.
    if (body.front() == '+' || body.front() == '-') {
        neg = body.front() == '-';
        body.remove_prefix(1);
    }
    std::string low = text::ascii_lower(body);
    if (low == "inf" || low == "infinity")
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (low == "nan") return std::numeric_limits<double>::quiet_NaN();
    // Decimal grammar: digits [. digits] [e[+-]digits], at least one digit in the mantissa.
    size_t i = 0, n = body.size();
    // Digits on both sides of the point share this count, so "5." and ".5" pass while "." does
    // not.
    size_t mant_digits = 0;
    while (i < n && body[i] >= '0' && body[i] <= '9') {
        ++i;
        ++mant_digits;
    }
    if (i < n && body[i] == '.') {
        ++i;
        while (i < n && body[i] >= '0' && body[i] <= '9') {
            ++i;
            ++mant_digits;
        }
    }
    if (mant_digits == 0) return std::nullopt;
    if (i < n && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < n && (body[i] == '+' || body[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < n && body[i] >= '0' && body[i] <= '9') {
            ++i;
            ++exp_digits;
        }
        // An exponent mark needs digits after it: "1e" and "1e+" are refused instead of being read
        // as 1.
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != n) return std::nullopt;
    double out = 0.0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
    if (ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity, underflow as zero (IEEE round-to-nearest).
        bool big = false;
        size_t e = body.find_first_of("eE");
        if (e == std::string_view::npos || body[e + 1] != '-') big = true;
        out = big ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || p != body.data() + body.size()) {
        return std::nullopt;
    }
    return neg ? -out : out;
}

}  // namespace strovane::env
