/*
 * Looks a setting up under two environment names in argument order and takes the first usable
 * value, so text that fails to parse under the first name falls through to the second instead of
 * ending the search.
 */
#include "postprocess/env_flags.hpp"

#include <cmath>
#include <string>

#include "common/env.hpp"
#include "common/text.hpp"

namespace strovane::postprocess::summary {

bool truthy_flag_value(std::string_view text) {
    const std::string v = text::ascii_lower(text::trim_unicode(text));
    return !(v.empty() || v == "0" || v == "no" || v == "off" || v == "false");
}

bool dual_switch_on(const char* volnix_name, const char* strovane_name) {
    for (const char* name : {volnix_name, strovane_name}) {
        const auto v = env::get(name);
        // A false value does not veto the other name: "off" under the first and "1" under the
        // second still give true.
        if (v && truthy_flag_value(*v)) return true;
    }
    return false;
}

std::optional<uint64_t> dual_positive_count(const char* volnix_name, const char* strovane_name) {
    for (const char* name : {volnix_name, strovane_name}) {
        const auto v = env::get(name);
        if (!v) continue;
        const auto n = env::parse_u64(text::trim_unicode(*v));
        // Zero counts as no answer, so "0" followed by "8" gives 8.
        if (n && *n > 0) return n;
    }
    return std::nullopt;
}

std::optional<double> dual_finite_f64(const char* volnix_name, const char* strovane_name) {
    for (const char* name : {volnix_name, strovane_name}) {
        const auto v = env::get(name);
        if (!v) continue;
        const auto d = env::parse_f64(text::trim_unicode(*v));
        if (d && std::isfinite(*d)) return d;
    }
    return std::nullopt;
}

}  // namespace strovane::postprocess::summary
