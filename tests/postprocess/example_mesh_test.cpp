// The torque methods on the shipped Gmsh meshes of the example motor, with
// analytic fields assigned to the nodes (no solve involved).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "annulus_fixture.hpp"
#include "../common/env_guard.hpp"
#include "postprocess/summary.hpp"
#include "postprocess/torque/contour.hpp"
#include "support/files.hpp"

namespace strovane::postprocess {
namespace {

using strovane::testing::example_mesh_in_metres;

void clear(testing::EnvGuard& env) {
    for (const char* n : {"STROVANE_CONTOUR_SAMPLES", "VOLNIX_STROVANE_CONTOUR_SAMPLES", "STROVANE_CONTOUR_SAMPLE_OFFSET",
                          "VOLNIX_STROVANE_CONTOUR_SAMPLE_OFFSET", "STROVANE_ASSERT_SYMMETRY",
                          "VOLNIX_STROVANE_ASSERT_SYMMETRY", "VOLNIX_STROVANE_ARKKIO_DIAG"})
        env.unset(n);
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
        const auto ark = summary::compute_arkkio_torque(*m, ef, c, 4, length_mm);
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
