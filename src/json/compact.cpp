/*
 * Turns calls into JSON text in out_; values pass through separate(), which picks the comma from
 * the innermost flag in first_.
 */
#include "json/compact.hpp"

#include "common/number_format.hpp"

namespace strovane::json {

void CompactWriter::key(std::string_view k) {
    if (!first_.empty() && !first_.back()) out_ += ',';
    if (!first_.empty()) first_.back() = false;
    append_quoted(out_, k);
    out_ += ':';
    after_key_ = true;
}

void CompactWriter::u64_value(uint64_t v) { scalar(std::to_string(v)); }
void CompactWriter::i64_value(int64_t v) { scalar(std::to_string(v)); }

void CompactWriter::f64_value(double d) {
    separate();
    number_format::append_json_f64(out_, d);
}

void CompactWriter::string_value(std::string_view s) {
    separate();
    append_quoted(out_, s);
}

void CompactWriter::separate() {
    // key() has already placed the comma and cleared the flag, so its value adds none:
    // {"a":1,"b":2} gets its comma from the second key().
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
}

void CompactWriter::scalar(std::string_view text) {
    separate();
    out_ += text;
}

void CompactWriter::open(char c) {
    separate();
    out_ += c;
    // Pushed after separate(), which must still see the parent's flag.
    first_.push_back(true);
}

void CompactWriter::close(char c) {
    out_ += c;
    if (!first_.empty()) first_.pop_back();
}

}  // namespace strovane::json
