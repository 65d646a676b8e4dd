// The torque methods on the shipped Gmsh meshes of the example motor, with
// analytic fields assigned to the nodes (no solve involved).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>
#include <sstream>

#include <oneapi/tbb/task_arena.h>

#include "annulus_fixture.hpp"
#include "common/nesting.hpp"
#include "postprocess/summary/field_summary.hpp"
#include "postprocess/torque/arkkio.hpp"
#include "postprocess/torque/contour.hpp"
#include "postprocess/torque/robust.hpp"
#include "postprocess/torque/solved_angle.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"

namespace strovane::postprocess {
namespace {

using strovane::testing::example_mesh_in_metres;

void clear(testing::EnvGuard& env) {
    for (const char* n : {"STROVANE_CONTOUR_SAMPLES", "VOLNIX_STROVANE_CONTOUR_SAMPLES",
                          "STROVANE_CONTOUR_SAMPLE_OFFSET", "VOLNIX_STROVANE_CONTOUR_SAMPLE_OFFSET",
                          "STROVANE_ASSERT_SYMMETRY", "VOLNIX_STROVANE_ASSERT_SYMMETRY", "VOLNIX_STROVANE_ARKKIO_DIAG"})
        env.unset(n);
}

// The plain definition of the full-coverage radii: every mid radius, every
// angle located afresh.
std::vector<double> reference_full_coverage(const std::vector<AirgapTriangleRecord>& records, double span_deg) {
    std::vector<double> radii;
    for (const auto& r : records)
        for (const auto& v : r.vertices) radii.push_back(std::sqrt(v[0] * v[0] + v[1] * v[1]));
    std::sort(radii.begin(), radii.end());
    std::vector<double> kept;
    for (double r : radii)
        if (kept.empty() || !(std::fabs(r - kept.back()) < 1e-9)) kept.push_back(r);
    const AirgapLocator locator(records);
    const double span = span_deg * 0.017453292519943295;
    std::vector<double> out;
    for (size_t i = 0; i + 1 < kept.size(); ++i) {
        const double rm = 0.5 * (kept[i] + kept[i + 1]);
        bool all = true;
        for (int k = 0; k < 180 && all; ++k) {
            const double th = static_cast<double>(k) * span / 180.0;
            all = locator.locate(rm * std::cos(th), rm * std::sin(th)).has_value();
        }
        if (all) out.push_back(rm);
    }
    return out;
}

std::vector<double> reference_full_coverage(const mesh::TriMesh& m) {
    return reference_full_coverage(collect_airgap_triangle_records(m), m.info.total_span_deg);
}

TEST(PostprocessExampleMesh, FullCoverageRadiiEqualThePlainScanAndFollowTheMesh) {
    for (const char* name : {"spm_4p12s_drone_mesh_full.json", "spm_4p12s_drone_mesh_sector.json"}) {
        auto m = example_mesh_in_metres(name);
        const auto expected = reference_full_coverage(m);
        ASSERT_GT(expected.size(), 2u) << name;
        EXPECT_EQ(full_coverage_airgap_radii(m), expected) << name;  // bitwise equal
        // Asked again: the remembered record answers.
        EXPECT_EQ(shared_full_coverage_radii(m), shared_full_coverage_radii(m)) << name;

        // Moving one air-gap vertex outward past its neighbour radius changes the
        // mesh's radii: the remembered record must not answer for it.
        const auto records = collect_airgap_triangle_records(m);
        const uint64_t node = records[records.size() / 2].nodes[0];
        const auto before = shared_full_coverage_radii(m);
        m.nodes[node] = {m.nodes[node][0] * (1.0 + 1e-6), m.nodes[node][1] * (1.0 + 1e-6)};
        EXPECT_FALSE(before->computed_from(collect_airgap_triangle_records(m), m.info.total_span_deg));
        EXPECT_EQ(full_coverage_airgap_radii(m), reference_full_coverage(m)) << name;
        // The span is part of what the radii depend on.
        m.info.total_span_deg *= 0.5;
        EXPECT_EQ(full_coverage_airgap_radii(m), reference_full_coverage(m)) << name;
    }
}

// The ray-by-ray coverage test against the plain one where they could part:
// sample rays along triangle edges and through vertices (structured rings
// whose divisions fall on sample angles), mid radii within rounding of
// jittered vertex rings, sector spans, and holes in the coverage (one
// triangle, and a whole angular wedge of a layer).
TEST(PostprocessExampleMesh, FullCoverageRadiiEqualThePlainTestOnAnnuli) {
    using mesh::Region;
    struct Case {
        uint64_t divisions;
        double span_deg;
        double jitter;
    };
    const Case cases[] = {
        {72, 360.0, 0.0},    // every fifth ray on a radial edge
        {90, 360.0, 0.0},    // every other ray through the vertices
        {180, 360.0, 0.0},   // every ray on a radial edge
        {180, 360.0, 0.3},   // irregular rings
        {18, 90.0, 0.0},     // a sector, rays at a tenth of a division
        {40, 45.0, 0.3},     // an irregular sector
        {2400, 360.0, 0.3},  // irregular rings over several blocks of records
    };
    for (const Case& c : cases) {
        testing::AnnulusSpec s;
        s.ring_radii_m = {0.018, 0.020, 0.0205, 0.021, 0.0215, 0.022, 0.024};
        s.layer_regions = {Region::RotorCore, Region::Airgap, Region::Airgap,
                           Region::Airgap,    Region::Airgap, Region::StatorTooth};
        s.divisions = c.divisions;
        s.span_deg = c.span_deg;
        s.interior_jitter = c.jitter;
        auto m = testing::make_annulus(s);
        const std::string name = std::to_string(c.divisions) + " divisions over " + std::to_string(c.span_deg) +
                                 " deg, jitter " + std::to_string(c.jitter);
        const auto whole = reference_full_coverage(m);
        ASSERT_GE(whole.size(), 4u) << name;
        EXPECT_EQ(full_coverage_airgap_radii(m), whole) << name;
        // One triangle of the second gap layer retagged (where rays run along
        // its edges, its neighbours may still cover them).
        auto holed = m;
        holed.regions[2 * 2 * c.divisions + c.divisions / 3] = Region::StatorTooth;
        const auto one_hole = reference_full_coverage(holed);
        EXPECT_LE(one_hole.size(), whole.size()) << name;
        EXPECT_EQ(full_coverage_airgap_radii(holed), one_hole) << name;
        // A wedge of the third gap layer missing, past the first ray.
        for (uint64_t j = 1; j < 1 + c.divisions / 4; ++j)
            for (uint64_t h = 0; h < 2; ++h) holed.regions[3 * 2 * c.divisions + 2 * j + h] = Region::StatorTooth;
        const auto wedge = reference_full_coverage(holed);
        EXPECT_LT(wedge.size(), one_hole.size()) << name;
        EXPECT_EQ(full_coverage_airgap_radii(holed), wedge) << name;

        // Records that disagree on a shared node's coordinates: each vertex's
        // own radius counts, not the first one seen under the node number.
        auto records = collect_airgap_triangle_records(m);
        auto& v = records[records.size() / 2].vertices[0];
        v = {v[0] * (1.0 + 3e-7), v[1] * (1.0 + 3e-7)};
        const auto odd = reference_full_coverage(records, c.span_deg);
        EXPECT_GT(odd.size(), whole.size()) << name;
        EXPECT_EQ(FullCoverageRadii::compute(records, c.span_deg).radii(), odd) << name;
    }
}

TEST(PostprocessExampleMesh, AnalyticFieldsOnTheGmshMeshes) {
    testing::EnvGuard env;
    clear(env);
    const auto full = example_mesh_in_metres("spm_4p12s_drone_mesh_full.json");
    const auto sector = example_mesh_in_metres("spm_4p12s_drone_mesh_sector.json");
    ASSERT_FALSE(full.triangles.empty());
    EXPECT_NEAR(*airgap_mid_radius(full), 0.01375, 1e-15);
    EXPECT_FALSE(full_coverage_airgap_radii(full).empty());

    testing::HarmonicField f;
    f.b = 1e-7;
    const double length_mm = 20.0;
    const double expected = f.torque_nm(length_mm * 0.001);
    for (const auto* m : {&full, &sector}) {
        const auto az = testing::nodal_values(*m, f);
        const auto ef = compute_element_fields(*m, az);
        const auto c = testing::centroids(*m);
        const auto nb = torque::nodal_b_contour_torque_at_mid_radius(AirgapGeometry(*m), contour_nodal_b_field(*m, ef),
                                                                     4, length_mm);
        ASSERT_EQ(nb.status, "ok") << nb.error.value_or("");
        const auto ark = torque::compute_arkkio_torque(*m, ef, c, 4, length_mm);
        ASSERT_EQ(ark.status, "ok") << ark.error.value_or("");
        EXPECT_NEAR(nb.scaled_torque_nm, expected, 5e-3 * std::fabs(expected)) << m->info.total_span_deg;
        // The band integral is divided by the nominal band width while the
        // counted centroids cover a slightly different area on a thin gap.
        EXPECT_NEAR(ark.scaled_torque_nm, expected, 0.1 * std::fabs(expected)) << m->info.total_span_deg;
        EXPECT_EQ(ark.per_quadrant.has_value(), m == &full);
        if (m == &full) {
            const auto az_c = torque::az_contour_torque_at_mid_radius(AirgapGeometry(*m), az, 4, length_mm);
            ASSERT_EQ(az_c.status, "ok") << az_c.error.value_or("");
            EXPECT_NEAR(az_c.scaled_torque_nm, expected, 5e-3 * std::fabs(expected));
            for (const auto& smp : az_c.samples) EXPECT_EQ(m->regions[smp.triangle_index], mesh::Region::Airgap);
        }
    }
}

// The torques of a solved angle read one shared geometry and field: each
// method through them gives, bit for bit, what it gives from the mesh alone
// (or a fresh geometry and nodal field of its own), and each nodal field is
// the one its method interpolates, computed once.
TEST(PostprocessExampleMesh, TorquesThroughTheSharedFieldEqualTheMeshForms) {
    testing::EnvGuard env;
    clear(env);
    env.set("STROVANE_ROBUST_CONTOUR_SAMPLES", "64");
    testing::HarmonicField f;
    f.b = 1e-7;
    for (const char* name : {"spm_4p12s_drone_mesh_full.json", "spm_4p12s_drone_mesh_sector.json"}) {
        const auto m = example_mesh_in_metres(name);
        const auto az = testing::nodal_values(m, f);
        const auto ef = compute_element_fields(m, az);
        const auto c = testing::centroids(m);
        const AirgapGeometry g(m);
        const torque::SolvedAngleField field(g, ef, az);
        EXPECT_EQ(field.contour_nodal_b(), contour_nodal_b_field(m, ef)) << name;
        // Node by node through the locator's cells (the sector's edge nodes
        // with their partners' triangles), the whole field's bits; a node
        // past the mesh gets [0, 0].
        {
            std::vector<uint64_t> every(m.nodes.size() + 1);
            std::iota(every.begin(), every.end(), uint64_t{0});
            std::vector<NodalB> whole = contour_nodal_b_field(m, ef);
            whole.push_back({0.0, 0.0});
            const std::vector<NodalB> at = contour_nodal_b_at_nodes(m, ef, g.locator(), every);
            ASSERT_EQ(at.size(), whole.size()) << name;
            EXPECT_EQ(std::memcmp(at.data(), whole.data(), whole.size() * sizeof(NodalB)), 0) << name;
        }
        EXPECT_EQ(&field.contour_nodal_b(), &field.contour_nodal_b()) << name;
        EXPECT_EQ(field.nodal_b(), compute_nodal_b_field(m, ef)) << name;
        EXPECT_EQ(field.airgap_nodal_b(), compute_filtered_nodal_b_field(m, ef, false)) << name;

        ::testing::internal::CaptureStderr();
        const auto nb = torque::nodal_b_contour_torque_at_mid_radius(g, field.contour_nodal_b(), 4, 20.0);
        const auto nb_at_nodes = torque::nodal_b_contour_torque_at_mid_radius(field, 4, 20.0);
        const auto nb_mesh =
            torque::nodal_b_contour_torque_at_mid_radius(AirgapGeometry(m), contour_nodal_b_field(m, ef), 4, 20.0);
        const double r = g.full_coverage_radii()[1];
        const auto at_r = torque::nodal_b_contour_torque(g, field.contour_nodal_b(), 4, 90, 20.0, r);
        const auto at_r_mesh =
            torque::nodal_b_contour_torque(AirgapGeometry(m), contour_nodal_b_field(m, ef), 4, 90, 20.0, r);
        const auto ark = torque::compute_arkkio_torque(field, c, 4, 20.0);
        const auto ark_mesh = torque::compute_arkkio_torque(m, ef, c, 4, 20.0);
        const auto az_c = torque::az_contour_torque_at_mid_radius(g, az, 4, 20.0);
        const auto az_mesh = torque::az_contour_torque_at_mid_radius(AirgapGeometry(m), az, 4, 20.0);
        const auto robust = torque::compute_robust_contour_ensemble(field, 4, 20.0);
        const auto robust_mesh = torque::compute_robust_contour_ensemble(m, ef, az, 4, 20.0);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(torque::diagnostic_contour_candidate_radii(g), torque::diagnostic_contour_candidate_radii(m));
        for (const auto& [a, b] :
             {std::pair{&nb, &nb_mesh}, {&nb_at_nodes, &nb_mesh}, {&at_r, &at_r_mesh}, {&az_c, &az_mesh}}) {
            EXPECT_EQ(a->status, b->status) << name;
            EXPECT_EQ(a->scaled_torque_nm, b->scaled_torque_nm) << name;
            EXPECT_EQ(a->unique_triangle_count, b->unique_triangle_count) << name;
        }
        EXPECT_EQ(nb.status, "ok") << name;
        EXPECT_EQ(ark.scaled_torque_nm, ark_mesh.scaled_torque_nm) << name;
        ASSERT_EQ(robust.cases.size(), robust_mesh.cases.size()) << name;
        for (size_t i = 0; i < robust.cases.size(); ++i) {
            EXPECT_EQ(robust.cases[i].status, robust_mesh.cases[i].status) << name << " case " << i;
            EXPECT_EQ(robust.cases[i].torque_nm, robust_mesh.cases[i].torque_nm) << name << " case " << i;
        }
    }
}

// The whole summary of an angle with its parts side by side (in arenas of
// two and of eight threads) prints the same lines in the same order and
// gives the same figures as one part after the other, on a full model and
// on a sector; in fast mode too.
TEST(PostprocessExampleMesh, SummaryPartsSideBySideGiveWhatOneAfterTheOtherDoes) {
    testing::EnvGuard env;
    clear(env);
    for (const char* n : {"STROVANE_FAST_ARKKIO_ONLY", "VOLNIX_STROVANE_FAST_ARKKIO_ONLY"}) env.unset(n);
    testing::HarmonicField f;
    f.b = 1e-7;
    const sources::WindingLayout winding{
        .type = "concentrated", .slot_count = 12, .pole_count = 4, .turns_per_coil = 10, .layers = 2};
    struct Outcome {
        std::string lines;
        summary::FieldSummary s;
    };
    for (const bool fast : {false, true}) {
        if (fast) env.set("STROVANE_FAST_ARKKIO_ONLY", "1");
        for (const char* name : {"spm_4p12s_drone_mesh_full.json", "spm_4p12s_drone_mesh_sector.json"}) {
            const auto m = example_mesh_in_metres(name);
            const auto az = testing::nodal_values(m, f);
            const auto ef = compute_element_fields(m, az);
            const auto c = testing::centroids(m);
            const auto run = [&] {
                Outcome o;
                ::testing::internal::CaptureStderr();
                o.s = summary::summarize_fields(m, ef, az, c, 20.0, winding);
                o.lines = ::testing::internal::GetCapturedStderr();
                return o;
            };
            Outcome serial;
            {
                const common::NestedParallelismOff off;
                serial = run();
            }
            const auto& y = serial.s;
            EXPECT_NE(serial.lines.find("arkkio["), std::string::npos) << name;
            EXPECT_EQ(serial.lines.find("contour MST") == std::string::npos, fast) << name;
            EXPECT_GT(y.peak_b_tooth_point_t, 0.0) << name;
            EXPECT_NE(y.flux_linkage_a_wb, 0.0) << name;
            for (const int threads : {2, 8}) {
                Outcome side;
                tbb::task_arena(threads).execute([&] { side = run(); });
                const auto& x = side.s;
                const std::string at = std::string(name) + (fast ? " fast" : "") + " on " + std::to_string(threads);
                EXPECT_EQ(side.lines, serial.lines) << at;
                EXPECT_EQ(x.torque_nm, y.torque_nm) << at;
                EXPECT_EQ(x.torque_contour_selection, y.torque_contour_selection) << at;
                EXPECT_EQ(x.torque_contour_nodal_b_nm, y.torque_contour_nodal_b_nm) << at;
                EXPECT_EQ(x.torque_contour_az_nm, y.torque_contour_az_nm) << at;
                EXPECT_EQ(x.torque_contour_multi_radius_diagnostics, y.torque_contour_multi_radius_diagnostics) << at;
                EXPECT_EQ(x.torque_contour_debug.samples.size(), y.torque_contour_debug.samples.size()) << at;
                EXPECT_EQ(x.torque_arkkio_nm, y.torque_arkkio_nm) << at;
                EXPECT_EQ(x.torque_area_mst_nm, y.torque_area_mst_nm) << at;
                EXPECT_EQ(x.torque_debug.airgap_elements.size(), y.torque_debug.airgap_elements.size()) << at;
                EXPECT_EQ(x.peak_b_airgap_t, y.peak_b_airgap_t) << at;
                EXPECT_EQ(x.peak_b_tooth_t, y.peak_b_tooth_t) << at;
                EXPECT_EQ(x.peak_b_yoke_t, y.peak_b_yoke_t) << at;
                EXPECT_EQ(x.mean_b_airgap_t, y.mean_b_airgap_t) << at;
                EXPECT_EQ(x.peak_b_tooth_point_t, y.peak_b_tooth_point_t) << at;
                EXPECT_EQ(x.peak_b_yoke_point_t, y.peak_b_yoke_point_t) << at;
                EXPECT_EQ(x.flux_linkage_a_wb, y.flux_linkage_a_wb) << at;
                EXPECT_EQ(x.flux_linkage_c_wb, y.flux_linkage_c_wb) << at;
                EXPECT_EQ(x.slot_flux_linkage_contributions.size(), y.slot_flux_linkage_contributions.size()) << at;
                EXPECT_EQ(x.num_elements_solved, y.num_elements_solved) << at;
            }
        }
    }
}

}  // namespace
}  // namespace strovane::postprocess
