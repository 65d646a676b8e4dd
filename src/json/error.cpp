/*
 * Formats the position in a stack buffer so the result can be sized once.
 */
#include "json/error.hpp"

#include <charconv>

namespace strovane::json {

std::string Error::display() const {
    if (line == 0) return message;
    // Large enough: 17 characters of fixed text plus two 20-digit numbers make 57.
    char buf[64];
    char* p = buf;
    auto put = [&](std::string_view s) {
        for (char c : s) *p++ = c;
    };
    put(" at line ");
    p = std::to_chars(p, buf + sizeof buf, line).ptr;
    put(" column ");
    p = std::to_chars(p, buf + sizeof buf, column).ptr;
    std::string out;
    out.reserve(message.size() + static_cast<size_t>(p - buf));
    out.append(message);
    out.append(buf, static_cast<size_t>(p - buf));
    return out;
}

}  // namespace strovane::json
