/*
 * Turns doubles into text in several notations. The display, debug and JSON forms take their
 * digits from std::to_chars, which gives the shortest ones that read back to the same value.
 * Display and debug split that text into a Digits record, which append_plain or append_sci lays
 * out; the JSON writer makes the same split in place on a caller's buffer. The fixed-precision
 * forms go through snprintf instead. Non-finite values are answered first in each form, and sign
 * and zero are settled before shortest digits are asked for.
 */
#include "common/number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace strovane::number_format {
namespace {

// Shortest round-trip digits of a finite, non-negative v: digit string
// without point and the decimal exponent k of its first digit
// (v = 0.d1d2d3... * 10^(k+1)).
struct Digits {
    // A double needs at most 17 significant digits. No terminator is stored; len alone marks the
    // end.
    char buf[32];
    int len = 0;
    int exp10 = 0;
};

Digits shortest_digits(double v) {
    // to_chars gives "d.ddde+XX" (or "de+XX"); the mantissa has no trailing
    // zeros except for the single digit of a power of ten.
    Digits d;
    char tmp[40];
    const char* end = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific).ptr;
    const char* q = tmp;
    d.buf[d.len++] = *q++;
    if (*q == '.') {
        ++q;
        while (*q != 'e') d.buf[d.len++] = *q++;
    }
    while (d.len > 1 && d.buf[d.len - 1] == '0') --d.len;
    ++q;  // 'e'
    const bool neg = *q == '-';
    if (*q == '+' || *q == '-') ++q;
    int e = 0;
    for (; q < end; ++q) e = e * 10 + (*q - '0');
    // 1234.5 arrives as "1.2345e+03" and leaves as digits "12345" with exp10 3.
    d.exp10 = neg ? -e : e;
    return d;
}

// Plain notation of digits with exponent k; `keep_point` appends ".0" to integral values.
void append_plain(std::string& out, const Digits& d, bool keep_point) {
    int k = d.exp10;
    // The point falls before, after or inside the digits. 0.0015 has digits "15" and k = -3, so -k
    // - 1 = 2 zeros follow "0.".
    if (k < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-k - 1), '0');
        out.append(d.buf, static_cast<size_t>(d.len));
    } else if (d.len <= k + 1) {
        out.append(d.buf, static_cast<size_t>(d.len));
        // 1200 has digits "12" and k = 3: four integer places, two of them filled with zeros.
        out.append(static_cast<size_t>(k + 1 - d.len), '0');
        if (keep_point) out += ".0";
    } else {
        // 1234.5 has k = 3: four digits, the point, then the one digit left.
        out.append(d.buf, static_cast<size_t>(k + 1));
        out.push_back('.');
        out.append(d.buf + k + 1, static_cast<size_t>(d.len - k - 1));
    }
}

void append_sci(std::string& out, const Digits& d, bool plus_sign) {
    out.push_back(d.buf[0]);
    if (d.len > 1) {
        out.push_back('.');
        out.append(d.buf + 1, static_cast<size_t>(d.len - 1));
    }
    out.push_back('e');
    if (d.exp10 < 0) out.push_back('-');
    else if (plus_sign) out.push_back('+');
    out += std::to_string(std::abs(d.exp10));
}

// True means the whole text has been written and the caller returns at once. The digit code relies
// on this, since it expects a finite number.
bool special(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

}  // namespace

// The longest text has 24 characters (sign, 17 digits, point, "e-308"), so kJsonF64MaxChars covers
// it. No terminator is written; the returned pointer is the only mark of the end.
char* write_json_f64(char* p, double v) {
    if (!std::isfinite(v)) {
        std::memcpy(p, "null", 4);
        return p + 4;
    }
    // The sign bit, unlike v < 0, also catches negative zero, which becomes "-0.0".
    if (std::signbit(v)) *p++ = '-';
    const double a = std::fabs(v);
    if (a == 0.0) {
        std::memcpy(p, "0.0", 3);
        return p + 3;
    }
    // The shortest digits as to_chars gives them, "d.ddde+XX" or "de-XXX"
    // (two or three exponent digits), placed from that text by block copies.
    char sci[40];
    const char* end = std::to_chars(sci, sci + sizeof sci, a, std::chars_format::scientific).ptr;
    // The exponent has two or three digits after its sign, so the 'e' stands four or five
    // characters before the end.
    const char* e = end[-4] == 'e' ? end - 4 : end - 5;
    // Without a point, as in "1e+16", rest coincides with e and more is 0.
    const char* rest = sci[1] == '.' ? sci + 2 : sci + 1;  // the digits after the first
    size_t more = static_cast<size_t>(e - rest);
    while (more > 0 && rest[more - 1] == '0') --more;
    int k = 0;
    for (const char* q = e + 2; q < end; ++q) k = k * 10 + (*q - '0');
    if (e[1] == '-') k = -k;
    if (k >= 0 && k <= 15) {
        const size_t ip = static_cast<size_t>(k);  // integer digits after the first
        *p++ = sci[0];
        // 1500 is "1.5e+03": after the '1' come the single digit '5', ip - more = 2 zeros and
        // ".0".
        if (more <= ip) {
            std::memcpy(p, rest, more);
            p += more;
            std::memset(p, '0', ip - more);
            p += ip - more;
            std::memcpy(p, ".0", 2);
            return p + 2;
        }
        // Here more > ip, so at least one digit follows the point: 12.5 is "1.25e+01", giving
        // "12", the point and "5".
        std::memcpy(p, rest, ip);
        p += ip;
        *p++ = '.';
        std::memcpy(p, rest + ip, more - ip);
        return p + (more - ip);
    }
    if (k < 0 && k >= -5) {
        // "0.", -k - 1 zeros, then the digits.
        std::memcpy(p, "0.0000", 6);
        // The copy above lays down the longest prefix, and p advances only over the part that k
        // needs: k = -3 keeps "0.00", and the digits overwrite what follows.
        p += 1 - k;
        *p++ = sci[0];
        std::memcpy(p, rest, more);
        return p + more;
    }
    *p++ = sci[0];
    if (more > 0) {
        *p++ = '.';
        std::memcpy(p, rest, more);
        p += more;
    }
    *p++ = 'e';
    *p++ = k < 0 ? '-' : '+';
    return std::to_chars(p, p + 8, k < 0 ? -k : k).ptr;
}

void append_json_f64(std::string& out, double v) {
    char buf[kJsonF64MaxChars];
    out.append(buf, write_json_f64(buf, v));
}

std::string format_json_f64(double v) {
    std::string s;
    append_json_f64(s, v);
    return s;
}

std::string fmt_e(double v, int digits) {
    std::string out;
    if (special(out, v)) return out;
    char buf[512];
    // The text with its exponent has to fit these 512 bytes, as the split below looks for the 'e'.
    // With two digits, 4.27e-9 comes as "4.27e-09" and loses the padding zero.
    std::snprintf(buf, sizeof buf, "%.*e", digits, v);
    std::string_view s(buf);
    size_t epos = s.find('e');
    out.append(s.substr(0, epos));
    out.push_back('e');
    std::string_view es = s.substr(epos + 1);
    // printf writes a sign in every exponent, so one character is dropped whether it is '+' or
    // '-'. The loop after it keeps a last zero, giving "e0".
    bool neg = es.front() == '-';
    es.remove_prefix(1);
    while (es.size() > 1 && es.front() == '0') es.remove_prefix(1);
    if (neg) out.push_back('-');
    out.append(es);
    return out;
}

std::string fmt_fixed(double v, int digits) {
    std::string out;
    if (special(out, v)) return out;
    // The first call only measures. The extra byte holds the terminator that the second call
    // writes, and the last resize cuts it off again.
    int n = std::snprintf(nullptr, 0, "%.*f", digits, v);
    out.resize(static_cast<size_t>(n) + 1);
    std::snprintf(out.data(), out.size(), "%.*f", digits, v);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string fmt_display(double v) {
    std::string out;
    if (special(out, v)) return out;
    if (std::signbit(v)) out.push_back('-');
    double a = std::fabs(v);
    if (a == 0.0) {
        out += "0";
        return out;
    }
    append_plain(out, shortest_digits(a), false);
    return out;
}

std::string fmt_debug(double v) {
    std::string out;
    if (special(out, v)) return out;
    if (std::signbit(v)) out.push_back('-');
    double a = std::fabs(v);
    if (a == 0.0) {
        out += "0.0";
        return out;
    }
    Digits d = shortest_digits(a);
    // The bounds differ from the JSON form's: 0.00001 is "1e-5" here but plain there.
    if (a >= 1e-4 && a < 1e16) append_plain(out, d, true);
    else append_sci(out, d, false);
    return out;
}

std::string fmt_debug_list(const double* v, size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        out += fmt_debug(v[i]);
    }
    out += "]";
    return out;
}

std::string fmt_debug_history(const double* v, size_t n) {
    if (n <= 2 * kHistoryEnds) return fmt_debug_list(v, n);
    std::string out = fmt_debug_list(v, kHistoryEnds);
    // The head loses its ']' and the tail its '[' so that both join into one list. With n above 2
    // * kHistoryEnds the two ends cannot overlap.
    out.pop_back();
    out += ", ..., ";
    out += fmt_debug_list(v + n - kHistoryEnds, kHistoryEnds).substr(1);
    out += " (" + std::to_string(n) + " entries)";
    return out;
}

}  // namespace strovane::number_format
