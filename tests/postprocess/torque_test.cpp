// Contour, Arkkio and robust-ensemble torques on analytic air-gap fields.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <optional>

#include <oneapi/tbb/task_arena.h>

#include "annulus_fixture.hpp"
#include "postprocess/summary/field_summary.hpp"
#include "postprocess/torque/arkkio.hpp"
#include "postprocess/torque/contour.hpp"
#include "postprocess/torque/robust.hpp"
#include "support/env_guard.hpp"

namespace strovane::postprocess {
namespace {

using mesh::Region;
using testing::EnvGuard;

constexpr double kStackMm = 50.0;
constexpr uint32_t kPoles = 4;

// An all-air annulus 20..22 mm with the header band set.
mesh::TriMesh gap_annulus(double span_deg, uint64_t divisions, uint32_t npp, size_t layers = 8) {
    testing::AnnulusSpec s;
    s.ring_radii_m = testing::rings(0.020, 0.022, layers);
    s.layer_regions.assign(layers, Region::Airgap);
    s.divisions = divisions;
    s.span_deg = span_deg;
    s.n_pole_pitches = npp;
    auto m = testing::make_annulus(s);
    m.info.airgap_inner_radius_mm = 20.0;
    m.info.airgap_outer_radius_mm = 22.0;
    return m;
}

// Clears every switch these methods read so the tests see the defaults.
void clear_switches(EnvGuard& env) {
    for (const char* n :
         {"STROVANE_CONTOUR_SAMPLES", "VOLNIX_STROVANE_CONTOUR_SAMPLES", "STROVANE_CONTOUR_SAMPLE_OFFSET",
          "VOLNIX_STROVANE_CONTOUR_SAMPLE_OFFSET", "STROVANE_ASSERT_SYMMETRY", "VOLNIX_STROVANE_ASSERT_SYMMETRY",
          "STROVANE_ROBUST_CONTOUR", "VOLNIX_STROVANE_ROBUST_CONTOUR", "STROVANE_ROBUST_CONTOUR_PRIMARY",
          "VOLNIX_STROVANE_ROBUST_CONTOUR_PRIMARY", "STROVANE_ROBUST_CONTOUR_SAMPLES",
          "VOLNIX_STROVANE_ROBUST_CONTOUR_SAMPLES", "VOLNIX_STROVANE_ARKKIO_DIAG", "VOLNIX_STROVANE_ARKKIO_DIAG_FILE"})
        env.unset(n);
}

struct Solved {
    mesh::TriMesh mesh;
    std::vector<double> az;
    std::vector<ElementField> ef;
    std::vector<std::array<double, 2>> centroids;
};

Solved solve_analytic(mesh::TriMesh m, const std::function<double(double, double)>& f) {
    Solved s{std::move(m), {}, {}, {}};
    s.az = testing::nodal_values(s.mesh, f);
    s.ef = compute_element_fields(s.mesh, s.az);
    s.centroids = testing::centroids(s.mesh);
    return s;
}

TEST(PostprocessTorque, HarmonicFieldGivesTheAnalyticTorqueByEveryMethod) {
    EnvGuard env;
    clear_switches(env);
    const testing::HarmonicField f;
    const double expected = f.torque_nm(kStackMm * 0.001);
    const auto s = solve_analytic(gap_annulus(360.0, 720, 4), f);

    const auto nb = torque::nodal_b_contour_torque_at_mid_radius(AirgapGeometry(s.mesh),
                                                                 contour_nodal_b_field(s.mesh, s.ef), kPoles, kStackMm);
    ASSERT_EQ(nb.status, "ok") << nb.error.value_or("");
    EXPECT_EQ(nb.sample_count, 720u);
    EXPECT_EQ(nb.samples.size(), 720u);
    EXPECT_DOUBLE_EQ(nb.radius_mm, 21.0);
    EXPECT_NEAR(nb.scaled_torque_nm, expected, 0.02 * std::fabs(expected));
    ASSERT_TRUE(nb.per_quadrant.has_value());
    EXPECT_EQ(nb.per_quadrant->sample_count_per_quadrant, (std::array<uint64_t, 4>{180, 180, 180, 180}));

    // The A_z contour does not depend on the radius (div T = 0 in the gap).
    for (double r : {0.0205, 0.021, 0.0215}) {
        const auto az = torque::az_contour_torque(AirgapGeometry(s.mesh), s.az, kPoles, 720, kStackMm, r);
        ASSERT_EQ(az.status, "ok") << az.error.value_or("");
        EXPECT_NEAR(az.scaled_torque_nm, expected, 0.01 * std::fabs(expected)) << "r=" << r;
        EXPECT_DOUBLE_EQ(az.scale_factor, 1.0);
        double sum = 0.0;
        for (const auto& smp : az.samples) sum += smp.modeled_contribution_nm;
        EXPECT_DOUBLE_EQ(sum, az.modeled_torque_nm);
    }

    const auto ark = torque::compute_arkkio_torque(s.mesh, s.ef, s.centroids, kPoles, kStackMm);
    ASSERT_EQ(ark.status, "ok");
    // The whole gap: every layer between the header radii.
    EXPECT_NEAR(ark.airgap_r_inner_mm, 20.0, 1e-12);
    EXPECT_NEAR(ark.airgap_r_outer_mm, 22.0, 1e-12);
    EXPECT_EQ(ark.airgap_element_count, 11520u);
    EXPECT_NEAR(ark.scaled_torque_nm, expected, 0.02 * std::fabs(expected));
    ASSERT_TRUE(ark.per_quadrant.has_value());
    const auto& q = *ark.per_quadrant;
    EXPECT_EQ(q.max_abs_diff_count, 0u);
    EXPECT_LT(q.max_rel_diff_area, 1e-9);
}

// A_z = sum_p (rho/r0)^p [a_p cos(p theta) + b_p sin(p theta)] + (r0/rho)^p c_p sin(p theta):
// each order contributes -2 pi L a_p c_p p^2 / mu0 on every circle, the orders do not mix.
struct SlotHarmonics {
    struct Order {
        int p;
        double a, b, c;
    };
    std::vector<Order> orders;
    double r0 = 0.01375;
    double operator()(double x, double y) const {
        const double q = std::sqrt(x * x + y * y) / r0, th = std::atan2(y, x);
        double v = 0.0;
        for (const auto& o : orders)
            v += std::pow(q, o.p) * (o.a * std::cos(o.p * th) + o.b * std::sin(o.p * th)) +
                 std::pow(q, -o.p) * o.c * std::sin(o.p * th);
        return v;
    }
    double torque_nm(double length_m) const {
        double t = 0.0;
        for (const auto& o : orders)
            t += -2.0 * std::numbers::pi * length_m * o.a * o.c * o.p * o.p / 1.2566370614359173e-6;
        return t;
    }
};

// The motor's gap, 13.5 .. 14 mm, and field orders of its slot harmonics: a
// difference of A_z across the whole gap gives the mean of B_t over it, about
// (1 + p^2 dr^2 / (6 r^2)) times B_t on the contour (+3.7 % at p = 26), which
// is most of a cogging torque's error. B on the contour itself is exact for
// every order, at every radius of the gap.
TEST(PostprocessTorque, AzContourTakesTheFieldOnItsCircleAtSlotHarmonicOrders) {
    EnvGuard env;
    clear_switches(env);
    testing::AnnulusSpec spec;
    spec.ring_radii_m = testing::rings(0.0135, 0.014, 8);
    spec.layer_regions.assign(8, Region::Airgap);
    spec.divisions = 2880;
    spec.n_pole_pitches = 4;
    auto m = testing::make_annulus(spec);
    m.info.airgap_inner_radius_mm = 13.5;
    m.info.airgap_outer_radius_mm = 14.0;
    struct Case {
        const char* name;
        SlotHarmonics field;
    };
    const Case cases[] = {
        {"order 14", {{{14, 2e-3, 1e-3, 1e-3}}}},
        {"order 26", {{{26, 1e-3, -2e-3, -1e-3}}}},
        {"orders 2 and 22: a loaded field with a slot ripple", {{{2, 2e-2, 0.0, 1e-2}, {22, 1e-3, 5e-4, 1.5e-3}}}},
    };
    for (const auto& c : cases) {
        const auto s = solve_analytic(m, c.field);
        const double expected = c.field.torque_nm(kStackMm * 0.001);
        // Radii whose band circles lie on node rings, where A_z is
        // interpolated along the ring's chords only; a band circle inside a
        // layer adds the radial P1 error of rho^26 (0.5 % at 8 layers, 0.06 % at 32).
        for (double r : {0.01375, 0.01359375, 0.01390625}) {
            const auto az = torque::az_contour_torque(AirgapGeometry(s.mesh), s.az, kPoles, 720, kStackMm, r);
            ASSERT_EQ(az.status, "ok") << c.name << ": " << az.error.value_or("");
            EXPECT_NEAR(az.scaled_torque_nm, expected, 2e-3 * std::fabs(expected)) << c.name << " r=" << r;
        }
    }
}

// A 10-pole 12-slot machine's cogging lives in orders 55 and 65, beside a
// fundamental a hundred times their amplitude. On a mesh of elements about
// 0.5 degrees wide A_z along a circle is piecewise linear with kinks at the
// element edges; their ripple, of orders beyond 720 samples' Nyquist limit,
// folds into the slot orders when A_z is sampled, the more the larger the
// fundamental. The coefficients integrated through the triangles are those
// of the discrete field: the torque is the slot orders' own, and it does not
// move with the samples' count or offset.
TEST(PostprocessTorque, AzContourIsFreeOfTheElementRippleOfAHighOrderField) {
    EnvGuard env;
    clear_switches(env);
    struct Case {
        const char* name;
        uint64_t divisions;
        size_t layers;
        double jitter;
    };
    const Case cases[] = {
        {"uniform 0.5 degree elements", 720, 2, 0.0},
        {"uniform, 780 divisions", 780, 2, 0.0},
        {"irregular 0.4 degree elements", 900, 3, 0.3},
    };
    const SlotHarmonics field{{{5, 2e-3, 1e-3, 0.0}, {55, 2e-6, 1e-6, 3e-6}, {65, 1e-6, 2e-6, 2e-6}}};
    const double expected = field.torque_nm(kStackMm * 0.001);
    for (const auto& c : cases) {
        testing::AnnulusSpec spec;
        spec.ring_radii_m = testing::rings(0.0135, 0.014, c.layers);
        spec.layer_regions.assign(c.layers, Region::Airgap);
        spec.divisions = c.divisions;
        spec.interior_jitter = c.jitter;
        auto m = testing::make_annulus(spec);
        m.info.airgap_inner_radius_mm = 13.5;
        m.info.airgap_outer_radius_mm = 14.0;
        const auto s = solve_analytic(m, field);
        std::optional<double> first;
        for (uint64_t n : {uint64_t{720}, uint64_t{1440}}) {
            for (const char* offset : {"0", "0.25", "0.5"}) {
                env.set("STROVANE_CONTOUR_SAMPLE_OFFSET", offset);
                const auto az = torque::az_contour_torque(AirgapGeometry(s.mesh), s.az, kPoles, n, kStackMm, 0.01375);
                ASSERT_EQ(az.status, "ok") << c.name << ": " << az.error.value_or("");
                if (!first) first = az.scaled_torque_nm;
                // The torque of the discrete field, wherever the samples sit.
                EXPECT_NEAR(az.scaled_torque_nm, *first, 1e-6 * std::fabs(expected))
                    << c.name << " n=" << n << " offset=" << offset;
            }
        }
        // The discrete field's own slot orders: the analytic ones less the P1
        // interpolation error of orders 55 and 65 on two or three layers.
        EXPECT_NEAR(*first, expected, 0.07 * std::fabs(expected)) << c.name;
    }
}

// An air gap 0.2 mm thin at 20 mm (r / dr = 200) in four rings of 1440
// divisions.
mesh::TriMesh thin_gap_annulus() {
    testing::AnnulusSpec spec;
    spec.ring_radii_m = testing::rings(0.0200, 0.0202, 4);
    spec.layer_regions.assign(4, Region::Airgap);
    spec.divisions = 1440;
    auto m = testing::make_annulus(spec);
    m.info.airgap_inner_radius_mm = 20.0;
    m.info.airgap_outer_radius_mm = 20.2;
    return m;
}

// The Maxwell-stress torque is a quadratic form of the field: A_z times s
// gives the torque times s^2, at any s. By a power of two every operation
// scales exactly, so any threshold on a field quantity shows as a bit that
// moves; by 1e-10 and 1e10 each node's A_z is rounded, and the contour moves
// by about as much as its input. The gap is thin (r / dr = 200), where a
// circle's coefficient errors reach B_t two hundred times enlarged.
TEST(PostprocessTorque, AzContourTorqueScalesAsTheSquareOfTheField) {
    EnvGuard env;
    clear_switches(env);
    auto m = thin_gap_annulus();
    // A strong order-2 field and a weak part that carries the torque.
    const SlotHarmonics field{{{2, 1e-5, 1e-3, 1e-3}}, 0.0201};
    const auto s = solve_analytic(std::move(m), field);
    const AirgapGeometry g(s.mesh);
    const auto base = torque::az_contour_torque_at_mid_radius(g, s.az, kPoles, kStackMm);
    ASSERT_EQ(base.status, "ok");
    ASSERT_GT(base.sample_count, 720u);
    EXPECT_NEAR(base.scaled_torque_nm, field.torque_nm(kStackMm * 0.001), 1e-3 * std::fabs(base.scaled_torque_nm));
    struct Case {
        double scale;
        double tolerance;  // relative; 0: exact
    };
    for (const Case c :
         {Case{std::ldexp(1.0, -40), 0.0}, Case{std::ldexp(1.0, 40), 0.0}, Case{1e-10, 1e-12}, Case{1e10, 1e-12}}) {
        std::vector<double> az = s.az;
        for (double& v : az) v *= c.scale;
        const auto t = torque::az_contour_torque_at_mid_radius(g, az, kPoles, kStackMm);
        ASSERT_EQ(t.status, "ok");
        const double back = t.scaled_torque_nm / c.scale / c.scale;
        if (c.tolerance == 0.0) EXPECT_EQ(back, base.scaled_torque_nm) << c.scale;
        else EXPECT_NEAR(back, base.scaled_torque_nm, c.tolerance * std::fabs(base.scaled_torque_nm)) << c.scale;
    }
}

// The samples of one contour are the same on any pool: the coefficients'
// orders in fixed chunks, each order summed over the arcs in their order,
// the transform to the samples on one thread.
TEST(PostprocessTorque, AzContourIsTheSameOnAnyPool) {
    EnvGuard env;
    clear_switches(env);
    const auto s = solve_analytic(gap_annulus(360.0, 900, 4, 3), testing::HarmonicField{});
    const AirgapGeometry g(s.mesh);
    const auto run = [&] { return torque::az_contour_torque(g, s.az, kPoles, 4001, kStackMm, 0.021); };
    torque::ContourTorqueDebug one, four;
    tbb::task_arena(1).execute([&] { one = run(); });
    tbb::task_arena(4).execute([&] { four = run(); });
    ASSERT_EQ(one.status, "ok");
    EXPECT_EQ(one.scaled_torque_nm, four.scaled_torque_nm);
    ASSERT_EQ(one.samples.size(), four.samples.size());
    for (size_t k = 0; k < one.samples.size(); ++k) {
        EXPECT_EQ(one.samples[k].b_r_t, four.samples[k].b_r_t) << k;
        EXPECT_EQ(one.samples[k].b_t_t, four.samples[k].b_t_t) << k;
    }
}

TEST(PostprocessTorque, UniformFieldGivesZeroTorque) {
    EnvGuard env;
    clear_switches(env);
    const auto s = solve_analytic(gap_annulus(360.0, 360, 4, 4), [](double, double y) { return 0.8 * y; });
    const auto nb = torque::nodal_b_contour_torque_at_mid_radius(AirgapGeometry(s.mesh),
                                                                 contour_nodal_b_field(s.mesh, s.ef), kPoles, kStackMm);
    ASSERT_EQ(nb.status, "ok");
    const auto az = torque::az_contour_torque_at_mid_radius(AirgapGeometry(s.mesh), s.az, kPoles, kStackMm);
    ASSERT_EQ(az.status, "ok");
    const auto ark = torque::compute_arkkio_torque(s.mesh, s.ef, s.centroids, kPoles, kStackMm);
    ASSERT_EQ(ark.status, "ok");
    // Each quadrant holds a large stress term of alternating sign.
    const double quadrant = std::fabs(nb.per_quadrant->partial_torque_nm_per_quadrant[0]);
    EXPECT_GT(quadrant, 1.0);
    EXPECT_LT(std::fabs(nb.scaled_torque_nm), 1e-9 * quadrant);
    EXPECT_LT(std::fabs(az.scaled_torque_nm), 1e-6 * quadrant);
    EXPECT_LT(std::fabs(ark.scaled_torque_nm), 1e-9 * quadrant);
}

TEST(PostprocessTorque, SectorAndFullCircleAgreeAndOnlyTheFullCircleHasQuadrants) {
    EnvGuard env;
    clear_switches(env);
    const testing::HarmonicField f;
    const auto full = solve_analytic(gap_annulus(360.0, 720, 4), f);
    const auto sector = solve_analytic(gap_annulus(90.0, 180, 1), f);

    const auto nb_full = torque::nodal_b_contour_torque_at_mid_radius(
        AirgapGeometry(full.mesh), contour_nodal_b_field(full.mesh, full.ef), kPoles, kStackMm);
    const auto nb_sector = torque::nodal_b_contour_torque_at_mid_radius(
        AirgapGeometry(sector.mesh), contour_nodal_b_field(sector.mesh, sector.ef), kPoles, kStackMm);
    ASSERT_EQ(nb_sector.status, "ok");
    EXPECT_EQ(nb_sector.sample_count, 180u);
    EXPECT_DOUBLE_EQ(nb_sector.scale_factor, 4.0);
    EXPECT_FALSE(nb_sector.per_quadrant.has_value());
    EXPECT_TRUE(nb_full.per_quadrant.has_value());
    // Only the one-sided nodal averages at the sector edges differ.
    EXPECT_NEAR(nb_sector.scaled_torque_nm, nb_full.scaled_torque_nm, 5e-4 * std::fabs(nb_full.scaled_torque_nm));

    const auto ark_full = torque::compute_arkkio_torque(full.mesh, full.ef, full.centroids, kPoles, kStackMm);
    const auto ark_sector = torque::compute_arkkio_torque(sector.mesh, sector.ef, sector.centroids, kPoles, kStackMm);
    ASSERT_EQ(ark_sector.status, "ok");
    EXPECT_FALSE(ark_sector.per_quadrant.has_value());
    EXPECT_TRUE(ark_full.per_quadrant.has_value());
    EXPECT_DOUBLE_EQ(ark_sector.scale_factor, 4.0);
    EXPECT_NEAR(ark_sector.scaled_torque_nm, ark_full.scaled_torque_nm, 1e-4 * std::fabs(ark_full.scaled_torque_nm));

    // One pole pitch: an anti-periodic sector, whose orders are the odd
    // multiples of pi / span.
    const auto az_full = torque::az_contour_torque_at_mid_radius(AirgapGeometry(full.mesh), full.az, kPoles, kStackMm);
    const auto az_sector =
        torque::az_contour_torque_at_mid_radius(AirgapGeometry(sector.mesh), sector.az, kPoles, kStackMm);
    ASSERT_EQ(az_sector.status, "ok") << az_sector.error.value_or("");
    EXPECT_EQ(az_sector.sample_count, 180u);
    EXPECT_DOUBLE_EQ(az_sector.radius_mm, 21.0);
    EXPECT_FALSE(az_sector.per_quadrant.has_value());
    EXPECT_NEAR(az_sector.scaled_torque_nm, az_full.scaled_torque_nm, 1e-9 * std::fabs(az_full.scaled_torque_nm));
}

TEST(PostprocessTorque, ContourFailuresKeepTheirPartialSums) {
    EnvGuard env;
    clear_switches(env);
    auto m = gap_annulus(360.0, 72, 4, 4);
    // A hole at the mid radius, at about 100 degrees.
    for (size_t i = 0; i < m.triangles.size(); ++i) {
        const size_t layer = i / (2 * 72), j = (i / 2) % 72;
        if ((layer == 1 || layer == 2) && j == 20) m.regions[i] = Region::StatorTooth;
    }
    const auto s = solve_analytic(m, testing::HarmonicField{});
    const auto nb = torque::nodal_b_contour_torque_at_mid_radius(AirgapGeometry(s.mesh),
                                                                 contour_nodal_b_field(s.mesh, s.ef), kPoles, kStackMm);
    EXPECT_EQ(nb.status, "error");
    ASSERT_TRUE(nb.error.has_value());
    EXPECT_NE(nb.error->find("did not land inside an airgap triangle"), std::string::npos) << *nb.error;
    // The sample at exactly 100 degrees lies on the hole's edge and still lands in its neighbour.
    EXPECT_EQ(*nb.error, "contour sample at theta=100.500deg and r=21.000000mm did not land inside an airgap triangle");
    EXPECT_EQ(nb.sample_count, 720u);
    EXPECT_EQ(nb.samples.size(), 201u);
    EXPECT_FALSE(nb.per_quadrant.has_value());
    double sum = 0.0;
    for (const auto& smp : nb.samples) sum += smp.modeled_contribution_nm;
    EXPECT_DOUBLE_EQ(nb.modeled_torque_nm, sum);
    EXPECT_DOUBLE_EQ(nb.scaled_torque_nm, sum * nb.scale_factor);

    const auto az = torque::az_contour_torque_at_mid_radius(AirgapGeometry(s.mesh), s.az, kPoles, kStackMm);
    EXPECT_EQ(az.status, "error");
    EXPECT_EQ(az.error->rfind("A_z-derived contour sample at theta=", 0), 0u);
    EXPECT_NE(az.error->find("could not be reconstructed"), std::string::npos);

    mesh::TriMesh bare;
    const auto none = torque::nodal_b_contour_torque_at_mid_radius(AirgapGeometry(bare),
                                                                   contour_nodal_b_field(bare, {}), kPoles, kStackMm);
    EXPECT_EQ(none.error, "could not determine airgap mid-radius");
    EXPECT_EQ(none.radius_mm, 0.0);
    bare.info.airgap_inner_radius_mm = 20.0;
    bare.info.airgap_outer_radius_mm = 22.0;
    bare.info.total_span_deg = 360.0;
    const auto no_gap = torque::nodal_b_contour_torque_at_mid_radius(AirgapGeometry(bare),
                                                                     contour_nodal_b_field(bare, {}), kPoles, kStackMm);
    EXPECT_EQ(no_gap.error, "mesh has no airgap triangles for contour torque");
    EXPECT_DOUBLE_EQ(no_gap.radius_mm, 21.0);
    EXPECT_EQ(no_gap.sample_count, 0u);
}

// A gap with a hole across the mid radius: the nodal-B contour stops at the
// first sample that lands in no air-gap triangle with the samples before it,
// whether it reads the whole nodal field or the field at its nodes only.
TEST(PostprocessTorque, NodalBContourStopsAtTheHoleWithEitherNodalField) {
    EnvGuard env;
    clear_switches(env);
    const testing::HarmonicField f;
    auto s = solve_analytic(gap_annulus(360.0, 720, 4), f);
    // The triangles of the mid layers between 100 and 101 degrees.
    for (size_t i = 0; i < s.mesh.triangles.size(); ++i) {
        const double x = s.centroids[i][0], y = s.centroids[i][1];
        const double deg = std::atan2(y, x) * 180.0 / std::numbers::pi, r = std::hypot(x, y);
        if (deg > 100.0 && deg < 101.0 && r > 0.0205 && r < 0.0215) s.mesh.regions[i] = Region::StatorTooth;
    }
    const AirgapGeometry g(s.mesh);
    const torque::SolvedAngleField field(g, s.ef, s.az);
    const auto whole =
        torque::nodal_b_contour_torque_at_mid_radius(g, contour_nodal_b_field(s.mesh, s.ef), kPoles, kStackMm);
    const auto at_nodes = torque::nodal_b_contour_torque_at_mid_radius(field, kPoles, kStackMm);
    for (const auto* d : {&whole, &at_nodes}) {
        EXPECT_EQ(d->status, "error");
        ASSERT_TRUE(d->error.has_value());
        EXPECT_EQ(d->error->rfind("contour sample at theta=100.", 0), 0u) << *d->error;
        EXPECT_EQ(d->samples.size(), 201u);
        EXPECT_EQ(d->sample_count, 720u);
        EXPECT_FALSE(d->per_quadrant.has_value());
    }
    EXPECT_EQ(whole.error, at_nodes.error);
    EXPECT_EQ(whole.modeled_torque_nm, at_nodes.modeled_torque_nm);
    EXPECT_EQ(whole.unique_triangle_count, at_nodes.unique_triangle_count);
    for (size_t k = 0; k < whole.samples.size(); ++k) {
        EXPECT_EQ(whole.samples[k].b_r_t, at_nodes.samples[k].b_r_t) << k;
        EXPECT_EQ(whole.samples[k].b_t_t, at_nodes.samples[k].b_t_t) << k;
    }
}

TEST(PostprocessTorque, SampleCountAndOffsetSwitches) {
    EnvGuard env;
    clear_switches(env);
    EXPECT_EQ(torque::contour_sample_count(360.0), 720u);
    EXPECT_EQ(torque::contour_sample_count(90.0), 180u);
    EXPECT_EQ(torque::contour_sample_count(45.0), 180u);
    // The A_z contour keeps orders up to 6 r / dr: the motor's gap needs no
    // more than the default, a thin gap at a large radius does.
    EXPECT_EQ(torque::az_contour_sample_count(360.0, 0.01375, 0.00025), 720u);
    EXPECT_EQ(torque::az_contour_sample_count(360.0, 0.1, 0.00026), 4618u);
    EXPECT_EQ(torque::az_contour_sample_count(180.0, 0.1, 0.00026), 2310u);
    {
        EnvGuard e;
        e.set("STROVANE_CONTOUR_SAMPLES", "1000");
        EXPECT_EQ(torque::az_contour_sample_count(360.0, 0.1, 0.00026), 1000u);
    }
    struct Case {
        const char* volnix;
        const char* plain;
        uint64_t expected;
    };
    const Case cases[] = {
        {nullptr, "8", 16},
        {"400", "100", 400},
        {"abc", "100", 100},
        {nullptr, "0", 720},
        {nullptr, "-5", 720},
        {nullptr, " +300 ", 300},
        {"12a", nullptr, 720},
        {nullptr, "99999999999", torque::kMaxContourSamples},  // clamped against memory exhaustion
        {nullptr, "99999999999999999999999", 720},             // beyond 64 bits: ignored
    };
    for (const auto& c : cases) {
        EnvGuard e;
        if (c.volnix) e.set("VOLNIX_STROVANE_CONTOUR_SAMPLES", c.volnix);
        if (c.plain) e.set("STROVANE_CONTOUR_SAMPLES", c.plain);
        EXPECT_EQ(torque::contour_sample_count(360.0), c.expected)
            << (c.volnix ? c.volnix : "-") << "/" << (c.plain ? c.plain : "-");
    }
    const std::pair<const char*, double> offsets[] = {{"-0.25", 0.75}, {"2.5", 0.5},       {"inf", 0.0},
                                                      {"nan", 0.0},    {" 0.125 ", 0.125}, {"x", 0.0}};
    for (const auto& [text, expected] : offsets) {
        EnvGuard e;
        e.set("STROVANE_CONTOUR_SAMPLE_OFFSET", text);
        EXPECT_DOUBLE_EQ(torque::contour_sample_offset_fraction(), expected) << text;
    }
    for (const auto& [text, expected] : std::vector<std::pair<const char*, bool>>{
             {"1", true}, {" YES ", true}, {"off", false}, {"No", false}, {"", false}}) {
        EnvGuard e;
        e.set("VOLNIX_STROVANE_ASSERT_SYMMETRY", text);
        EXPECT_EQ(torque::assert_symmetry_enabled(), expected) << text;
    }
}

// A thin gap: both mid-gap contours keep the orders whose torque reaches
// the contour, more than the default count. With the default 720 the
// nodal-B samples of a gap of 1440 elements land at the same place in every
// other element and alias their ripple.
TEST(PostprocessTorque, NodalBContourTakesTheAzContoursSampleCount) {
    EnvGuard env;
    clear_switches(env);
    auto m = thin_gap_annulus();
    const auto s = solve_analytic(std::move(m), testing::HarmonicField{});
    const AirgapGeometry g(s.mesh);
    const auto az = torque::az_contour_torque_at_mid_radius(g, s.az, kPoles, kStackMm);
    const auto nb =
        torque::nodal_b_contour_torque_at_mid_radius(g, contour_nodal_b_field(s.mesh, s.ef), kPoles, kStackMm);
    ASSERT_EQ(az.status, "ok") << az.error.value_or("");
    ASSERT_EQ(nb.status, "ok") << nb.error.value_or("");
    EXPECT_GT(az.sample_count, 720u);
    EXPECT_EQ(nb.sample_count, az.sample_count);
    EXPECT_EQ(nb.samples.size(), az.sample_count);
    // The environment's count overrides both alike.
    env.set("STROVANE_CONTOUR_SAMPLES", "1000");
    EXPECT_EQ(torque::nodal_b_contour_torque_at_mid_radius(g, contour_nodal_b_field(s.mesh, s.ef), kPoles, kStackMm)
                  .sample_count,
              1000u);
}

TEST(PostprocessTorque, QuadrantSpreadMeasures) {
    EXPECT_EQ(torque::max_abs_diff4_usize({181, 180, 180, 180}), 1u);
    EXPECT_NEAR(torque::max_rel_diff4({1.0, 1.0, 1.0, 1.2}), 0.2 / 1.05, 1e-15);
    // Partials that cancel: the plain relative spread explodes, the symmetry
    // measure stays tied to their magnitudes with a 1e-3 N m floor.
    EXPECT_GT(torque::max_rel_diff4({1e-15, -1e-15, 1e-15, -1e-15}), 1e10);
    EXPECT_DOUBLE_EQ(torque::symmetry_rel_spread4({1e-15, -1e-15, 1e-15, -1e-15}), 2e-12);
    EXPECT_NEAR(torque::symmetry_rel_spread4({2.0, 2.0, 2.0, 2.2}), 0.2 / 2.05, 1e-15);
    EXPECT_TRUE(std::isnan(torque::symmetry_rel_spread4({1.0, NAN, 1.0, 1.0})));
}

TEST(PostprocessTorque, SymmetryAssertionsPassASymmetricFieldAtZeroTorque) {
    EnvGuard env;
    clear_switches(env);
    env.set("STROVANE_ASSERT_SYMMETRY", "1");
    // b = 0: every quadrant's stress integrates to (almost) zero.
    testing::HarmonicField f;
    f.b = 0.0;
    const auto s = solve_analytic(gap_annulus(360.0, 360, 4, 4), f);
    const auto nb = torque::nodal_b_contour_torque_at_mid_radius(AirgapGeometry(s.mesh),
                                                                 contour_nodal_b_field(s.mesh, s.ef), kPoles, kStackMm);
    const auto az = torque::az_contour_torque_at_mid_radius(AirgapGeometry(s.mesh), s.az, kPoles, kStackMm);
    const auto ark = torque::compute_arkkio_torque(s.mesh, s.ef, s.centroids, kPoles, kStackMm);
    EXPECT_EQ(nb.status, "ok");
    EXPECT_EQ(az.status, "ok");
    EXPECT_EQ(ark.status, "ok");
}

TEST(PostprocessTorqueDeathTest, FailedSymmetryAssertionEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto s = solve_analytic(gap_annulus(360.0, 360, 4, 4), testing::HarmonicField{});
    EXPECT_EXIT(
        {
            ::setenv("STROVANE_ASSERT_SYMMETRY", "1", 1);
            ::setenv("STROVANE_CONTOUR_SAMPLES", "721", 1);
            torque::nodal_b_contour_torque_at_mid_radius(AirgapGeometry(s.mesh), contour_nodal_b_field(s.mesh, s.ef),
                                                         kPoles, kStackMm);
        },
        ::testing::ExitedWithCode(1),
        "Error: mst symmetry assert: per-quadrant sample counts differ: \\[181, 180, 180, 180\\]");
    // 361 divisions do not split into four equal quadrants.
    const auto t = solve_analytic(gap_annulus(360.0, 361, 4, 4), testing::HarmonicField{});
    EXPECT_EXIT(
        {
            ::setenv("VOLNIX_STROVANE_ASSERT_SYMMETRY", "on", 1);
            torque::compute_arkkio_torque(t.mesh, t.ef, t.centroids, kPoles, kStackMm);
        },
        ::testing::ExitedWithCode(1),
        "Error: arkkio symmetry assert: triangle counts differ across quadrants: \\[720, 724, 724, 720\\]");
    // One node's potential nudged: the field changes near one quadrant only.
    auto u = solve_analytic(gap_annulus(360.0, 360, 4, 4), testing::HarmonicField{});
    u.az[360 + 45] *= 1.001;
    u.ef = compute_element_fields(u.mesh, u.az);
    EXPECT_EXIT(
        {
            ::setenv("VOLNIX_STROVANE_ASSERT_SYMMETRY", "on", 1);
            torque::compute_arkkio_torque(u.mesh, u.ef, u.centroids, kPoles, kStackMm);
        },
        ::testing::ExitedWithCode(1),
        "Error: arkkio symmetry assert: per-quadrant partial-torque rel-diff [0-9.]+e-[0-9]+ > 1e-6");
}

TEST(PostprocessTorque, ArkkioBandRulesAndMendedEmptyBand) {
    EnvGuard env;
    clear_switches(env);
    const testing::HarmonicField f;
    auto m = gap_annulus(360.0, 360, 4, 4);
    // Header radii that miss the meshed gap: nothing integrated is an error, not 0 N m.
    m.info.airgap_inner_radius_mm = 30.0;
    m.info.airgap_outer_radius_mm = 32.0;
    auto s = solve_analytic(m, f);
    auto ark = torque::compute_arkkio_torque(s.mesh, s.ef, s.centroids, kPoles, kStackMm);
    EXPECT_EQ(ark.status, "error");
    EXPECT_EQ(ark.error,
              "cannot compute Arkkio torque: no airgap element centroid in physical band r=[30.000,32.000]mm");
    EXPECT_EQ(ark.scaled_torque_nm, 0.0);
    EXPECT_FALSE(ark.per_quadrant.has_value());

    // No usable header radii: the "auto" band over the extent of the air-gap nodes.
    s.mesh.info.airgap_inner_radius_mm.reset();
    s.mesh.info.airgap_outer_radius_mm.reset();
    s.mesh.info.magnet_outer_radius_mm = NAN;
    ark = torque::compute_arkkio_torque(s.mesh, s.ef, s.centroids, kPoles, kStackMm);
    EXPECT_EQ(ark.status, "ok");
    EXPECT_NEAR(ark.airgap_r_inner_mm, 20.0, 1e-9);
    EXPECT_NEAR(ark.airgap_r_outer_mm, 22.0, 1e-9);
    EXPECT_NEAR(ark.scaled_torque_nm, f.torque_nm(0.05), 0.01 * std::fabs(f.torque_nm(0.05)));

    // No air-gap triangle at all.
    mesh::TriMesh bare;
    bare.info.n_pole_pitches = 4;
    ark = torque::compute_arkkio_torque(bare, {}, {}, kPoles, kStackMm);
    EXPECT_EQ(ark.status, "error");
    EXPECT_EQ(ark.error, "cannot compute Arkkio torque: 0 airgap elements, r_range=0.000000mm");
    EXPECT_EQ(ark.airgap_r_inner_mm, 0.0);
}

TEST(PostprocessRobust, SourceStatisticsExamples) {
    using summary::RobustContourCase;
    auto ok = [](const char* src, double t) {
        RobustContourCase c;
        c.source = src;
        c.status = "ok";
        c.torque_nm = t;
        return c;
    };
    RobustContourCase bad;
    bad.source = "az";
    bad.status = "error";
    std::vector<RobustContourCase> cases = {ok("az", 1.00),     ok("az", 1.01), bad,           ok("az", 1.02),
                                            ok("nodal_b", 9.0), ok("az", 1.03), ok("az", 1.10)};
    const auto st = torque::robust_source_stats("az", cases);
    EXPECT_EQ(st.case_count, 6u);
    EXPECT_EQ(st.ok_count, 5u);
    EXPECT_DOUBLE_EQ(st.selected_torque_nm, 1.02);
    EXPECT_NEAR(st.spread_abs_nm, 0.10, 1e-12);
    EXPECT_NEAR(*st.spread_rel, 0.10 / 1.02, 1e-12);
    EXPECT_EQ(st.status, "ok");
    EXPECT_NEAR(st.mean_torque_nm, 5.16 / 5, 1e-12);

    // Even count: mean of the two middle values; a large spread is unstable.
    const auto two = torque::robust_source_stats("nodal_b", {ok("nodal_b", 1.0), ok("nodal_b", 2.0)});
    EXPECT_DOUBLE_EQ(two.selected_torque_nm, 1.5);
    EXPECT_EQ(two.status, "unstable");
    // A tiny absolute spread is ok whatever the relative one.
    EXPECT_EQ(torque::robust_source_stats("az", {ok("az", 0.0), ok("az", 0.0015)}).status, "ok");

    const auto none = torque::robust_source_stats("nodal_b", {bad});
    EXPECT_EQ(none.status, "error");
    EXPECT_EQ(none.case_count, 0u);
    EXPECT_EQ(none.ok_count, 0u);
    EXPECT_FALSE(none.spread_rel.has_value());
}

TEST(PostprocessRobust, EnsembleOnTheHarmonicField) {
    EnvGuard env;
    clear_switches(env);
    env.set("VOLNIX_STROVANE_ROBUST_CONTOUR_SAMPLES", "+8");
    EXPECT_EQ(torque::robust_contour_sample_count(2 * std::numbers::pi), 16u);
    env.set("VOLNIX_STROVANE_ROBUST_CONTOUR_SAMPLES", "12a");
    env.set("STROVANE_ROBUST_CONTOUR_SAMPLES", "0");
    EXPECT_EQ(torque::robust_contour_sample_count(2 * std::numbers::pi), 720u);
    env.set("STROVANE_ROBUST_CONTOUR_SAMPLES", "360");

    const testing::HarmonicField f;
    const double expected = f.torque_nm(0.05);
    const auto s = solve_analytic(gap_annulus(360.0, 360, 4, 4), f);
    const auto d = torque::compute_robust_contour_ensemble(s.mesh, s.ef, s.az, kPoles, kStackMm);
    EXPECT_EQ(d.sample_count, 360u);
    EXPECT_EQ(d.offset_count, 4u);
    EXPECT_EQ(d.offsets, (std::vector<double>{0.125, 0.375, 0.625, 0.875}));
    // Full-coverage radii 20.25 .. 21.75 mm: the quartiles 20.75, 21.25, 21.75.
    ASSERT_EQ(d.radius_count, 3u);
    EXPECT_NEAR(d.radii_mm[0], 20.75, 1e-9);
    ASSERT_EQ(d.cases.size(), 24u);
    EXPECT_EQ(d.cases[0].source, "az");
    EXPECT_EQ(d.cases[1].source, "nodal_b");
    EXPECT_DOUBLE_EQ(d.cases[2].offset_fraction, 0.375);
    ASSERT_EQ(d.source_stats.size(), 2u);
    EXPECT_EQ(d.source_stats[0].source, "az");
    EXPECT_EQ(d.status, "ok");
    EXPECT_NEAR(d.selected_torque_nm, expected, 0.02 * std::fabs(expected));
    EXPECT_EQ(d.selected_reason.rfind(d.selected_source + " ensemble stable: median=", 0), 0u) << d.selected_reason;

    mesh::TriMesh bare;
    const auto e = torque::compute_robust_contour_ensemble(bare, {}, {}, kPoles, kStackMm);
    EXPECT_EQ(e.status, "error");
    EXPECT_EQ(e.error, "could not determine robust contour radii");
    EXPECT_EQ(e.selected_source, "none");
    EXPECT_EQ(e.selected_reason, "no airgap radii available");
    EXPECT_EQ(e.offset_count, 4u);
}

}  // namespace
}  // namespace strovane::postprocess

namespace strovane::postprocess {
namespace {

TEST(PostprocessTorque, StandardErrorLinesAndArkkioDiagnosticsFile) {
    EnvGuard env;
    clear_switches(env);
    const auto s = solve_analytic(gap_annulus(360.0, 360, 4, 4), testing::HarmonicField{});
    ::testing::internal::CaptureStderr();
    torque::nodal_b_contour_torque_at_mid_radius(AirgapGeometry(s.mesh), contour_nodal_b_field(s.mesh, s.ef), kPoles,
                                                 kStackMm);
    torque::az_contour_torque_at_mid_radius(AirgapGeometry(s.mesh), s.az, kPoles, kStackMm);
    torque::compute_arkkio_torque(s.mesh, s.ef, s.centroids, kPoles, kStackMm);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("  contour MST: radius=21.000mm span=360.00° npp=4 scale_factor=1.0000 samples=720\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("    mst per-quadrant: counts=[180, 180, 180, 180] max_abs_diff_count=0 max_rel_diff_partial="),
              std::string::npos);
    EXPECT_NE(
        err.find("  contour MST (A_z-derived): radius=21.000mm span=360.00° npp=4 scale_factor=1.0000 samples=720 dr="),
        std::string::npos);
    EXPECT_NE(err.find("    mst(A_z) per-quadrant: counts=[180, 180, 180, 180]"), std::string::npos);
    EXPECT_NE(err.find("  arkkio[physical]: r_band=[20.000,22.000]mm dr=2.000mm elems=2880 modeled="),
              std::string::npos);
    EXPECT_NE(err.find("    arkkio per-quadrant: counts=[720, 720, 720, 720] max_abs_diff_count=0 max_rel_diff_area="),
              std::string::npos);
    EXPECT_EQ(err.find("arkkio_diag"), std::string::npos);

    // "off" turns this one switch on; the file gets the line without the leading blanks.
    const std::string path = ::testing::TempDir() + "strovane_arkkio_diag_test.txt";
    std::remove(path.c_str());
    env.set("VOLNIX_STROVANE_ARKKIO_DIAG", "off");
    env.set("VOLNIX_STROVANE_ARKKIO_DIAG_FILE", " " + path + " ");
    for (int i = 0; i < 2; ++i) {
        ::testing::internal::CaptureStderr();
        torque::compute_arkkio_torque(s.mesh, s.ef, s.centroids, kPoles, kStackMm);
        err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("  arkkio_diag: area_sum="), std::string::npos) << err;
    }
    std::ifstream in(path);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        EXPECT_EQ(line.rfind("arkkio_diag: area_sum=", 0), 0u) << line;
        EXPECT_NE(line.find(" | scaled: filtered_nodal_b="), std::string::npos);
        EXPECT_NE(line.find(" element_b(default)="), std::string::npos);
        ++lines;
    }
    EXPECT_EQ(lines, 2);
    std::remove(path.c_str());
    for (const char* off : {"0", "false", " "}) {
        env.set("VOLNIX_STROVANE_ARKKIO_DIAG", off);
        ::testing::internal::CaptureStderr();
        torque::compute_arkkio_torque(s.mesh, s.ef, s.centroids, kPoles, kStackMm);
        EXPECT_EQ(::testing::internal::GetCapturedStderr().find("arkkio_diag"), std::string::npos) << off;
    }
    // An unwritable path is ignored.
    env.set("VOLNIX_STROVANE_ARKKIO_DIAG", "1");
    env.set("VOLNIX_STROVANE_ARKKIO_DIAG_FILE", "/nonexistent-dir/x/diag.txt");
    EXPECT_EQ(torque::compute_arkkio_torque(s.mesh, s.ef, s.centroids, kPoles, kStackMm).status, "ok");
}

}  // namespace
}  // namespace strovane::postprocess
