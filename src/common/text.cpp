/*
 * Validates, trims, lowers and quotes text without consulting a locale. UTF-8 validation and the
 * Unicode trim both rest on decode, which judges one byte sequence at a time, while the other
 * helpers work byte by byte and leave bytes from 0x80 up as they are. Both trims return views into
 * the caller's text, which must outlive them.
 */
#include "common/text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace strovane::text {
namespace {

// Decodes one code point at s[i]; returns its byte length (0 when invalid).
size_t decode(std::string_view s, size_t i, uint32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t len;
    // The smallest code point that needs this length. It rejects overlong forms: C0 80 decodes to
    // 0, below 0x80.
    uint32_t min;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else return 0;
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        unsigned char t = b(i + k);
        if ((t & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
        cp = (cp << 6) | (t & 0x3F);
    }
    // Surrogates and values past 0x10FFFF are no valid code points, even when the byte pattern is
    // well formed.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool is_white_space(uint32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return cp >= 0x2000 && cp <= 0x200A;
    }
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        // Runs of plain ASCII (documents are mostly numbers) eight bytes at
        // a time: no byte has its top bit set.
        while (i + 8 <= s.size()) {
            uint64_t word;
            // memcpy reads the word at any alignment, and byte order is irrelevant because the
            // mask is the same for every byte.
            std::memcpy(&word, s.data() + i, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        // Either a non-ASCII byte lies in the next eight or fewer than eight remain. One code
        // point is decoded, then the fast loop is tried again.
        if (i == s.size()) break;
        uint32_t cp;
        size_t n = decode(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string_view trim_unicode(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        uint32_t cp;
        size_t n = decode(s, start, cp);
        if (n == 0 || !is_white_space(cp)) break;
        start += n;
    }
    size_t end = s.size();
    while (end > start) {
        // Step back to the start of the previous code point.
        size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        uint32_t cp;
        size_t n = decode(s, k, cp);
        // The code point must end exactly at end. After "a" and a stray 0x80, k lands on the 'a',
        // whose length 1 falls short, and trimming stops.
        if (n == 0 || k + n != end || !is_white_space(cp)) break;
        end = k;
    }
    return s.substr(start, end - start);
}

std::string_view trim_ascii(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    size_t a = 0, b = s.size();
    while (a < b && ws(s[a])) ++a;
    while (b > a && ws(s[b - 1])) --b;
    return s.substr(a, b - a);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    // Bytes of multi-byte UTF-8 sequences are all 0x80 or above, so this cannot alter them.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string debug_quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (char ch : s) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test
        // below; unsigned, they are copied verbatim.
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace strovane::text
