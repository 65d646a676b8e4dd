#include "postprocess/airgap.hpp"
#include "postprocess/nodal_b.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "annulus_fixture.hpp"
#include "postprocess/torque/az_circle_field.hpp"

namespace strovane::postprocess {
namespace {

using mesh::Region;
using testing::AnnulusSpec;
using testing::make_annulus;
using testing::rings;

mesh::TriMesh gap_mesh(double span = 360.0, uint64_t div = 72) {
    AnnulusSpec s;
    s.ring_radii_m = {0.018, 0.020, 0.0205, 0.021, 0.0215, 0.022, 0.024};
    s.layer_regions = {Region::RotorCore, Region::Airgap, Region::Airgap,
                       Region::Airgap,    Region::Airgap, Region::StatorTooth};
    s.divisions = div;
    s.span_deg = span;
    return make_annulus(s);
}

TEST(PostprocessFluxDensity, UniformFieldIsExactOnElementsAndNodes) {
    const auto m = gap_mesh();
    const double b0 = 0.7;
    const auto az = testing::nodal_values(m, [&](double, double y) { return b0 * y; });
    const auto ef = compute_element_fields(m, az);
    ASSERT_EQ(ef.size(), m.triangles.size());
    for (const auto& e : ef) {
        EXPECT_NEAR(e[0], b0, 1e-12);
        EXPECT_NEAR(e[1], 0.0, 1e-12);
        EXPECT_NEAR(e[2], b0, 1e-12);
    }
    for (const auto& b : compute_nodal_b_field(m, ef)) {
        EXPECT_NEAR(b[0], b0, 1e-12);
        EXPECT_NEAR(b[1], 0.0, 1e-12);
    }
    // Only air-gap triangles feed the filtered average: rotor-only nodes stay 0.
    const auto filtered = compute_filtered_nodal_b_field(m, ef, false);
    EXPECT_EQ(filtered[0][0], 0.0);               // inner ring, rotor core only
    EXPECT_NEAR(filtered[72 * 3][0], b0, 1e-12);  // a ring inside the gap
}

TEST(PostprocessFluxDensity, DegenerateTrianglesAndShortFieldsContributeNothing) {
    mesh::TriMesh m;
    m.nodes = {{0, 0}, {1, 0}, {0, 1}, {2, 0}, {3, 0}};
    m.triangles = {{0, 1, 2}, {1, 3, 4}};  // the second is collinear
    m.regions = {Region::Airgap, Region::Airgap};
    const std::vector<double> az = {0.0, 0.0, 1.0, 5.0, 7.0};
    const auto ef = compute_element_fields(m, az);
    EXPECT_EQ(ef[1], (ElementField{0, 0, 0}));
    EXPECT_DOUBLE_EQ(ef[0][0], 1.0);  // dA/dy
    const auto nb = compute_nodal_b_field(m, ef);
    EXPECT_EQ(nb[3], (NodalB{0, 0}));
    EXPECT_EQ(nb[4], (NodalB{0, 0}));
    // A field list shorter than the triangles: the missing triangles are skipped.
    const auto nb_short = compute_nodal_b_field(m, std::vector<ElementField>{});
    EXPECT_EQ(nb_short[0], (NodalB{0, 0}));
}

TEST(PostprocessAirgap, BandRuleAndMidRadius) {
    struct Case {
        std::optional<double> in, out;
        double magnet, stator;
        std::optional<double> mid;
    };
    const Case cases[] = {
        {20.0, 22.0, 19.0, 23.0, 0.021},  // header radii
        {22.0, 22.0, 19.0, 23.0, 0.021},  // equal header radii fall back to magnet/stator
        {std::nullopt, 22.0, 20.0, 22.0, 0.021},
        {std::nullopt, std::nullopt, NAN, NAN,
         0.021 * std::cos(std::numbers::pi / 72.0)},  // interface edges (chord midpoints)
    };
    for (const auto& c : cases) {
        auto m = gap_mesh();
        m.info.airgap_inner_radius_mm = c.in;
        m.info.airgap_outer_radius_mm = c.out;
        m.info.magnet_outer_radius_mm = c.magnet;
        m.info.stator_inner_radius_mm = c.stator;
        const auto mid = airgap_mid_radius(m);
        ASSERT_TRUE(mid.has_value());
        EXPECT_NEAR(*mid, *c.mid, 1e-12);
    }
    mesh::TriMesh empty;
    EXPECT_FALSE(airgap_mid_radius(empty).has_value());
    empty.info.airgap_inner_radius_mm = 10.0;
    empty.info.airgap_outer_radius_mm = 12.0;
    EXPECT_NEAR(*airgap_mid_radius(empty), 0.011, 1e-15);
}

TEST(PostprocessAirgap, FullCoverageRadiiSkipHolesAndRespectTheSpan) {
    auto m = gap_mesh();
    auto full = full_coverage_airgap_radii(m);
    ASSERT_EQ(full.size(), 4u);
    EXPECT_NEAR(full[0], 0.02025, 1e-12);
    EXPECT_NEAR(full[3], 0.02175, 1e-12);
    // One retagged triangle in the second gap layer removes that radius.
    m.regions[2 * 72 * 2 + 10] = Region::StatorTooth;
    full = full_coverage_airgap_radii(m);
    ASSERT_EQ(full.size(), 3u);
    EXPECT_NEAR(full[1], 0.02125, 1e-12);

    // A 90 degree sector is tested over its own span only.
    const auto sector = gap_mesh(90.0, 18);
    EXPECT_EQ(full_coverage_airgap_radii(sector).size(), 4u);
    mesh::TriMesh none;
    EXPECT_TRUE(full_coverage_airgap_radii(none).empty());
    EXPECT_TRUE(collect_airgap_triangle_records(none).empty());
}

// The geometry one solved angle shares between its torque methods: each part
// built once, with the answers of the plain mesh functions.
TEST(PostprocessAirgap, GeometryBuildsEachPartOnceWithTheMeshAnswers) {
    auto m = gap_mesh(360.0, 72);
    m.regions[2 * 72 * 2 + 10] = Region::StatorTooth;  // a hole: one radius fewer
    const AirgapGeometry g(m);
    const auto records = collect_airgap_triangle_records(m);
    ASSERT_EQ(g.records().size(), records.size());
    EXPECT_EQ(std::memcmp(g.records().data(), records.data(), records.size() * sizeof(AirgapTriangleRecord)), 0);
    EXPECT_EQ(&g.records(), &g.locator().records());
    EXPECT_EQ(&g.locator(), &g.locator());
    EXPECT_EQ(&g.full_coverage_radii(), &g.full_coverage_radii());
    ASSERT_EQ(g.full_coverage_radii().size(), 3u);
    EXPECT_NEAR(g.full_coverage_radii()[1], 0.02125, 1e-12);
    // Without band or interface edges the mid radius comes from the full-coverage radii.
    mesh::TriMesh gap_only = gap_mesh(360.0, 72);
    for (auto& r : gap_only.regions) r = Region::Airgap;
    gap_only.info.airgap_inner_radius_mm.reset();
    gap_only.info.airgap_outer_radius_mm.reset();
    gap_only.info.magnet_outer_radius_mm = NAN;
    gap_only.info.stator_inner_radius_mm = NAN;
    const AirgapGeometry open(gap_only);
    ASSERT_TRUE(open.mid_radius().has_value());
    EXPECT_NEAR(*open.mid_radius(), 0.5 * (0.019 + 0.023), 1e-12);
    EXPECT_EQ(open.mid_radius(), airgap_mid_radius(gap_only));
    mesh::TriMesh none;
    const AirgapGeometry empty(none);
    EXPECT_TRUE(empty.records().empty());
    EXPECT_TRUE(empty.full_coverage_radii().empty());
    EXPECT_FALSE(empty.mid_radius().has_value());
}

TEST(PostprocessAirgap, RadialStepUsesBandAndOuterChords) {
    auto m = gap_mesh(360.0, 72);
    m.info.airgap_inner_radius_mm = 20.0;
    m.info.airgap_outer_radius_mm = 22.0;
    // Chords of the outer boundary: midpoints at 22 cos(pi/72) mm.
    const double outer_eff = 0.022 * std::cos(std::numbers::pi / 72.0);
    EXPECT_NEAR(choose_az_contour_radial_step(m, 0.0215), 0.999999 * (outer_eff - 0.0215), 1e-15);
    EXPECT_NEAR(choose_az_contour_radial_step(m, 0.0203), 0.999999 * 0.0003, 1e-15);
    // Outside the band: the full-coverage extremes bound the step; none left gives 1e-4.
    EXPECT_EQ(choose_az_contour_radial_step(m, 0.0250), 1e-4);
}

TEST(PostprocessAirgap, PointSamplingOfAzAndTheFieldOnACircle) {
    const auto m = gap_mesh(360.0, 720);
    const auto records = collect_airgap_triangle_records(m);
    ASSERT_EQ(records.size(), 720u * 8u);
    const testing::HarmonicField f;
    const auto az = testing::nodal_values(m, f);
    const double r = 0.0211, th = 0.3;
    const auto a = sample_az_on_airgap(records, az, r * std::cos(th), r * std::sin(th));
    ASSERT_TRUE(a.has_value());
    EXPECT_NEAR(*a, f(r * std::cos(th), r * std::sin(th)), 1e-4 * std::fabs(*a));
    EXPECT_FALSE(sample_az_on_airgap(records, az, 0.019, 0.0).has_value());  // rotor core

    // B on a circle from A_z on the band r -+ dr, against the analytic field
    // at every sample, in both senses of the samples.
    const AirgapLocator locator(collect_airgap_triangle_records(m));
    const uint64_t n = 720;
    for (double span : {2.0 * std::numbers::pi, -2.0 * std::numbers::pi}) {
        const auto c = torque::az_circle_field(locator, az, r, 5e-4, n, 0.25, span, false);
        ASSERT_FALSE(c.failed_theta.has_value());
        ASSERT_EQ(c.b_r.size(), n);
        double worst = 0.0;
        for (uint64_t k = 0; k < n; ++k) {
            const double t = (static_cast<double>(k) + 0.25) * span / static_cast<double>(n);
            // B_r = (1/r) dA/dtheta, B_t = -dA/dr of the analytic field.
            const double u = f.a * f.p * std::pow(r, f.p), v = f.b * f.p * std::pow(r, -f.p);
            const double b_r = (-u * std::sin(f.p * t) + v * std::cos(f.p * t)) / r;
            const double b_t = -(u * std::cos(f.p * t) - v * std::sin(f.p * t)) / r;
            worst = std::max({worst, std::fabs(c.b_r[k] - b_r) / std::hypot(b_r, b_t),
                              std::fabs(c.b_t[k] - b_t) / std::hypot(b_r, b_t)});
            EXPECT_EQ(m.regions[c.triangle[k]], Region::Airgap);
        }
        EXPECT_LT(worst, 1e-3) << "span " << span;
    }
    // A band circle leaving the gap (20..22 mm) fails the first sample it reaches.
    const auto out = torque::az_circle_field(locator, az, 0.0201, 5e-4, n, 0.0, 2.0 * std::numbers::pi, false);
    ASSERT_TRUE(out.failed_theta.has_value());
    EXPECT_EQ(*out.failed_theta, 0.0);
}

}  // namespace
}  // namespace strovane::postprocess
