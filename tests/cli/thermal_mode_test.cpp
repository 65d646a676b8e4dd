// Thermal mode through the binary: examples, report layout, errors.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "common/number_format.hpp"
#include "json/reader.hpp"
#include "support/process.hpp"
#include "support/thermal_documents.hpp"

namespace strovane {
namespace {

using testing::run_strovane;
using testing::RunResult;
using testing::TempDir;
using thermal::testing::strip;

const std::string kExamples = testing::examples_dir();
// Environment that opens the gate of thermal mode. The report test passes "yes" instead of "1", so
// both spellings have to work.
const std::map<std::string, std::optional<std::string>> kGateOpen = {{"VOLNIX_THERMAL_ENABLED", "1"}};

// Collects the node temperatures of a parsed report in their written order. A missing member or
// one that is no array gives an empty vector, so the caller's size check reports it instead of a
// null dereference. An element that is not held as a double makes std::get throw, which fails the
// test.
std::vector<double> temperatures(const json::Value& report) {
    std::vector<double> out;
    const json::Value* t = report.find("nodal_temperature_k");
    if (!t || !t->as_array()) return out;
    for (const auto& v : *t->as_array()) out.push_back(std::get<double>(v.data));
    return out;
}

TEST(ThermalMode, ExamplesSolveEndToEnd) {
    struct Case {
        std::string file;
        std::vector<double> want;
    };
    // Expected values are listed by node number, two nodes to each end of a slab. In the second
    // example the heat crosses two slabs in series: 400 to 375 K in the first, a jump from 375 to
    // 325 K at the contact, then 325 to 300 K. The equal drops of 25 K show the same flux passing
    // both slabs, and the contact takes the other 50 K.
    const std::vector<Case> cases = {
        {"thermal_slab_robin.json", {400, 350, 350, 400}},
        {"thermal_two_slab_contact.json", {400, 375, 375, 400, 325, 300, 300, 325}},
    };
    for (const auto& c : cases) {
        const std::string path = kExamples + c.file;
        // A --mesh-input is accepted and never opened.
        RunResult r = run_strovane({{path, "--mode", "thermal", "--mesh-input", "/nonexistent"}, kGateOpen, ""});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string head = "strovane: thermal steady-state solve (" + path + ")\n  pcg: converged";
        // A reverse search from position 0 can match at position 0 alone, so this is a prefix
        // test. What follows "converged" on the line is left open.
        EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
        auto v = json::parse(r.out);
        ASSERT_TRUE(v.ok()) << r.out;
        EXPECT_EQ(std::get<std::string>(v->find("talvex_schema_kind")->data), "thermal_solve_report");
        const auto t = temperatures(*v);
        // Has to stop the test on a mismatch, because the loop indexes c.want with the positions
        // of t and would read past its end if the report had more nodes.
        ASSERT_EQ(t.size(), c.want.size()) << c.file;
        for (size_t i = 0; i < t.size(); ++i) EXPECT_NEAR(t[i], c.want[i], 1e-6) << c.file << " node " << i;
        EXPECT_EQ(std::get<bool>(v->find("energy_balance")->find("closed")->data), true);
    }
}

TEST(ThermalMode, ReportMembersFollowTheEnvelopeInOrder) {
    TempDir dir;
    // The last member of the run is its working directory, so the relative name out.json lands in
    // the temporary directory, where it is read back below.
    RunResult r = run_strovane({{kExamples + "thermal_slab_robin.json", "--mode", "thermal", "-o", "out.json"},
                                {{"VOLNIX_THERMAL_ENABLED", "yes"}},
                                dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string text = testing::read_file(dir.sub("out.json"));
    std::vector<std::string> keys;
    size_t pos = 0;
    // Reads the top-level keys from the raw text, since their order is what is tested. A line
    // break, exactly two spaces and a quote mark such a key; a nested key is indented by four
    // spaces and does not match. Adding 4 skips those four characters, and the key then runs to
    // the next quote.
    while ((pos = text.find("\n  \"", pos)) != std::string::npos) {
        pos += 4;
        keys.push_back(text.substr(pos, text.find('"', pos) - pos));
    }
    const std::vector<std::string> want = {"talvex_schema_version", "talvex_schema_kind",  "talvex_provenance",
                                           "talvex_convention_tag", "nodal_temperature_k", "max_temperature_k",
                                           "min_temperature_k",     "mean_temperature_k",  "energy_balance",
                                           "nonlinear_iterations",  "linear_solver",       "stack_length_m"};
    EXPECT_EQ(keys, want);
    // The text stops before the outflow value, which is left unpinned, while the zero source must
    // be written as 0.0.
    const std::string balance_keys =
        "\"energy_balance\": {\n    \"volumetric_source_w\": 0.0,\n    \"boundary_outflow_w\": ";
    EXPECT_NE(text.find(balance_keys), std::string::npos) << text;
    // The closing brace belongs to the pattern, so stack_length_m has to be the last member, with
    // no trailing comma.
    EXPECT_NE(text.find("\"nonlinear_iterations\": 1,\n  \"linear_solver\": \"pcg\",\n  \"stack_length_m\": 1.0\n}"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"talvex_convention_tag\": \"s48_thermal_steady_state_v1\","), std::string::npos);
}

TEST(ThermalMode, ErrorsEndTheRunWithoutReport) {
    using thermal::testing::document;
    using thermal::testing::kFixedLeft;
    using thermal::testing::kSlabMaterials;
    using thermal::testing::slab_mesh;
    using thermal::testing::slab_robin;
    TempDir dir;
    struct Case {
        std::string doc;
        std::string err;  // after the solve line when the document was read, else after the reading line
        bool read = true;
    };
    // One case for each stage that can refuse a document: units, parsing, boundaries and contacts.
    // Messages are printed in quoted form, hence the escaped quotes around mm. The parse error
    // counts columns from 1: in {"mesh": 1} the digit is the tenth character. The flux-only
    // boundary fixes temperatures just up to a constant, and the contact pair joins node 3 to
    // itself.
    const std::vector<Case> cases = {
        {slab_robin(R"(, "length_units": "mm")"),
         "Error: \"thermal input length_units=\\\"mm\\\" must be \\\"m\\\" (convert EM mm meshes before invoking "
         "--mode thermal)\"\n"},
        {"{\"mesh\": 1}", "Error: Error(\"invalid type: integer `1`, expected struct TriMesh\", line: 1, column: 10)\n",
         false},
        {document(slab_mesh(), kSlabMaterials, "[0, 0]",
                  R"({"type": "neumann_flux", "edges": [[1, 2]], "flux_w_per_m2": 1})"),
         "Error: \"thermal boundaries: thermal boundaries lack a temperature anchor: pure Neumann (or zero-h / "
         "empty-edge convection/radiation) leaves absolute temperature underconstrained\"\n"},
        {document(
             slab_mesh(), kSlabMaterials, "[0, 0]", kFixedLeft,
             R"(, "contacts": {"interfaces": [{"id": "c1", "conductance_w_per_m2_k": 5, "pairs": [[3, 3, 0.1]]}]})"),
         "Error: \"thermal contacts: thermal contact 'c1': node_a and node_b must differ (got 3)\"\n"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.write("t.json", c.doc);
        RunResult r = run_strovane({{path, "--mode", "thermal"}, kGateOpen, ""});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // A reader error is named by the line before it instead.
        const std::string line = c.read ? "strovane: thermal steady-state solve (" + path + ")\n"
                                        : "strovane: cannot parse the thermal input '" + path + "'\n";
        // Standard error is compared whole, so a solver line or a warning before the error would
        // fail the case too.
        EXPECT_EQ(r.err, line + c.err);
    }
}

// 10 mm cells whose conductivity alternates between `k_lo` and `k_hi`, a
// uniform source and fixed temperatures at both ends.
std::string contrast_chain(int cells, double k_lo, double k_hi, const std::string& extra = "") {
    // Even cells, the first included, take `k_hi` and odd ones `k_lo`. `extra` is JSON text added
    // to the document and brings its own leading comma.
    return strip(
        cells, 0.01, [&](int i) { return i % 2 ? k_lo : k_hi; }, 1000.0,
        [](const std::string& last) {
            // `last` is pasted between the brackets, so it must be the node numbers of the far end
            // as comma-separated text.
            return R"({"type": "dirichlet", "node_indices": [0, 1], "temperature_k": 300.0}, {"type": "dirichlet", "node_indices": [)" +
                   last + R"(], "temperature_k": 400.0})";
        },
        extra);
}

// Solves that cannot be trusted: a singular mesh is refused before any solve,
// naming a node that reaches no anchor; a PCG iterate at the iteration limit
// fails the run when the energy balance is required (whatever the balance
// says: tests/thermal/solve_test.cpp has one whose balance closes), and is
// used with a warning when it is not.
TEST(ThermalMode, SingularMeshesAndUnconvergedIterates) {
    using thermal::testing::document;
    using thermal::testing::mesh_json;
    TempDir dir;
    const std::string fixed0 = R"({"type": "dirichlet", "node_indices": [0], "temperature_k": 300.0})";
    const std::string two = R"([{"k_w_per_m_k": 1.0}, {"k_w_per_m_k": 1.0}])";
    const std::string regions = R"(["StatorYoke", "StatorYoke"])";
    // Common tail of the two singular-mesh messages; each case puts its node number in front.
    const std::string unanchored =
        " is not connected through triangles of positive area to a fixed temperature or a convection/radiation "
        "boundary\"\n";
    struct Case {
        const char* name;
        std::string doc;
        std::map<std::string, std::optional<std::string>> env;
        int status;
        std::vector<std::string> lines;  // in this order in standard error
    };
    // insert leaves a key that is already present alone, so a case that set the gate itself would
    // keep its value. env({}) yields the open gate and nothing else.
    auto env = [](std::map<std::string, std::optional<std::string>> extra) {
        extra.insert(kGateOpen.begin(), kGateOpen.end());
        return extra;
    };
    // In the first mesh all points lie on one line, so no triangle links node 1 to the fixed node
    // 0. In the second, nodes 3 to 5 share no node with the anchored triangle. The two stalled
    // chains are the same, with conductivities 1e16 apart, and differ just in the balance
    // requirement. The last chain keeps length, source and preconditioner but has a ratio of 4,
    // which ties the stall to the contrast. The residual value is left out by matching the text on
    // both sides of it.
    const std::vector<Case> cases = {
        {"every triangle of zero area",
         document(mesh_json("[[0, 0], [0.1, 0], [0.2, 0], [0.3, 0]]", "[[0, 1, 2], [0, 2, 3]]", regions), two,
                  "[1000, 1000]", fixed0),
         env({}),
         1,
         {"Error: \"thermal mesh node 1" + unanchored}},
        {"an island without anchor",
         document(
             mesh_json("[[0, 0], [0.1, 0], [0, 0.1], [1, 1], [1.1, 1], [1, 1.1]]", "[[0, 1, 2], [3, 4, 5]]", regions),
             two, "[1000, 1000]", fixed0),
         env({}),
         1,
         {"Error: \"thermal mesh node 3" + unanchored}},
        {"PCG at its limit, gate on",
         contrast_chain(100, 1e-8, 1e8),
         env({{"STROVANE_PCG_PRECONDITIONER", "jacobi"}}),
         1,
         {"  pcg: max iterations reached", "Error: \"thermal PCG gate failed: residual_rel=",
          " (tol=1.000e-10); the solve stopped at its 20000-iteration limit\"\n"}},
        {"PCG at its limit, gate off",
         contrast_chain(100, 1e-8, 1e8, R"(, "require_energy_balance": false)"),
         env({{"STROVANE_PCG_PRECONDITIONER", "jacobi"}}),
         0,
         {"  pcg: max iterations reached",
          "strovane: warning: thermal PCG stopped at its 20000-iteration limit without converging; its iterate is "
          "used and the energy balance decides\n"}},
        {"a mild chain converges",
         contrast_chain(100, 0.5, 2.0),
         env({{"STROVANE_PCG_PRECONDITIONER", "jacobi"}}),
         0,
         {"  pcg: converged"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write("t.json", c.doc);
        RunResult r = run_strovane({{path, "--mode", "thermal"}, c.env, ""});
        EXPECT_EQ(r.status, c.status) << r.err;
        // A report is written exactly when the run succeeds, so the run that ends with a warning
        // must still print one.
        EXPECT_EQ(r.out.empty(), c.status != 0);
        size_t at = 0;
        for (const std::string& line : c.lines) {
            // Each search begins where the line before it was found, so text that occurs only
            // earlier in the output does not count.
            at = r.err.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << "\n in: " << r.err;
        }
        // Derived from the expected lines, so the check works both ways: the gate-off case must
        // warn, and a warning in another case is a failure.
        bool warns = false;
        for (const std::string& line : c.lines) warns = warns || line.find("warning") != std::string::npos;
        EXPECT_EQ(r.err.find("warning") != std::string::npos, warns) << r.err;
    }
}

}  // namespace
}  // namespace strovane
