#pragma once
// Core of the environment-switch rules. Each module builds its own named
// helper (run_config::truthy_env_value, sparse::truthy_env, ...) on these,
// keeping the small differences of their rules explicit. Switches are read
// at every use, never cached.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace strovane::env {

// The variable's value, or nullopt when unset or not valid UTF-8.
std::optional<std::string> get(const char* name);

enum class Trim { None, Ascii, Unicode };

// A flag value is on unless, after trimming and ASCII lower-casing, it is
// empty, "0", "no", "off" or "false".
bool truthy_text(std::string_view value, Trim trim);

// Flag under one name: nullopt when unset (or invalid UTF-8), else its truth.
std::optional<bool> flag(const char* name, Trim trim);

// Strict parsers of a whole text: decimal unsigned integer, or a float in the
// usual decimal/exponent form (optional sign, "inf", "infinity", "nan" in any
// case). Return nullopt on anything else.
std::optional<uint64_t> parse_u64(std::string_view s);
std::optional<double> parse_f64(std::string_view s);

}  // namespace strovane::env
