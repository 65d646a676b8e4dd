// Energy functional on hand-made meshes with uniform fields per triangle.
#include <gtest/gtest.h>

#include <cmath>

#include "common/numeric.hpp"
#include "solve/nonlinear/energy.hpp"
#include "support/env_guard.hpp"

namespace strovane {
namespace {

constexpr double kPi = 3.141592653589793;

// Corners are in metres. The tests fill this by position in braces, so the field order matters,
// and leaving out the last value gives a triangle without current.
struct Tri {
    mesh::Point a, b, c;
    mesh::Region region;
    materials::MaterialProps mat;
    double j = 0.0;
};

// Three index spaces must stay in step: mats and j run parallel to the mesh's triangles and
// regions, while az runs parallel to its nodes.
struct Fixture {
    mesh::TriMesh mesh;
    std::vector<materials::MaterialProps> mats;
    std::vector<double> j;
    std::vector<double> az;
};

// A_z = gx x + gy y at every node: B = (gy, -gx) in every triangle.
Fixture build(const std::vector<Tri>& tris, double gx, double gy, uint32_t pitches, double magnet_outer_mm = 0.0,
              double embrace = 1.0) {
    Fixture f;
    for (const auto& t : tris) {
        // Taken before the corners are added, so it is the index of this triangle's first node.
        // Triangles share no nodes: the third one gets nodes 6, 7 and 8.
        const uint64_t base = f.mesh.nodes.size();
        for (const auto& p : {t.a, t.b, t.c}) {
            f.mesh.nodes.push_back(p);
            f.az.push_back(gx * p[0] + gy * p[1]);
        }
        f.mesh.triangles.push_back({base, base + 1, base + 2});
        f.mesh.regions.push_back(t.region);
        f.mats.push_back(t.mat);
        f.j.push_back(t.j);
    }
    f.mesh.info.n_pole_pitches = pitches;
    f.mesh.info.magnet_outer_radius_mm = magnet_outer_mm;
    f.mesh.info.magnet_embrace = embrace;
    return f;
}

materials::MaterialProps linear(double mu_r) {
    materials::MaterialProps m;
    m.mu_r = mu_r;
    // Reluctivity for B in tesla, so that nu * B^2 / 2 is the energy per cubic metre the tests
    // expect.
    m.nu = 1.0 / (numeric::kMu0 * mu_r);
    return m;
}

materials::MaterialProps magnet(double angle) {
    auto m = linear(1.05);
    m.br_t = 1.2;
    m.magnetization_angle = angle;
    return m;
}

mesh::Point polar(double r_mm, double deg) {
    // Millimetres and degrees in, metres out: radius 15 at 36 degrees gives about (0.01214,
    // 0.00882).
    return {r_mm * 1e-3 * std::cos(deg * kPi / 180.0), r_mm * 1e-3 * std::sin(deg * kPi / 180.0)};
}

TEST(EnergyFunctional, FieldEnergyCurrentWorkAndMachineScale) {
    testing::EnvGuard env;
    // A value inherited from the shell would add the diagnostic, which must be absent at the end,
    // or rescale the magnet work.
    env.unset("VOLNIX_STROVANE_PM_SIDEWALL_QUADRATURE_DIAGNOSTIC");
    env.unset("STROVANE_PM_SIDEWALL_QUADRATURE_DIAGNOSTIC");
    env.unset("VOLNIX_STROVANE_PM_SOURCE_WORK_SCALE");
    // Two 1 mm^2 right triangles (area 0.5e-6 m^2 each), steel and winding.
    const double gx = 0.0, gy = 0.5;  // B = (0.5, 0) T
    // The tooth leaves j at zero, so current work can come from the winding alone.
    const auto f = build({{{0.01, 0.0}, {0.011, 0.0}, {0.01, 0.001}, mesh::Region::StatorTooth, linear(1000.0)},
                          {{0.02, 0.0}, {0.021, 0.0}, {0.02, 0.001}, mesh::Region::SlotWinding, linear(1.0), 4e6}},
                         gx, gy, 2);
    const auto e = solve::compute_energy_functional_summary(50.0, f.mesh, f.mats, f.j, f.az, 8);
    // 50 mm of length in metres, times 8 poles over the 2 modelled pole pitches, which is the
    // scale factor of 4 checked below.
    const double machine = 0.05 * 4.0;
    const double area = 0.5e-6;
    // nu * B^2 / 2 times the volume, with B^2 = 0.25. The slot holds about 9.95e-3 J and the
    // tooth, 1000 times more permeable, a thousandth of that.
    const double w_tooth = 0.5 * f.mats[0].nu * 0.25 * area * machine;
    const double w_slot = 0.5 * f.mats[1].nu * 0.25 * area * machine;
    // A linear A_z integrates exactly to its nodal mean times the area. The nodes hold 0, 0 and
    // 5e-4, so the mean is about 1.67e-4 and the work about 6.67e-5 J.
    const double a_mean = (0.0 + 0.0 + 0.5 * 0.001) / 3.0;
    const double w_j = 4e6 * a_mean * area * machine;
    EXPECT_EQ(e.scale_factor, 4.0);
    EXPECT_NEAR(e.field_energy_by_region_j.stator_tooth_j, w_tooth, 1e-15);
    EXPECT_NEAR(e.field_energy_by_region_j.slot_winding_j, w_slot, 1e-12);
    EXPECT_NEAR(e.field_energy_j, w_tooth + w_slot, 1e-12);
    EXPECT_NEAR(e.current_source_work_j, w_j, 1e-15);
    EXPECT_EQ(e.pm_source_work_j, 0.0);
    EXPECT_EQ(e.pm_self_energy_j, 0.0);
    // Source work less field energy, negative here because the imposed field is not the one this
    // current would produce.
    EXPECT_NEAR(e.coenergy_j, w_j - (w_tooth + w_slot), 1e-12);
    EXPECT_NEAR(e.potential_energy_j, -e.coenergy_j, 1e-15);
    EXPECT_NEAR(e.coenergy_by_region_j.slot_winding_j, w_j - w_slot, 1e-12);
    EXPECT_EQ(e.field_energy_magnet_detail_j.radial_middle_j, 0.0);
    EXPECT_FALSE(e.pm_sidewall_quadrature_diagnostic.has_value());
}

// Four magnet triangles of one pole magnetised radially at 0 degrees,
// two at the inner radius and two at the outer, near and away from the side.
std::vector<Tri> pole_magnets() {
    const auto m = magnet(0.0);
    // The order is relied on: the sidewall test expects index 3, the outer triangle at 36 degrees.
    // Centroids lie near radius 14.73 mm for the inner pair and 15.58 mm for the outer.
    return {{polar(14.6, -2), polar(14.6, 2), polar(15.0, 0), mesh::Region::Magnet, m},
            {polar(14.6, 34), polar(14.6, 38), polar(15.0, 36), mesh::Region::Magnet, m},
            {polar(15.4, -2), polar(15.4, 2), polar(15.95, 0), mesh::Region::Magnet, m},
            {polar(15.4, 34), polar(15.4, 38), polar(15.95, 36), mesh::Region::Magnet, m}};
}

TEST(EnergyFunctional, MagnetWorkZonesAndSourceScale) {
    testing::EnvGuard env;
    env.unset("VOLNIX_STROVANE_PM_SIDEWALL_QUADRATURE_DIAGNOSTIC");
    env.unset("STROVANE_PM_SIDEWALL_QUADRATURE_DIAGNOSTIC");
    env.unset("VOLNIX_STROVANE_PM_SOURCE_WORK_SCALE");
    const auto f = build(pole_magnets(), 0.0, -0.8, 4, 16.0, 0.8);  // B = (-0.8, 0): against the remanence
    const auto e = solve::compute_energy_functional_summary(20.0, f.mesh, f.mats, f.j, f.az, 4);
    EXPECT_LT(e.pm_source_work_j, 0.0);
    EXPECT_GT(e.pm_self_energy_j, 0.0);
    const auto& d = e.field_energy_magnet_detail_j;
    // The radial and the angular zones each split the same energy, and the mesh holds only
    // magnets, so either set must add up to the whole.
    EXPECT_NEAR(d.radial_inner_j + d.radial_middle_j + d.radial_outer_j, e.field_energy_j, 1e-15);
    EXPECT_NEAR(d.angular_edge_j + d.angular_interior_j, e.field_energy_j, 1e-15);
    EXPECT_GT(d.radial_inner_j, 0.0);
    EXPECT_GT(d.radial_outer_j, 0.0);
    EXPECT_GT(d.angular_edge_j, 0.0);
    EXPECT_GT(d.angular_interior_j, 0.0);
    // No triangle carries current, so the magnets are the only source. Their self energy is
    // reported apart and does not enter this balance.
    EXPECT_NEAR(e.coenergy_j, e.pm_source_work_j - e.field_energy_j, 1e-15);
    EXPECT_NEAR(e.coenergy_magnet_detail_j.angular_edge_j + e.coenergy_magnet_detail_j.angular_interior_j, e.coenergy_j,
                1e-15);

    // The blanks check that the number is still read when padded. Zero removes the magnet work
    // altogether, hence the exact comparison.
    env.set("VOLNIX_STROVANE_PM_SOURCE_WORK_SCALE", " 0 ");
    const auto z = solve::compute_energy_functional_summary(20.0, f.mesh, f.mats, f.j, f.az, 4);
    EXPECT_EQ(z.pm_source_work_j, 0.0);
    // The scale acts on the work alone, so the self energy must be bit for bit the same.
    EXPECT_EQ(z.pm_self_energy_j, e.pm_self_energy_j);
}

TEST(EnergyFunctional, SidewallQuadrature) {
    testing::EnvGuard env;
    env.unset("VOLNIX_STROVANE_PM_SOURCE_WORK_SCALE");
    // Both spellings of each setting are cleared, because either is honoured: this test sets one
    // switch with the longer prefix and a scale with the shorter.
    for (const char* n : {"PM_SOURCE_SCALE", "FIELD_SCALE", "COENERGY_SCALE", "SIDE_WINDOW_MM", "CORNER_WINDOW_MM",
                          "RADIAL_DEPTH_MM"}) {
        env.unset(std::string("VOLNIX_STROVANE_PM_SIDEWALL_QUADRATURE_") + n);
        env.unset(std::string("STROVANE_PM_SIDEWALL_QUADRATURE_") + n);
    }
    env.unset("STROVANE_PM_SIDEWALL_QUADRATURE_DIAGNOSTIC");
    env.set("VOLNIX_STROVANE_PM_SIDEWALL_QUADRATURE_DIAGNOSTIC", "1");
    // Embrace 0.8 of 90 degrees: the magnet side at 36 degrees; the outer
    // triangle at 36 degrees has its centroid within the radial depth.
    const auto f = build(pole_magnets(), 0.0, -0.8, 4, 16.0, 0.8);
    const auto e = solve::compute_energy_functional_summary(20.0, f.mesh, f.mats, f.j, f.az, 4);
    ASSERT_TRUE(e.pm_sidewall_quadrature_diagnostic.has_value());
    const auto& d = *e.pm_sidewall_quadrature_diagnostic;
    EXPECT_EQ(d.pm_source_scale, 1.4667);
    EXPECT_EQ(d.field_scale, 1.4667);
    EXPECT_EQ(d.coenergy_scale, 1.0);
    ASSERT_EQ(d.selected_count, 1u);
    ASSERT_EQ(d.selected_elements.size(), 1u);
    // Index 1 is as near the side, but its centroid is about 1.27 mm below the 16 mm outer radius,
    // against 0.42 mm for index 3.
    EXPECT_EQ(d.selected_elements[0].tri_idx, 3u);
    EXPECT_EQ(d.selected_elements[0].region, "magnet");
    EXPECT_NEAR(d.scaled_field_energy_j, 1.4667 * d.base_field_energy_j, 1e-18);
    EXPECT_NEAR(d.scaled_pm_source_work_j, 1.4667 * d.base_pm_source_work_j, 1e-18);

    // Giving a coenergy scale replaces the default scaling of the field, so field_scale falls from
    // 1.4667 to 1.0.
    env.set("STROVANE_PM_SIDEWALL_QUADRATURE_COENERGY_SCALE", "1.2");
    const auto c = solve::compute_energy_functional_summary(20.0, f.mesh, f.mats, f.j, f.az, 4);
    const auto& dc = *c.pm_sidewall_quadrature_diagnostic;
    EXPECT_EQ(dc.field_scale, 1.0);
    EXPECT_EQ(dc.scaled_field_energy_j, dc.base_field_energy_j);
    EXPECT_NEAR(dc.scaled_coenergy_j, 1.2 * dc.base_coenergy_j, 1e-15);
    // The correction is part of the reported total. Taking the first run's delta away must give
    // the second run's unscaled field energy.
    EXPECT_NEAR(c.field_energy_j, e.field_energy_j - d.field_energy_delta_j, 1e-15);
}

}  // namespace
}  // namespace strovane
