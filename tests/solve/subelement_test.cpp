// Magnet sub-element fractions on hand-placed triangles of the magnet ring.
#include <gtest/gtest.h>

#include <cmath>

#include "polar_fixture.hpp"
#include "solve/problem/subelement.hpp"

namespace strovane {
namespace {

constexpr double kPi = 3.141592653589793;

mesh::Point polar(double r_mm, double deg) {
    const double a = deg * kPi / 180.0;
    return {r_mm * 1e-3 * std::cos(a), r_mm * 1e-3 * std::sin(a)};
}

struct RingCase {
    mesh::TriMesh mesh;
    std::vector<std::array<double, 2>> centroids;
    void add(const mesh::Point& a, const mesh::Point& b, const mesh::Point& c, mesh::Region tag) {
        const uint64_t base = mesh.nodes.size();
        mesh.nodes.insert(mesh.nodes.end(), {a, b, c});
        mesh.triangles.push_back({base, base + 1, base + 2});
        mesh.regions.push_back(tag);
        centroids.push_back({(a[0] + b[0] + c[0]) / 3.0, (a[1] + b[1] + c[1]) / 3.0});
    }
};

// Polar fixture rotor: magnets between 14.5 and 16 mm, 4 poles; the width
// is set so that the embrace is exactly 0.5 (half window 22.5 degrees).
motor::MotorConfig half_embrace_config() {
    auto c = testing::polar_fixture_config();
    const double r_mid = c.rotor.OD_mm / 2.0 + c.rotor.magnet_thickness_mm / 2.0;
    c.rotor.magnet_width_mm = 0.5 * r_mid * (2.0 * kPi / 4.0);
    return c;
}

TEST(MagnetSubelement, WindowCoverageAndRetag) {
    RingCase rc;
    // 0: wholly inside the window about the pole at 0 degrees.
    rc.add(polar(14.8, -5), polar(14.8, 5), polar(15.7, 0), mesh::Region::Magnet);
    // 1: symmetric about the window edge at 22.5 degrees: half covered.
    rc.add(polar(14.8, 20.5), polar(14.8, 24.5), polar(15.7, 22.5), mesh::Region::Magnet);
    // 2: air-gap triangle overlapping the same edge: retagged Magnet.
    rc.add(polar(14.8, 21.5), polar(14.8, 25.5), polar(15.7, 23.5), mesh::Region::Airgap);
    // 3: air gap wholly between two magnets: untouched.
    rc.add(polar(14.8, 40), polar(14.8, 50), polar(15.7, 45), mesh::Region::Airgap);
    // 4: magnet triangle outside the ring radii keeps fraction 0.
    rc.add(polar(16.2, -3), polar(16.2, 3), polar(16.8, 0), mesh::Region::Magnet);
    // 5: zero-area magnet triangle.
    rc.add(polar(15.0, 0), polar(15.0, 0), polar(15.5, 0), mesh::Region::Magnet);
    // 6: steel in the ring is not a candidate.
    rc.add(polar(14.8, -5), polar(14.8, 5), polar(15.7, 0), mesh::Region::RotorCore);

    ::testing::internal::CaptureStderr();
    const auto fr = solve::magnet_subelement_fractions(rc.mesh, rc.centroids, half_embrace_config(), 0.0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(fr.has_value());
    ASSERT_EQ(fr->size(), 7u);
    EXPECT_NEAR((*fr)[0], 1.0, 1e-12);
    EXPECT_NEAR((*fr)[1], 0.5, 1e-9);
    EXPECT_GT((*fr)[2], 0.0);
    EXPECT_LT((*fr)[2], 0.5);
    EXPECT_EQ((*fr)[3], 0.0);
    EXPECT_EQ((*fr)[4], 0.0);
    EXPECT_EQ((*fr)[5], 0.0);
    EXPECT_EQ((*fr)[6], 0.0);
    EXPECT_EQ(rc.mesh.regions[1], mesh::Region::Magnet);
    EXPECT_EQ(rc.mesh.regions[2], mesh::Region::Magnet);
    EXPECT_EQ(rc.mesh.regions[3], mesh::Region::Airgap);
    EXPECT_EQ(rc.mesh.regions[6], mesh::Region::RotorCore);
    EXPECT_EQ(err.rfind("  magnet_subelement: rotor_angle_deg=0.0000 weighted_area_mm2=", 0), 0u) << err;
    EXPECT_NE(err.find(" upgraded_airgap=1\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(MagnetSubelement, WindowFollowsRotorAngle) {
    RingCase rc;
    rc.add(polar(14.8, -5), polar(14.8, 5), polar(15.7, 0), mesh::Region::Magnet);
    rc.add(polar(14.8, 40), polar(14.8, 50), polar(15.7, 45), mesh::Region::Magnet);
    ::testing::internal::CaptureStderr();
    // Rotor turned by 45 degrees: the pole axes sit at 45, 135, ... degrees.
    const auto fr = solve::magnet_subelement_fractions(rc.mesh, rc.centroids, half_embrace_config(), kPi / 4.0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(fr.has_value());
    EXPECT_EQ((*fr)[0], 0.0);
    EXPECT_NEAR((*fr)[1], 1.0, 1e-12);
    EXPECT_EQ(err.rfind("  magnet_subelement: rotor_angle_deg=45.0000 ", 0), 0u) << err;
}

TEST(MagnetSubelement, NoFractionsOutsideSurfaceMagnetModel) {
    RingCase rc;
    rc.add(polar(14.8, -5), polar(14.8, 5), polar(15.7, 0), mesh::Region::Airgap);
    {
        auto c = half_embrace_config();
        c.topology = "ipm";
        ::testing::internal::CaptureStderr();
        const auto fr = solve::magnet_subelement_fractions(rc.mesh, rc.centroids, c, 0.0);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(fr.has_value());
        EXPECT_EQ(err,
                  "strovane: skipping SPM magnet-fill fractions: strovane topology 'ipm' does not support SPM "
                  "magnet-embrace fallback in this solver configuration\n");
    }
    {
        auto c = half_embrace_config();
        c.rotor.magnet_width_mm = 0.0;
        ::testing::internal::CaptureStderr();
        const auto fr = solve::magnet_subelement_fractions(rc.mesh, rc.centroids, c, 0.0);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(fr.has_value());
    }
    EXPECT_EQ(rc.mesh.regions[0], mesh::Region::Airgap);
}

}  // namespace
}  // namespace strovane
