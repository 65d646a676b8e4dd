// Teaching mode through the binary: examples, the report without envelope,
// standard-error lines, output file and error forms.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "json/reader.hpp"
#include "support/json_access.hpp"
#include "support/process.hpp"

namespace strovane {
namespace {

using testing::at;
using testing::num;
using testing::read_file;
using testing::run_strovane;
using testing::RunResult;
using testing::TempDir;

// File names are appended to this string directly, so it has to end with a path separator.
const std::string kExamples = testing::examples_dir();

// Gives a marker instead of throwing when the value holds another type, so a wrongly typed member
// shows up as a failed comparison and the rest of the test still runs.
std::string text(const json::Value& v) {
    auto s = std::get_if<std::string>(&v.data);
    return s ? *s : "<not a string>";
}

// Each example goes through the binary once; its log, the leading bytes of the report and the
// parsed report are then checked in turn. Bare means that the two talvex_ envelope members looked
// up below are absent.
TEST(TeachingMode, ExamplesRunAndWriteTheBareReport) {
    struct Case {
        const char* file;
        const char* fixture;
        // A lower bound, since the number of solves may change with the solver. The saturable
        // example needs at least two because its nonlinear loop makes one linear solve per pass.
        size_t pcg_lines_at_least;
    };
    const Case cases[] = {
        {"teaching_current_wire.json", "current_wire", 1},
        {"teaching_iron_saturation.json", "iron_saturation", 2},
        {"teaching_follow_flux_steel.json", "follow_flux", 1},
        {"teaching_three_phase_motor.json", "three_phase_motor", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = kExamples + c.file;
        RunResult r = run_strovane({{path, "--mode", "teaching"}, {}, ""});
        ASSERT_EQ(r.status, 0) << r.err;
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test.
        EXPECT_EQ(r.err.rfind("strovane: teaching field solve (" + path + ")\n", 0), 0u) << r.err;
        // The leading newline ties the match to the start of a line. No count is lost by it, as
        // the log opens with the line checked above.
        const std::regex pcg("\n  pcg: converged");
        const auto n = std::distance(std::sregex_iterator(r.err.begin(), r.err.end(), pcg), std::sregex_iterator());
        EXPECT_GE(static_cast<size_t>(n), c.pcg_lines_at_least);
        // Compared as text because member order and the two-space indent can't be seen in the
        // parsed document.
        EXPECT_EQ(r.out.rfind("{\n  \"schema_version\": \"talvex.teaching_field.v1\",\n  \"fixture\": \"", 0), 0u);
        ASSERT_EQ(r.out.back(), '\n');
        auto v = json::parse(r.out);
        ASSERT_TRUE(v.ok()) << v.error().display();
        EXPECT_EQ(text(at(*v, "fixture")), c.fixture);
        EXPECT_EQ(v->find("talvex_schema_version"), nullptr);
        EXPECT_EQ(v->find("talvex_provenance"), nullptr);
        // The pointers are null when a member is not an array, so both are asserted before their
        // sizes are read.
        const json::Array* nodes = at(*v, "nodes_mm").as_array();
        const json::Array* az = at(*v, "az_nodal").as_array();
        ASSERT_TRUE(nodes && az);
        // The node count is stated in mesh_info and implied by both arrays; all three must agree,
        // with one A_z value per node.
        EXPECT_EQ(num(at(at(*v, "mesh_info"), "num_nodes")), static_cast<double>(nodes->size()));
        EXPECT_EQ(az->size(), nodes->size());
        EXPECT_NE(at(*v, "metrics").as_object(), nullptr);
    }
}

// The request sets nothing but solve, so the fixture, steel shape, position and mesh density
// checked below are the defaults.
TEST(TeachingMode, DefaultsOutputFileAndUnsolvedRun) {
    TempDir dir;
    dir.write("r.json", "{\"solve\":false}");
    // Both paths are relative to the temporary directory. Nothing here creates out/sub, so the run
    // has to do it.
    RunResult r = run_strovane({{"r.json", "--mode", "teaching", "-o", "out/sub/rep.json"}, {}, dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The whole log is compared, which also shows that no PCG line was written.
    EXPECT_EQ(r.err, "strovane: teaching field solve (r.json)\nstrovane: wrote report to out/sub/rep.json\n");
    const std::string written = read_file(dir.sub("out/sub/rep.json"));
    ASSERT_FALSE(written.empty());
    // The file ends at the closing brace, while the same kind of report on standard output ends
    // with a newline.
    EXPECT_EQ(written.back(), '}');
    auto v = json::parse(written);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(text(at(*v, "fixture")), "follow_flux");
    EXPECT_EQ(text(at(*v, "steel_shape")), "bar");
    EXPECT_EQ(num(at(*v, "steel_center_x_mm")), 28.0);
    EXPECT_EQ(num(at(at(*v, "mesh_info"), "num_nodes")), 1785.0);
    EXPECT_EQ(text(at(at(*v, "mesh_info"), "mesh_density")), "normal");
    // An unsolved report keeps its solution members: az_nodal as an empty array and metrics as
    // null, not left out.
    EXPECT_NE(written.find("\n  \"solved\": false,\n"), std::string::npos);
    EXPECT_NE(written.find("\n  \"az_nodal\": [],\n"), std::string::npos);
    EXPECT_NE(written.find("\n  \"metrics\": null,\n"), std::string::npos);
}

// One linear solve per pass, also deep in saturation, where every pass count
// stays below the limit and no warning is written.
TEST(TeachingMode, IronPassesMatchTheLinearSolves) {
    TempDir dir;
    // Matches a PCG line whatever its outcome, so a solve that did not converge would be counted
    // too.
    const std::regex pcg("\n  pcg: ");
    for (const char* doc : {R"({"fixture":"iron_saturation","mesh_density":"coarse","wire_current_a":1})",
                            R"({"fixture":"iron_saturation","mesh_density":"coarse","wire_current_a":1200})",
                            R"({"fixture":"iron_saturation_tooth","mesh_density":"coarse","wire_current_a":20})"}) {
        SCOPED_TRACE(doc);
        dir.write("r.json", doc);
        RunResult r = run_strovane({{"r.json", "--mode", "teaching"}, {}, dir.path()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        auto v = json::parse(r.out);
        ASSERT_TRUE(v.ok());
        const double passes = num(at(at(*v, "metrics"), "nonlinear_iterations"));
        const auto solves =
            std::distance(std::sregex_iterator(r.err.begin(), r.err.end(), pcg), std::sregex_iterator());
        EXPECT_EQ(static_cast<double>(solves), passes);
        EXPECT_GE(passes, 2.0);
        EXPECT_LT(passes, 60.0);
    }
    // The same 1200 A request took at least two passes above. With the permeability fixed at 1000
    // through the environment it takes one, and the blanks around the number are accepted.
    dir.write("r.json", R"({"fixture":"iron_saturation","mesh_density":"coarse","wire_current_a":1200})");
    RunResult none = run_strovane(
        {{"r.json", "--mode", "teaching"}, {{"VOLNIX_STROVANE_LINEAR_STEEL_MU_REL", " 1000 "}}, dir.path()});
    ASSERT_EQ(none.status, 0);
    auto v = json::parse(none.out);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(num(at(at(*v, "metrics"), "nonlinear_iterations")), 1.0);
    EXPECT_NEAR(num(at(at(*v, "metrics"), "iron_effective_mu_rel")), 1000.0, 1e-9);
}

TEST(TeachingMode, ErrorsEndWithStatusOneAndNoReport) {
    TempDir dir;
    struct Case {
        const char* doc;
        std::string err;
    };
    // Written once the request has been read, so the parse error below comes without it, while
    // errors in the request's values follow it.
    const std::string head = "strovane: teaching field solve (r.json)\n";
    // In the first case the second "fixture" key fills columns 27 to 35, and the reported column
    // is that of its closing quote. The unknown fixture is refused even with solve false, and its
    // name is echoed with its blanks. In the third case imported_mesh is a known member, so its
    // null draws no warning, and -20.5 lies just past the -20 A bound.
    const Case cases[] = {
        {"{\"fixture\":\"current_wire\",\"fixture\":\"follow_flux\"}",
         "strovane: cannot parse the teaching request 'r.json'\n"
         "Error: Error(\"duplicate field `fixture`\", line: 1, column: 35)\n"},
        {"{\"fixture\":\" Bogus \",\"solve\":false}",
         head + "Error: \"unknown teaching fixture ' Bogus ' (fixtures: current_wire, current_force, " +
             "current_force_wire, linear_motor_capstone, rotating_field, rotating_field_phase_a, " +
             "rotating_field_phase_b, rotating_field_motor, rotating_field_motor_rotor, rotating_field_motor_stator, " +
             "three_phase_motor, three_phase_motor_rotor, three_phase_motor_stator, three_phase_motor_open_c, " +
             "three_phase_motor_phase_a, three_phase_motor_phase_b, three_phase_motor_phase_c, rotor_chase_rotor, " +
             "rotor_chase_stator, rotor_chase_combined, rotor_chase_coil_rotor, rotor_chase_coil_stator, " +
             "rotor_chase_coil_combined, iron_saturation, iron_saturation_tooth, iron_saturation_spm_tooth, " +
             "magnetic_circuit, follow_flux)\"\n"},
        // Unknown members are said, one line each, before the run's own lines.
        {"{\"fixture\":\"current_wire\",\"wire_current_a\":-20.5,\"wire_curent_a\":5,"
         "\"imported_mesh\":null,\"notes\":{\"a\":1}}",
         "strovane: warning: unknown member 'wire_curent_a' of the teaching request skipped (did you mean "
         "'wire_current_a'?)\n"
         "strovane: warning: unknown member 'notes' of the teaching request skipped\n" +
             head + "Error: \"current-wire fixture current must be between -20 and 20 A (wire_current_a = -20.5)\"\n"},
        {"{\"mesh_density\":\"medium\"}",
         head + "Error: \"unknown teaching mesh density 'medium' (expected coarse|normal|fine)\"\n"},
    };
    for (const Case& c : cases) {
        dir.write("r.json", c.doc);
        RunResult r = run_strovane({{"r.json", "--mode", "teaching"}, {}, dir.path()});
        EXPECT_EQ(r.status, 1) << c.doc;
        EXPECT_EQ(r.out, "") << c.doc;
        EXPECT_EQ(r.err, c.err) << c.doc;
    }
}

// A mesh whose two nodes coincide (to 1e-150 mm) makes the system singular:
// PCG ends in NaN, and that is an error, not a solved report.
TEST(TeachingMode, NonFiniteSolutionIsAnError) {
    TempDir dir;
    // Four triangles fan out from node 4 to the corners of a 6 mm square. Node 5 belongs only to
    // the fifth, whose doubled signed area is 1e-150 * -3 = -3e-150 square mm: tiny, yet not
    // exactly zero in a double.
    const std::string mesh =
        R"("imported_mesh":{"nodes_mm":[[-3,-3],[3,-3],[3,3],[-3,3],[0,0],[1e-150,0]],)"
        R"("triangles":[[0,1,4],[1,2,4],[2,3,4],[3,0,4],[4,5,0]],"boundary_nodes":[0,1,2,3],"source_detail":"t"})";
    // iron_saturation solves in repeated passes, so the non-finite result has to be caught on that
    // path as well as for current_wire.
    for (const char* fixture : {"current_wire", "iron_saturation"}) {
        SCOPED_TRACE(fixture);
        dir.write("r.json", std::string("{\"fixture\":\"") + fixture + "\",\"wire_current_a\":5," + mesh + "}");
        RunResult r = run_strovane({{"r.json", "--mode", "teaching"}, {}, dir.path()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::string last = "Error: \"teaching field solve produced a non-finite A_z value at node 0\"\n";
        // Without this guard a shorter log would wrap the unsigned subtraction, and substr would
        // throw instead of failing the test.
        ASSERT_GE(r.err.size(), last.size());
        EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r.err;
    }
}

}  // namespace
}  // namespace strovane
