#include "solve/problem/rotor_regions.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "polar_fixture.hpp"

namespace strovane::solve {
namespace {

using strovane::testing::kCellDeg;
using strovane::testing::kFixturePi;

constexpr size_t kCells = 96;      // 3.75-degree cells of the full circle
constexpr size_t kMagnetRing = 2;  // ring 14.5-16 mm
constexpr size_t kRingTriangles = 2 * kCells;

struct Fixture {
    mesh::TriMesh mesh = strovane::testing::polar_fixture_mesh();
    std::vector<std::array<double, 2>> centroids;
    Fixture() {
        for (const auto& t : mesh.triangles) {
            const auto& a = mesh.nodes[t[0]];
            const auto& b = mesh.nodes[t[1]];
            const auto& c = mesh.nodes[t[2]];
            centroids.push_back({(a[0] + b[0] + c[0]) / 3.0 * 1e-3, (a[1] + b[1] + c[1]) / 3.0 * 1e-3});
        }
    }
    // Index of the first triangle of cell j of the magnet ring.
    static size_t ring_triangle(size_t j) { return kMagnetRing * kRingTriangles + 2 * (j % kCells); }
};

size_t count(const std::vector<mesh::Region>& tags, mesh::Region r) {
    return static_cast<size_t>(std::count(tags.begin(), tags.end(), r));
}

TEST(RotatedRotorRegions, HandCountAtSeveralAngles) {
    Fixture f;
    const auto config = strovane::testing::polar_fixture_config();
    // By hand: each pole covers the 20 cells from -37.5 to 37.5 degrees of its
    // axis (the window is +-37.57 degrees, the outer centroids sit at about
    // +-36.9), two triangles per cell: 4 x 40 = 160 Magnet triangles of the
    // 192 in the ring. Rotating by whole cells shifts that set cell for cell.
    for (int shift : {0, 1, 5, 12, 24, 95}) {
        SCOPED_TRACE(shift);
        const double angle = shift * kCellDeg * kFixturePi / 180.0;
        auto r = rotated_rotor_regions(f.mesh.regions, f.centroids, config, angle);
        ASSERT_TRUE(r.ok()) << r.error();
        const auto& tags = *r;
        ASSERT_EQ(tags.size(), f.mesh.regions.size());
        size_t ring_magnets = 0;
        for (size_t j = 0; j < kCells; ++j) {
            const bool expected =
                f.mesh.regions[Fixture::ring_triangle((j + kCells - static_cast<size_t>(shift)) % kCells)] ==
                mesh::Region::Magnet;
            for (size_t k = 0; k < 2; ++k) {
                const mesh::Region got = tags[Fixture::ring_triangle(j) + k];
                EXPECT_EQ(got, expected ? mesh::Region::Magnet : mesh::Region::Airgap) << "cell " << j;
                ring_magnets += got == mesh::Region::Magnet;
            }
        }
        EXPECT_EQ(ring_magnets, 160u);
        EXPECT_EQ(count(tags, mesh::Region::Magnet), 160u);
        // Nothing outside the ring moves.
        for (size_t t = 0; t < tags.size(); ++t) {
            if (t < kMagnetRing * kRingTriangles || t >= (kMagnetRing + 1) * kRingTriangles) {
                ASSERT_EQ(tags[t], f.mesh.regions[t]) << t;
            }
        }
    }
}

TEST(RotatedRotorRegions, HalfPolePitchSwapsCentresAndGaps) {
    Fixture f;
    auto r = rotated_rotor_regions(f.mesh.regions, f.centroids, strovane::testing::polar_fixture_config(),
                                   45.0 * kFixturePi / 180.0);
    ASSERT_TRUE(r.ok()) << r.error();
    // Cell 0 (0-3.75 deg) sat on pole 0's axis; cell 12 (45-48.75 deg) between poles.
    EXPECT_EQ(f.mesh.regions[Fixture::ring_triangle(0)], mesh::Region::Magnet);
    EXPECT_EQ((*r)[Fixture::ring_triangle(0)], mesh::Region::Airgap);
    EXPECT_EQ(f.mesh.regions[Fixture::ring_triangle(11)], mesh::Region::Airgap);
    EXPECT_EQ((*r)[Fixture::ring_triangle(11)], mesh::Region::Magnet);
    EXPECT_EQ(count(*r, mesh::Region::Magnet), 160u);
}

TEST(RotatedRotorRegions, OnlyMagnetAndAirgapTagsInTheRingChange) {
    Fixture f;
    // A RotorCore tag inside the ring radius stays; the list is cut to the shorter input.
    f.mesh.regions[Fixture::ring_triangle(40)] = mesh::Region::RotorCore;
    auto centroids = f.centroids;
    centroids.pop_back();
    auto r = rotated_rotor_regions(f.mesh.regions, centroids, strovane::testing::polar_fixture_config(), 0.0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), centroids.size());
    EXPECT_EQ((*r)[Fixture::ring_triangle(40)], mesh::Region::RotorCore);
}

TEST(RotatedRotorRegions, FullEmbraceAndGenericTopology) {
    Fixture f;
    auto config = strovane::testing::polar_fixture_config();
    config.rotor.magnet_width_mm = 1000.0;  // embrace clamped to 1: the whole ring is magnet
    auto r = rotated_rotor_regions(f.mesh.regions, f.centroids, config, 0.3);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(count(*r, mesh::Region::Magnet), kRingTriangles);

    config.topology = "IPM";
    auto g = rotated_rotor_regions(f.mesh.regions, f.centroids, config, 0.0);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error(),
              "strovane topology 'IPM' does not support fixed-mesh IPM rotor-region rotation in this solver "
              "configuration");
}

}  // namespace
}  // namespace strovane::solve
