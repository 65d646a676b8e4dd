#pragma once
// Provenance of one report: when it was rendered, by which build, and the
// digest and size of the input document as it is at rendering time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/sink.hpp"

namespace strovane::schema {

struct TalvexProvenance {
    std::string generated_at_utc;  // YYYY-MM-DDTHH:MM:SSZ
    uint64_t generated_at_unix_sec = 0;
    std::string strovane_version;
    std::string strovane_git_sha;  // 12 lower-case hexadecimal digits
    std::optional<std::string> fixture_path;
    std::optional<std::string> fixture_sha256;
    std::optional<uint64_t> fixture_size_bytes;
    std::string host_os;
    bool migration_backfilled = false;

    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Reads the wall clock once, then the whole document at `path` (resolved
    // against the working directory). Never fails: when the document cannot
    // be read, one line "strovane: fixture hash skipped ({path}): {os text}"
    // goes to standard error and the digest and size stay absent.
    // `as_read` is the text the run read from `path`: a path that is not a
    // regular file (a pipe such as /dev/stdin or <(...), a device) gives
    // nothing a second time, so its digest and size are those of `as_read`.
    static TalvexProvenance capture(std::string_view path, std::optional<std::string_view> as_read = std::nullopt);
    // The same with the clock supplied (tests).
    static TalvexProvenance capture(std::string_view path, const Clock& clock,
                                    std::optional<std::string_view> as_read = std::nullopt);
};

// Members in declaration order, absent optionals as null.
void to_json(json::Sink& s, const TalvexProvenance& p);

// Whole seconds since 1970-01-01T00:00:00Z, fraction dropped; 0 before the epoch.
uint64_t unix_seconds(std::chrono::system_clock::time_point t);
// "YYYY-MM-DDTHH:MM:SSZ" of a seconds count (proleptic Gregorian calendar,
// the year with at least four digits).
std::string utc_text(uint64_t unix_sec);

}  // namespace strovane::schema
