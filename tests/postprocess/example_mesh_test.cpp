// The torque methods on the shipped Gmsh meshes of the example motor, with
// analytic fields assigned to the nodes (no solve involved).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "annulus_fixture.hpp"
#include "postprocess/torque/arkkio.hpp"
#include "postprocess/torque/contour.hpp"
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
std::vector<double> reference_full_coverage(const mesh::TriMesh& m) {
    const auto records = collect_airgap_triangle_records(m);
    std::vector<double> radii;
    for (const auto& r : records)
        for (const auto& v : r.vertices) radii.push_back(std::sqrt(v[0] * v[0] + v[1] * v[1]));
    std::sort(radii.begin(), radii.end());
    std::vector<double> kept;
    for (double r : radii)
        if (kept.empty() || !(std::fabs(r - kept.back()) < 1e-9)) kept.push_back(r);
    const AirgapLocator locator(records);
    const double span = m.info.total_span_deg * 0.017453292519943295;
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
        const auto nb = torque::compute_torque_midgap_contour_debug(*m, ef, 4, length_mm);
        ASSERT_EQ(nb.status, "ok") << nb.error.value_or("");
        const auto ark = torque::compute_arkkio_torque(*m, ef, c, 4, length_mm);
        ASSERT_EQ(ark.status, "ok") << ark.error.value_or("");
        EXPECT_NEAR(nb.scaled_torque_nm, expected, 5e-3 * std::fabs(expected)) << m->info.total_span_deg;
        // The band integral is divided by the nominal band width while the
        // counted centroids cover a slightly different area on a thin gap.
        EXPECT_NEAR(ark.scaled_torque_nm, expected, 0.1 * std::fabs(expected)) << m->info.total_span_deg;
        EXPECT_EQ(ark.per_quadrant.has_value(), m == &full);
        if (m == &full) {
            const auto az_c = torque::compute_torque_midgap_contour_debug_from_az(*m, az, 4, length_mm);
            ASSERT_EQ(az_c.status, "ok") << az_c.error.value_or("");
            EXPECT_NEAR(az_c.scaled_torque_nm, expected, 5e-3 * std::fabs(expected));
            for (const auto& smp : az_c.samples) EXPECT_EQ(m->regions[smp.triangle_index], mesh::Region::Airgap);
        }
    }
}

}  // namespace
}  // namespace strovane::postprocess
