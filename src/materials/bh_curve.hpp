#pragma once
// Measured magnetisation curves of the electrical steels, keyed by grade, and
// the process-wide database that holds them: one curve compiled in
// ("M350-50A") plus the CSV files of two curve directories under the
// materials root. The database is built once, on first use, and is read-only
// afterwards; one unreadable or invalid file makes it unusable for the run.
#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace strovane::materials {

// Linear relative permeability given to a steel grade that has no curve.
inline constexpr double kUnknownSteelMuR = 600.0;

struct BHCurve {
    std::string name;  // the steel grade
    // (B in T, H in A/m). At least two points, the first exactly (0, 0), all
    // finite and not negative, B strictly increasing, H non-decreasing.
    std::vector<std::array<double, 2>> points;

    // Two-column CSV ("B,H" per line). "#" comment lines, blank lines and any
    // heading line containing "b_t" (any letter case) are skipped; line
    // numbers in the messages count every line.
    static Result<BHCurve> from_csv(std::string_view name, std::string_view text);
};

// CSV text of the built-in M350-50A curve (252 rows, 0 to 2.5 T).
std::string_view builtin_m350_50a_csv();

using CurveMap = std::map<std::string, BHCurve, std::less<>>;

// The two curve directories of a materials root, in reading order: the root
// joined with "materials", then with "../../materials/electrical-steel" (the
// file system resolves the "..").
std::array<std::string, 2> curve_directories(std::string_view materials_root);

// Materials root of this build: <build root>/electrical-steel, where the build
// root is the configured STROVANE_MATERIALS_ROOT (default <source>/materials).
// Its second curve directory then resolves to that same electrical-steel
// folder and its first to electrical-steel/materials, both inside the build
// root (which must itself be a folder named "materials").
std::string default_materials_root();

// Builds the database of one materials root: the built-in curve, then every
// "<grade>.csv" of the two curve directories (a later directory replaces a
// grade of an earlier one; hidden files, other extensions, an upper-case
// "CSV" and "M350-50A.csv" are ignored; a missing directory is skipped). The
// first failure is the result.
Result<CurveMap> build_bh_database(std::string_view materials_root);

// A one-time-initialised database: the first caller runs the builder while
// concurrent callers wait; afterwards lookups take no lock.
class BhDatabase {
public:
    explicit BhDatabase(std::function<Result<CurveMap>()> build);
    BhDatabase(const BhDatabase&) = delete;
    BhDatabase& operator=(const BhDatabase&) = delete;

    // The curve of exactly this grade (case-sensitive), or nullptr. When the
    // database holds an error, every call writes "strovane: warning: B-H
    // database unavailable: {}" to standard error and returns nullptr.
    const BHCurve* get(std::string_view grade);

    // The built map or the error that stopped its construction.
    const Result<CurveMap>& state();

private:
    std::function<Result<CurveMap>()> build_;
    std::once_flag once_;
    std::optional<Result<CurveMap>> state_;
};

// The process-wide database, built from default_materials_root().
BhDatabase& process_bh_database();

// Curve of a steel grade from the process-wide database (never freed), or nullptr.
const BHCurve* get_bh_curve(std::string_view grade);

// Once per grade and process: "strovane: warning: no bundled B-H curve for
// steel grade '{}', using conservative linear mu_r=600". The check, the
// insertion into the warned set and the write happen under one lock. Returns
// whether this call wrote the warning.
bool warn_missing_steel_curve(std::string_view grade);

}  // namespace strovane::materials
