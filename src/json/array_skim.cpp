// Splitting a long array for reading side by side: where its elements
// would begin, found by skimming for the bytes that can end an element, and
// a reader placed at one of them.
#include "json/reader.hpp"

#include <cstdint>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace strovane::json {

namespace {

// The bytes the skim of an array stops at: quotes, brackets, braces, commas.
constexpr bool skim_stop(char c) { return c == '"' || c == '[' || c == ']' || c == '{' || c == '}' || c == ','; }

// Bit k set where text[at + k] is a stop byte, for the 16 bytes at `at`.
inline uint32_t stops16(const char* text, size_t at) {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8(','))),
                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('[')), _mm_cmpeq_epi8(v, _mm_set1_epi8(']')))),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('{')), _mm_cmpeq_epi8(v, _mm_set1_epi8('}'))));
    return static_cast<uint32_t>(_mm_movemask_epi8(hit));
#else
    uint32_t m = 0;
    for (uint32_t k = 0; k < 16; ++k) m |= static_cast<uint32_t>(skim_stop(text[at + k])) << k;
    return m;
#endif
}

}  // namespace

std::optional<Reader::ArraySkim> Reader::skim_array(size_t step) {
    if (peek() != '[' || depth_ >= kMaxDepth) return std::nullopt;
    ArraySkim out;
    const size_t n = s_.size();
    const char* const text = s_.data();
    size_t next = pos_ + 1 + step;
    int level = 0;
    size_t commas = 0;  // the current stretch's commas between its elements
    // The stop bytes 16 at a time; the few that matter are looked at one by
    // one. A string is passed over whole, its escapes with it.
    size_t p = pos_;
    while (p < n) {
        uint32_t stops = 0;
        size_t base = p;
        if (p + 16 <= n) {
            stops = stops16(text, p);
            if (stops == 0) {
                p += 16;
                continue;
            }
        } else {
            for (size_t k = 0; p + k < n; ++k) stops |= static_cast<uint32_t>(skim_stop(text[p + k])) << k;
            if (stops == 0) break;
        }
        size_t resume = base + 16;
        while (stops != 0) {
            const size_t at = base + static_cast<size_t>(__builtin_ctz(stops));
            stops &= stops - 1;
            switch (text[at]) {
                case '"': {
                    size_t q = at + 1;
                    while (q < n && text[q] != '"') q += text[q] == '\\' ? 2 : 1;
                    if (q >= n) return std::nullopt;
                    resume = q + 1;
                    stops = 0;  // the rest of this window is read again from past the string
                    break;
                }
                case '[':
                case '{': ++level; break;
                case ']':
                case '}':
                    if (--level == 0) {
                        if (text[at] != ']') return std::nullopt;
                        out.close = at;
                        out.elements.push_back(commas + 1);
                        return out;
                    }
                    break;
                default:  // ','
                    if (level != 1) break;
                    if (at + 1 >= next) {
                        out.starts.push_back(at + 1);
                        out.elements.push_back(commas + 1);
                        commas = 0;
                        next = at + 1 + step;
                    } else {
                        ++commas;
                    }
                    break;
            }
        }
        p = resume;
    }
    return std::nullopt;
}

Reader Reader::element_reader(size_t offset) const {
    Reader r(s_);
    r.pos_ = offset;
    r.depth_ = depth_ + 1;
    r.first_ = first_;
    r.first_.push_back(1);
    return r;
}

}  // namespace strovane::json
