// Torque methods on gaps whose element layers are irregular, and on gaps
// bounded by materials across which the tangential flux density jumps.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

#include <oneapi/tbb/task_arena.h>

#include "annulus_fixture.hpp"
#include "common/nesting.hpp"
#include "postprocess/torque/arkkio.hpp"
#include "postprocess/torque/contour.hpp"
#include "postprocess/torque/weighted_stress.hpp"
#include "support/env_guard.hpp"

namespace strovane::postprocess {
namespace {

using mesh::Region;
using testing::EnvGuard;

constexpr double kStackMm = 50.0;
constexpr uint32_t kPoles = 4;
constexpr double kMu0 = 1.2566370614359173e-6;

void clear_switches(EnvGuard& env) {
    for (const char* n :
         {"STROVANE_CONTOUR_SAMPLES", "VOLNIX_STROVANE_CONTOUR_SAMPLES", "STROVANE_CONTOUR_SAMPLE_OFFSET",
          "VOLNIX_STROVANE_CONTOUR_SAMPLE_OFFSET", "STROVANE_ASSERT_SYMMETRY", "VOLNIX_STROVANE_ASSERT_SYMMETRY",
          "VOLNIX_STROVANE_ARKKIO_DIAG", "VOLNIX_STROVANE_WEIGHTED_STRESS_AIRGAP_ONLY",
          "STROVANE_WEIGHTED_STRESS_AIRGAP_ONLY", "VOLNIX_STROVANE_WEIGHTED_STRESS_AZ_FIELD",
          "STROVANE_WEIGHTED_STRESS_AZ_FIELD", "VOLNIX_STROVANE_WEIGHTED_STRESS_ELEMENT_B",
          "STROVANE_WEIGHTED_STRESS_ELEMENT_B", "VOLNIX_STROVANE_WEIGHTED_STRESS_BOUNDARY_AWARE_B",
          "STROVANE_WEIGHTED_STRESS_BOUNDARY_AWARE_B", "VOLNIX_STROVANE_WEIGHTED_STRESS_LOCALIZATION",
          "STROVANE_WEIGHTED_STRESS_LOCALIZATION"})
        env.unset(n);
}

// Three irregular air layers 20..22 mm over the span.
mesh::TriMesh irregular_gap(double span_deg, uint64_t divisions, uint32_t npp) {
    testing::AnnulusSpec s;
    s.ring_radii_m = testing::rings(0.020, 0.022, 3);
    s.layer_regions.assign(3, Region::Airgap);
    s.divisions = divisions;
    s.span_deg = span_deg;
    s.n_pole_pitches = npp;
    s.interior_jitter = 0.35;
    auto m = testing::make_annulus(s);
    m.info.airgap_inner_radius_mm = 20.0;
    m.info.airgap_outer_radius_mm = 22.0;
    return m;
}

// The former band rule: centroids in the middle half of the gap, divided by its width.
double middle_half_arkkio(const mesh::TriMesh& m, const std::vector<ElementField>& ef) {
    double sum = 0.0;
    const auto c = testing::centroids(m);
    for (size_t i = 0; i < m.triangles.size(); ++i) {
        const double r = std::hypot(c[i][0], c[i][1]);
        if (r < 0.0205 || r > 0.0215) continue;
        const auto& t = m.triangles[i];
        const auto& a = m.nodes[t[0]];
        const auto& b = m.nodes[t[1]];
        const auto& d = m.nodes[t[2]];
        const double area = 0.5 * std::fabs((b[0] - a[0]) * (d[1] - a[1]) - (d[0] - a[0]) * (b[1] - a[1]));
        const double br = (ef[i][0] * c[i][0] + ef[i][1] * c[i][1]) / r;
        const double bt = (ef[i][1] * c[i][0] - ef[i][0] * c[i][1]) / r;
        sum += r * br * bt * area;
    }
    return kStackMm * 0.001 / kMu0 * sum / 0.001 * kPoles / m.info.n_pole_pitches;
}

TEST(PostprocessAirgapLayers, ArkkioOnThreeIrregularLayersFullAndSector) {
    EnvGuard env;
    clear_switches(env);
    const testing::HarmonicField f;
    const double expected = f.torque_nm(kStackMm * 0.001);
    std::vector<double> got;
    for (const auto& [span, div, npp] : {std::tuple{360.0, 360u, 4u}, std::tuple{90.0, 90u, 1u}}) {
        const auto m = irregular_gap(span, div, npp);
        const auto az = testing::nodal_values(m, f);
        const auto ef = compute_element_fields(m, az);
        const auto ark = torque::compute_arkkio_torque(m, ef, testing::centroids(m), kPoles, kStackMm);
        ASSERT_EQ(ark.status, "ok") << ark.error.value_or("");
        EXPECT_EQ(ark.airgap_element_count, m.triangles.size());
        EXPECT_NEAR(ark.airgap_r_inner_mm, 20.0, 1e-9);
        EXPECT_NEAR(ark.airgap_r_outer_mm, 22.0, 1e-9);
        EXPECT_NEAR(ark.scaled_torque_nm, expected, 0.01 * std::fabs(expected)) << span;
        // The middle-half rule counts a ragged part of the band: far off.
        EXPECT_GT(std::fabs(middle_half_arkkio(m, ef) / expected - 1.0), 0.1) << span;
        got.push_back(ark.scaled_torque_nm);
    }
    EXPECT_NEAR(got[0], got[1], 0.01 * std::fabs(got[0]));
}

TEST(PostprocessAirgapLayers, ArkkioRefusesABandWithAHole) {
    EnvGuard env;
    clear_switches(env);
    auto m = irregular_gap(360.0, 360, 4);
    m.regions[400] = Region::StatorTooth;
    const auto az = testing::nodal_values(m, testing::HarmonicField{});
    const auto ef = compute_element_fields(m, az);
    ::testing::internal::CaptureStderr();
    const auto ark = torque::compute_arkkio_torque(m, ef, testing::centroids(m), kPoles, kStackMm);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ark.status, "error");
    EXPECT_EQ(ark.error,
              "cannot compute Arkkio torque: the 2159 airgap elements of the physical band "
              "r=[20.000,22.000]mm do not tile its annulus (2 open edges)");
    EXPECT_EQ(ark.scaled_torque_nm, 0.0);
}

// The band's terms and open edges are found on the pool and summed in band
// order: a band of 180,000 triangles (many blocks) gives the figures, bit for
// bit, and the messages of one thread, whole or with a hole, full or sector.
TEST(PostprocessAirgapLayers, ArkkioOnThePoolGivesWhatOneThreadGives) {
    EnvGuard env;
    clear_switches(env);
    struct Case {
        const char* name;
        double span;
        uint64_t divisions;
        uint32_t npp;
        bool hole;
    };
    for (const Case& c : {Case{"full", 360.0, 30000, 4, false}, Case{"sector", 90.0, 7500, 1, false},
                          Case{"full with a hole", 360.0, 30000, 4, true}}) {
        SCOPED_TRACE(c.name);
        auto m = irregular_gap(c.span, c.divisions, c.npp);
        if (c.hole) m.regions[4000] = Region::StatorTooth;
        const auto ef = compute_element_fields(m, testing::nodal_values(m, testing::HarmonicField{}));
        const auto centroids = testing::centroids(m);
        const auto run = [&] {
            ::testing::internal::CaptureStderr();
            auto ark = torque::compute_arkkio_torque(m, ef, centroids, kPoles, kStackMm);
            return std::pair{ark, ::testing::internal::GetCapturedStderr()};
        };
        std::pair<summary::ArkkioTorqueDebug, std::string> one, pool;
        {
            const common::NestedParallelismOff off;
            one = run();
        }
        tbb::task_arena(4).execute([&] { pool = run(); });
        EXPECT_EQ(one.first.status, c.hole ? "error" : "ok");
        EXPECT_EQ(pool.first.status, one.first.status);
        EXPECT_EQ(pool.first.error, one.first.error);
        EXPECT_EQ(pool.second, one.second);
        EXPECT_EQ(pool.first.scaled_torque_nm, one.first.scaled_torque_nm);
        EXPECT_EQ(pool.first.airgap_element_count, one.first.airgap_element_count);
        ASSERT_EQ(pool.first.per_quadrant.has_value(), one.first.per_quadrant.has_value());
        if (one.first.per_quadrant) {
            EXPECT_EQ(pool.first.per_quadrant->area_m2_per_quadrant, one.first.per_quadrant->area_m2_per_quadrant);
            EXPECT_EQ(pool.first.per_quadrant->partial_integrand_per_quadrant,
                      one.first.per_quadrant->partial_integrand_per_quadrant);
            EXPECT_EQ(pool.first.per_quadrant->triangle_count_per_quadrant,
                      one.first.per_quadrant->triangle_count_per_quadrant);
        }
    }
}

// A linear flux density, odd in (x, y) so that it is periodic over a half
// turn, given to each air-gap triangle at its centroid.
std::vector<ElementField> linear_element_field(const mesh::TriMesh& m) {
    std::vector<ElementField> ef;
    for (const auto& c : testing::centroids(m)) {
        const double bx = 50.0 * c[0] + 20.0 * c[1], by = -30.0 * c[0] + 40.0 * c[1];
        ef.push_back({bx, by, std::hypot(bx, by)});
    }
    return ef;
}

TEST(PostprocessAirgapLayers, ContourNodalBIsExactForALinearFieldInsideTheGap) {
    // Full gap; half-turn sector with its edge pairs; the same sector without them.
    for (const auto& [span, div, npp, paired] :
         {std::tuple{360.0, 360u, 4u, false}, std::tuple{180.0, 180u, 2u, true}, std::tuple{180.0, 180u, 2u, false}}) {
        auto m = irregular_gap(span, div, npp);
        const bool full = span == 360.0;
        const uint64_t per_ring = full ? div : div + 1;
        if (paired)
            for (uint64_t k = 0; k < 4; ++k) m.sector_edge_pairs.push_back({k * per_ring, k * per_ring + div});
        const auto ef = linear_element_field(m);
        const auto fit = contour_nodal_b_field(m, ef);
        const auto mean = compute_filtered_nodal_b_field(m, ef, false);
        double worst_mean = 0.0;
        // Rings 1 and 2 are inside the gap (jittered); rings 0 and 3 are its rims.
        for (uint64_t n = per_ring; n < 3 * per_ring; ++n) {
            const auto& p = m.nodes[n];
            const double bx = 50.0 * p[0] + 20.0 * p[1], by = -30.0 * p[0] + 40.0 * p[1];
            const uint64_t j = n % per_ring;
            const bool edge = !full && (j == 0 || j == div);
            worst_mean = std::max(worst_mean, std::hypot(mean[n][0] - bx, mean[n][1] - by));
            if (edge && !paired) {
                // One-sided at an uncoupled edge: the area-weighted mean.
                EXPECT_EQ(fit[n], mean[n]) << span << " node " << n;
                continue;
            }
            EXPECT_NEAR(fit[n][0], bx, 1e-12) << span << " node " << n;
            EXPECT_NEAR(fit[n][1], by, 1e-12) << span << " node " << n;
        }
        // On the irregular layers the patch's area centroid is off the node.
        EXPECT_GT(worst_mean, 1e-3) << span;
        // The rims keep the one-sided area-weighted mean.
        for (uint64_t n : {uint64_t{1}, 3 * per_ring + 1}) EXPECT_EQ(fit[n], mean[n]) << span << " node " << n;
    }
}

// A magnet layer 18..20 mm, three air layers 20..22 mm and a steel layer
// 22..24 mm. A_z is the harmonic field in the gap; inside the magnet and the
// steel its radial derivative is scaled, so B_r stays continuous and B_t
// jumps at both interfaces as it does at a magnet surface and at the bore.
struct BoundedGap {
    mesh::TriMesh mesh;
    std::vector<double> az;
    std::vector<ElementField> ef;
};

BoundedGap bounded_gap() {
    testing::AnnulusSpec s;
    s.ring_radii_m = {0.018, 0.019, 0.020, 0.020 + 0.002 / 3.0, 0.020 + 0.004 / 3.0, 0.022, 0.023, 0.024};
    s.layer_regions = {Region::Magnet, Region::Magnet,      Region::Airgap,     Region::Airgap,
                       Region::Airgap, Region::StatorTooth, Region::StatorTooth};
    s.divisions = 360;
    BoundedGap g;
    g.mesh = testing::make_annulus(s);
    g.mesh.info.airgap_inner_radius_mm = 20.0;
    g.mesh.info.airgap_outer_radius_mm = 22.0;
    const testing::HarmonicField f;
    g.az = testing::nodal_values(g.mesh, [&](double x, double y) {
        const double r = std::hypot(x, y);
        const auto scaled = [&](double rb, double k) {
            const double xb = x * rb / r, yb = y * rb / r;
            return f(xb, yb) + k * (f(x, y) - f(xb, yb));
        };
        if (r > 0.022 + 1e-12) return scaled(0.022, 50.0);
        if (r < 0.020 - 1e-12) return scaled(0.020, 0.2);
        return f(x, y);
    });
    g.ef = compute_element_fields(g.mesh, g.az);
    return g;
}

TEST(PostprocessAirgapLayers, NodalAveragesStayInTheGap) {
    EnvGuard env;
    clear_switches(env);
    const auto g = bounded_gap();
    const double expected = testing::HarmonicField{}.torque_nm(kStackMm * 0.001);

    // The nodal-B contour at mid-gap, and at the rims of the gap within the
    // one-sided average's own error (a rim node holds the B of the layer
    // next to it, a third of a layer inside).
    const auto nodal = contour_nodal_b_field(g.mesh, g.ef);
    for (const auto& [r, tol] : {std::pair{0.0201, 0.04}, std::pair{0.021, 0.01}, std::pair{0.0219, 0.04}}) {
        ::testing::internal::CaptureStderr();
        const auto c = torque::nodal_b_contour_torque(AirgapGeometry(g.mesh), nodal, kPoles, 720, kStackMm, r);
        ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(c.status, "ok") << c.error.value_or("");
        EXPECT_NEAR(c.scaled_torque_nm, expected, tol * std::fabs(expected)) << r;
    }
    // Averaged over every element, the steel's B_t reaches the outer rim.
    const auto all = compute_nodal_b_field(g.mesh, g.ef);
    ::testing::internal::CaptureStderr();
    const auto leaky = torque::nodal_b_contour_torque(AirgapGeometry(g.mesh), all, kPoles, 720, kStackMm, 0.0219);
    ::testing::internal::GetCapturedStderr();
    EXPECT_GT(std::fabs(leaky.scaled_torque_nm / expected - 1.0), 0.5);

    // The weighted stress with its default field source.
    ::testing::internal::CaptureStderr();
    const auto ws = torque::compute_weighted_stress_torque(g.mesh, g.ef, g.az, kStackMm, kPoles);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(ws.status, "ok") << ws.error.value_or("");
    EXPECT_EQ(ws.field_source, "nodal_b_centroid");
    EXPECT_NEAR(ws.scaled_torque_nm, expected, 0.01 * std::fabs(expected));
}

}  // namespace
}  // namespace strovane::postprocess
