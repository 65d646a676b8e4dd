#pragma once
// A JSON reader or writer error: message plus the one-based line and column
// where the text went wrong (0, 0 when there is no position).
#include <cstdint>
#include <string>

namespace strovane::json {

struct Error {
    std::string message;
    uint64_t line = 0;
    uint64_t column = 0;

    // "{message} at line {line} column {column}", or just the message when line == 0.
    std::string display() const;
};

}  // namespace strovane::json
