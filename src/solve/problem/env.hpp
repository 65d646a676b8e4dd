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

// Positive finite numbers from the environment, under two rules that are
// both in use; each reader's name says which.
//
// Solve settings: the first of the two variables whose value, trimmed of
// white space, reads as a finite decimal number greater than zero
// (subnormals included); nullopt when neither does. Callers name the
// VOLNIX_STROVANE_ variable first.
std::optional<double> first_positive_env_trimmed(std::pair<const char*, const char*> names);

// Sweep tolerances and steps: one variable, its value read exactly as set
// (" 2" is not a number); the fallback unless it is finite and greater than
// zero.
double positive_env_untrimmed_or(const char* name, double fallback);

}  // namespace strovane::solve
