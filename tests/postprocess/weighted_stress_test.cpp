// Weighted-stress volume torque: the analytic harmonic annulus for every field
// source, the A_z angular step without a usable header count, the taper
// bookkeeping, the error records and the grid lookup.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include "annulus_fixture.hpp"
#include "postprocess/airgap.hpp"
#include "postprocess/nodal_b.hpp"
#include "postprocess/torque/arkkio.hpp"
#include "postprocess/torque/contour.hpp"
#include "postprocess/torque/weighted_stress.hpp"
#include "solve/problem/context.hpp"
#include "solve/problem/linear.hpp"
#include "solve/problem/problem.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"

namespace strovane::postprocess::torque {
namespace {

using mesh::Region;
using strovane::testing::AnnulusSpec;
using strovane::testing::EnvGuard;
using strovane::testing::HarmonicField;

// In millimetres, as the torque functions take it; HarmonicField::torque_nm takes metres, so the
// tests pass it 0.001 * 50 = 0.05.
constexpr double kStackMm = 50.0;
// Used both as the mesh's pole-pitch count and as the pole count given to the torque functions, so
// the annulus stands for the whole machine and a scale factor of 1 is expected.
constexpr uint32_t kPoles = 4;

// Rotor core | four air-gap layers | stator teeth, header radii on the gap.
mesh::TriMesh gap_annulus(uint64_t divisions = 360, Region outer = Region::StatorTooth) {
    AnnulusSpec spec;
    // Nine rings in metres bound eight layers: layer i lies between rings i and i + 1. Rings 2 to
    // 6 (counted from 0) enclose the gap, 1 mm cut into four layers of 0.25 mm. A ring added or
    // removed here needs a matching change in layer_regions and in the element and node counts the
    // tests expect.
    spec.ring_radii_m = {0.018, 0.019, 0.020, 0.02025, 0.0205, 0.02075, 0.021, 0.022, 0.023};
    spec.layer_regions = {Region::RotorCore, Region::RotorCore, Region::Airgap, Region::Airgap,
                          Region::Airgap,    Region::Airgap,    outer,          outer};
    spec.divisions = divisions;
    spec.n_pole_pitches = kPoles;
    mesh::TriMesh m = strovane::testing::make_annulus(spec);
    // The header radii are in millimetres, unlike the rings, and must name the same circles as the
    // 0.020 m and 0.021 m rings: they delimit the band from which the domain is taken.
    m.info.airgap_inner_radius_mm = 20.0;
    m.info.airgap_outer_radius_mm = 21.0;
    return m;
}

// a = 25, b = 4e-6, p = 2 over L = 0.05 m gives -100 N m on every circle,
// with both terms of about 1 T in the gap.
HarmonicField harmonic() {
    // At mid-gap, r = 0.0205 m, p a r is 2 * 25 * 0.0205 = 1.03 T and p b / r^3 is 0.93 T, so
    // neither term hides an error in the other. The torque needs both, since it goes with the
    // product a b.
    HarmonicField f;
    f.a = 25.0;
    f.b = 4e-6;
    f.p = 2;
    return f;
}

// Gives a test a known starting point, because a switch left in the environment would change the
// field source, the domain or the taper. Call it before setting any switch, as it also removes
// what the test has set itself.
void clear_switches(EnvGuard& g) {
    for (const char* s :
         {"WEIGHTED_STRESS_AIRGAP_ONLY", "WEIGHTED_STRESS_AZ_FIELD", "WEIGHTED_STRESS_ELEMENT_B",
          "WEIGHTED_STRESS_NODAL_B", "WEIGHTED_STRESS_BOUNDARY_AWARE_B", "WEIGHTED_STRESS_BOUNDARY_WEDGE_SAMPLING",
          "WEIGHTED_STRESS_BOUNDARY_WEDGE_TAPER", "WEIGHTED_STRESS_BOUNDARY_WEDGE_TAPER_FACTOR",
          "WEIGHTED_STRESS_BOUNDARY_WEDGE_TAPER_OUTER_BULK", "WEIGHTED_STRESS_BOUNDARY_WEDGE_TAPER_FIELD_GATE",
          "WEIGHTED_STRESS_LOCALIZATION", "WEIGHTED_STRESS_BOUNDARY_WEDGE_SAMPLE_FRACTION", "CONTOUR_SAMPLES",
          "CONTOUR_SAMPLE_OFFSET"}) {
        // Each switch is read under two prefixes, so both spellings have to go; the tests
        // deliberately set some under one and some under the other.
        g.unset(std::string("VOLNIX_STROVANE_") + s);
        g.unset(std::string("STROVANE_") + s);
    }
}

// Derives the element fields from `az`, so the field count always fits the mesh. It holds
// GoogleTest's stderr capture, of which only one may be active at a time: do not call it inside
// another capture. Tests that check the log text, or need mismatched fields, call
// compute_weighted_stress_torque directly.
WeightedStressTorqueDebug run(const mesh::TriMesh& m, const std::vector<double>& az) {
    const auto ef = compute_element_fields(m, az);
    ::testing::internal::CaptureStderr();
    auto d = compute_weighted_stress_torque(m, ef, az, kStackMm, kPoles);
    ::testing::internal::GetCapturedStderr();
    return d;
}

TEST(WeightedStressTorque, HarmonicAnnulusEveryFieldSource) {
    const mesh::TriMesh m = gap_annulus();
    const HarmonicField f = harmonic();
    const auto az = strovane::testing::nodal_values(m, f);
    const double exact = f.torque_nm(0.001 * kStackMm);
    // Pins the reference value itself, so that a change in the fixture's constants stops the test
    // here instead of shifting every tolerance below.
    ASSERT_NEAR(exact, -100.0, 1e-9);

    // `switches` are all set to "1"; `source` and `regions` are what the debug record must then
    // report.
    struct Case {
        std::vector<const char*> switches;
        const char* source;
        std::vector<std::string> regions;
    };
    const std::vector<Case> cases = {
        {{}, "nodal_b_centroid", {"Airgap", "SlotWinding"}},
        {{"STROVANE_WEIGHTED_STRESS_NODAL_B"}, "nodal_b_centroid", {"Airgap", "SlotWinding"}},
        {{"VOLNIX_STROVANE_WEIGHTED_STRESS_ELEMENT_B"}, "element_b", {"Airgap", "SlotWinding"}},
        {{"STROVANE_WEIGHTED_STRESS_BOUNDARY_AWARE_B"},
         "boundary_aware_domain_nodal_b_centroid",
         {"Airgap", "SlotWinding"}},
        // The A_z source needs the air-gap-only domain; alone it changes nothing.
        {{"STROVANE_WEIGHTED_STRESS_AZ_FIELD"}, "nodal_b_centroid", {"Airgap", "SlotWinding"}},
        {{"STROVANE_WEIGHTED_STRESS_AZ_FIELD", "STROVANE_WEIGHTED_STRESS_AIRGAP_ONLY"},
         "az_airgap_central_difference",
         {"Airgap"}},
        {{"STROVANE_WEIGHTED_STRESS_AZ_FIELD", "STROVANE_WEIGHTED_STRESS_AIRGAP_ONLY",
          "STROVANE_WEIGHTED_STRESS_BOUNDARY_WEDGE_SAMPLING"},
         "az_airgap_boundary_wedge_interior",
         {"Airgap"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        EnvGuard g;
        // Clearing at the start of each pass keeps the cases independent of their order.
        clear_switches(g);
        for (const char* s : c.switches) g.set(s, "1");
        const auto d = run(m, az);
        ASSERT_EQ(d.status, "ok") << d.error.value_or("");
        EXPECT_EQ(d.field_source, c.source);
        EXPECT_EQ(d.domain_regions, c.regions);
        // The tolerance is 2 N m on 100 N m and leaves room for the discretisation error, which
        // differs from one field source to the next.
        EXPECT_NEAR(d.scaled_torque_nm, exact, 0.02 * std::fabs(exact));
        EXPECT_DOUBLE_EQ(d.scale_factor, 1.0);
        EXPECT_DOUBLE_EQ(d.scaled_torque_nm, d.modeled_torque_nm * d.scale_factor);
        // The split by region has to add up to the total; only rounding, 1e-10 N m here, is
        // allowed.
        EXPECT_NEAR(d.modeled_torque_nm, d.airgap_contribution_nm + d.slot_winding_contribution_nm,
                    1e-12 * std::fabs(exact));
        // Exactly zero, even where SlotWinding belongs to the domain, because this mesh has no
        // triangle of that region.
        EXPECT_EQ(d.slot_winding_contribution_nm, 0.0);
        // Four layers with two triangles per division: 4 * 2 * 360 = 2880.
        EXPECT_EQ(d.airgap_element_count, 4u * 2u * 360u);
        // Four layers have five rings of nodes, and a closed circle repeats no edge column: 5 *
        // 360 = 1800.
        EXPECT_EQ(d.airgap_node_count, 5u * 360u);
        EXPECT_EQ(d.boundary_inner_node_count, 360u);
        EXPECT_EQ(d.boundary_outer_node_count, 360u);
        EXPECT_NEAR(d.airgap_r_inner_mm, 20.0, 1e-9);
        EXPECT_NEAR(d.airgap_r_outer_mm, 21.0, 1e-9);
        // The weight must reach both end values on the gap's bounding circles; a range that falls
        // short would mean a boundary was missed.
        EXPECT_NEAR(d.weight_min, 0.0, 1e-9);
        EXPECT_NEAR(d.weight_max, 1.0, 1e-9);
        // A fallback would let a case pass on another field than the one named in field_source.
        EXPECT_EQ(d.field_fallback_count, 0u);
        EXPECT_EQ(d.boundary_wedge_taper_factor, 1.0);
        EXPECT_FALSE(d.boundary_wedge_taper_applied);
        EXPECT_FALSE(d.boundary_wedge_taper_gate_reason.has_value());
        EXPECT_FALSE(d.contribution_localization.has_value());
    }
}

TEST(WeightedStressTorque, AgreesWithContourAndArkkioOnTheAnnulus) {
    EnvGuard g;
    clear_switches(g);
    const mesh::TriMesh m = gap_annulus();
    const auto az = strovane::testing::nodal_values(m, harmonic());
    const auto ef = compute_element_fields(m, az);
    const auto centroids = strovane::testing::centroids(m);
    ::testing::internal::CaptureStderr();
    // All three methods get the same solution and, where they use them, the same element fields,
    // so a difference comes from the integration alone.
    const auto ws = compute_weighted_stress_torque(m, ef, az, kStackMm, kPoles);
    const auto contour = az_contour_torque_at_mid_radius(AirgapGeometry(m), az, kPoles, kStackMm);
    const auto arkkio = torque::compute_arkkio_torque(m, ef, centroids, kPoles, kStackMm);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(ws.status, "ok");
    ASSERT_EQ(contour.status, "ok");
    ASSERT_EQ(arkkio.status, "ok");
    EXPECT_NEAR(ws.scaled_torque_nm, contour.scaled_torque_nm, 2.0);
    EXPECT_NEAR(ws.scaled_torque_nm, arkkio.scaled_torque_nm, 2.0);
    EXPECT_NE(err.find("  pcg: "), std::string::npos);
    // The counts are those of the default 360 divisions, 5 * 360 nodes and 4 * 2 * 360 elements; a
    // change to gap_annulus changes this text too.
    EXPECT_NE(err.find("  weighted-stress: r_band=[20.000,21.000]mm nodes=1800 elems=2880 modeled="), std::string::npos)
        << err;
    EXPECT_NE(err.find("Nm scale=1.0000 scaled="), std::string::npos);
    EXPECT_NE(err.find("Nm w=[0.000,1.000]"), std::string::npos);
}

TEST(WeightedStressTorque, AzStepFromTheMeshWhenTheHeaderCountIsUnusable) {
    EnvGuard g;
    clear_switches(g);
    g.set("STROVANE_WEIGHTED_STRESS_AIRGAP_ONLY", "1");
    g.set("VOLNIX_STROVANE_WEIGHTED_STRESS_AZ_FIELD", "yes");
    mesh::TriMesh m = gap_annulus();
    const HarmonicField f = harmonic();
    const auto az = strovane::testing::nodal_values(m, f);
    const double exact = f.torque_nm(0.05);
    // Taken with the header as gap_annulus leaves it, before the loop overwrites the count.
    const auto reference = run(m, az);
    ASSERT_EQ(reference.status, "ok");
    // Read literally, 1 would mean a step of a whole turn, which brings both samples back to the
    // same point, and 36 a step of 10 degrees, ten times the mesh's 1 degree.
    for (uint64_t count : {0u, 1u, 2u, 36u}) {
        SCOPED_TRACE(count);
        // A header that does not describe the mesh (an unstructured mesh, or
        // a coarser count) must not collapse or coarsen the stencil.
        m.info.angular_divisions = count;
        const auto d = run(m, az);
        ASSERT_EQ(d.status, "ok");
        EXPECT_NEAR(d.scaled_torque_nm, exact, 0.02 * std::fabs(exact));
        // Far tighter than the 2 % against the exact value: 1e-7 N m. It shows that the step taken
        // from the mesh is the reference's step, not merely a usable one.
        EXPECT_NEAR(d.scaled_torque_nm, reference.scaled_torque_nm, 1e-9 * std::fabs(exact));
        EXPECT_EQ(d.field_fallback_count, 0u);
    }
    // A finer header count than the mesh is a valid local step and is kept.
    m.info.angular_divisions = 720;
    const auto fine = run(m, az);
    EXPECT_NEAR(fine.scaled_torque_nm, exact, 0.02 * std::fabs(exact));
    // The inequality proves that the header count was used: 720 gives half a degree, and a step
    // taken from the mesh would reproduce the reference.
    EXPECT_NE(fine.scaled_torque_nm, reference.scaled_torque_nm);
}

// The stages build on one another, each adding to the switches still set from the one before, so
// their order matters.
TEST(WeightedStressTorque, TaperBookkeepingAndClamp) {
    const mesh::TriMesh m = gap_annulus();
    const auto az = strovane::testing::nodal_values(m, harmonic());
    EnvGuard g;
    clear_switches(g);
    g.set("STROVANE_WEIGHTED_STRESS_AIRGAP_ONLY", "1");
    g.set("STROVANE_WEIGHTED_STRESS_AZ_FIELD", "1");
    // The untapered baseline for the balance checks below.
    const auto raw = run(m, az);

    g.set("STROVANE_WEIGHTED_STRESS_BOUNDARY_WEDGE_TAPER", "on");
    const auto tapered = run(m, az);
    ASSERT_EQ(tapered.status, "ok");
    // Without an explicit factor the taper uses 0, which drops the candidates' contribution
    // completely.
    EXPECT_EQ(tapered.boundary_wedge_taper_factor, 0.0);
    // The layer touching the teeth is "tooth_tip_boundary": 720 candidates.
    EXPECT_EQ(tapered.boundary_wedge_taper_topology_count, 720u);
    // With no field gate every candidate is tapered: one layer of 2 * 360 triangles.
    EXPECT_EQ(tapered.boundary_wedge_taper_count, 720u);
    EXPECT_TRUE(tapered.boundary_wedge_taper_applied);
    EXPECT_NEAR(tapered.modeled_torque_nm + tapered.boundary_wedge_taper_removed_nm, raw.modeled_torque_nm,
                1e-9 * std::fabs(raw.modeled_torque_nm));
    // Without this check the balance above would also hold for a taper that did nothing.
    EXPECT_NE(tapered.boundary_wedge_taper_removed_nm, 0.0);

    // 2 is clamped to 1, and a factor of 1 keeps the whole contribution, so nothing is removed and
    // the raw torque returns.
    g.set("VOLNIX_STROVANE_WEIGHTED_STRESS_BOUNDARY_WEDGE_TAPER_FACTOR", "2");
    const auto clamped = run(m, az);
    EXPECT_EQ(clamped.boundary_wedge_taper_factor, 1.0);
    EXPECT_DOUBLE_EQ(clamped.modeled_torque_nm, raw.modeled_torque_nm);
    EXPECT_EQ(clamped.boundary_wedge_taper_removed_nm, 0.0);

    // Text that is no number falls back to the default 0, not to the neutral 1.
    g.set("VOLNIX_STROVANE_WEIGHTED_STRESS_BOUNDARY_WEDGE_TAPER_FACTOR", "abc");
    EXPECT_EQ(run(m, az).boundary_wedge_taper_factor, 0.0);

    // The field gate with threshold 1 tapers nothing (|B|^2 never varies by 100 %).
    g.set("STROVANE_WEIGHTED_STRESS_BOUNDARY_WEDGE_TAPER_FIELD_GATE", "1");
    g.set("STROVANE_WEIGHTED_STRESS_BOUNDARY_WEDGE_TAPER_FIELD_THRESHOLD", "1");
    // Calls the torque function directly because run() discards the log. The factor is still 0
    // here, so it is the gate alone that keeps the torque whole.
    const auto ef = compute_element_fields(m, az);
    ::testing::internal::CaptureStderr();
    const auto gated = compute_weighted_stress_torque(m, ef, az, kStackMm, kPoles);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // clear_switches does not list this name, so the test removes it itself.
    g.unset("STROVANE_WEIGHTED_STRESS_BOUNDARY_WEDGE_TAPER_FIELD_THRESHOLD");
    EXPECT_TRUE(gated.boundary_wedge_taper_field_gate_enabled);
    EXPECT_EQ(gated.boundary_wedge_taper_field_threshold, 1.0);
    EXPECT_EQ(gated.boundary_wedge_taper_count, 0u);
    EXPECT_FALSE(gated.boundary_wedge_taper_applied);
    EXPECT_NE(err.find("  weighted-stress field_gate: threshold=1.000 topology_count=720 taper_applied_count=0 "
                       "pass_ratio=0.000 taper_removed=0.0000Nm"),
              std::string::npos)
        << err;

    // With the nodal source the taper switch has no effect.
    g.unset("STROVANE_WEIGHTED_STRESS_AZ_FIELD");
    const auto nodal = run(m, az);
    // The taper switch and the unparsable factor are still set; the record must show the neutral 1
    // all the same.
    EXPECT_EQ(nodal.boundary_wedge_taper_factor, 1.0);
    EXPECT_FALSE(nodal.boundary_wedge_taper_applied);
    EXPECT_EQ(nodal.boundary_wedge_taper_topology_count, 0u);
}

TEST(WeightedStressTorque, ErrorRecords) {
    EnvGuard g;
    clear_switches(g);
    const mesh::TriMesh m = gap_annulus(36);
    const auto az = strovane::testing::nodal_values(m, harmonic());
    auto ef = compute_element_fields(m, az);
    // One field fewer than triangles is the mismatch under test.
    ef.pop_back();
    ::testing::internal::CaptureStderr();
    const auto d = compute_weighted_stress_torque(m, ef, az, kStackMm, kPoles);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(d.status, "error");
    EXPECT_EQ(*d.error, "field count " + std::to_string(ef.size()) + " does not match triangle count " +
                            std::to_string(m.triangles.size()));
    // The error record names only the air gap, whereas a successful run with the same switches
    // also lists SlotWinding.
    EXPECT_EQ(d.domain_regions, std::vector<std::string>{"Airgap"});
    EXPECT_EQ(d.field_source, "nodal_b_centroid");
    EXPECT_EQ(d.airgap_element_count, 0u);
    // Both factors stay at the neutral 1 on failure, while the counts stay at 0.
    EXPECT_EQ(d.scale_factor, 1.0);
    EXPECT_EQ(d.boundary_wedge_taper_factor, 1.0);
    EXPECT_TRUE(err.empty()) << err;

    // No air gap at all.
    mesh::TriMesh solid = m;
    // Only the regions change; the header still gives band radii, so the error comes from the
    // empty domain.
    for (auto& r : solid.regions) r = Region::StatorTooth;
    const auto none = run(solid, az);
    EXPECT_EQ(*none.error, "cannot compute weighted stress torque: 0 airgap elements, 0 airgap nodes");

    // Without band radii every air-gap triangle belongs to the domain.
    mesh::TriMesh flat = m;
    flat.info.airgap_inner_radius_mm.reset();
    flat.info.airgap_outer_radius_mm.reset();
    const auto ok = run(flat, az);
    EXPECT_EQ(ok.status, "ok");
    // 4 * 2 * 36 = 288, the same triangles that the band would have selected.
    EXPECT_EQ(ok.airgap_element_count, 4u * 2u * 36u);
}

// Checks the grid lookup against the plain scan over all air-gap records, which serves as the
// reference.
TEST(WeightedStressTorque, LookupMatchesTheLinearScan) {
    const mesh::TriMesh m = gap_annulus(90);
    const AirgapTriangleLookup lookup(m);
    const auto records = collect_airgap_triangle_records(m);
    const auto az = strovane::testing::nodal_values(m, harmonic());
    std::mt19937 rng(7);
    // The radii reach 0.5 mm beyond the gap on both sides and the angles slightly past +-pi, so
    // that misses and the seam at 180 degrees are tested too.
    std::uniform_real_distribution<double> r(0.0195, 0.0215), th(-3.2, 3.2);
    int inside = 0;
    for (int i = 0; i < 2000; ++i) {
        const double rr = r(rng), tt = th(rng);
        const double x = rr * std::cos(tt), y = rr * std::sin(tt);
        const auto a = lookup.sample_az(az, x, y);
        const auto b = sample_az_on_airgap(records, az, x, y);
        // Both must also agree on which points lie outside; this has to hold before either value
        // is read.
        ASSERT_EQ(a.has_value(), b.has_value()) << x << " " << y;
        if (a) {
            ++inside;
            EXPECT_NEAR(*a, *b, 1e-12 * (1.0 + std::fabs(*b)));
        }
    }
    EXPECT_GT(inside, 1000);
    // Beyond the grid there is no result.
    EXPECT_FALSE(lookup.find(1.0, 1.0).has_value());
    // An empty lookup answers nothing.
    mesh::TriMesh solid = m;
    for (auto& reg : solid.regions) reg = Region::RotorCore;
    EXPECT_FALSE(AirgapTriangleLookup(solid).find(0.0205, 0.0).has_value());
}

// The example motor (12 slots, 4 poles, full model), linear iron: at no load
// the weighted-stress torque agrees with Arkkio and the A_z contour to a few
// percent of the loaded torque.
struct MotorTorques {
    // The zeros are what a failed solve returns; by then an EXPECT has already recorded the
    // failure.
    double ws = 0.0;
    double arkkio = 0.0;
    double contour = 0.0;
};

TEST(WeightedStressTorque, ExampleMotorNoLoadAgreesWithArkkioAndContour) {
    auto config = motor::read_motor_config_document(strovane::testing::read_example("spm_4p12s_drone.json"));
    ASSERT_TRUE(config.ok());
    auto artifact = solve::types::read_solve_mesh_artifact_document(
        strovane::testing::read_example("spm_4p12s_drone_mesh_full.json"));
    ASSERT_TRUE(artifact.ok());
    EnvGuard g;
    clear_switches(g);
    g.set("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL", "1000");
    ::testing::internal::CaptureStderr();
    auto ctx = solve::context::setup_context(*config, std::move(*artifact));
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ctx.ok()) << ctx.error();

    // Solves the prepared mesh for one excitation and evaluates the three methods on that
    // solution. It uses EXPECT with an early return, since ASSERT cannot be used in a function
    // that returns a value.
    auto torques = [&](double current_angle_deg, double amplitude) {
        MotorTorques t;
        ::testing::internal::CaptureStderr();
        const sources::Excitation excitation{
            .rotor_angle_rad = 0.0, .current_angle_deg = current_angle_deg, .amplitude_a = amplitude};
        auto p = solve::problem::SolveProblem::from_prepared_mesh(*ctx, *config, ctx->mesh, excitation);
        EXPECT_TRUE(p.ok());
        // The capture must be ended before an early return too, or the next call would start a
        // second one while this is active.
        if (!p.ok()) {
            ::testing::internal::GetCapturedStderr();
            return t;
        }
        // Holds a pointer into `p`, which therefore has to outlive the solve.
        const solve::MotorSystem system{
            .mesh = &p->mesh, .n_pole_pitches = ctx->n_pole_pitches, .current_density = p->current_density_a_per_m2};
        auto sol = solve::solve_linear_system(system, p->materials, 1e-10, std::nullopt, solve::LinearSolveSettings{},
                                              nullptr);
        EXPECT_TRUE(sol.ok());
        if (!sol.ok()) {
            ::testing::internal::GetCapturedStderr();
            return t;
        }
        const auto ef = compute_element_fields(p->mesh, sol->az);
        const uint32_t poles = config->rotor.pole_count;
        const double stack = config->stator.stack_length_mm;
        const auto ws = compute_weighted_stress_torque(p->mesh, ef, sol->az, stack, poles);
        // The centroids come from the context and not from `p`, which fits because the problem was
        // built from ctx->mesh.
        const auto ark = torque::compute_arkkio_torque(p->mesh, ef, ctx->element_centroids, poles, stack);
        const auto az = az_contour_torque_at_mid_radius(AirgapGeometry(p->mesh), sol->az, poles, stack);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(ws.status, "ok") << ws.error.value_or("");
        EXPECT_EQ(ark.status, "ok");
        EXPECT_EQ(az.status, "ok");
        t.ws = ws.scaled_torque_nm;
        t.arkkio = ark.scaled_torque_nm;
        t.contour = az.scaled_torque_nm;
        return t;
    };

    // The largest Arkkio torque over four current angles sets the scale. For a torque that varies
    // as a sine of the angle, samples 90 degrees apart reach at least sin 45 = 0.71 of the peak.
    double rated = 0.0;
    for (double angle : {0.0, 90.0, 180.0, 270.0}) {
        const MotorTorques loaded = torques(angle, ctx->phase_current_peak_a);
        rated = std::max(rated, std::fabs(loaded.arkkio));
    }
    // A scale near zero would leave the comparisons below without a meaningful tolerance.
    ASSERT_GT(rated, 0.01);
    const MotorTorques no_load = torques(0.0, 0.0);
    // The tolerance refers to the loaded torque because the no-load torque may be close to zero,
    // where a relative tolerance on itself would mean nothing. With a scale of 0.4 N m it would be
    // 0.02 N m.
    EXPECT_NEAR(no_load.ws, no_load.arkkio, 0.05 * rated) << rated;
    EXPECT_NEAR(no_load.ws, no_load.contour, 0.05 * rated) << rated;
}

}  // namespace
}  // namespace strovane::postprocess::torque
