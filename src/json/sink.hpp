#pragma once
// One description of a report record, two forms. A record type T provides
//     void to_json(json::Sink& s, const T& v);
// which emits its members in declaration order through the Sink. The
// PrettyWriter turns that into the pretty report text (declaration order);
// the ValueBuilder into a json::Value (keys sorted). Because both come from
// the same to_json, the text and the value forms cannot drift apart.
//
// Optional members: use member_or_null (absent -> key with null) or
// member_or_omit (absent -> key left out); the record's layout says which.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/value.hpp"

namespace strovane::json {

class Sink {
public:
    virtual ~Sink() = default;
    virtual void begin_object() = 0;
    virtual void end_object() = 0;
    virtual void begin_array() = 0;
    virtual void end_array() = 0;
    // Inside an object, every value is preceded by key().
    virtual void key(std::string_view k) = 0;
    virtual void null_value() = 0;
    virtual void bool_value(bool b) = 0;
    virtual void u64_value(uint64_t u) = 0;
    virtual void i64_value(int64_t i) = 0;
    // Non-finite floats are written as null.
    virtual void f64_value(double d) = 0;
    virtual void string_value(std::string_view s) = 0;
    // Emits a whole generic value (objects in their sorted key order).
    virtual void value(const Value& v);
    // key(k) and the number, in one call (the members of long record lists).
    virtual void f64_member(std::string_view k, double d) {
        key(k);
        f64_value(d);
    }
    virtual void u64_member(std::string_view k, uint64_t u) {
        key(k);
        u64_value(u);
    }
};

// Arrays from this many elements on are written in chunks side by side by a
// PrettyWriter (the text does not change).
inline constexpr size_t kChunkedArrayMin = 4096;

// Streams pretty text: two-space indent, one member/element per line,
// empty [] and {} on the key's line, ": " after keys, no trailing newline.
// The text is written straight into one growing buffer: numbers are
// formatted in place, indentation is copied from a prepared run of spaces.
// The buffer grows in small zero-filled steps inside its reserved capacity
// (reserve() it from SizeBound to write a large report without a single
// regrowth copy; untouched reserved pages are never made resident).
class PrettyWriter final : public Sink {
public:
    PrettyWriter();
    PrettyWriter(const PrettyWriter&) = delete;
    PrettyWriter& operator=(const PrettyWriter&) = delete;
    // Capacity for `bytes` of text before any regrowth.
    void reserve(size_t bytes);
    void begin_object() override;
    void end_object() override;
    void begin_array() override;
    void end_array() override;
    void key(std::string_view k) override;
    void null_value() override;
    void bool_value(bool b) override;
    void u64_value(uint64_t u) override;
    void i64_value(int64_t i) override;
    void f64_value(double d) override;
    void string_value(std::string_view s) override;
    void f64_member(std::string_view k, double d) override;
    void u64_member(std::string_view k, uint64_t u) override;
    // Writes the `count` elements of the array just opened (before its
    // end_array()): emit_range(w, lo, hi) writes elements lo .. hi-1 into w.
    // An array of kChunkedArrayMin elements or more is written in fixed
    // chunks side by side, each into a writer of its own at this depth, and
    // the chunk texts are joined in order, so the text is the one of writing
    // the elements one after another (emit_range must only read shared data).
    void array_elements(size_t count, const std::function<void(PrettyWriter&, size_t, size_t)>& emit_range);
    // The text written so far (complete once the top-level value is closed;
    // when draining, only what has not been handed on yet).
    std::string_view text() const { return std::string_view(out_.data(), used()); }
    std::string take();
    // True when exactly one complete top-level value was written and every
    // call was well placed (keys only in objects, one value per key).
    bool complete() const { return !broken_ && stack_.empty() && used() + drained_ > 0; }

    // Hands the text on in pieces instead of holding all of it: whenever the
    // buffer has reached `piece` bytes and needs room, the text so far goes
    // to `drain` (0 or an errno) and the buffer is reused, so a report of
    // any size is written through a buffer of about `piece` bytes. After the
    // first failure nothing more is handed on.
    void drain_to(std::function<int(std::string_view)> drain, size_t piece);
    // The same, handing on the buffer itself: drain(buffer, used) gets the
    // text as buffer[0, used) and may swap another buffer of any size into
    // `buffer` (its contents do not matter), which the writer goes on with.
    // So the text can be written out while the next piece is rendered.
    void drain_buffers_to(std::function<int(std::string& buffer, size_t used)> drain, size_t piece);
    // Hands on what is left; 0, or the errno of the first failed drain.
    int finish_drain();

private:
    size_t used() const { return static_cast<size_t>(cur_ - out_.data()); }
    // At least n writable bytes at cur_.
    char* room(size_t n) {
        if (static_cast<size_t>(end_ - cur_) < n) grow(n);
        return cur_;
    }
    void grow(size_t n);
    void drain_now();
    // ",\n" + indent of the current depth (no comma for the first entry).
    void line_prefix(bool comma, size_t extra_room);
    // Writes the line and key of a member and leaves value_room bytes after
    // it; false (nothing written) where a key has no place.
    bool member_key(std::string_view k, size_t value_room);
    void before_value(size_t value_room);
    void close(bool object, char bracket);
    // Empties the text (keeping the buffer) and takes the place of an
    // element `first` of the innermost array of `outer`.
    void restart_inside(const PrettyWriter& outer, size_t first);
    void join_part(PrettyWriter& w, size_t depth);
    std::string out_;  // [data, cur_) text, [cur_, end_) zero-filled room
    char* cur_;
    char* end_;
    std::vector<std::pair<bool, size_t>> stack_;  // (is_object, members written)
    bool pending_key_ = false;
    bool broken_ = false;
    std::function<int(std::string&, size_t)> drain_;
    size_t drain_piece_ = 0;
    size_t drained_ = 0;  // bytes handed on
    int drain_error_ = 0;
    std::vector<std::unique_ptr<PrettyWriter>> parts_;  // chunk writers of long arrays
};

// Counts the bytes of the pretty text of what is emitted into it: exact for
// structure, keys and strings, an upper bound for every number. Used to
// size the PrettyWriter before rendering a large report.
class SizeBound final : public Sink {
public:
    void begin_object() override { open(true); }
    void end_object() override { close(); }
    void begin_array() override { open(false); }
    void end_array() override { close(); }
    void key(std::string_view k) override;
    void null_value() override { scalar(4); }
    void bool_value(bool) override { scalar(5); }
    void u64_value(uint64_t) override { scalar(20); }
    void i64_value(int64_t) override { scalar(20); }
    void f64_value(double) override;
    void string_value(std::string_view s) override;
    size_t bytes() const { return bytes_; }

private:
    void entry();  // the line prefix of an array element
    void scalar(size_t n) {
        entry();
        bytes_ += n;
    }
    void open(bool object);
    void close();
    size_t bytes_ = 0;
    std::vector<std::pair<bool, size_t>> stack_;  // (is_object, members written)
};

// Builds a json::Value (object keys sorted).
class ValueBuilder final : public Sink {
public:
    void begin_object() override;
    void end_object() override;
    void begin_array() override;
    void end_array() override;
    void key(std::string_view k) override;
    void null_value() override;
    void bool_value(bool b) override;
    void u64_value(uint64_t u) override;
    void i64_value(int64_t i) override;
    void f64_value(double d) override;
    void string_value(std::string_view s) override;
    void value(const Value& v) override;
    Value take();

private:
    void put(Value v);
    std::vector<Value> stack_;
    std::vector<std::string> keys_;
    Value root_;
    bool has_root_ = false;
};

// Value emitters used by to_json implementations.
inline void emit(Sink& s, bool v) { s.bool_value(v); }
inline void emit(Sink& s, double v) { s.f64_value(v); }
inline void emit(Sink& s, uint64_t v) { s.u64_value(v); }
inline void emit(Sink& s, uint32_t v) { s.u64_value(v); }
inline void emit(Sink& s, int64_t v) { s.i64_value(v); }
inline void emit(Sink& s, int v) { s.i64_value(v); }
inline void emit(Sink& s, const std::string& v) { s.string_value(v); }
inline void emit(Sink& s, const char* v) { s.string_value(v); }
inline void emit(Sink& s, std::string_view v) { s.string_value(v); }
inline void emit(Sink& s, const Value& v) { s.value(v); }
// Records: found by argument-dependent lookup of to_json(Sink&, const T&).
template <class T>
auto emit(Sink& s, const T& v) -> decltype(to_json(s, v)) {
    to_json(s, v);
}
// An array of `count` elements, element(sink, i) writing element i: into a
// PrettyWriter from kChunkedArrayMin elements on in chunks side by side
// (element must then only read shared data), else one after another.
template <class F>
void emit_array(Sink& s, size_t count, const F& element) {
    s.begin_array();
    auto* w = count >= kChunkedArrayMin ? dynamic_cast<PrettyWriter*>(&s) : nullptr;
    if (w != nullptr) {
        w->array_elements(count, [&element](PrettyWriter& c, size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; ++i) element(c, i);
        });
    } else {
        for (size_t i = 0; i < count; ++i) element(s, i);
    }
    s.end_array();
}
template <class T>
void emit(Sink& s, const std::vector<T>& v) {
    emit_array(s, v.size(), [&v](auto& c, size_t i) { emit(c, v[i]); });
}
template <class T, size_t N>
void emit(Sink& s, const T (&v)[N]) {
    s.begin_array();
    for (const auto& x : v) emit(s, x);
    s.end_array();
}
template <class T, size_t N>
void emit(Sink& s, const std::array<T, N>& v) {
    s.begin_array();
    for (const auto& x : v) emit(s, x);
    s.end_array();
}
template <class T>
void emit(Sink& s, const std::optional<T>& v) {
    if (v) emit(s, *v);
    else s.null_value();
}

template <class T>
void member(Sink& s, std::string_view k, const T& v) {
    if constexpr (std::is_same_v<T, double>) {
        s.f64_member(k, v);
    } else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, uint32_t>) {
        s.u64_member(k, v);
    } else {
        s.key(k);
        emit(s, v);
    }
}
// Absent optional written as the key with null.
template <class T>
void member_or_null(Sink& s, std::string_view k, const std::optional<T>& v) {
    s.key(k);
    if (v) emit(s, *v);
    else s.null_value();
}
// Absent optional left out.
template <class T>
void member_or_omit(Sink& s, std::string_view k, const std::optional<T>& v) {
    if (!v) return;
    s.key(k);
    emit(s, *v);
}

// Upper bound of the pretty text's size in bytes.
template <class T>
size_t pretty_size_bound(const T& record) {
    SizeBound b;
    emit(b, record);
    return b.bytes();
}
template <class T>
std::string to_pretty_text(const T& record) {
    PrettyWriter w;
    emit(w, record);
    return w.take();
}
template <class T>
Value to_value(const T& record) {
    ValueBuilder b;
    emit(b, record);
    return b.take();
}

// Appends s as a JSON string literal with the writer's escapes
// (\" \\ \b \t \n \f \r, other control characters \u00xx; all else verbatim).
void append_quoted(std::string& out, std::string_view s);
// Bytes of that literal, quotes included.
size_t quoted_size(std::string_view s);

}  // namespace strovane::json
