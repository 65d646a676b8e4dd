/*
 * Records when and by which build a report was made, and fingerprints its input document. A
 * capture takes the time first, then the size and digest, either from a fresh read of the path or,
 * for a pipe or device, from the text the caller already holds. Read failures travel as text
 * inside the result and end as one line on standard error, so a report can still be written
 * without a digest.
 */
#include "schema/provenance.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "common/stdio.hpp"
#include "schema/sha256.hpp"
#include "strovane/build_info.hpp"

namespace strovane::schema {
namespace {

std::string os_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text, in buf or in static storage.
    const char* s = strerror_r(err, buf, sizeof buf);
    // The conversion to std::string copies the text before buf goes out of scope.
    return s;
}

struct FileBytes {
    std::string bytes;
    std::string error;  // empty on success
};

// Reads the whole file with POSIX calls so that every failure keeps the
// system's own text (a directory fails at read with "Is a directory").
FileBytes read_whole(std::string_view path) {
    FileBytes out;
    // c_str() would end at an embedded NUL and open a different, shorter path, so such a name is
    // refused first.
    if (path.find('\0') != std::string_view::npos) {
        out.error = "file name contained an unexpected NUL byte";
        return out;
    }
    std::string p(path);
    int fd;
    // A signal can interrupt open before it finishes; only that case is retried. O_CLOEXEC keeps
    // the descriptor out of programs started by exec.
    do { fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC); } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        out.error = os_text(errno);
        return out;
    }
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.error = os_text(errno);
            // Drops the part already read, so a failed read never passes on a truncated document.
            out.bytes.clear();
            break;
        }
        if (n == 0) break;
        out.bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// Needs v below 100; a larger value would push a character beyond '9' for the tens.
void two_digits(std::string& out, uint64_t v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return s > 0 ? static_cast<uint64_t>(s) : 0;
}

std::string utc_text(uint64_t unix_sec) {
    // Civil-from-days (proleptic Gregorian): eras of 400 years = 146097 days,
    // the year counted from March so that the leap day ends it.
    const uint64_t days = unix_sec / 86400;
    // Seconds into the day; the clock fields below are cut from it.
    const uint64_t sod = unix_sec % 86400;
    // Moves day 0 from 1970-01-01 to 0000-03-01. For 951782400 seconds, days is 11016 and z
    // 730484, which gives era 4 and doe 146096, the last day of that era.
    const uint64_t z = days + 719468;
    const uint64_t era = z / 146097;
    const uint64_t doe = z - 146097 * era;
    // The corrections take out the leap days before dividing by 365. In the example (146096 - 100
    // + 4 - 1) / 365 gives year 399 of the era, and doy becomes 365, a leap day.
    const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months run from March as 0, in groups of five that span 153 days. Day 365 gives mp 11, day
    // 29 and month 2, and since January and February belong to the next civil year, the year is
    // 399 + 1600 + 1 = 2000.
    const uint64_t mp = (5 * doy + 2) / 153;
    const uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    const uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    const uint64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);

    std::string y = std::to_string(year);
    std::string out;
    if (y.size() < 4) out.append(4 - y.size(), '0');
    out += y;
    out.push_back('-');
    two_digits(out, month);
    out.push_back('-');
    two_digits(out, day);
    out.push_back('T');
    two_digits(out, sod / 3600);
    out.push_back(':');
    two_digits(out, (sod % 3600) / 60);
    out.push_back(':');
    two_digits(out, sod % 60);
    out.push_back('Z');
    return out;
}

namespace {

// Whether `path` names something other than a regular file (a pipe, a
// device, a socket); false when it cannot be examined.
bool names_stream(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return false;
    struct stat st;
    // Directories do not count as streams, so they go on to read_whole and its error text is
    // reported.
    return ::stat(std::string(path).c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace

TalvexProvenance TalvexProvenance::capture(std::string_view path, std::optional<std::string_view> as_read) {
    return capture(
        path, [] { return std::chrono::system_clock::now(); }, as_read);
}

TalvexProvenance TalvexProvenance::capture(std::string_view path, const Clock& clock,
                                           std::optional<std::string_view> as_read) {
    TalvexProvenance p;
    p.generated_at_unix_sec = unix_seconds(clock());
    p.generated_at_utc = utc_text(p.generated_at_unix_sec);
    p.strovane_version = build_info::version;
    p.strovane_git_sha = build_info::git_sha;
    p.host_os = "linux";
    p.migration_backfilled = false;
    p.fixture_path = std::string(path);
    // A regular file is read again even when as_read is given, so its digest describes the file as
    // it is now.
    if (as_read && names_stream(path)) {
        p.fixture_size_bytes = static_cast<uint64_t>(as_read->size());
        p.fixture_sha256 = sha256_hex(*as_read);
        return p;
    }
    FileBytes f = read_whole(path);
    if (f.error.empty()) {
        p.fixture_size_bytes = static_cast<uint64_t>(f.bytes.size());
        p.fixture_sha256 = sha256_hex(f.bytes);
    } else {
        // The size and digest stay unset on this path, and to_json writes them as null.
        std::string line = "strovane: fixture hash skipped (";
        line += path;
        line += "): ";
        line += f.error;
        stdio::stderr_line(line);
    }
    return p;
}

void to_json(json::Sink& s, const TalvexProvenance& p) {
    s.begin_object();
    json::member(s, "generated_at_utc", p.generated_at_utc);
    json::member(s, "generated_at_unix_sec", p.generated_at_unix_sec);
    json::member(s, "strovane_version", p.strovane_version);
    json::member(s, "strovane_git_sha", p.strovane_git_sha);
    json::member_or_null(s, "fixture_path", p.fixture_path);
    json::member_or_null(s, "fixture_sha256", p.fixture_sha256);
    json::member_or_null(s, "fixture_size_bytes", p.fixture_size_bytes);
    json::member(s, "host_os", p.host_os);
    json::member(s, "migration_backfilled", p.migration_backfilled);
    s.end_object();
}

}  // namespace strovane::schema
