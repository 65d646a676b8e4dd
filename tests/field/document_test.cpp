/*
 * Reads field problem documents from JSON text and checks both the values stored and the errors
 * given. Most inputs are the shared square document with one or more pieces of its text replaced,
 * so a change to that fixture's wording or spacing can break the replacements here. Accepted
 * documents are compared field by field, including the defaults for what they omit. Refused ones
 * go through a helper that turns the error into text, which is searched for the expected message.
 */
#include "field/document.hpp"

#include <gtest/gtest.h>

#include "support/field_problems.hpp"
#include "support/text.hpp"

namespace strovane::field {
namespace {

using strovane::testing::replace_first;
using testing::kSquareDocument;

// Success comes back as a marker text that contains none of the expected messages, so a document
// accepted by mistake fails the caller's search instead of passing unnoticed.
std::string read_error(const std::string& text) {
    auto r = read_field_problem_document(text);
    if (r.ok()) return "<read succeeded>";
    return r.error().display();
}

TEST(FieldDocument, ReadsTheObjectFormWithDefaults) {
    auto r = read_field_problem_document(kSquareDocument);
    ASSERT_TRUE(r.ok()) << r.error().display();
    const FieldProblemDocument& d = *r;
    EXPECT_EQ(d.kind, "magnetostatic_problem");
    EXPECT_EQ(d.version, "1.0");
    EXPECT_EQ(d.units.length, LengthUnit::M);
    // The size checks are ASSERTs because the lines after them index into the vectors; an EXPECT
    // would carry on and read out of bounds.
    ASSERT_EQ(d.mesh.nodes.size(), 5u);
    EXPECT_EQ(d.mesh.nodes[4][0], 0.05);
    ASSERT_EQ(d.mesh.triangles.size(), 4u);
    EXPECT_EQ(d.mesh.triangles[3][0], 3u);
    ASSERT_EQ(d.materials.size(), 1u);
    EXPECT_EQ(d.materials[0].kind, MaterialModel::Kind::Linear);
    EXPECT_EQ(d.materials[0].mu_r, 1.0);
    ASSERT_EQ(d.elements.size(), 4u);
    EXPECT_EQ(d.elements[2].current_density_z_a_per_m2, 1e6);
    // Remanence and source scale are left out of the element text and take their defaults. The
    // scale's default is 1, not 0.
    EXPECT_EQ(d.elements[2].remanence_t[0], 0.0);
    EXPECT_EQ(d.elements[2].pm_source_scale, 1.0);
    EXPECT_EQ(d.boundaries.dirichlet_az_zero_nodes, (std::vector<size_t>{0, 1, 2, 3}));
    EXPECT_TRUE(d.boundaries.paired_nodes.empty());
    EXPECT_EQ(d.boundaries.periodic_penalty, 1e10);
    // The square document has no options at all, so everything checked from here on is a default.
    const LinearSolveOptions& lin = d.options.linear;
    EXPECT_EQ(lin.solver, LinearSolverKind::Direct);
    EXPECT_EQ(lin.pcg_preconditioner, PreconditionerKind::IncompleteCholesky);
    EXPECT_FALSE(lin.pcg_parallel);
    EXPECT_EQ(lin.pcg_residual_check_interval, 8u);
    EXPECT_EQ(lin.tolerance, 1e-8);
    EXPECT_EQ(lin.max_iterations, 5000u);
    const NonlinearSolveOptions& nl = d.options.nonlinear;
    EXPECT_EQ(nl.algorithm, NonlinearAlgorithm::Picard);
    EXPECT_EQ(nl.max_iterations, 100u);
    // No tolerance given: Picard stops at its 0.05, Newton at its own 1e-6.
    EXPECT_FALSE(nl.tolerance.has_value());
    EXPECT_EQ(nl.picard_tolerance(), 0.05);
    EXPECT_EQ(nl.newton_tolerance(), 1e-6);
    EXPECT_EQ(nl.relaxation, 0.1);
    EXPECT_EQ(nl.mu_r_step_cap, 1.5);
    EXPECT_EQ(nl.newton_min_damping, 0.015625);
    EXPECT_EQ(nl.newton_line_search_accept_ratio, 0.999);
    EXPECT_TRUE(nl.newton_fallback_to_picard);
    EXPECT_FALSE(d.warm_start.has_value());
}

TEST(FieldDocument, ArrayFormsAndAlternativeSpellingsReadAlike) {
    // Positional form: each array lists its fields in a fixed order, and optional ones at the end
    // may be left off. The top level stops after boundaries, without options and warm start; an
    // element [0,1000000.0] stops after its current density; a material starts with its kind.
    const char* array_form =
        R"(["magnetostatic_problem", "1.0", ["m"], [[[0.0,0.0],[0.1,0.0],[0.1,0.1],[0.0,0.1],[0.05,0.05]], )"
        R"([[0,1,4],[1,2,4],[2,3,4],[3,0,4]]], [["linear", 1.0]], [[0,1000000.0],[0,1000000.0],[0,1000000.0],)"
        R"([0,1000000.0]], [[0,1,2,3]]])";
    auto a = read_field_problem_document(array_form);
    ASSERT_TRUE(a.ok()) << a.error().display();
    auto o = read_field_problem_document(kSquareDocument);
    ASSERT_TRUE(o.ok());
    // Exact comparison is right here: both forms spell the same decimal numbers, so they must
    // parse to the same doubles.
    EXPECT_EQ(a->mesh.nodes, o->mesh.nodes);
    EXPECT_EQ(a->mesh.triangles, o->mesh.triangles);
    EXPECT_EQ(a->elements[3].current_density_z_a_per_m2, 1e6);
    EXPECT_EQ(a->elements[3].pm_source_scale, 1.0);
    EXPECT_EQ(a->materials[0].mu_r, 1.0);
    EXPECT_FALSE(a->warm_start.has_value());

    // The replacements below build up in one document, so a single read covers several spellings
    // together.
    std::string doc = kSquareDocument;
    // A named choice may also be written as an object with one key and a null value.
    doc = replace_first(doc, R"({"length": "m"})", R"({"length": {"mm": null}})");
    // The kind comes after the curve it governs, so the reader must cope with a tag that arrives
    // last. The second point is an object naming H first, while the array form puts B first.
    doc = replace_first(
        doc, R"({"kind": "linear", "mu_r": 1.0})",
        R"({"bh_curve": {"points": [[0, 0], {"h_a_per_m": 100, "b_t": 1}], "mu_r_max": 50}, "kind": "nonlinear"})");
    // Boundaries are positional here: fixed nodes, then pairs, then the penalty, with the integer
    // 5 read as a double. Options mix the forms: linear is an object, nonlinear is an array of
    // algorithm and iteration limit.
    doc = replace_first(doc, R"("boundaries": {"dirichlet_az_zero_nodes": [0, 1, 2, 3]})",
                        R"("boundaries": [[0, 1, 2], [[[3, 4], "anti_periodic"]], 5],
                      "options": {"linear": {"solver": "pcg"}, "nonlinear": ["newton", 7]},
                      "warm_start": {"mu_r_by_element": [1, 2, 3, 4]})");
    auto m = read_field_problem_document(doc);
    ASSERT_TRUE(m.ok()) << m.error().display();
    EXPECT_EQ(m->units.length, LengthUnit::Mm);
    ASSERT_EQ(m->materials[0].kind, MaterialModel::Kind::Nonlinear);
    const BhCurve& c = m->materials[0].bh_curve;
    ASSERT_EQ(c.points.size(), 2u);
    // B is 1 and H is 100 although the text gave H first: object fields go by name, not by place.
    EXPECT_EQ(c.points[1].b_t, 1.0);
    EXPECT_EQ(c.points[1].h_a_per_m, 100.0);
    // The curve gave only its upper limit, so the lower one is the default.
    EXPECT_EQ(c.mu_r_min, 1.0);
    EXPECT_EQ(c.mu_r_max, 50.0);
    ASSERT_EQ(m->boundaries.paired_nodes.size(), 1u);
    EXPECT_EQ(m->boundaries.paired_nodes[0].kind, PairedBoundaryKind::AntiPeriodic);
    EXPECT_EQ(m->boundaries.paired_nodes[0].nodes[1], 4u);
    EXPECT_EQ(m->boundaries.periodic_penalty, 5.0);
    EXPECT_EQ(m->options.linear.solver, LinearSolverKind::Pcg);
    // Giving the solver alone leaves the other linear options at their defaults.
    EXPECT_EQ(m->options.linear.max_iterations, 5000u);
    EXPECT_EQ(m->options.nonlinear.algorithm, NonlinearAlgorithm::Newton);
    EXPECT_EQ(m->options.nonlinear.max_iterations, 7u);
    EXPECT_FALSE(m->options.nonlinear.tolerance.has_value());
    EXPECT_EQ(m->options.nonlinear.newton_tolerance(), 1e-6);
    ASSERT_TRUE(m->warm_start.has_value());
    // A warm start may give one of its two lists; the other stays empty.
    EXPECT_TRUE(m->warm_start->az_nodal.empty());
    EXPECT_EQ(m->warm_start->mu_r_by_element.size(), 4u);

    // A null warm start reads as none, and empty options read as all defaults. Null options are
    // refused, as a case in the table below shows.
    auto n = read_field_problem_document(
        replace_first(kSquareDocument, R"("boundaries")", R"("warm_start": null, "options": {}, "boundaries")"));
    ASSERT_TRUE(n.ok()) << n.error().display();
    EXPECT_FALSE(n->warm_start.has_value());
    EXPECT_EQ(n->options.linear.solver, LinearSolverKind::Direct);
}

// One replacement in the square document and the error it must cause. `from` has to match the
// fixture's text to the character, and its first occurrence is the one replaced.
struct ReaderCase {
    const char* from;
    const char* to;
    // Searched for as a substring, so an entry such as "invalid type: " leaves the rest of the
    // wording open.
    const char* message;
};

// Each case mutates the square document once; the message must appear in
// the error text (positions are the reader's).
TEST(FieldDocument, RejectsMalformedDocumentsWithTheReaderMessages) {
    // Fixed-size arrays fail differently by length: a triangle [0, 1] is an invalid length, while
    // [0, 1, 4, 2] is trailing characters, since reading stops after the third index. A material
    // array counts only what follows its kind, so ["linear", 1200, 5] has length 2 where 1 is
    // expected. For a material id, 1.0 is the wrong type but -1 is a wrong value. Names of choices
    // are case-sensitive: "MM" and "PCG" are unknown.
    const ReaderCase cases[] = {
        {R"("kind": "magnetostatic_problem")", R"("Kind": "magnetostatic_problem")",
         "unknown field `Kind`, expected one of `kind`, `version`, `units`, `mesh`, `materials`, `elements`, "
         "`boundaries`, `options`, `warm_start`"},
        {R"("materials")", R"("mesh": {"nodes": [], "triangles": []}, "materials")", "duplicate field `mesh`"},
        {R"("units": {"length": "m"},)", "", "missing field `units`"},
        {R"("length": "m")", R"("length": "MM")", "unknown variant `MM`, expected one of `m`, `mm`, `cm`"},
        {R"("length": "m")", R"("length": "m", "scale": 1)", "unknown field `scale`, expected `length`"},
        {R"("version": "1.0")", R"("version": 1.0)", "invalid type: "},
        {R"("triangles")", R"("extra": 1, "triangles")", "unknown field `extra`, expected `nodes` or `triangles`"},
        {R"({"kind": "linear", "mu_r": 1.0})", R"({"mu_r": 1})", "missing field `kind`"},
        {R"({"kind": "linear", "mu_r": 1.0})", R"({"kind": "linear"})", "missing field `mu_r`"},
        {R"({"kind": "linear", "mu_r": 1.0})",
         R"({"kind": "linear", "mu_r": 1, "bh_curve": {"points": [[0,0],[1,100]]}})",
         "unknown field `bh_curve`, expected `mu_r`"},
        {R"({"kind": "linear", "mu_r": 1.0})", R"({"kind": "linear", "kind": "linear", "mu_r": 1})",
         "duplicate field `kind`"},
        {R"({"kind": "linear", "mu_r": 1.0})", R"({"kind": "linear", "mu_r": 1, "mu_r": 1})", "duplicate field `mu_r`"},
        {R"({"kind": "linear", "mu_r": 1.0})", R"({"kind": "iron", "mu_r": 1})",
         "unknown variant `iron`, expected `linear` or `nonlinear`"},
        {R"({"kind": "linear", "mu_r": 1.0})", R"(5)", "expected internally tagged enum MaterialModel"},
        {R"({"kind": "linear", "mu_r": 1.0})", R"(["linear"])",
         "expected struct variant MaterialModel::Linear with 1 element"},
        {R"({"kind": "linear", "mu_r": 1.0})", R"(["nonlinear"])",
         "expected struct variant MaterialModel::Nonlinear with 1 element"},
        {R"({"kind": "linear", "mu_r": 1.0})", R"([])", "missing field `kind`"},
        {R"({"kind": "linear", "mu_r": 1.0})", R"(["linear", 1200, 5])",
         "invalid length 2, expected 1 element in sequence"},
        {R"({"kind": "linear", "mu_r": 1.0})", R"({"kind": "nonlinear", "bh_curve": {"points": [[0,0]], "color": 1}})",
         "unknown field `color`, expected one of `points`, `mu_r_min`, `mu_r_max`"},
        {R"({"kind": "linear", "mu_r": 1.0})", R"({"kind": "nonlinear", "bh_curve": {"points": [{"b_t": 0, "h": 0}]}})",
         "unknown field `h`, expected `b_t` or `h_a_per_m`"},
        {"[[0, 1, 4], [1, 2, 4]", "[[0, 1], [1, 2, 4]", "invalid length 2, expected an array of length 3"},
        {"[[0, 1, 4], [1, 2, 4]", "[[0, 1, 4, 2], [1, 2, 4]", "trailing characters"},
        {"[[0.0, 0.0], [0.1, 0.0]", "[[0.0, 0.0, 0.0], [0.1, 0.0]", "trailing characters"},
        {R"({"material_id": 0, "current_density_z_a_per_m2": 1000000.0})", R"({"material_id": 1.0})", "invalid type: "},
        {R"({"material_id": 0, "current_density_z_a_per_m2": 1000000.0})", R"({"material_id": -1})", "invalid value: "},
        {R"({"material_id": 0, "current_density_z_a_per_m2": 1000000.0})", R"({"material_id": 0, "j": 1})",
         "unknown field `j`, expected one of `material_id`, `current_density_z_a_per_m2`, `remanence_t`, "
         "`pm_source_scale`"},
        {R"({"material_id": 0, "current_density_z_a_per_m2": 1000000.0})", R"({"material_id": 0, "remanence_t": null})",
         "invalid type: "},
        {R"({"dirichlet_az_zero_nodes": [0, 1, 2, 3]})", "[]",
         "invalid length 0, expected struct BoundarySet with 3 elements"},
        {R"({"dirichlet_az_zero_nodes": [0, 1, 2, 3]})",
         R"({"dirichlet_az_zero_nodes": [0], "paired_nodes": [[[1, 2], "cyclic"]]})",
         "unknown variant `cyclic`, expected `periodic` or `anti_periodic`"},
        {R"({"dirichlet_az_zero_nodes": [0, 1, 2, 3]})",
         R"({"dirichlet_az_zero_nodes": [0], "paired_nodes": [{"nodes": [1, 2], "kind": "periodic", "x": 0}]})",
         "unknown field `x`, expected `nodes` or `kind`"},
        {R"({"dirichlet_az_zero_nodes": [0, 1, 2, 3]})", R"({"dirichlet_az_zero_nodes": [0], "periodic": 1})",
         "unknown field `periodic`, expected one of `dirichlet_az_zero_nodes`, `paired_nodes`, `periodic_penalty`"},
        {R"("boundaries")", R"("options": null, "boundaries")", "invalid type: "},
        {R"("boundaries")", R"("options": {"linear": {"solver": "PCG"}}, "boundaries")",
         "unknown variant `PCG`, expected `direct` or `pcg`"},
        {R"("boundaries")", R"("options": {"linear": {"pcg_parallel": 1}}, "boundaries")", "invalid type: "},
        {R"("boundaries")", R"("options": {"linear": {"tol": 1}}, "boundaries")",
         "unknown field `tol`, expected one of `solver`"},
        {R"("boundaries")", R"("options": {"nonlinear": {"damping": 1}}, "boundaries")",
         "unknown field `damping`, expected one of `algorithm`, `max_iterations`"},
        {R"("boundaries")", R"("options": {"solver": "pcg"}, "boundaries")",
         "unknown field `solver`, expected `linear` or `nonlinear`"},
        {R"("boundaries")", R"("options": [{}, {}, 3], "boundaries")", "trailing characters"},
        {R"("boundaries")", R"("warm_start": {"az": []}, "boundaries")",
         "unknown field `az`, expected `az_nodal` or `mu_r_by_element`"},
        {R"("boundaries")", R"("warm_start": {"az_nodal": null}, "boundaries")", "invalid type: "},
    };
    for (const ReaderCase& c : cases) {
        // Each case starts again from the untouched square document, so no mutation carries over
        // to the next.
        const std::string doc = replace_first(kSquareDocument, c.from, c.to);
        // Stops at a result that carries the "<fixture" marker and prints the text searched for,
        // before the reader's error on it could be mistaken for the case's own.
        ASSERT_EQ(doc.find("<fixture"), std::string::npos) << c.from;
        const std::string err = read_error(doc);
        EXPECT_NE(err.find(c.message), std::string::npos) << "mutation " << c.to << "\n  error: " << err;
        // Whatever the message, the error must also give a position in the text.
        EXPECT_NE(err.find(" at line "), std::string::npos) << err;
    }
}

TEST(FieldDocument, TopLevelShapeAndTrailingText) {
    // Three values cover kind, version and units; the mesh comes next and has no default. The
    // message names all 9 fields, though the seven-value array in the test above is accepted.
    EXPECT_NE(read_error(R"(["magnetostatic_problem", "1.0", ["m"]])")
                  .find("invalid length 3, expected struct FieldProblemDocument with 9 elements"),
              std::string::npos);
    // A second JSON value after the document is refused, while the whitespace tried further down
    // is accepted.
    EXPECT_NE(read_error(std::string(kSquareDocument) + " {}").find("trailing characters"), std::string::npos);
    EXPECT_NE(read_error("42").find("struct FieldProblemDocument"), std::string::npos);
    EXPECT_TRUE(read_field_problem_document(std::string(kSquareDocument) + " \n\t\r").ok());
    // The object form of a choice must hold exactly one key. With two, only the presence of a
    // position is checked, not the wording.
    EXPECT_NE(read_error(replace_first(kSquareDocument, R"("length": "m")", R"("length": {"mm": null, "m": null})"))
                  .find("at line"),
              std::string::npos);
}

}  // namespace
}  // namespace strovane::field
