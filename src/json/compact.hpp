#pragma once
// Compact JSON text (no white space) in the order the members are emitted:
// the Sink form of a record as one line, for records written on standard
// error where the table order is kept (json::to_compact writes a Value,
// whose keys are sorted). Strings use the writer's escapes
// (json::append_quoted), numbers the shared JSON number format.
#include <string>
#include <string_view>
#include <vector>

#include "json/sink.hpp"

namespace strovane::json {

class CompactWriter final : public Sink {
public:
    void begin_object() override { open('{'); }
    void end_object() override { close('}'); }
    void begin_array() override { open('['); }
    void end_array() override { close(']'); }
    void key(std::string_view k) override;
    void null_value() override { scalar("null"); }
    void bool_value(bool b) override { scalar(b ? "true" : "false"); }
    void u64_value(uint64_t v) override;
    void i64_value(int64_t v) override;
    // Non-finite values are written as null.
    void f64_value(double d) override;
    void string_value(std::string_view s) override;
    std::string take() { return std::move(out_); }

private:
    // The comma before an array element or an object's next member.
    void separate();
    void scalar(std::string_view text);
    void open(char c);
    void close(char c);
    std::string out_;
    std::vector<bool> first_;  // per open container: nothing written in it yet
    bool after_key_ = false;
};

}  // namespace strovane::json
