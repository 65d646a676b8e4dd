#pragma once
// Small text helpers shared by every module.
#include <string>
#include <string_view>

namespace strovane::text {

bool is_valid_utf8(std::string_view s);
// Trims Unicode White_Space code points from both ends (input must be UTF-8).
std::string_view trim_unicode(std::string_view s);
// Trims ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string_view trim_ascii(std::string_view s);
std::string ascii_lower(std::string_view s);
// Debug form of a message text: between double quotes, with \" \\ \n \r \t \0
// escaped and other control characters as \u{hex}; everything else verbatim.
std::string debug_quote(std::string_view s);

}  // namespace strovane::text
