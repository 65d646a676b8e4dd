#include "json/sink.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <oneapi/tbb/parallel_pipeline.h>

#include "common/memory.hpp"
#include "common/number_format.hpp"

namespace strovane::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Whether any of the 8 bytes of w needs an escape: a byte below 0x20, a
// quote or a backslash (the classic zero-byte test on w, w ^ '"' and w ^ '\\').
inline bool word_needs_escape(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    const uint64_t q = w ^ (kOnes * '"'), b = w ^ (kOnes * '\\');
    const uint64_t t = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w);
    return (t & kHigh) != 0;
}

// Writes s as a JSON string literal at p (room: quoted_size(s)). Keys and
// most texts have nothing to escape: they are checked and copied eight
// bytes at a time, the rest (a text shorter than a word, or from the first
// word that needs an escape on) byte by byte.
char* write_quoted(char* p, std::string_view s) {
    *p++ = '"';
    const char* src = s.data();
    const size_t n = s.size();
    size_t i = 0;
    for (uint64_t w = 0; i + 8 <= n; i += 8) {
        std::memcpy(&w, src + i, 8);
        if (word_needs_escape(w)) break;
        std::memcpy(p, &w, 8);
        p += 8;
    }
    // A clean text of 8 bytes or more ends with the word of its last 8
    // bytes, which overlaps the words copied (and copies them again).
    if (i < n && i + 8 > n && n >= 8) {
        uint64_t w = 0;
        std::memcpy(&w, src + n - 8, 8);
        if (!word_needs_escape(w)) {
            std::memcpy(p - (i - (n - 8)), &w, 8);
            p += n - i;
            i = n;
        }
    }
    for (; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(src[i]);
        if (!needs_escape(c)) {
            *p++ = static_cast<char>(c);
            continue;
        }
        *p++ = '\\';
        switch (c) {
            case '"': *p++ = '"'; break;
            case '\\': *p++ = '\\'; break;
            case '\b': *p++ = 'b'; break;
            case '\t': *p++ = 't'; break;
            case '\n': *p++ = 'n'; break;
            case '\f': *p++ = 'f'; break;
            case '\r': *p++ = 'r'; break;
            default:
                std::memcpy(p, "u00", 3);
                p += 3;
                *p++ = kHex[c >> 4];
                *p++ = kHex[c & 0xF];
        }
    }
    *p++ = '"';
    return p;
}

// The longest literal of s: every byte escaped as \u00xx, and the quotes.
inline size_t quoted_room(std::string_view s) { return 6 * s.size() + 2; }

// A run of spaces for indentation; deeper levels copy it more than once.
constexpr size_t kSpaces = 256;
constexpr char kSpaceRun[kSpaces + 1] =
    "                                                                "
    "                                                                "
    "                                                                "
    "                                                                ";

constexpr size_t kChunk = size_t{1} << 16;

// Elements of a chunk of a long array, and chunks rendered at once.
constexpr size_t kChunkElements = 1024;
constexpr size_t kChunksInFlight = 32;

}  // namespace

size_t quoted_size(std::string_view s) {
    size_t n = s.size() + 2;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (!needs_escape(c)) continue;
        switch (c) {
            case '"':
            case '\\':
            case '\b':
            case '\t':
            case '\n':
            case '\f':
            case '\r': n += 1; break;
            default: n += 5;
        }
    }
    return n;
}

void append_quoted(std::string& out, std::string_view s) {
    const size_t at = out.size();
    out.resize(at + quoted_room(s));
    char* end = write_quoted(out.data() + at, s);
    out.resize(static_cast<size_t>(end - out.data()));
}

void Sink::value(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: null_value(); break;
        case Value::Kind::Bool: bool_value(std::get<bool>(v.data)); break;
        case Value::Kind::U64: u64_value(std::get<uint64_t>(v.data)); break;
        case Value::Kind::I64: i64_value(std::get<int64_t>(v.data)); break;
        case Value::Kind::F64: f64_value(std::get<double>(v.data)); break;
        case Value::Kind::String: string_value(std::get<std::string>(v.data)); break;
        case Value::Kind::ArrayValue:
            begin_array();
            for (const Value& e : std::get<Array>(v.data)) value(e);
            end_array();
            break;
        case Value::Kind::ObjectValue:
            begin_object();
            for (const auto& [k, e] : std::get<Object>(v.data)) {
                key(k);
                value(e);
            }
            end_object();
            break;
    }
}

// ---- PrettyWriter ------------------------------------------------------------

PrettyWriter::PrettyWriter() : cur_(out_.data()), end_(out_.data()) {}

void PrettyWriter::reserve(size_t bytes) {
    // The margin covers the room asked for ahead of the last value.
    const size_t at = used();
    const size_t before = out_.capacity();
    out_.reserve(bytes + 64);
    if (out_.capacity() != before) common::advise_huge_pages(out_.data(), out_.capacity());
    cur_ = out_.data() + at;
    end_ = out_.data() + out_.size();
}

void PrettyWriter::drain_to(std::function<int(std::string_view)> drain, size_t piece) {
    drain_buffers_to([drain = std::move(drain)](std::string& buffer,
                                                size_t used) { return drain(std::string_view(buffer.data(), used)); },
                     piece);
}

void PrettyWriter::drain_buffers_to(std::function<int(std::string&, size_t)> drain, size_t piece) {
    drain_ = std::move(drain);
    drain_piece_ = piece;
}

void PrettyWriter::drain_now() {
    const size_t n = used();
    if (drain_error_ == 0 && n > 0) drain_error_ = drain_(out_, n);
    drained_ += n;
    // The drain may have swapped another buffer in.
    cur_ = out_.data();
    end_ = out_.data() + out_.size();
}

int PrettyWriter::finish_drain() {
    if (drain_) drain_now();
    return drain_error_;
}

void PrettyWriter::grow(size_t n) {
    if (drain_ && used() >= drain_piece_) drain_now();
    if (static_cast<size_t>(end_ - cur_) >= n) return;
    // Zero-fill only the next step; the reserved capacity beyond it stays
    // untouched (not resident) until the text reaches it.
    const size_t at = used();
    const size_t want = at + std::max(n, kChunk);
    if (want > out_.capacity()) {
        out_.reserve(std::max(want, 2 * out_.capacity()));
        common::advise_huge_pages(out_.data(), out_.capacity());
    }
    out_.resize(std::min(out_.capacity(), at + std::max(n, 4 * kChunk)));
    cur_ = out_.data() + at;
    end_ = out_.data() + out_.size();
}

std::string PrettyWriter::take() {
    out_.resize(used());
    std::string text = std::move(out_);
    out_.clear();
    cur_ = end_ = out_.data();
    return text;
}

void PrettyWriter::line_prefix(bool comma, size_t extra_room) {
    size_t indent = 2 * stack_.size();
    char* p = room(2 + indent + extra_room);
    if (comma) *p++ = ',';
    *p++ = '\n';
    while (indent > kSpaces) {
        std::memcpy(p, kSpaceRun, kSpaces);
        p += kSpaces;
        indent -= kSpaces;
    }
    std::memcpy(p, kSpaceRun, indent);
    cur_ = p + indent;
}

// Writes what precedes a value and leaves at least value_room bytes at cur_.
void PrettyWriter::before_value(size_t value_room) {
    if (stack_.empty()) {
        if (used() + drained_ > 0) broken_ = true;  // a second top-level value
        room(value_room);
        return;
    }
    auto& top = stack_.back();
    if (top.first) {
        // Object member: key() wrote the line prefix.
        if (!pending_key_) broken_ = true;
        pending_key_ = false;
        room(value_room);
        return;
    }
    line_prefix(top.second > 0, value_room);
    ++top.second;
}

bool PrettyWriter::member_key(std::string_view k, size_t value_room) {
    if (stack_.empty() || !stack_.back().first || pending_key_) return false;
    auto& top = stack_.back();
    line_prefix(top.second > 0, quoted_room(k) + 2 + value_room);
    char* p = write_quoted(cur_, k);
    p[0] = ':';
    p[1] = ' ';
    cur_ = p + 2;
    ++top.second;
    return true;
}

void PrettyWriter::key(std::string_view k) {
    if (!member_key(k, 0)) {
        broken_ = true;
        return;
    }
    pending_key_ = true;
}

void PrettyWriter::f64_member(std::string_view k, double d) {
    if (!member_key(k, number_format::kJsonF64MaxChars)) {
        key(k);
        f64_value(d);
        return;
    }
    cur_ = number_format::write_json_f64(cur_, d);
}

void PrettyWriter::u64_member(std::string_view k, uint64_t u) {
    if (!member_key(k, 24)) {
        key(k);
        u64_value(u);
        return;
    }
    cur_ = std::to_chars(cur_, cur_ + 24, u).ptr;
}

void PrettyWriter::begin_object() {
    before_value(1);
    *cur_++ = '{';
    stack_.emplace_back(true, 0);
}

void PrettyWriter::begin_array() {
    before_value(1);
    *cur_++ = '[';
    stack_.emplace_back(false, 0);
}

void PrettyWriter::restart_inside(const PrettyWriter& outer, size_t first) {
    cur_ = out_.data();
    end_ = out_.data() + out_.size();
    stack_ = outer.stack_;
    stack_.back().second = first;
    pending_key_ = false;
    broken_ = false;
}

void PrettyWriter::array_elements(size_t count, const std::function<void(PrettyWriter&, size_t, size_t)>& emit_range) {
    if (stack_.empty() || stack_.back().first || pending_key_ || broken_ || count < kChunkedArrayMin) {
        emit_range(*this, 0, count);
        return;
    }
    // Fixed chunks (not the thread count) rendered side by side and joined
    // in order as they finish, at most kChunksInFlight at a time: the join
    // of one chunk overlaps the rendering of the later ones, and the chunk
    // writers (and their buffers) are kept from array to array.
    const size_t chunks = (count + kChunkElements - 1) / kChunkElements;
    const size_t slots = std::min(chunks, kChunksInFlight);
    while (parts_.size() < slots) parts_.push_back(std::make_unique<PrettyWriter>());
    const size_t depth = stack_.size();
    const size_t first = stack_.back().second;
    size_t next = 0;
    // A chunk is in slot c % slots: it is taken once the chunk `slots` before
    // it has been joined, for the join keeps the order and a chunk enters
    // only when fewer than `slots` are in flight.
    const auto take = [&](tbb::flow_control& fc) -> size_t {
        if (next < chunks) return next++;
        fc.stop();
        return 0;
    };
    const auto render = [&](size_t c) {
        PrettyWriter& w = *parts_[c % slots];
        const size_t lo = c * kChunkElements;
        w.restart_inside(*this, first + lo);
        emit_range(w, lo, std::min(count, lo + kChunkElements));
        return c;
    };
    const auto join = [&](size_t c) { join_part(*parts_[c % slots], depth); };
    tbb::parallel_pipeline(slots, tbb::make_filter<void, size_t>(tbb::filter_mode::serial_in_order, take) &
                                      tbb::make_filter<size_t, size_t>(tbb::filter_mode::parallel, render) &
                                      tbb::make_filter<size_t, void>(tbb::filter_mode::serial_in_order, join));
    stack_.back().second = first + count;
}

// Appends the text of a chunk written by a writer of parts_. When draining,
// a chunk of a whole piece or more is handed on in its own buffer, after the
// text before it (the drain may swap another buffer in, which the chunk's
// next restart takes up); smaller ones are gathered into pieces, as a piece
// handed on costs a hand-over between threads whatever its size.
void PrettyWriter::join_part(PrettyWriter& w, size_t depth) {
    if (w.broken_ || w.pending_key_ || w.stack_.size() != depth) broken_ = true;
    if (broken_) return;
    const size_t n = w.used();
    if (drain_ && n >= drain_piece_) {
        drain_now();
        if (drain_error_ == 0) drain_error_ = drain_(w.out_, n);
        drained_ += n;
        return;
    }
    char* p = room(n);
    std::memcpy(p, w.out_.data(), n);
    cur_ = p + n;
}

void PrettyWriter::close(bool object, char bracket) {
    if (stack_.empty() || stack_.back().first != object || pending_key_) {
        broken_ = true;
        return;
    }
    size_t n = stack_.back().second;
    stack_.pop_back();
    if (n > 0) line_prefix(false, 1);
    else room(1);
    *cur_++ = bracket;
}

void PrettyWriter::end_object() { close(true, '}'); }
void PrettyWriter::end_array() { close(false, ']'); }

void PrettyWriter::null_value() {
    before_value(4);
    std::memcpy(cur_, "null", 4);
    cur_ += 4;
}

void PrettyWriter::bool_value(bool b) {
    before_value(5);
    if (b) {
        std::memcpy(cur_, "true", 4);
        cur_ += 4;
    } else {
        std::memcpy(cur_, "false", 5);
        cur_ += 5;
    }
}

void PrettyWriter::u64_value(uint64_t u) {
    before_value(24);
    cur_ = std::to_chars(cur_, cur_ + 24, u).ptr;
}

void PrettyWriter::i64_value(int64_t i) {
    before_value(24);
    cur_ = std::to_chars(cur_, cur_ + 24, i).ptr;
}

void PrettyWriter::f64_value(double d) {
    before_value(number_format::kJsonF64MaxChars);
    cur_ = number_format::write_json_f64(cur_, d);
}

void PrettyWriter::string_value(std::string_view s) {
    before_value(quoted_room(s));
    cur_ = write_quoted(cur_, s);
}

// ---- SizeBound ---------------------------------------------------------------

void SizeBound::entry() {
    if (stack_.empty()) return;
    auto& top = stack_.back();
    if (top.first) return;  // an object member: counted with its key
    bytes_ += (top.second > 0 ? 2 : 1) + 2 * stack_.size();
    ++top.second;
}

void SizeBound::key(std::string_view k) {
    if (stack_.empty()) return;
    auto& top = stack_.back();
    bytes_ += (top.second > 0 ? 2 : 1) + 2 * stack_.size() + quoted_size(k) + 2;
    ++top.second;
}

void SizeBound::open(bool object) {
    scalar(1);
    stack_.emplace_back(object, 0);
}

void SizeBound::close() {
    if (stack_.empty()) return;
    const size_t n = stack_.back().second;
    stack_.pop_back();
    bytes_ += 1 + (n > 0 ? 1 + 2 * stack_.size() : 0);
}

// Longest JSON float text: "-0.0000" and 17 digits, or "-d.dddddddddddddddde-308".
void SizeBound::f64_value(double) { scalar(24); }

void SizeBound::string_value(std::string_view s) { scalar(quoted_size(s)); }

// ---- ValueBuilder ------------------------------------------------------------

void ValueBuilder::put(Value v) {
    if (stack_.empty()) {
        root_ = std::move(v);
        has_root_ = true;
        return;
    }
    Value& top = stack_.back();
    if (Object* o = top.as_object()) {
        if (keys_.empty()) return;  // a value without its key has no place
        (*o)[std::move(keys_.back())] = std::move(v);
        keys_.pop_back();
    } else {
        std::get<Array>(top.data).push_back(std::move(v));
    }
}

void ValueBuilder::begin_object() { stack_.emplace_back(Object{}); }
void ValueBuilder::begin_array() { stack_.emplace_back(Array{}); }

void ValueBuilder::end_object() {
    if (stack_.empty()) return;
    Value v = std::move(stack_.back());
    stack_.pop_back();
    put(std::move(v));
}

void ValueBuilder::end_array() {
    if (stack_.empty()) return;
    Value v = std::move(stack_.back());
    stack_.pop_back();
    put(std::move(v));
}

void ValueBuilder::key(std::string_view k) { keys_.emplace_back(k); }
void ValueBuilder::null_value() { put(Value()); }
void ValueBuilder::bool_value(bool b) { put(Value(b)); }
void ValueBuilder::u64_value(uint64_t u) { put(Value(u)); }
void ValueBuilder::i64_value(int64_t i) { put(Value(i)); }
// The value form keeps what the text form shows: a non-finite float is null.
void ValueBuilder::f64_value(double d) { put(std::isfinite(d) ? Value(d) : Value()); }
void ValueBuilder::string_value(std::string_view s) { put(Value(std::string(s))); }
void ValueBuilder::value(const Value& v) { put(v); }

Value ValueBuilder::take() {
    has_root_ = false;
    return std::move(root_);
}

}  // namespace strovane::json
