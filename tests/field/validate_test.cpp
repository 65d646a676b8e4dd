/*
 * Plants faults in field problems, runs them through validation and compares the complete error
 * text, which fixes both the wording and the order of the checks. Each case starts from a freshly
 * built valid problem, changes it and validates it; a null error in a table means that the case
 * must be accepted. Further tests run the mesh check alone on many triangles, compare Picard
 * settings, look at the size warnings, and turn a document with its own units and version into a
 * problem.
 */
#include "field/validate.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <utility>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "support/field_problems.hpp"

namespace strovane::field {
namespace {

using testing::square_problem;

// The error is compared as a whole message, not searched for a part of it. A case without an error
// must also come back with an empty list of warnings.
struct ValidationCase {
    const char* name;
    // Every lambda has a type of its own, so std::function is what lets them share one array;
    // their auto parameter becomes MagnetostaticProblem when they are stored.
    std::function<void(MagnetostaticProblem&)> mutate;
    const char* error;  // nullptr: must pass
};

// Sets the points alone and leaves the permeability bounds at their defaults, so a case that wants
// bad bounds changes them afterwards. Points are written as B first, then H.
BhCurve curve(std::vector<BhPoint> pts) {
    BhCurve c;
    c.points = std::move(pts);
    return c;
}

TEST(FieldValidation, ReportsTheFirstFailureInOrder) {
    // The rows follow the order of the checks: mesh, materials, elements, boundaries, options,
    // warm start. The last three rows plant a fault in two stages at once and expect the earlier
    // one, so moving a stage breaks them.
    const ValidationCase cases[] = {
        {"two nodes", [](auto& p) { p.nodes.resize(2); }, "mesh must contain at least three nodes"},
        {"no triangle", [](auto& p) { p.triangles.clear(); }, "mesh must contain at least one triangle"},
        {"nan node", [](auto& p) { p.nodes[3][1] = std::nan(""); }, "mesh node 3 contains a non-finite coordinate"},
        {"zero y span",
         [](auto& p) {
             // The nodes span 2 in x and 0 in y. The one triangle keeps its indices in range but
             // is collinear too, so this row also shows that the span is tested before the
             // triangles are tested for area.
             p.nodes = {{0, 0}, {1, 0}, {2, 0}};
             p.triangles = {{0, 1, 2}};
         },
         "mesh must have finite nonzero span on both axes"},
        {"index out of range",
         [](auto& p) {
             // The problem has five nodes, so 4 is the last valid index and 5 is the first one
             // past the end.
             p.triangles[0] = {0, 1, 5};
         },
         "triangle 0 contains an out-of-range node index"},
        {"repeated index",
         [](auto& p) {
             // A triangle that repeats a node has no area either; the repeat must be reported
             // rather than the degenerate shape, because it names the cause.
             p.triangles[1] = {1, 1, 4};
         },
         "triangle 1 repeats a node index"},
        {"collinear",
         [](auto& p) {
             // Three different valid indices whose nodes lie on one line, which leaves the area
             // test as the one that can refuse them.
             p.triangles[0] = {0, 4, 2};
         },
         "triangle 0 is degenerate"},
        {"clockwise passes",
         [](auto& p) {
             // Node winding is not checked, so code that runs after validation cannot count on a
             // positive signed area.
             p.triangles[0] = {0, 4, 1};
         },
         nullptr},
        {"no material", [](auto& p) { p.materials.clear(); }, "at least one material is required"},
        {"mu_r below one", [](auto& p) { p.materials[0].mu_r = 0.99; }, "linear material 0 requires finite mu_r >= 1"},
        {"mu_r one passes", [](auto& p) { p.materials[0].mu_r = 1.0; }, nullptr},
        {"one point",
         [](auto& p) {
             // The curve is appended as material 1 while the elements still use material 0: a
             // material is checked even when no element refers to it.
             p.materials.push_back(MaterialModel::nonlinear(curve({{0, 0}})));
         },
         "nonlinear material 1 B-H curve needs at least two points"},
        {"bad start",
         [](auto& p) {
             p.materials[0] = MaterialModel::nonlinear(curve({{0.1, 0}, {1, 100}}));
         },
         "nonlinear material 0 B-H curve must start at B=0, H=0"},
        {"negative zero start passes",
         [](auto& p) {
             // Negative zero equals zero in a floating-point comparison, so the start of the curve
             // has to be compared by value and not by its bits.
             p.materials[0] = MaterialModel::nonlinear(curve({{-0.0, -0.0}, {1, 100}}));
         },
         nullptr},
        {"bounds",
         [](auto& p) {
             p.materials[0] = MaterialModel::nonlinear(curve({{0, 0}, {1, 100}}));
             // The curve itself is valid here, so the lower bound of 0.5 is the one thing left to
             // refuse.
             p.materials[0].bh_curve.mu_r_min = 0.5;
         },
         "nonlinear material 0 has invalid permeability bounds"},
        {"min above max",
         [](auto& p) {
             p.materials[0] = MaterialModel::nonlinear(curve({{0, 0}, {1, 100}}));
             // The upper bound keeps its default, so this row depends on that default being below
             // 20000.
             p.materials[0].bh_curve.mu_r_min = 20000;
         },
         "nonlinear material 0 has invalid permeability bounds"},
        {"negative H",
         [](auto& p) {
             // H falls from 0 to -5, which breaks the monotonic rule as well; the check of the
             // single point comes first and names its index.
             p.materials[0] = MaterialModel::nonlinear(curve({{0, 0}, {1, -5}}));
         },
         "nonlinear material 0 B-H point 1 is invalid"},
        {"repeated B",
         [](auto& p) {
             // B stays at 1 while H rises from 100 to 200. Two values of H for one B would leave a
             // lookup by B without a single answer.
             p.materials[0] = MaterialModel::nonlinear(curve({{0, 0}, {1, 100}, {1, 200}}));
         },
         "nonlinear material 0 B-H curve must have strictly increasing B and non-decreasing H"},
        {"element count", [](auto& p) { p.elements.pop_back(); }, "elements length 3 does not match triangle count 4"},
        {"material id", [](auto& p) { p.elements[0].material_id = 1; },
         "element 0 references material_id 1 but only 1 materials exist"},
        {"negative scale", [](auto& p) { p.elements[2].pm_source_scale = -0.1; },
         "element 2 contains invalid source data"},
        {"zero scale passes", [](auto& p) { p.elements[2].pm_source_scale = 0.0; }, nullptr},
        {"infinite remanence", [](auto& p) { p.elements[1].remanence_t[1] = INFINITY; },
         "element 1 contains invalid source data"},
        {"no dirichlet", [](auto& p) { p.boundaries.dirichlet_az_zero_nodes.clear(); },
         "at least one A_z=0 Dirichlet node is required to anchor the system"},
        {"zero penalty", [](auto& p) { p.boundaries.periodic_penalty = 0.0; },
         "periodic_penalty must be finite and positive"},
        {"dirichlet range",
         [](auto& p) {
             p.boundaries.dirichlet_az_zero_nodes = {0, 1, 2, 3, 5};
         },
         "Dirichlet node 5 is out of range"},
        {"dirichlet duplicate",
         [](auto& p) {
             p.boundaries.dirichlet_az_zero_nodes = {0, 1, 2, 2};
         },
         "Dirichlet node 2 is duplicated"},
        {"pair overlaps dirichlet",
         [](auto& p) {
             p.boundaries.paired_nodes = {{{3, 4}, PairedBoundaryKind::Periodic}};
         },
         "paired boundary 0 overlaps another boundary assignment"},
        {"pair with itself",
         [](auto& p) {
             // Dirichlet nodes are cut down to node 0 so that pair 0 is valid and the fault is
             // found in pair 1. Otherwise an overlap could be reported first.
             p.boundaries.dirichlet_az_zero_nodes = {0};
             p.boundaries.paired_nodes = {{{1, 2}, PairedBoundaryKind::Periodic},
                                          {{4, 4}, PairedBoundaryKind::Periodic}};
         },
         "paired boundary 1 pairs a node with itself"},
        {"pair out of range",
         [](auto& p) {
             p.boundaries.paired_nodes = {{{4, 9}, PairedBoundaryKind::AntiPeriodic}};
         },
         "paired boundary 0 contains an out-of-range node"},
        {"node in two pairs",
         [](auto& p) {
             // Node 2 is free until pair 0 takes it, so the second pair that names it is the one
             // reported.
             p.boundaries.dirichlet_az_zero_nodes = {0};
             p.boundaries.paired_nodes = {{{1, 2}, PairedBoundaryKind::Periodic},
                                          {{3, 2}, PairedBoundaryKind::Periodic}};
         },
         "paired boundary 1 overlaps another boundary assignment"},
        {"linear tolerance", [](auto& p) { p.options.linear.tolerance = 1.0; }, "linear solver options are invalid"},
        {"check interval", [](auto& p) { p.options.linear.pcg_residual_check_interval = 0; },
         "linear solver options are invalid"},
        {"shrink one", [](auto& p) { p.options.nonlinear.newton_line_search_shrink = 1.0; },
         "nonlinear solver options are invalid"},
        {"min above initial damping", [](auto& p) { p.options.nonlinear.newton_min_damping = 2.0; },
         "nonlinear solver options are invalid"},
        {"relaxation and accept ratio one pass",
         [](auto& p) {
             // Both settings include 1.0 in their range, unlike the line search shrink factor
             // above, where 1.0 would never shorten a step.
             p.options.nonlinear.relaxation = 1.0;
             p.options.nonlinear.newton_line_search_accept_ratio = 1.0;
         },
         nullptr},
        {"warm az length",
         [](auto& p) {
             p.warm_start = FieldWarmStart{{0, 0, 0, 0}, {}};
         },
         "warm_start.az_nodal length 4 does not match node count 5"},
        {"warm az nan",
         [](auto& p) {
             // The length of five is right, so the NaN is reached; a wrong length would be
             // reported before the values.
             p.warm_start = FieldWarmStart{{0, 0, NAN, 0, 0}, {}};
         },
         "warm_start.az_nodal must contain only finite values"},
        {"warm mu length",
         [](auto& p) {
             // An empty list counts as not given, which is why the missing nodal values raise no
             // length error and the two permeabilities do.
             p.warm_start = FieldWarmStart{{}, {1, 1}};
         },
         "warm_start.mu_r_by_element length 2 does not match element count 4"},
        {"warm mu below one",
         [](auto& p) {
             p.warm_start = FieldWarmStart{{}, {0.5, 1, 1, 1}};
         },
         "warm_start.mu_r_by_element must contain only finite values >= 1"},
        {"empty warm start passes", [](auto& p) { p.warm_start = FieldWarmStart{}; }, nullptr},
        {"materials before elements",
         [](auto& p) {
             p.materials.clear();
             p.elements[0].pm_source_scale = -1;
         },
         "at least one material is required"},
        {"elements before boundaries",
         [](auto& p) {
             p.elements[0].pm_source_scale = -1;
             p.boundaries.dirichlet_az_zero_nodes.clear();
         },
         "element 0 contains invalid source data"},
        {"boundaries before options",
         [](auto& p) {
             p.boundaries.periodic_penalty = -1;
             p.options.linear.tolerance = 0.0;
         },
         "periodic_penalty must be finite and positive"},
    };
    for (const ValidationCase& c : cases) {
        MagnetostaticProblem p = square_problem();
        c.mutate(p);
        auto r = p.validate();
        if (c.error == nullptr) {
            EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
            if (r.ok()) { EXPECT_TRUE(r->empty()) << c.name; }
        } else {
            // ASSERT leaves the whole test, so later rows do not run after a fault that went
            // unnoticed. It also guards the next line, which reads an error that must exist.
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
}

// The triangles are checked in blocks side by side: of faulty triangles in
// different blocks the lowest is reported, whichever block finishes first.
TEST(FieldValidation, OfManyTrianglesTheLowestFaultIsReported) {
    using Fault = std::pair<size_t, std::array<size_t, 3>>;
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        const char* error;  // nullptr: must pass
    };
    // Faults are listed out of index order on purpose. In the third row 50000, 30001 and 45000 are
    // all bad, each in another way, and the message must be the one for 30001.
    const Case cases[] = {
        {"none", {}, nullptr},
        {"the last", {{59999, {1, 1, 4}}}, "triangle 59999 repeats a node index"},
        {"lowest of three blocks",
         {{50000, {0, 1, 9}}, {30001, {0, 4, 2}}, {45000, {1, 1, 4}}},
         "triangle 30001 is degenerate"},
        {"the first block", {{40000, {0, 4, 2}}, {3, {0, 1, 9}}}, "triangle 3 contains an out-of-range node index"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MagnetostaticProblem p = square_problem();
        // The elements stay at four while the triangles grow to 60000. A full validate() would
        // stop at that mismatch, so the mesh check is called directly.
        p.triangles.assign(60000, p.triangles[0]);
        for (const auto& [t, tri] : c.faults) p.triangles[t] = tri;
        Status got;
        // The arena allows up to four threads, so blocks can finish in any order. execute()
        // returns after the work is done, which makes it valid to write to a local by reference
        // and read it below.
        tbb::task_arena(4).execute([&] { got = validate_mesh(p); });
        if (c.error) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), c.error);
        } else {
            EXPECT_TRUE(got.ok()) << got.error();
        }
    }
}

// Picard stops on the relaxed change: a relaxation not above the tolerance
// would pass that test on the first update, so it is refused where Picard is
// the algorithm of a nonlinear problem (a Newton run's fallback is checked
// when it is reached, see FieldSolve.NewtonFallbackToAPicardThatCannotConverge).
TEST(FieldValidation, PicardRelaxationMustExceedTheTolerance) {
    struct Case {
        const char* name;
        bool nonlinear;
        NonlinearAlgorithm algorithm;
        bool fallback;
        double relaxation, tolerance;
        const char* error;  // nullptr: accepted
    };
    const auto P = NonlinearAlgorithm::Picard;
    const auto N = NonlinearAlgorithm::Newton;
    // The comparison is strict: 0.0100001 against 0.01 passes and 0.01 against 0.01 does not. The
    // rows with Newton and the linear row use values that Picard would be refused for.
    const Case cases[] = {
        {"defaults", true, P, true, 0.1, 0.05, nullptr},
        {"just above", true, P, true, 0.0100001, 0.01, nullptr},
        {"equal", true, P, true, 0.01, 0.01,
         "nonlinear relaxation 0.01 must be above the nonlinear tolerance 0.01: Picard tests the relaxed change, "
         "which a relaxation this small keeps within the tolerance from the first iteration"},
        {"below", true, P, true, 0.001, 0.05,
         "nonlinear relaxation 0.001 must be above the nonlinear tolerance 0.05: Picard tests the relaxed change, "
         "which a relaxation this small keeps within the tolerance from the first iteration"},
        {"newton with picard fallback", true, N, true, 0.001, 0.05, nullptr},
        {"newton, tolerance 0.1, default relaxation", true, N, true, 0.1, 0.1, nullptr},
        {"newton alone", true, N, false, 0.001, 0.05, nullptr},
        {"linear problem", false, P, true, 0.001, 0.05, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MagnetostaticProblem p = c.nonlinear ? testing::saturable_square_problem() : square_problem();
        p.options.nonlinear.algorithm = c.algorithm;
        p.options.nonlinear.newton_fallback_to_picard = c.fallback;
        // Both values are set from the table, so the row called defaults repeats numbers and would
        // not follow a change of the real defaults.
        p.options.nonlinear.relaxation = c.relaxation;
        p.options.nonlinear.tolerance = c.tolerance;
        auto r = p.validate();
        if (c.error == nullptr) {
            EXPECT_TRUE(r.ok()) << r.error();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(FieldValidation, SpanWarningBounds) {
    struct SpanCase {
        double scale;
        const char* warning;
    };
    // The square is 0.1 m wide, so a scale of 1000 gives 100 m and 2e-4 gives 2e-5 m. Both limits
    // belong to the accepted range, and a size outside it is a warning, not an error.
    const SpanCase cases[] = {
        {1000.0, "mesh bounding-box span is 1.000000e2 m; expected 1e-4 to 10 m; verify units.length"},
        {2e-4, "mesh bounding-box span is 2.000000e-5 m; expected 1e-4 to 10 m; verify units.length"},
        {100.0, nullptr},  // exactly 10 m
        {1e-3, nullptr},   // exactly 1e-4 m
    };
    for (const SpanCase& c : cases) {
        MagnetostaticProblem p = square_problem();
        for (auto& n : p.nodes) {
            n[0] *= c.scale;
            n[1] *= c.scale;
        }
        auto r = p.validate();
        ASSERT_TRUE(r.ok()) << r.error();
        if (c.warning) {
            ASSERT_EQ(r->size(), 1u) << c.scale;
            EXPECT_EQ((*r)[0], c.warning);
        } else {
            // The message after the check is built when the check fails, that is when the list has
            // an entry, so index 0 exists whenever it is read.
            EXPECT_TRUE(r->empty()) << c.scale << ": " << (*r)[0];
        }
    }
}

// Copies the valid problem into document form. Options and units are not copied and keep the
// document's defaults; tests that depend on a unit set it themselves.
FieldProblemDocument square_document() {
    MagnetostaticProblem p = square_problem();
    FieldProblemDocument d;
    d.kind = "magnetostatic_problem";
    d.version = "1.0";
    d.mesh.nodes = p.nodes;
    d.mesh.triangles = p.triangles;
    d.materials = p.materials;
    d.elements = p.elements;
    d.boundaries = p.boundaries;
    return d;
}

TEST(FieldValidation, IntoProblemChecksKindVersionAndScalesNodes) {
    FieldProblemDocument d = square_document();
    // Kind and version are both wrong here and the kind is reported, so it is checked first. A
    // capital letter is enough to refuse it.
    d.kind = "Magnetostatic_problem";
    d.version = "1";
    auto r = std::move(d).into_problem();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "field document kind must be 'magnetostatic_problem', got 'Magnetostatic_problem'");

    // The version is matched as text, so 1 and 1.0.0 are refused although they look equivalent.
    // into_problem() consumes its document, so each round builds a new one.
    for (const char* v : {"1", "1.0.0", ""}) {
        FieldProblemDocument dv = square_document();
        dv.version = v;
        auto rv = std::move(dv).into_problem();
        ASSERT_FALSE(rv.ok());
        EXPECT_EQ(rv.error(), "unsupported magnetostatic_problem version '" + std::string(v) + "'; expected 1.0");
    }

    FieldProblemDocument mm = square_document();
    mm.units.length = LengthUnit::Mm;
    for (auto& n : mm.mesh.nodes) {
        n[0] *= 1000.0;
        n[1] *= 1000.0;
    }
    auto rm = std::move(mm).into_problem();
    ASSERT_TRUE(rm.ok()) << rm.error();
    EXPECT_EQ(rm->nodes, square_problem().nodes);  // 100 * 0.001 == 0.1 exactly
    // Without the conversion the mesh would be 100 m wide and would draw the size warning.
    EXPECT_TRUE(rm->validate()->empty());

    FieldProblemDocument cm = square_document();
    cm.units.length = LengthUnit::Cm;
    auto rc = std::move(cm).into_problem();
    ASSERT_TRUE(rc.ok());
    // The coordinates were not enlarged this time, so 0.1 cm becomes 0.001 m. The expected value
    // is the same product, which gives the same rounding and allows an exact comparison.
    EXPECT_EQ(rc->nodes[1][0], 0.1 * 0.01);
    EXPECT_EQ(rc->elements[0].current_density_z_a_per_m2, 1e6);  // only coordinates scale

    FieldProblemDocument bad = square_document();
    // Kind and version are right, so this error shows that into_problem() also checks the contents
    // of the problem it builds.
    bad.elements[0].material_id = 7;
    auto rb = std::move(bad).into_problem();
    ASSERT_FALSE(rb.ok());
    EXPECT_EQ(rb.error(), "element 0 references material_id 7 but only 1 materials exist");
}

}  // namespace
}  // namespace strovane::field
