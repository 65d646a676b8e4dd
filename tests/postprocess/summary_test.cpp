/*
 * Checks the field summary by feeding it fields whose answers are known in advance. Two helpers
 * carry most tests: one builds a layered annulus with header radii that match its rings, the other
 * turns nodal A_z into element fields and passes both to the summary. A uniform field fixes the
 * flux densities and must give almost no torque, while a harmonic field gives an analytic torque
 * that a sector and a full circle must both reproduce. The optional contour features depend on
 * environment variables, so the tests that use them set up those variables before summarizing.
 */
#include "postprocess/summary/field_summary.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "annulus_fixture.hpp"
#include "support/env_guard.hpp"

namespace strovane::postprocess::summary {
namespace {

using mesh::Region;

// Each pair is a flux density magnitude and the area that carries it. No elements give zero, and a
// single element gives its own value.
TEST(PostprocessSummary, PeakBRobustExamples) {
    EXPECT_EQ(peak_b_robust({}), 0.0);
    EXPECT_EQ(peak_b_robust({{0.7, 2.0}}), 0.7);
    // The sliver (area below a quarter of the median area) is ignored.
    EXPECT_EQ(peak_b_robust({{9.0, 0.1}, {1.0, 1.0}, {2.0, 1.0}, {1.5, 1.0}}), 2.0);
    // All areas zero: the largest |B|.
    EXPECT_EQ(peak_b_robust({{0.3, 0.0}, {0.9, 0.0}, {0.5, 0.0}}), 0.9);
    // 1 % of the area: a peak element holding less than that is passed over.
    std::vector<std::pair<double, double>> many(200, {1.0, 1.0});
    // The total area is 203, so 1 % is 2.03. Going down from the top, 5.0 and 4.0 together hold
    // 2.0, which is not enough; adding 3.0 brings the sum to 3.0, so 3.0 is the peak.
    many.push_back({5.0, 1.0});
    many.push_back({4.0, 1.0});
    many.push_back({3.0, 1.0});
    EXPECT_EQ(peak_b_robust(many), 3.0);
}

TEST(PostprocessSummary, TruthyFlagValue) {
    // Case and surrounding whitespace do not matter, and an empty value counts as off. Any other
    // text here, including an unknown word or the number 2, counts as on.
    for (const char* off : {"", "0", "no", "off", "false", " OFF ", "False", "\t0\n"})
        EXPECT_FALSE(truthy_flag_value(off)) << off;
    for (const char* on : {"1", "yes", "true", "on", "anything", " 2 "}) EXPECT_TRUE(truthy_flag_value(on)) << on;
}

// Ten rings bound nine layers, so the region list must stay one shorter than the radii. Rings are
// in metres and header radii in millimetres: the four air-gap layers run from 0.020 to 0.022,
// which the header states as 20 and 22. Change both together. No layer is SlotWinding, which the
// point lookup test relies on.
mesh::TriMesh machine_like(double span, uint64_t div, uint32_t npp) {
    testing::AnnulusSpec s;
    s.ring_radii_m = {0.015, 0.0195, 0.020, 0.0205, 0.021, 0.0215, 0.022, 0.025, 0.028, 0.031};
    s.layer_regions = {Region::RotorCore, Region::Magnet,      Region::Airgap,      Region::Airgap,    Region::Airgap,
                       Region::Airgap,    Region::StatorTooth, Region::StatorTooth, Region::StatorYoke};
    s.divisions = div;
    s.span_deg = span;
    s.n_pole_pitches = npp;
    auto m = testing::make_annulus(s);
    m.info.airgap_inner_radius_mm = 20.0;
    m.info.airgap_outer_radius_mm = 22.0;
    m.info.stator_inner_radius_mm = 22.0;
    m.info.stator_slot_outer_radius_mm = 28.0;
    m.info.stator_outer_radius_mm = 31.0;
    return m;
}

// The element fields come from the same A_z that is passed on, so both describe one solution. The
// stack length of 50 mm is the 0.05 m used for the analytic torque below.
FieldSummary run(const mesh::TriMesh& m, const std::vector<double>& az) {
    const auto ef = compute_element_fields(m, az);
    const sources::WindingLayout winding{
        .type = "concentrated", .slot_count = 12, .pole_count = 4, .turns_per_coil = 10, .layers = 2};
    return summarize_fields(m, ef, az, testing::centroids(m), 50.0, winding);
}

// The one-pass lookup of many points gives, point by point, what the scan
// for one point gives: the first triangle of the region holding it, also for
// points on shared vertices and edges, outside the region and NaN.
TEST(PostprocessSummary, PointsLookupMatchesPointByPointScan) {
    const auto m = machine_like(360.0, 24, 4);
    std::vector<NodalB> nodal(m.nodes.size());
    // The values differ from node to node without any symmetry, so an interpolation from the wrong
    // triangle is unlikely to match by chance.
    for (size_t i = 0; i < nodal.size(); ++i)
        nodal[i] = {std::sin(3.0 * static_cast<double>(i)), std::cos(7.0 * static_cast<double>(i))};
    std::vector<std::array<double, 2>> points;
    for (size_t i = 0; i < m.triangles.size(); i += 5) {
        const auto& t = m.triangles[i];
        const auto& a = m.nodes[t[0]];
        const auto& b = m.nodes[t[1]];
        const auto& c = m.nodes[t[2]];
        // A vertex and an edge midpoint can belong to several triangles, which tests the choice of
        // the first one; the centroid lies strictly inside its own triangle.
        points.push_back(a);
        points.push_back({0.5 * (a[0] + b[0]), 0.5 * (a[1] + b[1])});
        points.push_back({(a[0] + b[0] + c[0]) / 3.0, (a[1] + b[1] + c[1]) / 3.0});
    }
    // The origin lies in the bore, inside the 15 mm inner ring, and the next point far outside the
    // mesh. The last one repeats the first point, so duplicates must each get an answer.
    points.push_back({0.0, 0.0});
    points.push_back({1e3, -1e3});
    points.push_back({std::nan(""), 0.0});
    points.push_back(points.front());
    for (const Region region : {Region::StatorTooth, Region::StatorYoke, Region::Airgap, Region::SlotWinding}) {
        const auto all = interpolate_nodal_b_at_points(m, nodal, region, points);
        ASSERT_EQ(all.size(), points.size());
        size_t found = 0;
        for (size_t k = 0; k < points.size(); ++k) {
            const auto one = interpolate_nodal_b_in_regions(m, nodal, region, points[k][0], points[k][1]);
            // This must stop the test on a mismatch, because the lines below dereference the batch
            // result whenever the single lookup has a value.
            ASSERT_EQ(all[k].has_value(), one.has_value()) << k;
            if (one) {
                ++found;
                EXPECT_EQ((*all[k])[0], (*one)[0]) << k;
                EXPECT_EQ((*all[k])[1], (*one)[1]) << k;
            }
        }
        // Without a hit the comparison would pass on empty results alone. SlotWinding is exempt
        // because this mesh has no such triangles.
        if (region != Region::SlotWinding) { EXPECT_GT(found, 0u); }
    }
}

TEST(PostprocessSummary, UniformFieldSummary) {
    testing::EnvGuard env;
    for (const char* n :
         {"STROVANE_ROBUST_CONTOUR", "VOLNIX_STROVANE_ROBUST_CONTOUR", "STROVANE_ROBUST_CONTOUR_PRIMARY",
          "VOLNIX_STROVANE_ROBUST_CONTOUR_PRIMARY", "STROVANE_CONTOUR_SAMPLES", "VOLNIX_STROVANE_CONTOUR_SAMPLES",
          "STROVANE_ASSERT_SYMMETRY", "VOLNIX_STROVANE_ASSERT_SYMMETRY"})
        env.unset(n);
    const auto m = machine_like(360.0, 144, 4);
    const double b0 = 0.9;
    // A_z = b0 y gives B_x = b0 and B_y = 0, a constant magnitude of 0.9 T. Linear triangles
    // represent this potential exactly, so mean, robust peak and point values all agree to
    // rounding.
    const auto s = run(m, testing::nodal_values(m, [&](double, double y) { return b0 * y; }));
    EXPECT_EQ(s.num_elements_solved, m.triangles.size());
    EXPECT_NEAR(s.mean_b_airgap_t, b0, 1e-12);
    EXPECT_NEAR(s.peak_b_airgap_t, b0, 1e-12);
    EXPECT_NEAR(s.peak_b_tooth_t, b0, 1e-12);
    EXPECT_NEAR(s.peak_b_yoke_t, b0, 1e-12);
    EXPECT_NEAR(s.peak_b_tooth_point_t, b0, 1e-12);
    EXPECT_NEAR(s.peak_b_yoke_point_t, b0, 1e-12);

    // Area record: one element per air-gap triangle, sums and invariants.
    EXPECT_EQ(s.torque_debug.airgap_element_count, 4u * 144u * 2u);
    double scaled = 0.0;
    for (const auto& e : s.torque_debug.airgap_elements) {
        scaled += e.scaled_contribution_nm;
        EXPECT_GE(e.theta_mech_deg, -180.0);
        EXPECT_LE(e.theta_mech_deg, 180.0);
    }
    EXPECT_NEAR(scaled, s.torque_debug.scaled_torque_nm, 1e-12);
    EXPECT_EQ(s.torque_area_mst_nm, s.torque_debug.scaled_torque_nm);
    EXPECT_EQ(s.torque_arkkio_nm, s.torque_arkkio_debug.scaled_torque_nm);
    EXPECT_EQ(s.torque_arkkio_debug.status, "ok");
    EXPECT_TRUE(s.torque_arkkio_debug.per_quadrant.has_value());

    // The contour values, with the A_z contour on the full circle only.
    ASSERT_TRUE(s.torque_contour_az_nm.has_value());
    // A uniform field exerts no net torque, so what remains is numerical error.
    EXPECT_LT(std::fabs(*s.torque_contour_az_nm), 1e-6);
    EXPECT_LT(std::fabs(s.torque_contour_nodal_b_nm), 1e-9);
    // No ensemble without its switches; the members filled by the per-angle solve stay zero.
    EXPECT_FALSE(s.torque_contour_robust_debug.has_value());
    EXPECT_FALSE(s.torque_contour_robust_nm.has_value());
    EXPECT_FALSE(s.torque_contour_robust_primary_enabled);
    EXPECT_EQ(s.phase_current_a, (std::array<double, 3>{0, 0, 0}));
    EXPECT_TRUE(s.slot_excitation_contributions.empty());
    EXPECT_EQ(s.energy_functional.field_energy_j, 0.0);
    EXPECT_FALSE(s.energy_functional.pm_sidewall_quadrature_diagnostic.has_value());
}

TEST(PostprocessSummary, SectorAndRobustSwitches) {
    testing::EnvGuard env;
    for (const char* n :
         {"STROVANE_ROBUST_CONTOUR", "VOLNIX_STROVANE_ROBUST_CONTOUR", "STROVANE_ROBUST_CONTOUR_PRIMARY",
          "VOLNIX_STROVANE_ROBUST_CONTOUR_PRIMARY", "STROVANE_CONTOUR_SAMPLES", "VOLNIX_STROVANE_CONTOUR_SAMPLES",
          "STROVANE_ASSERT_SYMMETRY", "VOLNIX_STROVANE_ASSERT_SYMMETRY"})
        env.unset(n);
    // The general ensemble switch stays unset: the primary switch alone must be enough to run the
    // ensemble on the full circle.
    env.set("STROVANE_ROBUST_CONTOUR_PRIMARY", "1");
    env.set("STROVANE_ROBUST_CONTOUR_SAMPLES", "64");
    const testing::HarmonicField f;
    // 72 divisions over 90 degrees and 288 over 360 are both 1.25 degrees wide, so sector and full
    // model differ in span but not in resolution.
    const auto sector = machine_like(90.0, 72, 1);
    const auto ss = run(sector, testing::nodal_values(sector, f));
    ASSERT_TRUE(ss.torque_contour_az_nm.has_value());          // with the sector's own orders
    EXPECT_FALSE(ss.torque_contour_robust_debug.has_value());  // the ensemble needs the full circle
    // The flag reports the switch, not whether an ensemble was computed.
    EXPECT_TRUE(ss.torque_contour_robust_primary_enabled);
    EXPECT_FALSE(ss.torque_arkkio_debug.per_quadrant.has_value());

    const auto full = machine_like(360.0, 288, 4);
    const auto sf = run(full, testing::nodal_values(full, f));
    ASSERT_TRUE(sf.torque_contour_robust_debug.has_value());
    ASSERT_TRUE(sf.torque_contour_robust_nm.has_value());
    EXPECT_EQ(*sf.torque_contour_robust_nm, sf.torque_contour_robust_debug->selected_torque_nm);
    EXPECT_EQ(sf.torque_contour_robust_debug->sample_count, 64u);
    // Sector and full model give the same machine torque.
    EXPECT_NEAR(ss.torque_arkkio_nm, sf.torque_arkkio_nm, 0.02 * std::fabs(sf.torque_arkkio_nm));
    ASSERT_TRUE(sf.torque_contour_az_nm.has_value());
    EXPECT_NEAR(*ss.torque_contour_az_nm, *sf.torque_contour_az_nm, 1e-6 * std::fabs(*sf.torque_contour_az_nm));
    // With the primary switch on but no ensemble for the sector, the reported torque falls back to
    // the A_z contour value.
    EXPECT_EQ(ss.torque_contour_selection, "az");
    EXPECT_EQ(ss.torque_nm, *ss.torque_contour_az_nm);
    EXPECT_NEAR(sf.torque_arkkio_nm, f.torque_nm(0.05), 0.05 * std::fabs(f.torque_nm(0.05)));
}

}  // namespace
}  // namespace strovane::postprocess::summary
