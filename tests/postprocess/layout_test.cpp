// Report layout of the field summary: one description, two forms.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "json/sink.hpp"
#include "json/value.hpp"
#include "postprocess/summary/records.hpp"

namespace strovane::postprocess::summary {
namespace {

// A small summary touching every nested record once.
FieldSummary sample_summary() {
    // Members not assigned here keep their defaults, so the two golden strings fix those defaults
    // as well as the values below. Any change to a value means regenerating both strings.
    FieldSummary s;
    s.peak_b_airgap_t = 1.25;
    s.mean_b_airgap_t = 0.5;
    // JSON has no number for NaN, so this member pins what the writers put in its place.
    s.torque_nm = std::numeric_limits<double>::quiet_NaN();
    s.torque_area_mst_nm = 0.125;
    s.torque_debug.airgap_element_count = 1;
    // The values are exact binary fractions, and 0.03125 * 4 = 0.125 holds without rounding, so
    // the printed digits cannot vary.
    s.torque_debug.modeled_torque_nm = 0.03125;
    s.torque_debug.scale_factor = 4.0;
    s.torque_debug.scaled_torque_nm = 0.125;
    AreaTorqueElement e;
    e.triangle_index = 7;
    e.centroid_x_mm = 21.0;
    e.theta_mech_deg = -180.0;
    // Small magnitudes such as this one, and 1e16 further down, pin how the writers format numbers
    // far from 1.
    e.area_mm2 = 1e-7;
    e.b_r_t = 0.5;
    e.b_t_t = -0.25;
    e.modeled_contribution_nm = 0.03125;
    e.scaled_contribution_nm = 0.125;
    s.torque_debug.airgap_elements.push_back(e);
    s.torque_contour_multi_radius_diagnostics =
        "no_working_airgap_radii_for_multi_radius_validation (candidates=0, errors=)";
    s.torque_contour_selection = "az";
    // The quotes and the newline must be escaped in JSON; a writer that copies them raw would
    // break the string.
    s.torque_contour_selection_reason = "say \"why\"\n";
    s.torque_contour_az_nm = 2.0;
    s.torque_contour_nodal_b_nm = 1e16;
    RobustContourDebug rd;
    rd.status = "error";
    rd.error = "all robust contour cases failed";
    rd.selected_source = "none";
    rd.selected_reason = "all robust contour cases failed";
    rd.sample_count = 16;
    rd.radius_count = 1;
    rd.offset_count = 4;
    rd.offsets = {0.125, 0.375, 0.625, 0.875};
    rd.radii_mm = {21.0};
    RobustSourceStats st;
    st.source = "az";
    st.status = "error";
    st.case_count = 1;
    rd.source_stats = {st};
    RobustContourCase c;
    c.source = "az";
    c.radius_mm = 21.0;
    c.offset_fraction = 0.125;
    c.sample_count = 16;
    c.status = "error";
    c.error = "mesh has no airgap triangles for contour torque";
    rd.cases = {c};
    s.torque_contour_robust_debug = rd;
    // An engaged optional holding 0.0 has to print as a number, unlike an empty one, which prints
    // as null.
    s.torque_contour_robust_nm = 0.0;
    torque::WeightedStressTorqueDebug ws;
    ws.status = "error";
    ws.error = "field count 1 does not match triangle count 2";
    ws.domain_regions = {"Airgap"};
    ws.scale_factor = 4.0;
    ws.field_source = "nodal_b_centroid";
    s.torque_weighted_stress_debug = ws;
    s.torque_weighted_stress_nm = 0.0;
    s.torque_contour_debug.status = "ok";
    s.torque_contour_debug.radius_mm = 21.0;
    s.torque_contour_debug.sample_count = 1;
    s.torque_contour_debug.total_span_deg = 360.0;
    s.torque_contour_debug.unique_triangle_count = 1;
    s.torque_contour_debug.scale_factor = 1.0;
    torque::ContourTorqueSample cs;
    cs.sample_index = 0;
    cs.triangle_index = 3;
    cs.radius_mm = 21.0;
    s.torque_contour_debug.samples = {cs};
    torque::ContourQuadrantCheck cq;
    cq.sample_count_per_quadrant = {1, 0, 0, 0};
    // One value and three empty slots in the same array show that absent entries keep their
    // position.
    cq.first_sample_theta_mod90_deg_per_quadrant = {0.25, std::nullopt, std::nullopt, std::nullopt};
    cq.max_abs_diff_count = 1;
    cq.max_rel_diff_partial_torque = 4.0;
    s.torque_contour_debug.per_quadrant = cq;
    // The sign of a negative zero is part of the golden text, so a writer that normalises it
    // fails.
    s.torque_arkkio_nm = -0.0;
    s.torque_arkkio_debug.status = "ok_unfiltered";
    s.torque_arkkio_debug.airgap_element_count = 2;
    s.torque_arkkio_debug.scale_factor = 1.0;
    s.torque_arkkio_debug.scaled_torque_nm = -0.0;
    s.energy_functional.field_energy_j = 1.5e-7;
    s.energy_functional.scale_factor = 4.0;
    s.source_current_angle_deg = 90.0;
    s.phase_current_a = {10.0, -5.0, -5.0};
    sources::SlotExcitationContribution x;
    // The modelled and global indices differ, 13 against 1, so swapping the two members would
    // show.
    x.slot_index_modeled = 13;
    x.slot_index_global = 1;
    x.phase = "A";
    x.direction = "in";
    x.turns_per_coil = 12;
    s.slot_excitation_contributions = {x};
    s.flux_linkage_a_wb = 0.01;
    SlotFluxLinkageContribution fl;
    fl.slot_index_modeled = 0;
    fl.phase = "C";
    fl.direction = "out";
    fl.turns_per_coil = 12;
    fl.contribution_wb = 0.01;
    s.slot_flux_linkage_contributions = {fl};
    s.num_elements_solved = 2;
    return s;
}

#include "layout_golden.inc"

// Writes the record straight to indented text and compares the whole string, which fixes member
// order, indentation and number format together.
TEST(PostprocessLayout, FieldSummaryPrettyTextGolden) {
    const std::string text = json::to_pretty_text(sample_summary());
    // The dump is written before the comparison, so a failing run still leaves the new text in the
    // named file. The temporary stream closes at the end of the statement.
    if (const char* dump = std::getenv("STROVANE_DUMP_LAYOUT")) std::ofstream(dump) << text;
    EXPECT_EQ(text, kFieldSummaryPretty);
}

// Goes through json::Value first, so this checks the conversion to a tree as well as the compact
// writer.
TEST(PostprocessLayout, FieldSummaryValueFormGolden) {
    const json::Value v = json::to_value(sample_summary());
    const std::string compact = json::to_compact(v);
    if (const char* dump = std::getenv("STROVANE_DUMP_LAYOUT_VALUE")) std::ofstream(dump) << compact;
    EXPECT_EQ(compact, kFieldSummaryCompactValue);
    const auto* obj = v.as_object();
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->size(), 37u);
    // The tree is walked in key order, so these two names are the alphabetical ends of the 37
    // members, not the first and last declared ones.
    EXPECT_EQ(obj->begin()->first, "energy_functional");
    EXPECT_EQ(obj->rbegin()->first, "torque_weighted_stress_primary_enabled");
}

// Separates two ways of treating an empty optional: a few members are left out entirely, the rest
// are written as null. Member counts before and after filling them tell the two apart.
TEST(PostprocessLayout, OmittedAndNullMembers) {
    torque::WeightedStressTorqueDebug ws;
    auto count_members = [](const json::Value& v) { return v.as_object()->size(); };
    EXPECT_EQ(count_members(json::to_value(ws)), 27u);
    std::string text = json::to_pretty_text(ws);
    EXPECT_EQ(text.find("boundary_wedge_taper_gate_reason"), std::string::npos);
    // The closing brace right after this member shows that it ends the text when the localisation
    // is absent.
    EXPECT_NE(text.find("\"boundary_wedge_taper_field_threshold\": 0.0\n}"), std::string::npos);
    EXPECT_NE(text.find("\"error\": null"), std::string::npos);

    ws.boundary_wedge_taper_gate_reason = "residual gate kept raw WST";
    ws.contribution_localization = torque::WeightedStressLocalization{};
    // Both optional members appear once filled: 27 + 2 = 29.
    EXPECT_EQ(count_members(json::to_value(ws)), 29u);
    text = json::to_pretty_text(ws);
    // The gate reason must take its place between its neighbours instead of being appended. If
    // either of the first two keys is missing, find gives npos, the largest value, and one of the
    // comparisons fails.
    const auto applied = text.find("\"boundary_wedge_taper_applied\"");
    const auto reason = text.find("\"boundary_wedge_taper_gate_reason\"");
    const auto topo = text.find("\"boundary_wedge_taper_topology_count\"");
    EXPECT_LT(applied, reason);
    EXPECT_LT(reason, topo);

    EnergyFunctionalSummary ef;
    EXPECT_EQ(count_members(json::to_value(ef)), 13u);
    ef.pm_sidewall_quadrature_diagnostic = PmSidewallQuadratureDiagnostic{};
    const auto v = json::to_value(ef);
    EXPECT_EQ(count_members(v), 14u);
    EXPECT_EQ(count_members(*v.find("pm_sidewall_quadrature_diagnostic")), 18u);

    // Every other absent optional is written as null.
    const FieldSummary empty;
    const auto sv = json::to_value(empty);
    for (const char* k : {"torque_contour_az_nm", "torque_contour_az_nodal_b_split_rel", "torque_contour_robust_nm",
                          "torque_contour_robust_debug", "torque_weighted_stress_nm", "torque_weighted_stress_debug"}) {
        // A null pointer means the key is absent, while a JSON null is a value that is present.
        // The assertion must come first because the next line dereferences the pointer.
        ASSERT_NE(sv.find(k), nullptr) << k;
        EXPECT_TRUE(sv.find(k)->is_null()) << k;
    }
    EXPECT_TRUE(sv.find("torque_arkkio_debug")->find("per_quadrant")->is_null());
    EXPECT_TRUE(sv.find("torque_contour_debug")->find("per_quadrant")->is_null());
}

}  // namespace
}  // namespace strovane::postprocess::summary
