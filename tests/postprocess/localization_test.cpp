// Weighted-stress contribution localisation: bin labels and sums against the
// weighted-stress record, the accumulator's binning and contributor order.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "annulus_fixture.hpp"
#include "postprocess/airgap.hpp"
#include "postprocess/nodal_b.hpp"
#include "postprocess/torque/localization.hpp"
#include "postprocess/torque/weighted_stress.hpp"
#include "support/env_guard.hpp"

namespace strovane::postprocess::torque {
namespace {

using localization::TriangleContribution;
using localization::WeightedStressContributionAccumulator;
using mesh::Region;
using strovane::testing::EnvGuard;

// Reconciles the localisation bins with the torque they came from, then pins the binning rules on
// hand-made input. The first test meshes a 90-degree sector, computes the weighted-stress torque
// with localisation switched on, and uses the three summing helpers on the radial, angular and
// interface bins. Those three families split the same triangles in different ways, so their sums
// must agree with one another and with the record. The second test skips the mesh and hands four
// triangles to the accumulator, where bin edges, angle wrapping and ties can be placed exactly.
double sum_torque(const std::vector<LocalizationBin>& bins) {
    double s = 0.0;
    for (const auto& b : bins) s += b.torque_nm;
    return s;
}
// Adds the stored magnitudes instead of taking the magnitude of a sum, because contributions of
// opposite sign cancel in torque_nm but not here.
double sum_abs(const std::vector<LocalizationBin>& bins) {
    double s = 0.0;
    for (const auto& b : bins) s += b.abs_torque_nm;
    return s;
}
uint64_t sum_count(const std::vector<LocalizationBin>& bins) {
    uint64_t s = 0;
    for (const auto& b : bins) s += b.element_count;
    return s;
}

TEST(WeightedStressLocalization, BinsOfASectorModelAddUpToTheTorque) {
    strovane::testing::AnnulusSpec spec;
    // The five air-gap layers are 0.4 mm thick between 20 and 22 mm, so each covers one 20 %
    // radial bin.
    spec.ring_radii_m = {0.019, 0.020, 0.0204, 0.0208, 0.0212, 0.0216, 0.022, 0.023};
    spec.layer_regions = {Region::RotorCore, Region::Airgap, Region::Airgap,    Region::Airgap,
                          Region::Airgap,    Region::Airgap, Region::StatorYoke};
    // Columns are 90 / 60 = 1.5 degrees wide, with two triangles per layer in each, which gives
    // 120 triangles per layer.
    spec.divisions = 60;
    spec.span_deg = 90.0;
    spec.n_pole_pitches = 1;
    mesh::TriMesh m = strovane::testing::make_annulus(spec);
    // The gap radii in the mesh info are in millimetres, while the ring radii above are in metres.
    m.info.airgap_inner_radius_mm = 20.0;
    m.info.airgap_outer_radius_mm = 22.0;
    strovane::testing::HarmonicField f;
    f.a = 25.0;
    f.b = 4e-6;
    // Rotate the field so that contributions change sign across the span.
    const auto az = strovane::testing::nodal_values(m, [&](double x, double y) {
        const double c = std::cos(0.3), s = std::sin(0.3);
        return f(c * x - s * y, s * x + c * y) + 0.002 * x;
    });
    const auto ef = compute_element_fields(m, az);

    EnvGuard g;
    // A switch may come in under either prefix, so both are cleared; one inherited from the shell
    // would change the field source or the domain.
    for (const char* p : {"VOLNIX_STROVANE_", "STROVANE_"}) {
        g.unset(std::string(p) + "WEIGHTED_STRESS_AIRGAP_ONLY");
        g.unset(std::string(p) + "WEIGHTED_STRESS_AZ_FIELD");
        g.unset(std::string(p) + "WEIGHTED_STRESS_ELEMENT_B");
        g.unset(std::string(p) + "WEIGHTED_STRESS_BOUNDARY_WEDGE_TAPER");
    }
    // The localisation is an optional part of the record, and the has_value check below relies on
    // this switch.
    g.set("STROVANE_WEIGHTED_STRESS_LOCALIZATION", "1");
    ::testing::internal::CaptureStderr();
    const auto d = compute_weighted_stress_torque(m, ef, az, 40.0, 4);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(d.status, "ok");
    ASSERT_TRUE(d.contribution_localization.has_value());
    const auto& loc = *d.contribution_localization;
    EXPECT_EQ(loc.field_source, d.field_source);

    ASSERT_EQ(loc.radial_bins.size(), 5u);
    EXPECT_EQ(loc.radial_bins[0].label, "radial_0_20_rotor_side");
    EXPECT_EQ(loc.radial_bins[4].label, "radial_80_100_stator_side");
    ASSERT_EQ(loc.angular_bins.size(), 24u);
    EXPECT_EQ(loc.angular_bins[0].label, "angular_00");
    EXPECT_EQ(loc.angular_bins[23].label, "angular_23");
    ASSERT_EQ(loc.interface_bins.size(), 10u);
    const std::vector<std::string> iface = {"rotor_boundary",     "slot_mouth_boundary",
                                            "tooth_tip_boundary", "slot_mouth_tooth_tip_boundary",
                                            "yoke_boundary",      "slot_domain",
                                            "inner_airgap_bulk",  "mid_airgap_bulk",
                                            "outer_airgap_bulk",  "other"};
    for (size_t i = 0; i < iface.size(); ++i) EXPECT_EQ(loc.interface_bins[i].label, iface[i]);
    // "other" collects classes without a bin of their own, so on a real mesh it stays empty.
    EXPECT_EQ(loc.interface_bins[9].element_count, 0u);
    EXPECT_EQ(loc.interface_bins[0].element_count, 120u);  // layer touching the rotor core
    EXPECT_EQ(loc.interface_bins[4].element_count, 120u);  // layer touching the yoke

    // The tolerance scales with the sum of magnitudes, since the net torque can be small through
    // cancellation while rounding follows the size of the terms.
    const double tol = 1e-9 * loc.total_abs_torque_nm;
    for (const auto* bins : {&loc.radial_bins, &loc.angular_bins, &loc.interface_bins}) {
        EXPECT_NEAR(sum_torque(*bins), d.modeled_torque_nm, tol);
        EXPECT_NEAR(sum_abs(*bins), loc.total_abs_torque_nm, tol);
        EXPECT_EQ(sum_count(*bins), d.airgap_element_count);
    }
    EXPECT_NEAR(loc.positive_torque_nm + loc.negative_torque_nm, d.modeled_torque_nm, tol);
    EXPECT_GT(loc.positive_torque_nm, 0.0);
    EXPECT_LT(loc.negative_torque_nm, 0.0);
    // Every angular bin of a 90-degree span (3.75 degrees wide) holds its
    // 2.5 columns of triangles.
    for (const auto& b : loc.angular_bins) EXPECT_GE(b.element_count, 20u) << b.label;

    ASSERT_EQ(loc.top_abs_contributors.size(), 16u);
    for (size_t i = 1; i < 16; ++i)
        EXPECT_GE(loc.top_abs_contributors[i - 1].abs_contribution_nm, loc.top_abs_contributors[i].abs_contribution_nm);
    // The interface bins cover every triangle, so the largest of their maxima must be the very
    // value heading the contributor list, and exact equality holds.
    double largest = 0.0;
    for (const auto& b : loc.interface_bins) largest = std::max(largest, b.max_abs_contribution_nm);
    EXPECT_EQ(loc.top_abs_contributors[0].abs_contribution_nm, largest);
    for (const auto& t : loc.top_abs_contributors) {
        EXPECT_EQ(t.region, "Airgap");
        EXPECT_GE(t.theta_mech_deg, 0.0);
        EXPECT_LT(t.theta_mech_deg, 90.0);
        EXPECT_GE(t.weight_centroid, 0.0);
        EXPECT_LE(t.weight_centroid, 1.0);
        EXPECT_GT(t.grad_w_mag_per_m, 0.0);
    }
}

TEST(WeightedStressLocalization, AccumulatorBinningAndOrder) {
    WeightedStressContributionAccumulator acc("element_b");
    // Builds a triangle at radius 0.02 and angle theta with a field along x. The span of 90
    // degrees makes an angular bin 3.75 degrees wide.
    auto tri = [](uint64_t index, double c, double rho, double theta, std::string_view cls) {
        TriangleContribution t;
        t.contribution_nm = c;
        t.interface_class = cls;
        t.radial_fraction = rho;
        t.centroid_r = 0.02;
        t.centroid_x = 0.02 * std::cos(theta);
        t.centroid_y = 0.02 * std::sin(theta);
        t.bx = 1.0;
        t.triangle_index = index;
        t.span_rad = std::numbers::pi / 2.0;
        return t;
    };
    const double deg = std::numbers::pi / 180.0;
    acc.add(tri(0, 0.0, 0.0, 1.0 * deg, "mid_airgap_bulk"));   // zero counts as positive
    acc.add(tri(1, -2.0, 1.0, -1.0 * deg, "rotor_boundary"));  // wraps to 89 degrees
    acc.add(tri(2, 2.0, 0.5, 46.0 * deg, "not_a_class"));      // goes to "other"
    // The angle sits 1e-9 rad past the first bin edge, so rounding cannot drop it back into bin 0.
    acc.add(tri(3, 1.0, 0.2, 3.75 * deg + 1e-9, "slot_domain"));
    const auto loc = acc.finish();
    EXPECT_EQ(loc.field_source, "element_b");
    // The magnitudes add up to 0 + 2 + 2 + 1 = 5, the positive terms to 0 + 2 + 1 = 3.
    EXPECT_EQ(loc.total_abs_torque_nm, 5.0);
    EXPECT_EQ(loc.positive_torque_nm, 3.0);
    EXPECT_EQ(loc.negative_torque_nm, -2.0);
    EXPECT_EQ(loc.radial_bins[0].element_count, 1u);  // rho 0
    EXPECT_EQ(loc.radial_bins[1].element_count, 1u);  // rho 0.2
    EXPECT_EQ(loc.radial_bins[2].element_count, 1u);  // rho 0.5
    // A fraction of exactly 1 belongs to the last bin, not to a sixth one.
    EXPECT_EQ(loc.radial_bins[4].element_count, 1u);  // rho 1
    EXPECT_EQ(loc.angular_bins[0].element_count, 1u);
    EXPECT_EQ(loc.angular_bins[1].element_count, 1u);
    // 46 / 3.75 = 12.3 gives bin 12, and the wrapped 89 / 3.75 = 23.7 gives bin 23.
    EXPECT_EQ(loc.angular_bins[12].element_count, 1u);
    EXPECT_EQ(loc.angular_bins[23].element_count, 1u);
    EXPECT_EQ(loc.interface_bins[9].element_count, 1u);
    // This bin holds only the zero contribution, so its maximum stays at 0.
    EXPECT_EQ(loc.interface_bins[7].positive_torque_nm, 0.0);
    EXPECT_EQ(loc.interface_bins[7].max_abs_contribution_nm, 0.0);
    EXPECT_EQ(loc.interface_bins[0].negative_torque_nm, -2.0);
    EXPECT_EQ(loc.interface_bins[0].max_abs_contribution_nm, 2.0);
    // Largest |c| first; the tie between triangles 1 and 2 keeps their order.
    ASSERT_EQ(loc.top_abs_contributors.size(), 4u);
    EXPECT_EQ(loc.top_abs_contributors[0].triangle_index, 1u);
    EXPECT_EQ(loc.top_abs_contributors[1].triangle_index, 2u);
    EXPECT_EQ(loc.top_abs_contributors[2].triangle_index, 3u);
    EXPECT_EQ(loc.top_abs_contributors[3].triangle_index, 0u);
    EXPECT_NEAR(loc.top_abs_contributors[0].theta_mech_deg, 89.0, 1e-9);
    EXPECT_EQ(loc.top_abs_contributors[0].interface_class, "rotor_boundary");
    EXPECT_EQ(loc.top_abs_contributors[0].region, "Airgap");
    // A unit field along x seen at 1 degree has the radial part cos and the tangential part -sin.
    EXPECT_NEAR(loc.top_abs_contributors[3].b_r_t, std::cos(1.0 * deg), 1e-12);
    EXPECT_NEAR(loc.top_abs_contributors[3].b_t_t, -std::sin(1.0 * deg), 1e-12);
}

}  // namespace
}  // namespace strovane::postprocess::torque
