/*
 * Loads steel magnetisation curves from CSV text and serves them by grade. A build parses the
 * compiled-in curve first, then scans the curve directories and passes each accepted file through
 * the same parser, so all curves obey the same rules. Errors travel up as Result values and end
 * the build at the first failure. The process-wide database runs that build on the first lookup
 * and keeps its outcome, good or bad, for later calls. Missing-curve warnings are tracked
 * separately, in a locked set of grades.
 */
#include "materials/bh_curve.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#include "common/env.hpp"
#include "common/number_format.hpp"
#include "common/stdio.hpp"
#include "common/text.hpp"
#include "strovane/build_info.hpp"

namespace strovane::materials {
namespace {

std::string at_line(const char* what, size_t line) { return std::string(what) + " at line " + std::to_string(line); }

// System error text in the form the rest of the program prints.
std::string system_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Adds a slash only where one is needed: "a" and "a/" joined with "b" both give "a/b", and an
// empty base gives "b" rather than the absolute "/b".
std::string join_path(std::string_view base, std::string_view rel) {
    std::string out(base);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(rel);
    return out;
}

// Whole file as text; the error is the system text, or the UTF-8 failure.
Result<std::string> read_text_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(system_error_text(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data arrived; this is no failure, so the
            // read is repeated.
            if (errno == EINTR) continue;
            // Saved first because close() may overwrite errno.
            int err = errno;
            ::close(fd);
            return fail(system_error_text(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // Checked on the whole text, since a multi-byte character may be split between two reads.
    if (!text::is_valid_utf8(out)) return fail("stream did not contain valid UTF-8");
    return out;
}

// Reads one curve directory into `curves`. A missing directory adds nothing.
Status read_curve_directory(const std::string& dir, CurveMap& curves) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        int err = errno;
        if (err == ENOENT) return {};
        return fail("failed to read B-H materials dir '" + dir + "': " + system_error_text(err));
    }
    for (;;) {
        // readdir() returns null both at the end of the directory and on an error, and sets errno
        // only for the error. Without this reset, a value left over from the previous file's work
        // could turn a normal end into a failure.
        errno = 0;
        dirent* entry = ::readdir(d);
        if (!entry) {
            int err = errno;
            ::closedir(d);
            if (err != 0) return fail("failed to read B-H material entry: " + system_error_text(err));
            return {};
        }
        std::string_view file_name(entry->d_name);
        if (file_name == "." || file_name == "..") continue;
        if (!text::is_valid_utf8(file_name) || file_name.front() == '.') continue;
        // The last dot splits the name, so "A.5.csv" gives the grade "A.5".
        size_t dot = file_name.rfind('.');
        if (dot == std::string_view::npos || file_name.substr(dot + 1) != "csv") continue;
        std::string grade(file_name.substr(0, dot));
        if (grade == "M350-50A") continue;  // the built-in curve wins
        std::string path = join_path(dir, file_name);
        auto text = read_text_file(path);
        if (!text) {
            ::closedir(d);
            return fail("failed to read B-H curve '" + path + "': " + text.error());
        }
        auto curve = BHCurve::from_csv(grade, *text);
        if (!curve) {
            ::closedir(d);
            return fail(std::move(curve).error());
        }
        // Replaces a curve of the same grade read from an earlier directory; a plain insert would
        // keep the old one.
        curves.insert_or_assign(grade, std::move(*curve));
    }
}

}  // namespace

// Parses line by line and checks each point against the one before it, so a bad line is reported
// with its own number. The rules for the curve as a whole, its length and its starting point, are
// checked after the last line.
Result<BHCurve> BHCurve::from_csv(std::string_view name, std::string_view text) {
    BHCurve curve;
    curve.name = std::string(name);
    size_t line_no = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view raw = end == std::string_view::npos ? text.substr(pos) : text.substr(pos, end - pos);
        // A last line without a newline moves pos to the end of the text, which stops the loop; a
        // final newline adds no extra empty line.
        pos = end == std::string_view::npos ? text.size() : end + 1;
        ++line_no;
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        std::string_view line = text::trim_unicode(raw);
        // The test follows trimming, so an indented "#" also starts a comment.
        if (line.empty() || line.front() == '#') continue;
        if (text::ascii_lower(line).find("b_t") != std::string::npos) continue;

        std::vector<std::string_view> fields;
        size_t start = 0;
        for (;;) {
            size_t comma = line.find(',', start);
            // Empty fields are kept: "1," yields "1" and "", which passes the field count and is
            // then left to the number parser.
            if (comma == std::string_view::npos) {
                fields.push_back(line.substr(start));
                break;
            }
            fields.push_back(line.substr(start, comma - start));
            start = comma + 1;
        }
        if (fields.size() < 2) return fail(at_line("missing H field", line_no));
        auto b = env::parse_f64(text::trim_unicode(fields[0]));
        if (!b) return fail(at_line("invalid B value", line_no));
        auto h = env::parse_f64(text::trim_unicode(fields[1]));
        if (!h) return fail(at_line("invalid H value", line_no));
        if (fields.size() > 2) return fail(at_line("unexpected extra field", line_no));
        // Must precede the sign and order tests: comparisons with NaN are false, so a NaN H would
        // pass both of them.
        if (!std::isfinite(*b) || !std::isfinite(*h)) return fail(at_line("non-finite B-H point", line_no));
        if (*b < 0.0 || *h < 0.0) return fail(at_line("negative B-H point", line_no));
        if (!curve.points.empty()) {
            const auto& prev = curve.points.back();
            // B must rise while H may stay level: after (0.5, 40), the point (0.5, 45) is refused
            // and (0.6, 40) is accepted.
            if (!(*b > prev[0])) return fail(at_line("B values must be strictly increasing", line_no));
            if (*h < prev[1]) return fail(at_line("H values must be non-decreasing", line_no));
        }
        curve.points.push_back({*b, *h});
    }
    if (curve.points.size() < 2) { return fail("B-H curve '" + curve.name + "' must contain at least two points"); }
    if (curve.points[0][0] != 0.0 || curve.points[0][1] != 0.0) {
        return fail("B-H curve '" + curve.name + "' must begin at B=0, H=0");
    }
    return curve;
}

// For the root /s/materials/electrical-steel, the two ".." steps of the second path lead to /s and
// then back down to the same folder. The root must exist for them to resolve; otherwise opendir()
// reports ENOENT and the directory counts as missing.
std::array<std::string, 2> curve_directories(std::string_view materials_root) {
    return {join_path(materials_root, "materials"), join_path(materials_root, "../../materials/electrical-steel")};
}

std::string default_materials_root() { return join_path(build_info::materials_root, "electrical-steel"); }

Result<CurveMap> build_bh_database(std::string_view materials_root) {
    CurveMap curves;
    STROVANE_TRY(BHCurve builtin, BHCurve::from_csv("M350-50A", builtin_m350_50a_csv()));
    curves.insert_or_assign(builtin.name, std::move(builtin));
    for (const std::string& dir : curve_directories(materials_root)) {
        STROVANE_TRY_VOID(read_curve_directory(dir, curves));
    }
    return curves;
}

BhDatabase::BhDatabase(std::function<Result<CurveMap>()> build) : build_(std::move(build)) {}

// A failed build is stored like a successful one, so it is not retried. Only an exception from the
// builder leaves the flag unset, and the next caller then runs the builder again.
const Result<CurveMap>& BhDatabase::state() {
    std::call_once(once_, [this] { state_.emplace(build_()); });
    return *state_;
}

const BHCurve* BhDatabase::get(std::string_view grade) {
    const Result<CurveMap>& s = state();
    if (!s.ok()) {
        stdio::stderr_line("strovane: warning: B-H database unavailable: " + s.error());
        return nullptr;
    }
    // The map is not changed after the build, so the returned pointer stays valid as long as the
    // database lives. The transparent std::less<> lets find() take the string_view without making
    // a std::string.
    auto it = s.value().find(grade);
    return it == s.value().end() ? nullptr : &it->second;
}

BhDatabase& process_bh_database() {
    // Never destroyed: worker threads may still look curves up during exit.
    static BhDatabase* db = new BhDatabase([] { return build_bh_database(default_materials_root()); });
    return *db;
}

const BHCurve* get_bh_curve(std::string_view grade) { return process_bh_database().get(grade); }

bool warn_missing_steel_curve(std::string_view grade) {
    // Both objects are left allocated on purpose of lifetime: a thread that warns during exit
    // still finds a live mutex and set.
    static std::mutex* mutex = new std::mutex;
    static auto* warned = new std::set<std::string, std::less<>>;
    std::lock_guard<std::mutex> lock(*mutex);
    if (warned->find(grade) != warned->end()) return false;
    warned->emplace(grade);
    stdio::stderr_line("strovane: warning: no bundled B-H curve for steel grade '" + std::string(grade) +
                       "', using conservative linear mu_r=" + number_format::fmt_display(kUnknownSteelMuR));
    return true;
}

}  // namespace strovane::materials
