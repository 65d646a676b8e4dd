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

// Where a chunk's text starts or ends: outside any string, inside a string,
// or inside a string just past a backslash (its next byte escaped).
enum class StringState { Outside, Inside, Escaped };

// Steps over the rest of a string from q (just past its opening quote or
// the start of a chunk inside it) up to hi: past its closing quote and
// Outside, or hi and Inside or Escaped.
size_t pass_string(const char* text, size_t q, size_t hi, StringState& state) {
    while (q < hi && text[q] != '"') q += text[q] == '\\' ? 2 : 1;
    if (q < hi) {
        state = StringState::Outside;
        return q + 1;
    }
    state = q == hi ? StringState::Inside : StringState::Escaped;
    return hi;
}

// What one chunk of an array's text holds outside its strings, by the depth
// relative to the chunk's start: the commas at each depth, the first of
// them, and the first closing bracket or brace after which the depth is
// each value, and whether it ends inside a string. Only for a chunk whose
// depth stays within kChunkDepths; otherwise not `plain`.
struct ChunkSummary {
    static constexpr size_t kSlots = 2 * kChunkDepths + 1;
    bool plain = false;
    int end_depth = 0;
    StringState end_state = StringState::Outside;
    std::array<size_t, kSlots> commas{};
    std::array<size_t, kSlots> first_comma{};
    std::array<size_t, kSlots> first_close{};
};

// The chunk [lo, hi) read from `start` (Outside, or Inside with its first
// byte not escaped).
ChunkSummary summarize_chunk(const char* text, size_t lo, size_t hi, StringState start) {
    ChunkSummary c;
    c.first_comma.fill(kNone);
    c.first_close.fill(kNone);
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
    // Inside a string that runs through the whole chunk (no quote, no
    // escape in it, as in every chunk of a list of numbers): nothing counts.
    if (start == StringState::Inside && std::memchr(text + lo, '"', hi - lo) == nullptr &&
        std::memchr(text + lo, '\\', hi - lo) == nullptr) {
        c.end_state = StringState::Inside;
        c.plain = true;
        return c;
    }
    StringState state = start;
    size_t p = state == StringState::Inside ? pass_string(text, lo, hi, state) : lo;
    // The stop bytes 16 at a time, a string passed over whole and the
    // window read again from past it.
    while (state == StringState::Outside && p < hi) {
        const size_t base = p;
        uint32_t stops = 0;
        if (p + 16 <= hi) {
            stops = stops16(text, p);
        } else {
            for (size_t k = 0; p + k < hi; ++k) stops |= static_cast<uint32_t>(skim_stop(text[p + k])) << k;
        }
        p = std::min(hi, base + 16);
        for (; stops != 0; stops &= stops - 1) {
            const size_t at = base + static_cast<size_t>(__builtin_ctz(stops));
            if (text[at] == '"') {
                p = pass_string(text, at + 1, hi, state);
                break;
            }
            if (!at_stop(at)) return c;
        }
    }
    c.end_state = state;
    c.end_depth = d;
    c.plain = true;
    return c;
}

}  // namespace

// A long array is skimmed in chunks of `step` bytes side by side, each
// summarised on its own (its depths relative to its start), once as if it
// started outside a string and once inside one, the summaries then joined
// in order, each chunk's read as the one before it ends: one stretch from
// the first comma of the list's own level in each chunk. The first chunk
// that nests too deep, closes the list or ends just past a backslash in a
// string is left, with every chunk after it, to the byte-by-byte skim, from
// the level, stretch and string reached.
std::optional<Reader::ArraySkim> Reader::skim_array(size_t step) {
    if (peek() != '[' || depth_ >= kMaxDepth) return std::nullopt;
    ArraySkim out;
    const size_t n = s_.size();
    const char* const text = s_.data();
    size_t next = pos_ + 1 + step;
    int level = 0;
    size_t commas = 0;  // the current stretch's commas between its elements
    size_t p = pos_;
    bool in_string = false;  // whether p is inside a string (its byte not escaped)
    constexpr size_t kMinSideBySideStep = size_t{1} << 12;
    if (step >= kMinSideBySideStep && n - pos_ >= 8 * step && common::more_than_one_thread_can_help()) {
        std::vector<std::array<ChunkSummary, 2>> wave;
        bool go_on = true;
        for (size_t k0 = 0, w = 8; go_on && pos_ + k0 * step < n; k0 += w, w = std::min<size_t>(2 * w, 64)) {
            const size_t count = std::min(w, (n - pos_ - k0 * step + step - 1) / step);
            wave.assign(count, {});
            common::for_blocks(2 * count, 1, [&](size_t lo, size_t hi) {
                for (size_t jk = lo; jk < hi; ++jk) {
                    const size_t j = jk / 2;
                    const size_t c0 = pos_ + (k0 + j) * step;
                    wave[j][jk % 2] = summarize_chunk(text, c0, std::min(n, c0 + step),
                                                      jk % 2 == 0 ? StringState::Outside : StringState::Inside);
                }
            });
            for (size_t j = 0; j < count; ++j) {
                const ChunkSummary& c = wave[j][in_string ? 1 : 0];
                const int close_at = -level, own = 1 - level;
                if (!c.plain || c.end_state == StringState::Escaped || close_at < -kChunkDepths || own > kChunkDepths ||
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
                in_string = c.end_state == StringState::Inside;
                p = pos_ + (k0 + j + 1) * step;
            }
        }
        if (p >= n) {
            p = n;
            if (in_string) return std::nullopt;  // a string never closed
        }
        next = (out.starts.empty() ? pos_ + 1 : out.starts.back()) + step;
    }
    if (in_string) {
        StringState state = StringState::Inside;
        p = pass_string(text, p, n, state);
        if (state != StringState::Outside) return std::nullopt;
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
