#pragma once
// The run's error value: a message text, a JSON reader/writer error, or an
// input/output error. `main` writes "Error: " + debug_form() to standard error.
//
// Debug forms (stable; tests and callers rely on them):
//   message  "text with \"escapes\""                  (text::debug_quote)
//   JSON     Error("missing field `jobs`", line: 3, column: 5)
//   I/O, with an errno
//            Os { code: 2, kind: NotFound, message: "No such file or directory" }
//   I/O, without an errno (e.g. a document that is not UTF-8)
//            Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" }
#include <string>
#include <variant>

#include "json/error.hpp"

namespace strovane::run_config {

struct IoError {
    int code = 0;         // errno value; 0 for an error that did not come from the system
    std::string kind;     // class name, e.g. "NotFound", "PermissionDenied", "IsADirectory"
    std::string message;  // the system text for `code`, or the error's own text

    // An error from a failed system call.
    static IoError from_errno(int err);
    // The invalid-data error of a document whose bytes are not UTF-8.
    static IoError invalid_utf8();
};

// The class name of an errno value ("NotFound", ..., "Uncategorized").
std::string io_kind_name(int err);

struct RunError {
    std::variant<std::string, json::Error, IoError> value;

    RunError() = default;
    RunError(std::string message) : value(std::move(message)) {}
    RunError(const char* message) : value(std::string(message)) {}
    RunError(json::Error e) : value(std::move(e)) {}
    RunError(IoError e) : value(std::move(e)) {}

    bool is_message() const { return std::holds_alternative<std::string>(value); }
    bool is_json() const { return std::holds_alternative<json::Error>(value); }
    bool is_io() const { return std::holds_alternative<IoError>(value); }

    std::string debug_form() const;
};

}  // namespace strovane::run_config
