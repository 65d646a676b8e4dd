/*
 * Tests the path of a B-H curve from CSV text to lookup by steel grade. The parser tests pin the
 * built-in table and the exact error texts; the build tests run build_bh_database over fixture
 * folders and scratch folders to show which files are read, which one wins and which failure
 * becomes the result. The last tests cover BhDatabase, which builds once and is then shared
 * between threads, and the missing-curve warning, whose memory of grades already reported outlasts
 * a single call. Several tests capture stderr, so anything else printed in between would make them
 * fail.
 */
#include "materials/bh_curve.hpp"

#include "strovane/build_info.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace strovane::materials {
namespace {

const std::string kData = STROVANE_TEST_DATA;

// Materials root of a fixture folder laid out like the repository:
// <fixture>/materials/electrical-steel, whose curve directories are
// electrical-steel/materials and electrical-steel itself.
std::string fixture_root(const std::string& fixture) { return kData + "/" + fixture + "/materials/electrical-steel"; }

// Counts newline characters, so text after the last newline would not count as a line.
size_t count_lines(const std::string& s) {
    size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

TEST(BhBuiltinCurve, TableMatchesTheSoftMagneticModelRowByRow) {
    auto curve = BHCurve::from_csv("M350-50A", builtin_m350_50a_csv());
    ASSERT_TRUE(curve.ok()) << curve.error();
    // 252 points are B = 0, B = 0.000001 and the 250 steps from 0.01 to 2.50.
    ASSERT_EQ(curve->points.size(), 252u);
    EXPECT_EQ(curve->points.front()[0], 0.0);
    EXPECT_EQ(curve->points.front()[1], 0.0);
    EXPECT_EQ(curve->points[1][0], 0.000001);
    EXPECT_EQ(curve->points[1][1], 0.000657655);
    EXPECT_EQ(curve->points[2][0], 0.01);
    EXPECT_EQ(curve->points[2][1], 5.712477329);
    EXPECT_EQ(curve->points.back()[0], 2.5);
    EXPECT_EQ(curve->points.back()[1], 919370.103741850);

    const std::string text(builtin_m350_50a_csv());
    EXPECT_NE(text.find("\nB_T,H_A_per_m\n"), std::string::npos);
    // Every data row regenerated from the model, B = k/100, printed "%.6f,%.9f".
    const double mu0 = 1.2566370614359173e-6;
    // The tiny second value gives the curve a defined slope right next to the origin, where H/B
    // itself would be 0/0.
    std::vector<double> bs = {0.0, 0.000001};
    for (int k = 1; k <= 250; ++k) bs.push_back(k / 100.0);
    std::string rows;
    for (double b : bs) {
        double h = 0.0;
        if (b != 0.0) {
            double x = std::fabs(b / 1.16);
            // At B = 0.000001 x is almost 0, so mu_r is about 1210.02 and H comes to 0.000657655,
            // the second row of the table. At high B the x^14 term dominates the denominator and
            // mu_r falls towards 1.
            double mu_r = 1.0 + (1210.0 - 1.0 + 24630.0 * x) / (1.0 + 2.44 * x + std::pow(x, 14.0));
            h = b / (mu0 * mu_r);
        }
        // The longest row, "2.500000,919370.103741850\n", takes 26 characters plus the terminator.
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.6f,%.9f\n", b, h);
        rows += buf;
    }
    // Without this check a shorter text would make the unsigned subtraction below wrap round, and
    // substr would throw instead of reporting a failed comparison.
    ASSERT_GE(text.size(), rows.size());
    // Only the tail is compared, so the text in front of the data rows may change without touching
    // this check. It also proves that nothing follows the last row.
    EXPECT_EQ(text.substr(text.size() - rows.size()), rows);
    EXPECT_NE(text.find("0.010000,5.712477329\n"), std::string::npos);
    EXPECT_NE(text.find("2.500000,919370.103741850\n"), std::string::npos);
}

struct CsvCase {
    const char* text;
    const char* error;  // nullptr: parses
};

TEST(BhCurveFromCsv, ReportsTheFirstFailureInCheckOrder) {
    // Rows that break two rules fix the order of the checks. "abc" reports the missing H field
    // before the bad B value, "-1,nan" is non-finite before it is negative, and "0.5,-1" after B =
    // 1 is negative before it is out of order. The checks on the number of points and on the
    // origin concern the whole curve, so their messages carry the curve's name and no line number.
    const CsvCase cases[] = {
        // Physical line numbers count comments and blank lines.
        {"# c\n\n0,0\n  # indented comment\n1.5\n", "missing H field at line 5"},
        {"abc\n", "missing H field at line 1"},
        {"0,0\n0.1,1\nabc,1\n", "invalid B value at line 3"},
        {"0,0\n,1\n", "invalid B value at line 2"},
        {"0,0\n+,1\n", "invalid B value at line 2"},
        {"0,0\n1,x\n", "invalid H value at line 2"},
        {"0,0\n1,x,3\n", "invalid H value at line 2"},
        {"0,0\n1,\n", "invalid H value at line 2"},
        {"0,0\n1,2,\n", "unexpected extra field at line 2"},
        {"0,0\n1,2,3\n", "unexpected extra field at line 2"},
        {"0,0\n1,nan\n", "non-finite B-H point at line 2"},
        {"0,0\ninf,1\n", "non-finite B-H point at line 2"},
        {"0,0\n1,1e400\n", "non-finite B-H point at line 2"},
        {"0,0\n-1,nan\n", "non-finite B-H point at line 2"},
        {"0,0\n-1,2\n", "negative B-H point at line 2"},
        {"0,0\n1,2\n0.5,-1\n", "negative B-H point at line 3"},
        {"0,0\n1,2\n1,3\n", "B values must be strictly increasing at line 3"},
        {"0,0\n1,2\n0.5,3\n", "B values must be strictly increasing at line 3"},
        {"0,0\n1,2\n2,1\n", "H values must be non-decreasing at line 3"},
        {"0,0\n", "B-H curve 'X' must contain at least two points"},
        {"", "B-H curve 'X' must contain at least two points"},
        {"B_T,H_A_per_m\n# only a heading\n", "B-H curve 'X' must contain at least two points"},
        {"0.1,10\n0.2,20\n", "B-H curve 'X' must begin at B=0, H=0"},
        {"0,1\n0.2,20\n", "B-H curve 'X' must begin at B=0, H=0"},
        // Accepted forms.
        {"0,0\n1,2\n2,2\n", nullptr},  // equal H values
        {"   # comment after blanks\n0.0,0.0\n1e0,2E1\n", nullptr},
    };
    for (const auto& c : cases) {
        auto r = BHCurve::from_csv("X", c.text);
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        } else {
            // The streamed r.error() is evaluated only when the expectation fails, so it is not
            // called on a successful result.
            EXPECT_TRUE(r.ok()) << c.text << ": " << r.error();
        }
    }
}

TEST(BhCurveFromCsv, SkipsHeadingsCommentsAndCarriageReturns) {
    // Five lines give three points. The heading is skipped, and so is "note: b_t again", which
    // shows that a heading may stand between data rows and in lower case. Blanks around the comma
    // and the carriage returns must not reach the number parser as errors.
    auto r = BHCurve::from_csv("G", "B_T,H_A_per_m\r\n0,0\r\n1.0 , 2.5\r\nnote: b_t again\r\n2,3");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->name, "G");
    ASSERT_EQ(r->points.size(), 3u);
    EXPECT_EQ(r->points[1][0], 1.0);
    EXPECT_EQ(r->points[1][1], 2.5);
    EXPECT_EQ(r->points[2][0], 2.0);  // a last line without "\n" counts
    EXPECT_EQ(r->points[2][1], 3.0);
}

TEST(BhDatabaseDirectories, AreJoinedAsWritten) {
    auto dirs = curve_directories("/opt/x/electrical-steel");
    EXPECT_EQ(dirs[0], "/opt/x/electrical-steel/materials");
    // The ".." parts stay in the string, and error messages show the path in this form.
    EXPECT_EQ(dirs[1], "/opt/x/electrical-steel/../../materials/electrical-steel");
    // The build's root: <STROVANE_MATERIALS_ROOT>/electrical-steel, whose
    // second directory is that same folder (the repository's
    // materials/electrical-steel by default).
    EXPECT_EQ(default_materials_root(), std::string(build_info::materials_root) + "/electrical-steel");
    // Both directories resolve inside the build root, never above it.
    char resolved[PATH_MAX], root[PATH_MAX];
    // realpath fails unless the whole path exists, so this also requires the electrical-steel
    // folder to be present under the build's materials root. Comparing resolved paths removes the
    // ".." parts and any symbolic links.
    ASSERT_NE(::realpath(curve_directories(default_materials_root())[1].c_str(), resolved), nullptr);
    ASSERT_NE(::realpath(default_materials_root().c_str(), root), nullptr);
    EXPECT_STREQ(resolved, root);
}

TEST(BhDatabaseBuild, SecondDirectoryWinsAndIgnoredNamesStayUnread) {
    auto db = build_bh_database(fixture_root("materials_dirs"));
    ASSERT_TRUE(db.ok()) << db.error();
    std::vector<std::string> grades;
    // Grades are collected in the map's own order and compared as a list. Byte order puts upper
    // case before lower case, hence "a.b" last; that grade also shows that a dot inside the name
    // is kept.
    for (const auto& [grade, curve] : *db) grades.push_back(grade);
    // Not read: .hidden.csv, X.CSV, notes.txt and both M350-50A.csv files
    // (every one of them would fail to parse).
    EXPECT_EQ(grades, (std::vector<std::string>{"M350-50A", "NO20", "NO27", "a.b"}));

    const BHCurve& no20 = db->at("NO20");
    EXPECT_EQ(no20.name, "NO20");
    ASSERT_EQ(no20.points.size(), 2u);
    EXPECT_EQ(no20.points[1][1], 2000.0);  // electrical-steel/NO20.csv, not materials/NO20.csv
    EXPECT_EQ(db->at("NO27").points.size(), 3u);

    auto builtin = BHCurve::from_csv("M350-50A", builtin_m350_50a_csv());
    ASSERT_TRUE(builtin.ok());
    // The built-in table must win over files of the same grade, so the points are compared with a
    // fresh parse of the built-in text.
    EXPECT_EQ(db->at("M350-50A").points, builtin->points);
}

TEST(BhDatabaseBuild, MissingDirectoriesAreSkippedSilently) {
    auto db = build_bh_database(kData + "/no_such_materials_root/electrical-steel");
    ASSERT_TRUE(db.ok()) << db.error();
    // With nothing on disk the built-in curve is still there, so a successful database is not
    // empty.
    ASSERT_EQ(db->size(), 1u);
    EXPECT_EQ(db->begin()->first, "M350-50A");
}

TEST(BhDatabaseBuild, OneBadFileOrUnreadableDirectoryIsTheResult) {
    auto broken = build_bh_database(fixture_root("materials_broken"));
    ASSERT_FALSE(broken.ok());
    // A parse failure passes through as the parser wrote it, without a path, unlike the read
    // failures tested below.
    EXPECT_EQ(broken.error(), "invalid B value at line 3");

    // Here electrical-steel/materials exists but is not a directory. Only a missing directory is
    // skipped; this case must fail the whole build.
    const std::string root = fixture_root("materials_notdir");
    auto notdir = build_bh_database(root);
    ASSERT_FALSE(notdir.ok());
    EXPECT_EQ(notdir.error(),
              "failed to read B-H materials dir '" + root + "/materials': Not a directory (os error 20)");
}

// A scratch materials root under the system temporary directory.
class ScratchRoot {
public:
    // The root lies two levels below the scratch folder, so root/../../materials/electrical-steel
    // leads back to the root itself. A file placed there is thus found through the second curve
    // directory, which is why the expected messages contain the ".." path.
    ScratchRoot() : root_(dir_.sub("materials/electrical-steel")) { std::filesystem::create_directories(root_); }
    const std::string& root() const { return root_; }

private:
    // Must stay declared before root_: members are initialised in declaration order, and root_ is
    // computed from dir_.
    strovane::testing::TempDir dir_;
    std::string root_;
};

TEST(BhDatabaseBuild, UnreadableCurveFilesNameTheirPath) {
    {
        ScratchRoot s;
        // The byte 0xff cannot occur in UTF-8. The temporary stream is destroyed at the end of
        // this statement, which flushes and closes the file before the database reads it.
        std::ofstream(s.root() + "/bad.csv", std::ios::binary) << "0,0\n1,\xff\n";
        auto db = build_bh_database(s.root());
        ASSERT_FALSE(db.ok());
        EXPECT_EQ(db.error(), "failed to read B-H curve '" + s.root() +
                                  "/../../materials/electrical-steel/bad.csv': stream did not contain valid UTF-8");
    }
    {
        // A directory named like a curve file passes the name filter and fails only when it is
        // read.
        ScratchRoot s;
        ::mkdir((s.root() + "/dir.csv").c_str(), 0755);
        auto db = build_bh_database(s.root());
        ASSERT_FALSE(db.ok());
        EXPECT_EQ(db.error(), "failed to read B-H curve '" + s.root() +
                                  "/../../materials/electrical-steel/dir.csv': Is a directory (os error 21)");
    }
}

TEST(BhDatabaseCell, BuildsOnceWhileConcurrentCallersWait) {
    // Atomic because, if the build were not limited to one thread, several builders would
    // increment it at once.
    std::atomic<int> builds{0};
    BhDatabase db([&]() -> Result<CurveMap> {
        ++builds;
        // Keeps the first build running long enough for the other threads to call get() meanwhile;
        // an instant build could hide a missing wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return build_bh_database(fixture_root("materials_dirs"));
    });
    std::vector<const BHCurve*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t) {
        // t is captured by value because the loop goes on changing it. Each thread writes its own
        // element of a vector that is not resized, so no lock is needed, and the joins make the
        // results visible here.
        threads.emplace_back([&, t] { seen[t] = db.get("NO20"); });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(builds.load(), 1);
    ASSERT_NE(seen[0], nullptr);
    // Equal addresses, not just equal curves, show that the callers share one stored database.
    for (const BHCurve* c : seen) EXPECT_EQ(c, seen[0]);
    EXPECT_EQ(db.get("no20"), nullptr);  // grades are case-sensitive
    EXPECT_EQ(db.get("M19"), nullptr);
    // Lookups of absent grades must not start another build.
    EXPECT_EQ(builds.load(), 1);
}

TEST(BhDatabaseCell, ErrorStateWarnsOnEveryLookup) {
    BhDatabase db([] { return build_bh_database(fixture_root("materials_broken")); });
    ::testing::internal::CaptureStderr();
    const BHCurve* a = db.get("M350-50A");
    const BHCurve* b = db.get("M350-50A");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    const std::string line = "strovane: warning: B-H database unavailable: invalid B value at line 3\n";
    // One line per lookup: unlike the missing-curve warning, this one is not limited to the first
    // time.
    EXPECT_EQ(err, line + line);
}

TEST(BhProcessDatabase, RepositoryCurvesParseAndBuiltinIsPresent) {
    // Asking for the state first gets the build done before stderr is captured, so the empty
    // capture below speaks for the lookup alone.
    const auto& state = process_bh_database().state();
    ASSERT_TRUE(state.ok()) << state.error();
    ::testing::internal::CaptureStderr();
    const BHCurve* c = get_bh_curve("M350-50A");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->points.size(), 252u);
    EXPECT_EQ(get_bh_curve("m350-50a"), nullptr);
}

TEST(BhMissingCurveWarning, PrintedOncePerGradeAcrossThreads) {
    // The warning remembers grades for as long as the process runs, so these names must not be
    // used by another test. Otherwise the line might already have been printed before the capture
    // began.
    const std::string grade = "TEST-GRADE-warn-once";
    std::atomic<int> printed{0};
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // The function returns whether this call printed, so the 80 calls must add up to
            // exactly 1.
            for (int i = 0; i < 10; ++i) printed += warn_missing_steel_curve(grade) ? 1 : 0;
        });
    }
    for (auto& th : threads) th.join();
    bool other = warn_missing_steel_curve("TEST-GRADE-warn-other");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed.load(), 1);
    EXPECT_TRUE(other);
    // One line for each of the two grades, which shows that the limit is per grade and not one
    // warning overall.
    EXPECT_EQ(count_lines(err), 2u);
    EXPECT_NE(err.find("strovane: warning: no bundled B-H curve for steel grade 'TEST-GRADE-warn-once', using "
                       "conservative linear mu_r=600\n"),
              std::string::npos);
}

}  // namespace
}  // namespace strovane::materials
