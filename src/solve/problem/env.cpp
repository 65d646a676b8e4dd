/*
 * Reads switches and positive numbers from environment variables, where an unusable number counts
 * as unset and yields to the next name or the caller's fallback.
 */
#include "solve/problem/env.hpp"

#include <cmath>

#include "common/env.hpp"
#include "common/text.hpp"

namespace strovane::solve {

bool env_flag_enabled(const char* name, bool default_value) {
    return env::flag(name, env::Trim::Unicode).value_or(default_value);
}

std::optional<double> first_positive_env_trimmed(std::pair<const char*, const char*> names) {
    for (const char* name : {names.first, names.second}) {
        if (!name) continue;
        auto raw = env::get(name);
        // An unusable first value does not block the second: "0" then " 2.5 " gives 2.5.
        if (!raw) continue;
        auto v = env::parse_f64(text::trim_unicode(*raw));
        if (v && std::isfinite(*v) && *v > 0.0) return v;
    }
    return std::nullopt;
}

double positive_env_untrimmed_or(const char* name, double fallback) {
    const auto v = env::get(name);
    if (!v) return fallback;
    const auto d = env::parse_f64(*v);
    // Positive infinity would pass the sign test alone, hence isfinite.
    return d && std::isfinite(*d) && *d > 0.0 ? *d : fallback;
}

}  // namespace strovane::solve
