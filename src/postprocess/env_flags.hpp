#pragma once
// Environment switches of the field post-processing, read at every use.
#include <cstdint>
#include <optional>
#include <string_view>

namespace strovane::postprocess::summary {

// The switch rule of the post-processing: trimmed and ASCII-lower-cased, the
// text is false when empty, "0", "no", "off" or "false", true otherwise.
bool truthy_flag_value(std::string_view text);

// A switch with two names: on when either name is set, holds valid text and
// that text is true by truthy_flag_value (the VOLNIX_STROVANE_ name is read first).
bool dual_switch_on(const char* volnix_name, const char* strovane_name);

// A trimmed positive unsigned decimal count ("+" allowed, digits only,
// within 64 bits) from the first of the two names that gives one.
std::optional<uint64_t> dual_positive_count(const char* volnix_name, const char* strovane_name);

// A trimmed finite decimal float from the first of the two names that gives one.
std::optional<double> dual_finite_f64(const char* volnix_name, const char* strovane_name);

}  // namespace strovane::postprocess::summary
