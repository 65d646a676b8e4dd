#include "solve/problem/rotor_regions.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "mesh/geometry.hpp"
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
        for (auto& p : mesh.nodes) p = {p[0] * 1e-3, p[1] * 1e-3};
        for (const auto& t : mesh.triangles) {
            const auto& a = mesh.nodes[t[0]];
            const auto& b = mesh.nodes[t[1]];
            const auto& c = mesh.nodes[t[2]];
            centroids.push_back({(a[0] + b[0] + c[0]) / 3.0, (a[1] + b[1] + c[1]) / 3.0});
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
        auto r = rotated_rotor_regions(f.mesh, f.centroids, 0.0, config, angle);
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
    auto r = rotated_rotor_regions(f.mesh, f.centroids, 0.0, strovane::testing::polar_fixture_config(),
                                   45.0 * kFixturePi / 180.0);
    ASSERT_TRUE(r.ok()) << r.error();
    // Cell 0 (0-3.75 deg) sat on pole 0's axis; cell 12 (45-48.75 deg) between poles.
    EXPECT_EQ(f.mesh.regions[Fixture::ring_triangle(0)], mesh::Region::Magnet);
    EXPECT_EQ((*r)[Fixture::ring_triangle(0)], mesh::Region::Airgap);
    EXPECT_EQ(f.mesh.regions[Fixture::ring_triangle(11)], mesh::Region::Airgap);
    EXPECT_EQ((*r)[Fixture::ring_triangle(11)], mesh::Region::Magnet);
    EXPECT_EQ(count(*r, mesh::Region::Magnet), 160u);
}

TEST(RotatedRotorRegions, OnlyTheRingChangesAndTheListIsCutToTheShorterInput) {
    Fixture f;
    // A RotorCore tag inside the ring radius stays at the mesh's own angle.
    f.mesh.regions[Fixture::ring_triangle(40)] = mesh::Region::RotorCore;
    auto centroids = f.centroids;
    centroids.pop_back();
    auto r = rotated_rotor_regions(f.mesh, centroids, 0.0, strovane::testing::polar_fixture_config(), 0.0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), centroids.size());
    EXPECT_EQ((*r)[Fixture::ring_triangle(40)], mesh::Region::RotorCore);
}

// Distance of an angle (degrees) from the nearest multiple of `pitch`.
double off_axis(double deg, double pitch) {
    const double u = deg / pitch;
    return std::fabs(u - std::round(u)) * pitch;
}

// An inset rotor's ring turns whole: its core teeth (two cells about each
// axis between the poles) land where the rotor takes them, in a sector too
// (a tooth turned out of it comes back a pole pitch on), and the magnets fill
// their windows beside them. Checked cell by cell against the drawing's own
// rule at the rotor angle.
TEST(RotatedRotorRegions, InsetCoreTurnsWithTheRotor) {
    struct Case {
        const char* name;
        uint32_t npp;
        double drawn_deg, rotor_deg;
    };
    const std::vector<Case> cases = {
        {"full, two cells on", 4, 0.0, 7.5},
        {"full, drawn at 30, turned back to 0", 4, 30.0, 0.0},
        {"full, half a turn and a cell", 4, 0.0, 183.75},
        {"one pole pitch, the tooth turned out and back in", 1, 0.0, 60.0},
        {"half sector drawn at 15", 2, 15.0, 97.5},
    };
    const auto config = strovane::testing::polar_fixture_config();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        strovane::testing::PolarMotorOptions o{c.npp, false, true};
        o.inset_core = true;
        o.rotor_angle_deg = c.drawn_deg;
        mesh::TriMesh m = strovane::testing::polar_motor_mesh(o);
        for (auto& p : m.nodes) p = {p[0] * 1e-3, p[1] * 1e-3};
        std::vector<std::array<double, 2>> centroids;
        for (size_t t = 0; t < m.triangles.size(); ++t) centroids.push_back(mesh::triangle_centroid(m, t));
        auto r = rotated_rotor_regions(m, centroids, c.drawn_deg * kFixturePi / 180.0, config,
                                       c.rotor_deg * kFixturePi / 180.0);
        ASSERT_TRUE(r.ok()) << r.error();
        size_t cores = 0;
        for (size_t t = 0; t < m.triangles.size(); ++t) {
            const double radius = std::hypot(centroids[t][0], centroids[t][1]) * 1e3;
            if (!(radius >= 14.5 && radius < 16.0)) {
                ASSERT_EQ((*r)[t], m.regions[t]) << t;
                continue;
            }
            const double rotor = std::atan2(centroids[t][1], centroids[t][0]) * 180.0 / kFixturePi - c.rotor_deg;
            const mesh::Region want = off_axis(rotor - 45.0, 90.0) <= 3.75 ? mesh::Region::RotorCore
                                      : off_axis(rotor, 90.0) <= 37.5      ? mesh::Region::Magnet
                                                                           : mesh::Region::Airgap;
            EXPECT_EQ((*r)[t], want) << "triangle " << t << " at " << rotor + c.rotor_deg << " deg";
            cores += (*r)[t] == mesh::Region::RotorCore;
        }
        // Two cells of two triangles a tooth, one tooth a pole pitch.
        EXPECT_EQ(cores, 4u * c.npp);
    }
}

TEST(RotatedRotorRegions, FullEmbraceAndGenericTopology) {
    Fixture f;
    auto config = strovane::testing::polar_fixture_config();
    config.rotor.magnet_width_mm = 1000.0;  // embrace clamped to 1: the whole ring is magnet
    auto r = rotated_rotor_regions(f.mesh, f.centroids, 0.0, config, 0.3);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(count(*r, mesh::Region::Magnet), kRingTriangles);

    config.topology = "IPM";
    auto g = rotated_rotor_regions(f.mesh, f.centroids, 0.0, config, 0.0);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error(),
              "strovane topology 'IPM' does not support fixed-mesh IPM rotor-region rotation in this solver "
              "configuration");
}

}  // namespace
}  // namespace strovane::solve
