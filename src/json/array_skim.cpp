// Splitting a long array for reading side by side: where its elements
// would begin, found by skimming for the bytes that can end an element, and
// a reader placed at one of them.
#include "json/reader.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "common/parallel.hpp"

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

// Relative depths a chunk summary follows, either way from its start.
constexpr int kChunkDepths = 8;
constexpr size_t kNone = static_cast<size_t>(-1);

// What one chunk of an array's text holds, by the depth relative to the
// chunk's start: the commas at each depth, the first of them, and the first
// closing bracket or brace after which the depth is each value. Only for a
// chunk without a quote (no string starts, ends or runs through it) whose
// depth stays within kChunkDepths; otherwise not `plain`.
struct ChunkSummary {
    static constexpr size_t kSlots = 2 * kChunkDepths + 1;
    bool plain = false;
    int end_depth = 0;
    std::array<size_t, kSlots> commas{};
    std::array<size_t, kSlots> first_comma{};
    std::array<size_t, kSlots> first_close{};
};

ChunkSummary summarize_chunk(const char* text, size_t lo, size_t hi) {
    ChunkSummary c;
    c.first_comma.fill(kNone);
    c.first_close.fill(kNone);
    if (std::memchr(text + lo, '"', hi - lo) != nullptr) return c;
    int d = 0;
    const auto at_stop = [&](size_t at) {
        switch (text[at]) {
            case '[':
            case '{': return ++d <= kChunkDepths;
            case ']':
            case '}': {
                if (--d < -kChunkDepths) return false;
                size_t& first = c.first_close[static_cast<size_t>(d + kChunkDepths)];
                if (first == kNone) first = at;
                return true;
            }
            default: {  // ','
                const auto slot = static_cast<size_t>(d + kChunkDepths);
                ++c.commas[slot];
                if (c.first_comma[slot] == kNone) c.first_comma[slot] = at;
                return true;
            }
        }
    };
    size_t p = lo;
    for (; p + 16 <= hi; p += 16)
        for (uint32_t stops = stops16(text, p); stops != 0; stops &= stops - 1)
            if (!at_stop(p + static_cast<size_t>(__builtin_ctz(stops)))) return c;
    for (; p < hi; ++p)
        if (skim_stop(text[p]) && !at_stop(p)) return c;
    c.end_depth = d;
    c.plain = true;
    return c;
}

}  // namespace

// A long array is skimmed in chunks of `step` bytes side by side, each
// summarised on its own (its depths relative to its start), the summaries
// then joined in order: one stretch from the first comma of the list's own
// level in each chunk. The first chunk that holds a quote, nests too deep
// or closes the list is left, with every chunk after it, to the byte-by-byte
// skim, from the level and stretch reached.
std::optional<Reader::ArraySkim> Reader::skim_array(size_t step) {
    if (peek() != '[' || depth_ >= kMaxDepth) return std::nullopt;
    ArraySkim out;
    const size_t n = s_.size();
    const char* const text = s_.data();
    size_t next = pos_ + 1 + step;
    int level = 0;
    size_t commas = 0;  // the current stretch's commas between its elements
    size_t p = pos_;
    constexpr size_t kMinSideBySideStep = size_t{1} << 12;
    if (step >= kMinSideBySideStep && n - pos_ >= 8 * step && common::more_than_one_thread_can_help() &&
        std::memchr(text + pos_, '"', step) == nullptr) {
        std::vector<ChunkSummary> wave;
        bool go_on = true;
        for (size_t k0 = 0, w = 8; go_on && pos_ + k0 * step < n; k0 += w, w = std::min<size_t>(2 * w, 64)) {
            const size_t count = std::min(w, (n - pos_ - k0 * step + step - 1) / step);
            wave.assign(count, ChunkSummary{});
            common::for_blocks(count, 1, [&](size_t lo, size_t hi) {
                for (size_t j = lo; j < hi; ++j) {
                    const size_t c0 = pos_ + (k0 + j) * step;
                    wave[j] = summarize_chunk(text, c0, std::min(n, c0 + step));
                }
            });
            for (size_t j = 0; j < count; ++j) {
                const ChunkSummary& c = wave[j];
                const int close_at = -level, own = 1 - level;
                if (!c.plain || close_at < -kChunkDepths || own > kChunkDepths ||
                    c.first_close[static_cast<size_t>(close_at + kChunkDepths)] != kNone) {
                    go_on = false;
                    break;
                }
                const auto slot = static_cast<size_t>(own + kChunkDepths);
                if (c.commas[slot] > 0) {
                    if (k0 + j == 0) {
                        commas += c.commas[slot];
                    } else {
                        out.starts.push_back(c.first_comma[slot] + 1);
                        out.elements.push_back(commas + 1);
                        commas = c.commas[slot] - 1;
                    }
                }
                level += c.end_depth;
                p = pos_ + (k0 + j + 1) * step;
            }
        }
        p = std::min(p, n);
        next = (out.starts.empty() ? pos_ + 1 : out.starts.back()) + step;
    }
    // The stop bytes 16 at a time; the few that matter are looked at one by
    // one. A string is passed over whole, its escapes with it.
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
