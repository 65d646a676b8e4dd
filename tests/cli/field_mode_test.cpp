// Field mode through the binary: examples, stderr lines, errors, output file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <regex>
#include <thread>

#include "json/reader.hpp"
#include "schema/sha256.hpp"
#include "support/field_problems.hpp"
#include "support/json_access.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace strovane {
namespace {

using field::testing::kSquareDocument;
using strovane::testing::replace_first;
using testing::at;
using testing::num;
using testing::run_strovane;
using testing::RunResult;
using testing::TempDir;

// File names are appended straight to this string, so it has to end with a path separator.
const std::string kExamples = testing::examples_dir();

// Gives the number only when the JSON value holds an unsigned integer. A negative, fractional or
// non-numeric value yields 999999, which fails the comparison with the expected count instead of
// throwing.
uint64_t count(const json::Value& v) {
    auto u = std::get_if<uint64_t>(&v.data);
    return u ? *u : 999999;
}

// Checks the report's envelope and hands back only its solution member. The checks are EXPECT
// because ASSERT cannot be used in a function that returns a value. Text that does not parse is
// recorded as a failure and gives an empty value, so the caller carries on. To check a report
// file, put its text in the out member of a RunResult.
json::Value solution_of(const RunResult& r) {
    auto v = json::parse(r.out);
    EXPECT_TRUE(v.ok()) << r.out;
    if (!v.ok()) return {};
    EXPECT_EQ(std::get<std::string>(at(*v, "talvex_schema_kind").data), "field_solution_report");
    EXPECT_EQ(std::get<std::string>(at(*v, "problem_kind").data), "magnetostatic_problem");
    EXPECT_EQ(std::get<std::string>(at(*v, "problem_version").data), "1.0");
    EXPECT_EQ(std::get<std::string>(at(*v, "normalized_length_unit").data), "m");
    return at(*v, "solution");
}

// The tolerance is scaled by b, so the reference value goes second. With b equal to zero only an
// exact match passes, and a NaN on either side fails.
bool near_rel(double a, double b, double rel) { return std::fabs(a - b) <= rel * std::fabs(b); }

TEST(FieldMode, ExamplesSolveEndToEnd) {
    using std::numbers::pi;
    const std::string square = kExamples + "field_square.json";
    RunResult r = run_strovane({{square, "--mode", "field"}, {}, ""});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "strovane: generic field solve (" + square + ")\n");
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    json::Value s = solution_of(r);
    // The three expected values hang together. With node 4 at the middle of a 0.1 m square, 0.05 m
    // from each side, the flux density is pi/3000 / 0.05 = pi/150. The energy is B squared over
    // twice the vacuum permeability, times the area of 0.01 m2, which comes to 5 pi/9.
    EXPECT_TRUE(near_rel(num(at(at(s, "az_nodal"), 4)), pi / 3000.0, 1e-12));
    EXPECT_TRUE(near_rel(num(at(at(at(s, "element_fields"), 1), "by")), pi / 150.0, 1e-12));
    EXPECT_TRUE(near_rel(num(at(at(s, "energy_per_unit_depth"), "magnetic_field_j_per_m")), 5.0 * pi / 9.0, 1e-12));
    EXPECT_EQ(count(at(at(s, "profile"), "direct_successful_solves")), 1u);
    // A run without warnings leaves the member out altogether; it does not write an empty array.
    EXPECT_EQ(s.find("warnings"), nullptr);
    // Looked for in the raw text, because the parsed value would not show that an empty array
    // stays on one line.
    EXPECT_NE(r.out.find("\"nonlinear_residual_history\": [],"), std::string::npos);

    const std::string saturable = kExamples + "field_saturable_square.json";
    RunResult n = run_strovane({{saturable, "--mode", "field"}, {}, ""});
    ASSERT_EQ(n.status, 0) << n.err;
    json::Value sn = solution_of(n);
    EXPECT_EQ(std::get<std::string>(at(at(sn, "convergence"), "nonlinear_algorithm").data), "newton");
    // Newton's method stops at a tolerance, so these two values are compared at 1e-6 and not at
    // the 1e-12 used for the direct linear solve.
    EXPECT_TRUE(near_rel(num(at(at(sn, "az_nodal"), 4)), 0.0956140350877193, 1e-6));
    EXPECT_TRUE(near_rel(num(at(at(at(sn, "final_material_state"), 0), "mu_r")), 91.30467787903468, 1e-6));

    const std::string slab = kExamples + "field_periodic_slab.json";
    RunResult p = run_strovane({{slab, "--mode", "generic"}, {}, ""});
    ASSERT_EQ(p.status, 0) << p.err;
    json::Value sp = solution_of(p);
    // These three nodes share one expected value, three quarters of that at node 12: 1.885e-4
    // against 2.513e-4.
    for (size_t i : {size_t{1}, size_t{6}, size_t{11}})
        EXPECT_TRUE(near_rel(num(at(at(sp, "az_nodal"), i)), 1.8849555921538762e-4, 1e-9)) << i;
    EXPECT_TRUE(near_rel(num(at(at(sp, "az_nodal"), 12)), 2.513274122871835e-4, 1e-9));
}

TEST(FieldMode, WarningLineOutputFileAndEnvironmentIndependence) {
    TempDir dir;
    // Millimetre numbers declared in metres: one warning, printed once.
    std::string doc = replace_first(kSquareDocument, "[[0.0, 0.0], [0.1, 0.0], [0.1, 0.1], [0.0, 0.1], [0.05, 0.05]]",
                                    "[[0, 0], [100, 0], [100, 100], [0, 100], [50, 50]]");
    const std::string path = dir.write("big.json", doc);
    // Neither out nor out/run1 exists yet, so the run has to create both before it can write the
    // report.
    RunResult r = run_strovane({{path, "--mode", "field", "-o", dir.sub("out/run1/report.json")}, {}, ""});
    ASSERT_EQ(r.status, 0) << r.err;
    // The span in the warning is the side of the box, 100 m, and not its diagonal of about 141 m.
    EXPECT_EQ(r.err, "strovane: generic field solve (" + path +
                         ")\nstrovane: warning: mesh bounding-box span is 1.000000e2 m; expected 1e-4 to 10 m; "
                         "verify units.length\nstrovane: wrote report to " +
                         dir.sub("out/run1/report.json") + "\n");
    EXPECT_TRUE(r.out.empty());
    // Only the out member is filled, which is all that solution_of reads.
    RunResult f;
    f.out = testing::read_file(dir.sub("out/run1/report.json"));
    json::Value s = solution_of(f);
    // Coordinates a thousand times larger raise the potential by 1000 squared: pi/3000, about
    // 1.0472e-3, becomes 1047.2.
    EXPECT_TRUE(near_rel(num(at(at(s, "az_nodal"), 4)), 1047.1975511965977, 1e-12));
    // This has to be an ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(s.find("warnings"), nullptr);
    EXPECT_EQ(s.find("warnings")->as_array()->size(), 1u);

    // The field solve takes its PCG settings from the document only.
    const std::string slab = kExamples + "field_periodic_slab.json";
    // The options member is spliced in ahead of the first "boundaries" key, so the shipped example
    // is otherwise unchanged.
    const std::string pcg_path =
        dir.write("pcg.json", replace_first(testing::read_file(slab), "\"boundaries\"",
                                            "\"options\": {\"linear\": {\"solver\": \"pcg\"}}, \"boundaries\""));
    RunResult plain = run_strovane({{pcg_path, "--mode", "field"}, {}, ""});
    RunResult env =
        run_strovane({{pcg_path, "--mode", "field"},
                      {{"STROVANE_PCG_PRECONDITIONER", "jacobi"}, {"STROVANE_PCG_RESIDUAL_CHECK_INTERVAL", "1"}},
                      ""});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(env.status, 0) << env.err;
    json::Value a = solution_of(plain), b = solution_of(env);
    // Compared exactly, without a tolerance: a different preconditioner or check interval would be
    // expected to show in the last digits or in the iteration count.
    EXPECT_EQ(at(a, "az_nodal"), at(b, "az_nodal"));
    EXPECT_EQ(at(at(at(a, "profile"), "pcg"), "iterations"), at(at(at(b, "profile"), "pcg"), "iterations"));
    // The closing anchor makes the pcg line the last one on standard error. The pattern accepts an
    // exponent without padding, as in 3.21e-9, and either way of ending the iteration.
    EXPECT_TRUE(std::regex_search(
        plain.err,
        std::regex(R"(\n  pcg: converged (in \d+ iterations|at breakdown) \(rel_residual=\d\.\d\de-?\d+\)\n$)")))
        << plain.err;
}

TEST(FieldMode, ErrorsEndTheRunWithStatusOne) {
    TempDir dir;
    struct ErrorCase {
        std::string doc;
        std::string err;  // exact standard error, or a prefix when `prefix`
        bool prefix;
        bool solve_line;  // the generic-solve line comes first
    };
    // Cases with solve_line false must fail before the solve is announced. In the degenerate case
    // nodes 0, 4 and 2 lie at (0, 0), (0.05, 0.05) and (0.1, 0.1), on one diagonal, so the
    // triangle has no area. The last case is a prefix because the rest of the residual history is
    // not pinned down.
    const ErrorCase cases[] = {
        // A reader error is named by the line before it, with the document's path.
        {replace_first(kSquareDocument, "\"kind\"", "\"Kind\""),
         "strovane: cannot parse the field problem '{path}'\nError: Error(\"unknown field `Kind`, expected one of",
         true, false},
        {replace_first(kSquareDocument, "\"magnetostatic_problem\"", "\"Magnetostatic_problem\""),
         "Error: \"field document kind must be 'magnetostatic_problem', got 'Magnetostatic_problem'\"\n", false, false},
        {replace_first(kSquareDocument, "\"1.0\"", "\"1\""),
         "Error: \"unsupported magnetostatic_problem version '1'; expected 1.0\"\n", false, false},
        {replace_first(kSquareDocument, "[[0, 1, 4]", "[[0, 4, 2]"), "Error: \"triangle 0 is degenerate\"\n", false,
         false},
        {replace_first(testing::read_file(kExamples + "field_periodic_slab.json"), "\"boundaries\"",
                       "\"options\": {\"linear\": {\"solver\": \"pcg\", \"max_iterations\": 1}}, \"boundaries\""),
         "Error: \"field PCG failed to converge within 1 iterations at relative tolerance 1.000e-8\"\n", false, true},
        {replace_first(
             replace_first(kSquareDocument, "\"kind\": \"linear\", \"mu_r\": 1.0",
                           "\"kind\": \"nonlinear\", \"bh_curve\": [[[0, 0], [1, 200], [1.5, 1000], [2, 20000]]]"),
             "\"boundaries\"", "\"options\": {\"nonlinear\": {\"max_iterations\": 3}}, \"boundaries\""),
         "Error: \"nonlinear field solve failed to converge after 3 iterations; residual_history=[0.0994", true, true},
    };
    int i = 0;
    for (const ErrorCase& c : cases) {
        const std::string path = dir.write("bad" + std::to_string(i++) + ".json", c.doc);
        RunResult r = run_strovane({{path, "--mode", "field"}, {}, ""});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(r.out.empty());
        const std::string solve_line = "strovane: generic field solve (" + path + ")\n";
        std::string err = r.err;
        // The solve line is checked and cut off first, then everything up to "Error: ", so that
        // what remains can be compared with the expected text from its first character.
        if (c.solve_line) {
            ASSERT_EQ(err.rfind(solve_line, 0), 0u) << err;
            err = err.substr(solve_line.size());
            // the PCG progress line precedes the error
            err = err.substr(err.find("Error: "));
        } else {
            EXPECT_EQ(err.find("generic field solve"), std::string::npos) << err;
        }
        std::string expected = c.err;
        // The path is known only once the document is written, so the table holds a six-character
        // placeholder that is filled in here.
        if (const size_t at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (c.prefix) EXPECT_EQ(err.rfind(expected, 0), 0u) << err;
        else EXPECT_EQ(err, expected);
    }
}

// Limits no solve can meet (a residual history that grows without bound, a
// relative tolerance below what double precision reaches) are refused before
// the solve; the bounds themselves run.
TEST(FieldMode, UnreachableSolverLimitsAreRefused) {
    TempDir dir;
    struct Case {
        std::string options;
        std::string err;  // empty: the run succeeds
    };
    // The first case breaks both linear limits and expects the iteration message, so that limit is
    // checked before the tolerance. The values 1000001 and 9.9e-16 lie just outside the bounds;
    // the last case sits exactly on all four and must run.
    const Case cases[] = {
        {R"({"linear": {"solver": "pcg", "tolerance": 1e-300, "max_iterations": 4294967295}})",
         "linear solver max_iterations must be at most 1000000, got 4294967295"},
        {R"({"linear": {"solver": "pcg", "tolerance": 1e-300}})",
         "linear solver tolerance must be at least 1e-15 (a relative residual that double precision can reach), "
         "got 1e-300"},
        {R"({"nonlinear": {"max_iterations": 1000001}})",
         "nonlinear solver max_iterations must be at most 1000000, got 1000001"},
        {R"({"nonlinear": {"tolerance": 9.9e-16}})",
         "nonlinear solver tolerance must be at least 1e-15 (a relative residual that double precision can reach), "
         "got 9.9e-16"},
        {R"({"linear": {"solver": "pcg", "tolerance": 1e-15, "max_iterations": 1000000},
             "nonlinear": {"tolerance": 1e-15, "max_iterations": 1000000}})",
         ""},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string path = dir.write(
            "p" + std::to_string(i++) + ".json",
            replace_first(kSquareDocument, "\"boundaries\"", "\"options\": " + c.options + ", \"boundaries\""));
        RunResult r = run_strovane({{path, "--mode", "field"}, {}, ""});
        // Standard error is not compared here, since a successful run also prints its solve line.
        if (c.err.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 1) << c.options;
        EXPECT_EQ(r.out, "");
        // Exact equality also shows that no solve line was printed, so the refusal came before the
        // solve.
        EXPECT_EQ(r.err, "Error: \"" + c.err + "\"\n") << c.options;
    }
}

}  // namespace
}  // namespace strovane

namespace strovane {
namespace {

// A document read from a pipe (a FIFO here, as /dev/stdin or <(...) are) is
// hashed as it was read: the pipe gives nothing a second time, and opening
// it again would wait for a writer that never comes.
TEST(FieldMode, ProvenanceOfAPipedDocumentIsWhatWasRead) {
    TempDir dir;
    const std::string fifo = dir.sub("problem.json");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string document = testing::read_file(kExamples + "field_square.json");
    // Opening a FIFO for writing blocks until a reader opens it, so this needs a thread of its
    // own; done before run_strovane on the main thread, it would wait forever.
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        // A write to a pipe may take only part of the data, so the loop continues from the bytes
        // already accepted.
        for (size_t done = 0; done < document.size();) {
            const ssize_t n = ::write(fd, document.data() + done, document.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    });
    testing::RunSpec spec{{"--mode", "field", fifo}, {}, ""};
    // Bounds the wait if the binary opens the FIFO a second time and blocks there.
    spec.deadline = std::chrono::seconds(20);
    RunResult r = run_strovane(spec);
    // The join stays ahead of the first ASSERT: returning from the test with the thread still
    // joinable would terminate the whole test program.
    writer.join();
    ASSERT_EQ(r.status, 0) << r.err;
    auto v = json::parse(r.out);
    ASSERT_TRUE(v.ok()) << r.out;
    const json::Value& prov = at(*v, "talvex_provenance");
    // The expected hash and size come from the bytes sent into the pipe, so a second read that
    // found it empty would not match.
    EXPECT_EQ(std::get<std::string>(at(prov, "fixture_sha256").data), schema::sha256_hex(document));
    EXPECT_EQ(count(at(prov, "fixture_size_bytes")), document.size());
}

}  // namespace
}  // namespace strovane
