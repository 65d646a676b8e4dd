#pragma once
// Environment readers of the motor solve and the sweep. Values are read at
// every call, never cached.
#include <optional>
#include <utility>

namespace strovane::solve {

// Switch rule of the motor solve: unset or not valid UTF-8 -> `default_value`;
// otherwise trimmed of white space and ASCII-lower-cased, off for "", "0",
// "no", "off", "false", on for anything else. An empty value turns a
// default-on switch off.
bool env_flag_enabled(const char* name, bool default_value);

// First of the two variables whose trimmed value reads as a finite decimal
// number greater than zero (subnormals included); nullopt when neither does.
// Callers name the VOLNIX_STROVANE_ variable first.
std::optional<double> parse_positive_env(std::pair<const char*, const char*> names);

}  // namespace strovane::solve
