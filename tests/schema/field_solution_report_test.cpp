/*
 * Checks how a solved field report is laid out as JSON: which keys appear, in which order, and how
 * a few special values are written. sample() builds a small report, json::to_pretty_text turns it
 * into text, and keys_in_order reduces that text to its keys for comparison with one flat list.
 * Searches for short fragments then check single values. A second report with warnings and a NaN
 * covers what the first leaves out.
 */
#include "schema/field_solution_report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace strovane::schema {
namespace {

// Keys in order of appearance in a pretty text.
std::vector<std::string> keys_in_order(const std::string& text) {
    std::vector<std::string> keys;
    size_t pos = 0;
    // A quote, a colon and a blank mark the end of a key, so this relies on the pretty form and on
    // no string value containing those three characters.
    while ((pos = text.find("\": ", pos)) != std::string::npos) {
        // Looks back from the closing quote for the opening one. For "bx": 0.25 at the start of a
        // text, pos is 3 and start is 0, so the two characters from index 1 are taken.
        const size_t start = text.rfind('"', pos - 1);
        keys.push_back(text.substr(start + 1, pos - start - 1));
        // Steps over the three matched characters; without this the same key would be found again
        // and again.
        pos += 3;
    }
    return keys;
}

// The brace lists fill members by position, so reordering members in those structs changes what
// the values mean here.
FieldSolutionReport sample() {
    FieldSolutionReport r;
    field::FieldSolution& s = r.solution;
    s.az_nodal = {0.0, 1.5};
    // One element and one material keep the nested keys from repeating in the expected list. The
    // negative zero is there to check that its sign reaches the text.
    s.element_fields = {{0.25, -0.0, 0.25}};
    // With a relative permeability of 1 the last value is 1 / (4π × 10⁻⁷), the reluctivity of free
    // space.
    s.final_material_state = {{0, 1.0, 795774.7154594767}};
    s.convergence = {true, false, "linear", 0, {}, "pcg"};
    s.timings = {5, 1, 1, 2, 0, 0};
    s.profile.csr_pattern_builds = 1;
    s.profile.pcg.solve_calls = 1;
    s.profile.pcg.iterations = 7;
    s.energy_per_unit_depth.magnetic_field_j_per_m = 2.0;
    return r;
}

TEST(FieldSolutionReportLayout, MembersInOrderAndWarningsOmittedWhenEmpty) {
    const std::string text = json::to_pretty_text(sample());
    // The list is flat: the keys of a nested object follow directly after the key that holds it,
    // as bx, by and b_mag follow element_fields. A new member has to be inserted at the place
    // where it is written, not at the end.
    const std::vector<std::string> expected = {"problem_kind",
                                               "problem_version",
                                               "normalized_length_unit",
                                               "solution",
                                               "az_nodal",
                                               "element_fields",
                                               "bx",
                                               "by",
                                               "b_mag",
                                               "final_material_state",
                                               "material_id",
                                               "mu_r",
                                               "reluctivity_m_per_h",
                                               "convergence",
                                               "converged",
                                               "nonlinear",
                                               "nonlinear_algorithm",
                                               "nonlinear_iterations",
                                               "nonlinear_residual_history",
                                               "linear_solver",
                                               "timings",
                                               "total_ms",
                                               "preparation_ms",
                                               "assembly_ms",
                                               "linear_solve_ms",
                                               "field_recovery_ms",
                                               "material_update_ms",
                                               "profile",
                                               "csr_pattern_builds",
                                               "direct_symbolic_builds",
                                               "direct_numeric_factorizations",
                                               "direct_cache_hits",
                                               "direct_pattern_mismatches",
                                               "direct_pcg_fallbacks",
                                               "direct_successful_solves",
                                               "pcg",
                                               "solve_calls",
                                               "converged_calls",
                                               "max_iter_calls",
                                               "zero_rhs_calls",
                                               "iterations",
                                               "preconditioner_build_us",
                                               "preconditioner_apply_us",
                                               "spmv_us",
                                               "dot_us",
                                               "vector_update_us",
                                               "residual_check_us",
                                               "final_residual_us",
                                               "energy_per_unit_depth",
                                               "magnetic_field_j_per_m"};
    EXPECT_EQ(keys_in_order(text), expected) << text;
    // The history is empty in the sample and must still be written as an empty array, unlike the
    // warnings, whose key vanishes when there are none.
    EXPECT_NE(text.find("\"nonlinear_residual_history\": [],"), std::string::npos);
    EXPECT_NE(text.find("\"problem_kind\": \"magnetostatic_problem\""), std::string::npos);
    EXPECT_NE(text.find("\"normalized_length_unit\": \"m\""), std::string::npos);
    EXPECT_NE(text.find("\"by\": -0.0"), std::string::npos);
    EXPECT_NE(text.find("\"iterations\": 7"), std::string::npos);
    // The comma in the pattern ends the number, so 5.0 or 50 would not match.
    EXPECT_NE(text.find("\"total_ms\": 5,"), std::string::npos);
    EXPECT_EQ(text.find("warnings"), std::string::npos);

    FieldSolutionReport w = sample();
    w.solution.warnings = {"first", "second"};
    w.solution.az_nodal[0] = std::nan("");
    const std::string wt = json::to_pretty_text(w);
    const auto wk = keys_in_order(wt);
    // The warnings are plain strings and add no keys of their own, so when present their key must
    // be the last one found.
    EXPECT_EQ(wk.back(), "warnings");
    EXPECT_NE(wt.find("\"first\",\n"), std::string::npos);
    // JSON has no NaN, so the value put into az_nodal above has to come out as null.
    EXPECT_NE(wt.find("null"), std::string::npos);
}

}  // namespace
}  // namespace strovane::schema
