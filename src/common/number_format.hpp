#pragma once
// Number texts used by the JSON writer and by every standard-error line.
#include <cstddef>
#include <string>

namespace strovane::number_format {

// JSON float text: shortest round-trip digits; plain notation for decimal
// exponents -5..15 (".0" kept on integral values, "-0.0"), otherwise
// "1e+16" / "1.5e-7". Non-finite values give "null".
std::string format_json_f64(double v);
void append_json_f64(std::string& out, double v);
// The same text written at `p`, which must have kJsonF64MaxChars bytes of
// room; returns the end of the text.
constexpr size_t kJsonF64MaxChars = 32;
char* write_json_f64(char* p, double v);

// Message placeholder {:.Ne}: N digits after the point, exponent as a plain
// integer without "+" or leading zeros ("4.27e-9", "1.00e0"); "NaN", "inf", "-inf".
std::string fmt_e(double v, int digits);
// Message placeholder {:.N}: fixed notation with N digits; "NaN", "inf", "-inf".
std::string fmt_fixed(double v, int digits);
// Placeholder {} of a float: shortest round-trip digits, never an exponent
// ("1", "0.1", "10000000000000000", "-0"); "NaN", "inf", "-inf".
std::string fmt_display(double v);
// Debug form {:?} of a float: shortest digits, ".0" on integral values,
// exponent form below 1e-4 or from 1e16 on ("1e-5", "1e16", "1.5e-7").
std::string fmt_debug(double v);
// Debug form of a float list: "[a, b]" with fmt_debug elements.
std::string fmt_debug_list(const double* v, size_t n);
// A residual history for a one-line message: the whole list while it has at
// most 2 * kHistoryEnds entries, else its first and last kHistoryEnds with
// the count: "[a, b, c, d, e, ..., v, w, x, y, z] (1000000 entries)". A
// failure after a million iterations then says so in a short line.
inline constexpr size_t kHistoryEnds = 5;
std::string fmt_debug_history(const double* v, size_t n);

}  // namespace strovane::number_format
