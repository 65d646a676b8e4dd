#pragma once
// One header, three sources: lexer.cpp holds the scanner and the typed
// reads of Reader (numbers, strings, literals, variants, records' brackets
// and keys, syntax errors, one_of_text, unknown_variant_message),
// value_reader.cpp its whole-value reads (read_value, skip_value),
// record_reader.cpp the typed-record readers below (read_into,
// read_record_core) with unknown_field_message and struct_expecting.
//
// Streaming JSON reader with the message forms and positions of the
// program's documents. Positions: one-based line; column = number of bytes
// consumed on the current line, so position() is the column of the last
// consumed byte and peek_position() that of the next byte. Errors carry
// "{message} at line {l} column {c}" through Error::display().
//
// Typed reads follow one rule set for every document:
//  - invalid type:  "invalid type: {unexpected}, expected {expected}", where
//    unexpected is `string "abc"` (debug-quoted), `integer `5``, `integer `-1``,
//    `floating point `1.5`` (float debug form, ".0" kept), `boolean `true``,
//    `null`, `sequence`, `map`; expected is "f64", "u32", "u64", "i64",
//    "a boolean", "a string", "struct Name", "a sequence", "a map",
//    "an array of length N", ... Position: after the offending value was
//    consumed (a string, number or literal); before it for `[` and `{`.
//  - invalid value: "invalid value: integer `-1`, expected u32" (negative or
//    too large integer for an unsigned field), position after the number.
//  - integer fields refuse floats (12.0 and 1e2 are floating point; "-0" is
//    the float -0.0). Integers beyond the 64-bit ranges read as floats.
//    Numbers follow the JSON grammar (no "+", no leading zeros, no "nan"),
//    converted like std::from_chars; a magnitude beyond the double range is
//    "number out of range" (position after the number), an underflow 0.0.
//  - nesting: a 128th level of [ or { (top-level value = level 1) fails with
//    "recursion limit exceeded", also inside skipped values, at the peek
//    position of that bracket (its own column); no recursion on the C++
//    stack is unbounded.
//  - strings: escapes including \uXXXX surrogate pairs; raw bytes must be
//    well-formed UTF-8 ("invalid unicode code point" otherwise).
//  - record positions: duplicate/unknown field at the key's closing quote;
//    missing field and invalid length at the closing '}' / ']', which is
//    consumed first (where reading stopped); trailing characters
//    of a too long array at the peek position of the extra element.
//  - generic values (read_value, parse): a key repeated in one object is
//    "duplicate field `k`" at the key's closing quote.
//  - syntax: "expected value", "expected `:`", "expected `,` or `}`",
//    "expected `,` or `]`", "key must be a string", "trailing comma",
//    "EOF while parsing a value", "EOF while parsing an object",
//    "EOF while parsing a list", "EOF while parsing a string",
//    "invalid escape", "invalid number", "number out of range",
//    "invalid unicode code point", "lone leading surrogate in hex escape",
//    "unexpected end of hex escape", "control character (\u0000-\u001F) found while parsing a string",
//    "expected ident", "trailing characters".
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/error.hpp"
#include "json/value.hpp"

namespace strovane::json {

template <class T>
using JResult = Result<T, Error>;
using JStatus = Result<void, Error>;

class Reader {
public:
    explicit Reader(std::string_view text);

    // Skips white space (space, \t, \n, \r) and returns the next byte, or -1 at the end.
    int peek() {
        const size_t n = s_.size();
        while (pos_ < n) {
            char c = s_[pos_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++pos_;
        }
        return -1;
    }
    // Error with the position of the last consumed byte.
    Error error(std::string message) const;
    // Error with the position of the next byte.
    Error peek_error(std::string message) const;
    // Attaches the current position to an error produced without one
    // (e.g. a custom check on a value that was just read).
    Error at_position(std::string message) const { return error(std::move(message)); }

    // Scalars. `expected` is the text used in invalid-type messages.
    JResult<double> read_f64();          // any JSON number; "f64"
    JResult<uint32_t> read_u32();        // JSON integers 0..2^32-1; "u32"
    JResult<uint64_t> read_u64();        // "u64"
    JResult<int64_t> read_i64();         // "i64"
    JResult<bool> read_bool();           // "a boolean"
    JResult<std::string> read_string();  // "a string"
    // Enumeration from a string: the index of the variant in `variants`,
    // else "unknown variant `x`, expected one of `a`, `b`" (serde forms:
    // "expected `a`" for one, "expected `a` or `b`" for two). A value that
    // is not a string: "invalid type: ..., expected {expecting}".
    // The one-member object form {"a": null} names the same variant (its
    // member value must be null: else "invalid type: ..., expected unit").
    JResult<size_t> read_variant(const std::vector<std::string_view>& variants, std::string_view expecting);
    // As read_variant, but only the string form is accepted (tags of
    // internally tagged records, e.g. a material's "kind").
    JResult<size_t> read_variant_string(const std::vector<std::string_view>& variants, std::string_view expecting);
    // Consumes a null and returns true when the next value is null.
    JResult<bool> read_null();

    // Skips one complete value of any type (depth limit enforced).
    JStatus skip_value();
    // Reads one complete value into a generic Value. A key repeated in one
    // object is "duplicate field `k`" (position: end of the key).
    JResult<Value> read_value();
    // The invalid-type error for the next value against `expected`: a
    // scalar is consumed first (position after it), for '[' and '{' the
    // position stays before the bracket. For custom readers.
    Error invalid_type(std::string_view expected);

    // Containers. begin_* check the next byte is '{' / '[' (else the invalid
    // type error naming `expecting`) and enter a nesting level.
    enum class Container { ObjectForm, ArrayForm };
    // A record may be an object or an array: tells which was opened.
    JResult<Container> begin_record(std::string_view expecting);
    // The same with the expectation "{word} {name}" built only for an error.
    JResult<Container> begin_record(std::string_view word, std::string_view name);
    JStatus begin_object(std::string_view expecting);
    JStatus begin_array(std::string_view expecting) {
        if (peek() == '[' && depth_ < kMaxDepth) {
            ++pos_;
            ++depth_;
            first_.push_back(1);
            return {};
        }
        return begin_array_slow(expecting);
    }
    // Object members: reads the next key (after a ',' when not the first),
    // consuming the ':'; returns false when the next byte is '}' (not consumed).
    JResult<bool> next_key(std::string& key);
    // As next_key without consuming the ':' (so that an error about the key
    // carries the position of its closing quote); follow with expect_colon().
    JResult<bool> next_key_only(std::string& key);
    // As next_key_only, the key as a view that stays valid until the next
    // key is read (into the text itself when the key has no escapes).
    JResult<bool> next_key_view(std::string_view& key);
    JStatus expect_colon();
    // Array elements: returns true when another element follows (the ','
    // consumed), false at ']' (not consumed).
    JResult<bool> next_element() {
        int c = peek();
        if (c == ']') return false;
        uint8_t& first = first_.back();
        if (c == ',' && !first) {
            ++pos_;
            c = peek();
            if (c != ']' && c >= 0) return true;
            return fail(element_error(c, true));
        }
        if (first && c >= 0) {
            first = 0;
            return true;
        }
        return fail(element_error(c, false));
    }
    // Consume the closing '}' / ']' and leave the nesting level. For arrays,
    // a remaining element gives "trailing characters" (peek position).
    JStatus end_object();
    JStatus end_array() {
        if (peek() == ']') {
            ++pos_;
            --depth_;
            first_.pop_back();
            return {};
        }
        return end_array_slow();
    }
    // Arrays and objects nest at most this deep (the top-level value is level 1).
    static constexpr int kMaxDepth = 127;

    // After the top-level value: only white space may follow, else "trailing characters".
    JStatus finish();

    size_t offset() const { return pos_; }
    // Nesting levels open at the moment (the top-level container is 1).
    int depth() const { return depth_; }

    // An array that opens at the next byte, skimmed without reading it: the
    // offsets just past commas of its own level, the first at least `step`
    // bytes in and the others at least `step` apart, and the offset of its
    // closing ']'. Strings are skipped whole, brackets only counted, so this
    // says where the elements would begin if the array is well formed;
    // nothing when it opens no array or does not close. Moves nothing.
    struct ArraySkim {
        std::vector<size_t> starts;
        // The elements of each stretch (starts.size() + 1 of them), by its
        // commas: exact for a well-formed list, checked as it is read.
        std::vector<size_t> elements;
        size_t close = 0;
    };
    std::optional<ArraySkim> skim_array(size_t step);
    // A reader of its own at `offset`, the start of an element of the array
    // that opens at this reader's next byte, as if it had read the array up
    // to there (an element follows without a comma).
    Reader element_reader(size_t offset) const;
    // Steps over the array skimmed at `close` as one value read whole.
    void pass_array(size_t close) { pos_ = close + 1; }

    // A saved reading position, to come back to a value read later (e.g. the
    // members of an object that can be interpreted only after its tag).
    // reset() is meant for positions inside the same document; the caller
    // reads complete values from there and resets again to where it was.
    struct Mark {
        size_t pos = 0;
        int depth = 0;
    };
    Mark mark() const;
    void reset(Mark m);

private:
    struct Number {
        enum Kind { U64, I64, F64 } kind = U64;
        uint64_t u = 0;
        int64_t i = 0;
        double f = 0.0;
    };
    // The stages of parse_number, defined inline beside it (it runs once per
    // number of a mesh document, so the stages must not cost calls).
    struct NumberScan;
    // Where the text left the number grammar; the message is built once, by
    // number_fault_error.
    enum class NumberFault : uint8_t { None, EofHere, InvalidHere, EofNext, InvalidNext };
    JResult<Number> parse_number();
    inline bool plain_number(Number& out);
    inline NumberFault scan_sign_and_integer(NumberScan& scan);
    inline NumberFault scan_fraction(NumberScan& scan);
    inline NumberFault scan_exponent(NumberScan& scan);
    Error number_fault_error(NumberFault fault) const;
    static inline Number integer_number(const NumberScan& scan);
    inline JResult<Number> float_number(const NumberScan& scan);
    static std::string number_text(const Number& n);
    JStatus parse_str(std::string* out);
    JStatus parse_str_view(std::string_view& out);
    JResult<bool> key_start();
    std::string scratch_;
    JResult<uint32_t> hex_escape();
    JStatus parse_ident(const char* rest);
    JStatus open();
    JStatus begin_array_slow(std::string_view expecting);
    JStatus end_array_slow();
    Error element_error(int c, bool after_comma) const;
    JResult<size_t> match_variant(std::string_view name, const std::vector<std::string_view>& variants);
    // The stages of read_value: an open container and its key being read.
    struct ValueFrame;
    JStatus read_value_head(std::vector<ValueFrame>& stack, Value& scalar, bool& opened);
    JStatus read_member_key(ValueFrame& frame);
    JResult<bool> close_if_empty(std::vector<ValueFrame>& stack, Value& scalar);
    JResult<bool> attach_complete_value(std::vector<ValueFrame>& stack, Value& scalar);

    std::string_view s_;
    size_t pos_ = 0;
    int depth_ = 0;
    // first-member flags of open containers
    std::vector<uint8_t> first_;
};

// Message pieces shared by custom readers, in the reader's forms:
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of_text(const std::vector<std::string_view>& names);
// "unknown variant `x`, expected ..." / "unknown field `x`, expected ...".
std::string unknown_variant_message(std::string_view variant, const std::vector<std::string_view>& variants);
std::string unknown_field_message(std::string_view field, const std::vector<std::string_view>& fields);
// "{what} with N elements" ("element" for 1), e.g. "struct Stator with 7 elements".
std::string struct_expecting(std::string_view what, size_t nfields);

// ---- Record reading --------------------------------------------------------
//
// A record is read from an object (keys matched exactly) or from an array of
// its fields in declaration order. Describe the fields once:
//
//   static const json::RecordDesc<Stator> desc{"Stator", {
//       json::required("OD_mm", [](json::Reader& r, Stator& s) { return json::read_into(r, s.od_mm); }),
//       ...
//       json::optional("ID_mm", ...),            // null or absent: no value
//   }, json::UnknownKeys::Ignore};
//   JResult<Stator> st = json::read_record(reader, desc);
//
// Rules: duplicate declared key -> "duplicate field `k`" (position: end of
// the key); unknown key -> skipped (Ignore) or "unknown field `k`, expected
// one of `a`, `b`" (Reject; "expected `a`" / "expected `a` or `b`" for one or two fields);
// at '}' the first required field missing in declaration order -> "missing
// field `k`" (position: the closing '}'). Array form: fewer than
// `min_array_len` elements -> "invalid length n, expected struct Name with N
// elements" (position: the closing ']'); more than N -> "trailing
// characters". Fields past the given elements take their defaults.
// Optional fields given as null read as absent (their reader is not called).
// A value that is neither object nor array: "invalid type: ..., expected struct Name".

enum class UnknownKeys { Ignore, Reject };

template <class T>
struct FieldDesc {
    std::string_view key;
    bool required = true;
    // When true, a JSON null is passed to `read` like any value (for fields
    // whose own reader handles null, e.g. a nested optional record).
    bool null_is_absent = false;
    std::function<JStatus(Reader&, T&)> read;
};

template <class T>
FieldDesc<T> required(std::string_view key, std::function<JStatus(Reader&, T&)> read) {
    return FieldDesc<T>{key, true, false, std::move(read)};
}
// Optional field: absent or null leaves the target untouched.
template <class T>
FieldDesc<T> optional(std::string_view key, std::function<JStatus(Reader&, T&)> read) {
    return FieldDesc<T>{key, false, true, std::move(read)};
}
// Field with a default: absent leaves the target untouched; null is passed to read.
template <class T>
FieldDesc<T> defaulted(std::string_view key, std::function<JStatus(Reader&, T&)> read) {
    return FieldDesc<T>{key, false, false, std::move(read)};
}

template <class T>
struct RecordDesc {
    std::string_view name;  // used in "struct Name" / "struct Name with N elements"
    std::vector<FieldDesc<T>> fields;
    UnknownKeys unknown = UnknownKeys::Ignore;
    // Minimum elements in the array form; 0 means all fields.
    size_t min_array_len = 0;
    // First word of the expectation texts ("struct Name", "struct Name with
    // N elements"); e.g. "struct variant" for the variant of a tagged enum.
    std::string_view struct_word = "struct";
};

// Allocation-free description of one record read, filled by read_record_into.
struct RecordCore {
    std::string_view name;
    std::string_view struct_word;
    size_t nfields = 0;
    UnknownKeys unknown = UnknownKeys::Ignore;
    size_t min_array_len = 0;
    const void* desc = nullptr;
    void* out = nullptr;
    std::string_view (*key_of)(const void* desc, size_t i) = nullptr;
    bool (*is_required)(const void* desc, size_t i) = nullptr;
    bool (*null_is_absent)(const void* desc, size_t i) = nullptr;
    JStatus (*read_field)(const void* desc, Reader& r, void* out, size_t i) = nullptr;
};
JStatus read_record_core(Reader& r, const RecordCore& c);

template <class T>
JStatus read_record_into(Reader& r, const RecordDesc<T>& d, T& out) {
    RecordCore c;
    c.name = d.name;
    c.struct_word = d.struct_word;
    c.nfields = d.fields.size();
    c.unknown = d.unknown;
    c.min_array_len = d.min_array_len;
    c.desc = &d;
    c.out = &out;
    c.key_of = [](const void* p, size_t i) { return static_cast<const RecordDesc<T>*>(p)->fields[i].key; };
    c.is_required = [](const void* p, size_t i) { return static_cast<const RecordDesc<T>*>(p)->fields[i].required; };
    c.null_is_absent = [](const void* p, size_t i) {
        return static_cast<const RecordDesc<T>*>(p)->fields[i].null_is_absent;
    };
    c.read_field = [](const void* p, Reader& rr, void* o, size_t i) {
        return static_cast<const RecordDesc<T>*>(p)->fields[i].read(rr, *static_cast<T*>(o));
    };
    return read_record_core(r, c);
}

template <class T>
JResult<T> read_record(Reader& r, const RecordDesc<T>& d) {
    T out{};
    auto st = read_record_into(r, d, out);
    if (!st.ok()) return fail(std::move(st).error());
    return out;
}

// Typed field readers for the common member types.
JStatus read_into(Reader& r, double& v);
JStatus read_into(Reader& r, uint32_t& v);
JStatus read_into(Reader& r, uint64_t& v);
JStatus read_into(Reader& r, int64_t& v);
JStatus read_into(Reader& r, bool& v);
JStatus read_into(Reader& r, std::string& v);
JStatus read_into(Reader& r, Value& v);
// Container readers, declared first so that they find one another.
template <class T>
JStatus read_into(Reader& r, std::optional<T>& v);
template <class T>
JStatus read_into(Reader& r, std::vector<T>& out);
template <class T, size_t N>
JStatus read_into(Reader& r, std::array<T, N>& out);

template <class T>
JStatus read_into(Reader& r, std::optional<T>& v) {
    auto n = r.read_null();
    if (!n.ok()) return fail(std::move(n).error());
    if (*n) {
        v.reset();
        return {};
    }
    T tmp{};
    auto st = read_into(r, tmp);
    if (!st.ok()) return st;
    v = std::move(tmp);
    return {};
}
inline constexpr size_t kShrinkSlackBytes = size_t{1} << 20;
// Sequence of values: "a sequence" expected; elements read with `elem`.
template <class T, class F>
JStatus read_seq(Reader& r, std::vector<T>& out, F elem) {
    auto st = r.begin_array("a sequence");
    if (!st.ok()) return st;
    out.clear();
    for (;;) {
        auto more = r.next_element();
        if (!more.ok()) return fail(std::move(more).error());
        if (!*more) break;
        T x{};
        auto e = elem(r, x);
        if (!e.ok()) return e;
        out.push_back(std::move(x));
    }
    // A long list grown by doubling keeps up to half its capacity unused for
    // as long as it lives (the mesh's lists live through the whole run).
    if ((out.capacity() - out.size()) * sizeof(T) >= kShrinkSlackBytes) out.shrink_to_fit();
    return r.end_array();
}
template <class T>
JStatus read_into(Reader& r, std::vector<T>& out) {
    return read_seq(r, out, [](Reader& rr, T& x) { return read_into(rr, x); });
}

// Stretches of at least this many bytes of a long list are read side by side.
inline constexpr size_t kSplitSeqBytes = size_t{1} << 16;
// Reads the elements of the array at the next byte from the starts of
// `skim` on, each stretch into its own list on the pool; false when any
// stretch fails or does not end exactly where the next one starts (the
// caller then reads the array as usual). Defined in record_reader.cpp.
bool read_split_stretches(const Reader& r, const Reader::ArraySkim& skim,
                          const std::function<bool(Reader& stretch, size_t index, size_t end)>& read_stretch);
// Whether the calling thread has a pool of more than one thread to read
// stretches on (the skim and the join cost a reading on one thread).
bool split_reading_pays();

// Reads the `count` elements of one stretch of a list into `slot`. The
// stretch runs to `end`, the comma before the next stretch's start (for the
// `last` one, the list's ']'), and ends cleanly when its last element is
// followed by exactly that byte and it held exactly `count` elements.
template <class T, class F>
bool read_stretch(Reader& s, size_t end, bool last, T* slot, size_t count, F& elem) {
    for (size_t k = 0;;) {
        auto more = s.next_element();
        if (!more.ok()) return false;
        if (!*more) return s.offset() == end && k == count;
        if (k == count || !elem(s, slot[k]).ok()) return false;
        ++k;
        if (s.peek() < 0 || s.offset() > end) return false;
        if (s.offset() == end && !last) return k == count;
    }
}

// As read_seq, for a long list of small elements (a mesh's nodes and
// triangles): the list is skimmed for element starts about every
// kSplitSeqBytes, each stretch is read by a reader of its own on the pool,
// and the pieces are joined in order, so the list is the one read_seq
// gives. `elem` must only read from its reader and write its element. On
// anything the stretches do not read cleanly the list is read again by
// read_seq, so errors and their positions are read_seq's own.
template <class T, class F>
JStatus read_seq_split(Reader& r, std::vector<T>& out, F elem) {
    if (!split_reading_pays()) return read_seq(r, out, elem);
    auto skim = r.skim_array(kSplitSeqBytes);
    if (!skim || skim->starts.size() < 2) return read_seq(r, out, elem);
    // The skim counted each stretch's elements: the list is sized once and
    // each stretch reads into its own part of it (no pieces grown and
    // copied, no fresh memory but the list's).
    // A list claiming more elements than its text holds well-formed ones of
    // any type (a run of bare commas) is left to read_seq, which fails it
    // without taking memory for it.
    const size_t stretches = skim->starts.size() + 1;
    std::vector<size_t> at(stretches + 1, 0);
    for (size_t i = 0; i < stretches; ++i) at[i + 1] = at[i] + skim->elements[i];
    if (at[stretches] > (skim->close - r.offset()) / 2 + 1 ||
        at[stretches] * sizeof(T) > 4 * (skim->close - r.offset()))
        return read_seq(r, out, elem);
    out.clear();
    out.resize(at[stretches]);
    const bool clean = read_split_stretches(r, *skim, [&](Reader& s, size_t i, size_t end) {
        return read_stretch(s, end, i + 1 == stretches, out.data() + at[i], at[i + 1] - at[i], elem);
    });
    if (!clean) return read_seq(r, out, elem);
    r.pass_array(skim->close);
    return {};
}
// Fixed-length array [a, b] ("an array of length N"; fewer elements give
// "invalid length n, expected an array of length N", more "trailing characters").
template <class T, size_t N>
JStatus read_into(Reader& r, std::array<T, N>& out) {
    static const std::string expecting = "an array of length " + std::to_string(N);
    auto st = r.begin_array(expecting);
    if (!st.ok()) return st;
    for (size_t i = 0; i < N; ++i) {
        auto more = r.next_element();
        if (!more.ok()) return fail(std::move(more).error());
        if (!*more) {
            auto closed = r.end_array();
            if (!closed.ok()) return closed;
            return fail(r.error("invalid length " + std::to_string(i) + ", expected " + expecting));
        }
        auto e = read_into(r, out[i]);
        if (!e.ok()) return e;
    }
    return r.end_array();
}

// Field reader for a plain member: json::into(&Record::member) reads the
// member with read_into. Used in RecordDesc field lists.
template <class R, class T>
auto into(T R::*m) {
    return [m](Reader& r, R& rec) { return read_into(r, rec.*m); };
}

// Whole document: read with `f`, then require only white space to follow.
template <class T, class F>
JResult<T> read_document(std::string_view text, F f) {
    Reader r(text);
    auto v = f(r);
    if (!v.ok()) return v;
    auto st = r.finish();
    if (!st.ok()) return fail(std::move(st).error());
    return v;
}

// Parses a whole text into a generic Value (duplicate keys are an error).
JResult<Value> parse(std::string_view text);

}  // namespace strovane::json
