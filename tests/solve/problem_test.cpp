/*
 * Builds solve problems from a polar motor mesh and checks which inputs are refused, with which
 * message, and what an accepted problem holds: materials, steel curves and current densities. A
 * test edits a config or an artifact, turns the artifact into a context with make_context, then
 * calls build, which runs SolveProblem::from_prepared_mesh at a rotor angle and current amplitude.
 * The context keeps its own artifact, so edits count only if made before make_context. Environment
 * variables steer the steel model, so the tests on steel clear or set them first.
 */
#include "solve/problem/problem.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "polar_fixture.hpp"
#include "support/env_guard.hpp"

namespace strovane::solve::problem {
namespace {

using strovane::testing::EnvGuard;
using strovane::testing::kFixturePi;
using strovane::testing::polar_fixture_artifact;
using strovane::testing::polar_fixture_config;
using strovane::testing::PolarFixtureOptions;

constexpr double kMu0 = 1.2566370614359173e-6;
const std::string kCustomKey = "custom:" + std::string(64, 'a');

// Takes the artifact by value, so callers can go on editing theirs without touching this context.
// The setup's stderr is captured and dropped; gtest allows one stderr capture at a time, so this
// one has to end before build starts its own.
context::SolveContext make_context(const motor::MotorConfig& config, types::SolveMeshArtifact artifact) {
    ::testing::internal::CaptureStderr();
    auto r = context::setup_context(config, std::move(artifact));
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.ok()) << r.error();
    return std::move(r).value();
}

// Outcome of one build with the text it wrote to stderr. message() gives "<ok>" for a success, so
// a test that expects a refusal fails with a readable text instead of asking a good result for its
// error.
struct Built {
    Result<SolveProblem, mesh_metadata::MeshMetadataError> result;
    std::string err;
    std::string message() const { return result.ok() ? std::string("<ok>") : result.error().display(); }
};

// The rotor angle goes in as degrees and is converted, so 15 becomes about 0.2618 rad; the current
// angle stays 0. Without a mesh argument the context's mesh is copied, so one context can serve
// several builds.
Built build(const context::SolveContext& ctx, const motor::MotorConfig& config, double rotor_deg = 0.0,
            double amplitude = 50.0, std::optional<mesh::TriMesh> mesh = std::nullopt) {
    ::testing::internal::CaptureStderr();
    const sources::Excitation excitation{
        .rotor_angle_rad = rotor_deg * kFixturePi / 180.0, .current_angle_deg = 0.0, .amplitude_a = amplitude};
    auto r = SolveProblem::from_prepared_mesh(ctx, config, mesh ? std::move(*mesh) : ctx.mesh, excitation);
    return Built{std::move(r), ::testing::internal::GetCapturedStderr()};
}

motor::CustomSteel custom_steel(std::vector<std::array<double, 2>> points, std::string id = kCustomKey) {
    return motor::CustomSteel{std::move(id), std::move(points)};
}

// The context comes from the unedited config and only the config handed to build is changed, so
// these refusals come from from_prepared_mesh and not from the context setup.
TEST(SolveProblem, CustomSteelGates) {
    EnvGuard g;
    g.unset("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL");
    const auto base_config = polar_fixture_config();
    const auto ctx = make_context(base_config, polar_fixture_artifact());
    // At the second point 1.0 / (mu0 * 10) is about 79577, under the 1e6 limit; the third gives
    // 1.5 / (mu0 * 1000), about 1194.
    const std::vector<std::array<double, 2>> good = {{0, 0}, {1.0, 10.0}, {1.5, 1000.0}};
    struct Case {
        const char* label;
        std::function<void(motor::MotorConfig&)> edit;
        std::string message;  // empty: the build succeeds
    };
    const std::vector<Case> cases = {
        {"valid curve, mu_r about 79577", [&](auto& c) { c.materials.custom_steels[kCustomKey] = custom_steel(good); },
         ""},
        {"17 steels",
         [&](auto& c) {
             // One more than the 16 allowed. The suffix runs from 00 to 10 in hex, so the 17 keys
             // are distinct and none overwrites another. The entries also have a wrong id and only
             // two points, yet the count is what gets reported.
             for (int i = 0; i < 17; ++i) {
                 char buf[8];
                 std::snprintf(buf, sizeof buf, "%02x", i);
                 std::string key = "custom:" + std::string(62, 'b') + buf;
                 c.materials.custom_steels[key] = custom_steel({{0, 0}, {0.5, 1}}, "wrong");  // not examined
             }
         },
         "invalid custom material: a project can contain at most 16 custom steels"},
        {"id differs from key",
         [&](auto& c) { c.materials.custom_steels[kCustomKey] = custom_steel(good, "custom:" + std::string(64, 'b')); },
         "invalid custom material: custom steel identity must match its project key"},
        {"key with a capital digit",
         [&](auto& c) {
             // Id and key are equal here and the length is still 64; the capital letter alone
             // breaks the key form, which is reported with the same identity message.
             std::string key = "custom:" + std::string(63, 'a') + "A";
             c.materials.custom_steels[key] = custom_steel(good, key);
         },
         "invalid custom material: custom steel identity must match its project key"},
        {"two points",
         [&](auto& c) {
             c.materials.custom_steels[kCustomKey] = custom_steel({{0, 0}, {1, 10}});
         },
         "invalid custom material: custom B-H curve needs 3\xE2\x80\x93"
         "4096 points beginning at (0,0)"},
        {"first point off the origin",
         [&](auto& c) {
             c.materials.custom_steels[kCustomKey] = custom_steel({{0, 1e-9}, {1, 10}, {1.5, 1000}});
         },
         "invalid custom material: custom B-H curve needs 3\xE2\x80\x93"
         "4096 points beginning at (0,0)"},
        {"B above 5 T",
         [&](auto& c) {
             c.materials.custom_steels[kCustomKey] = custom_steel({{0, 0}, {1, 10}, {5.5, 1e6}});
         },
         "invalid custom material: custom B-H curve has nonfinite or out-of-range points"},
        {"non-finite H",
         [&](auto& c) {
             c.materials.custom_steels[kCustomKey] = custom_steel({{0, 0}, {1, NAN}, {1.5, 1000}});
         },
         "invalid custom material: custom B-H curve has nonfinite or out-of-range points"},
        {"H = 0 at the second point",
         [&](auto& c) {
             // B rises from 0 to 1 but H stays at 0. The ordering error has to win, because B /
             // (mu0 H) at this point would divide by zero.
             c.materials.custom_steels[kCustomKey] = custom_steel({{0, 0}, {1, 0}, {1.5, 1000}});
         },
         "invalid custom material: custom B and H must both strictly increase"},
        {"mu_r above 1e6",
         [&](auto& c) {
             // 1 / (mu0 * 0.5) is about 1.59e6, over the 1e6 limit, although both columns
             // increase. The message hints at units: H given in kA/m instead of A/m raises the
             // ratio a thousandfold.
             c.materials.custom_steels[kCustomKey] = custom_steel({{0, 0}, {1, 0.5}, {1.5, 1000}});
         },
         "invalid custom material: custom steel relative permeability is out of range; check B/H units"},
        {"missing referenced steel", [&](auto& c) { c.materials.rotor_steel = kCustomKey; },
         "invalid custom material: missing embedded custom steel curve: " + kCustomKey},
        {"malformed custom reference", [&](auto& c) { c.materials.stator_steel = "custom:zz"; },
         "invalid custom material: missing embedded custom steel curve: custom:zz"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.label);
        // A fresh copy for each case; otherwise the 17 steels of the second case would stay in the
        // config and trip the count check in those that follow.
        auto config = base_config;
        cs.edit(config);
        auto b = build(ctx, config);
        if (cs.message.empty()) {
            EXPECT_TRUE(b.result.ok()) << b.message();
        } else {
            EXPECT_EQ(b.message(), cs.message);
        }
    }
}

// Contract with no regions, so a test varies just the motion. A motion of nullopt still gives a
// contract, only one without a rotor state.
types::ImportedPhysicsContract contract(std::optional<types::ImportedPhysicsMotion> motion) {
    types::ImportedPhysicsContract c;
    c.version = std::string(types::kImportedPhysicsContractVersion);
    c.motion = std::move(motion);
    return c;
}

// The rotor state decides what is compared. A retagged mesh is accepted at any requested angle; a
// baked one fits a single angle, taken from the contract's motion or, when absent there, from the
// artifact. Another state counts as missing.
TEST(SolveProblem, ImportedMotionGate) {
    const auto config = polar_fixture_config();
    struct Case {
        const char* label;
        std::optional<types::ImportedPhysicsMotion> motion;
        // Serves as the baked angle when the motion carries none; nullopt in both leaves nothing
        // to compare with.
        std::optional<double> artifact_deg;
        double requested_deg;
        std::string message;
    };
    using M = types::ImportedPhysicsMotion;
    // In the first three rows the angles would match, so the refusal comes from the state alone.
    // In the NaN row the artifact's 0.0 would match too, which shows that a non-finite angle in
    // the motion is an error and does not fall back to the artifact.
    const std::vector<Case> cases = {
        {"no motion", std::nullopt, 0.0, 0.0, "imported physics contract missing baked rotor motion state"},
        {"no rotor state", M{0.0, std::nullopt}, 0.0, 0.0,
         "imported physics contract missing baked rotor motion state"},
        {"unknown rotor state", M{0.0, "rotating"}, 0.0, 0.0,
         "imported physics contract missing baked rotor motion state"},
        {"retagged works at any angle", M{std::nullopt, "fixed_mesh_retagged"}, 0.0, 33.0, ""},
        {"baked without any angle", M{std::nullopt, "baked_in_mesh"}, std::nullopt, 0.0,
         "imported physics contract missing baked rotor motion state"},
        {"baked angle not finite", M{NAN, "baked_in_mesh"}, 0.0, 0.0,
         "imported physics contract missing baked rotor motion state"},
        {"baked angle stale", M{30.0, "baked_in_mesh"}, 0.0, 45.0,
         "imported physics contract rotor angle is stale: artifact=30.000000deg, requested=45.000000deg"},
        {"baked angle from the artifact", M{std::nullopt, "baked_in_mesh"}, 12.5, 20.0,
         "imported physics contract rotor angle is stale: artifact=12.500000deg, requested=20.000000deg"},
        {"baked angle matches modulo 360", M{0.0, "baked_in_mesh"}, 0.0, 360.0000001, ""},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.label);
        auto artifact = polar_fixture_artifact();
        artifact.rotor_angle_mech_deg = cs.artifact_deg;
        artifact.physics_contract = contract(cs.motion);
        const auto ctx = make_context(config, artifact);
        auto b = build(ctx, config, cs.requested_deg);
        if (cs.message.empty()) EXPECT_TRUE(b.result.ok()) << b.message();
        else EXPECT_EQ(b.message(), cs.message);
    }
    // Angles are compared modulo 360: 360.0000001 is 1e-7 degrees off and matches, 1e-5 is too
    // much, so the tolerance lies between. -180 and 180 are the same position.
    EXPECT_TRUE(rotor_angles_match(0.0, 360.0000001));
    EXPECT_TRUE(rotor_angles_match(-180.0, 180.0));
    EXPECT_FALSE(rotor_angles_match(0.0, 0.00001));
    EXPECT_FALSE(rotor_angles_match(0.0, NAN));
}

// For the "ipm" topology, currents and magnet directions must come with the artifact, per
// triangle. The gates run in the order rotor angle, current density, magnetisation: at 10 degrees
// the densities are missing too, yet the stale angle is reported.
TEST(SolveProblem, GenericTopologySourceAndMagnetisationGates) {
    auto config = polar_fixture_config();
    config.topology = "ipm";
    auto artifact = polar_fixture_artifact({4, true, true});  // gmsh: mesh slot areas, no analytic estimate needed
    const size_t n = artifact.mesh.triangles.size();
    size_t first_slot = n, first_magnet = n;
    // Counting down leaves the lowest index of each region, the one the messages name. The test
    // t-- > 0 ends the loop at zero although the index is unsigned; n remains as the mark for not
    // found.
    for (size_t t = n; t-- > 0;) {
        if (artifact.mesh.regions[t] == mesh::Region::SlotWinding) first_slot = t;
        if (artifact.mesh.regions[t] == mesh::Region::Magnet) first_magnet = t;
    }
    ASSERT_LT(first_slot, n);
    ASSERT_LT(first_magnet, n);
    {
        const auto ctx = make_context(config, artifact);
        EXPECT_EQ(build(ctx, config).message(),
                  "mesh metadata missing current density for ipm SlotWinding element " + std::to_string(first_slot));
        EXPECT_EQ(build(ctx, config, 10.0).message(),
                  "imported physics contract rotor angle is stale: artifact=0.000000deg, requested=10.000000deg");
        // Without current the source gate is skipped; the magnets still need a direction.
        EXPECT_EQ(build(ctx, config, 0.0, 0.0).message(),
                  "mesh metadata missing magnetization for ipm magnet element " + std::to_string(first_magnet));
    }
    // Densities and magnetisations for every triangle: the build succeeds with the imported values.
    std::vector<double> j(n, std::numeric_limits<double>::quiet_NaN()),
        mag(n, std::numeric_limits<double>::quiet_NaN());
    // NaN stays in triangles that have no such value. It is accepted there and does not reach the
    // result: triangle 0 is no slot and gets density 0.
    for (size_t t = 0; t < n; ++t) {
        if (artifact.mesh.regions[t] == mesh::Region::SlotWinding) j[t] = 2e6;
        if (artifact.mesh.regions[t] == mesh::Region::Magnet) mag[t] = 45.0;
    }
    artifact.element_current_density_a_per_m2 = j;
    artifact.element_magnetization = mag;
    const auto ctx = make_context(config, artifact);
    auto b = build(ctx, config);
    ASSERT_TRUE(b.result.ok()) << b.message();
    EXPECT_EQ(b.err, "  source: using imported current densities\n");
    EXPECT_EQ(b.result->current_density_a_per_m2[first_slot], 2e6);
    EXPECT_EQ(b.result->current_density_a_per_m2[0], 0.0);
    EXPECT_NEAR(b.result->materials[first_magnet].magnetization_angle, kFixturePi / 4.0, 1e-15);
    EXPECT_EQ(b.result->materials[first_magnet].br_t, 1.315);
}

// The lists are indexed by triangle, so a short one would be read past its end; the build compares
// lengths and refuses. Each block damages a copy and leaves the shared context intact.
TEST(SolveProblem, ListSizes) {
    const auto config = polar_fixture_config();
    const auto ctx = make_context(config, polar_fixture_artifact());
    auto mesh = ctx.mesh;
    mesh.regions.pop_back();
    EXPECT_EQ(build(ctx, config, 0.0, 50.0, mesh).message(),
              "mesh metadata field 'regions' has 1727 entries but mesh has 1728 triangles");
    auto short_ctx = ctx;
    short_ctx.element_centroids.pop_back();
    EXPECT_EQ(build(short_ctx, config).message(),
              "mesh metadata field 'centroids' has 1727 entries but mesh has 1728 triangles");
    // The kept artifact is validated again by every build.
    auto stale_ctx = ctx;
    stale_ctx.artifact.element_magnetization = std::vector<double>(1, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(build(stale_ctx, config).message(),
              "mesh metadata field 'element_magnetization' has 1 entries but mesh has 1728 triangles");
}

// Triangle of the magnet ring whose cell starts at `deg` degrees.
size_t ring_triangle(double deg) { return 2 * 2 * 96 + 2 * static_cast<size_t>(std::llround(deg / 3.75)); }

TEST(SolveProblem, PoleAxisMagnetisation) {
    EnvGuard g;
    g.unset("VOLNIX_STROVANE_ELEMENT_MAGNETIZATION");
    const auto config = polar_fixture_config();
    auto artifact = polar_fixture_artifact();
    std::vector<double> mag(artifact.mesh.triangles.size(), std::numeric_limits<double>::quiet_NaN());
    // Two rings of 2 * 96 triangles lie before the magnet ring, so this is index 384, and 90
    // degrees gives 384 + 2 * 24 = 432. The other entries stay NaN and fall back to the pole axis.
    mag[ring_triangle(0.0)] = 10.0;  // used only at the artifact's own angle
    artifact.element_magnetization = mag;
    const auto ctx = make_context(config, artifact);
    auto b = build(ctx, config);
    ASSERT_TRUE(b.result.ok()) << b.message();
    const auto& m = b.result->materials;
    EXPECT_NEAR(m[ring_triangle(0.0)].magnetization_angle, 10.0 * kFixturePi / 180.0, 1e-15);
    EXPECT_EQ(m[ring_triangle(3.75)].magnetization_angle, 0.0);                            // pole 0
    EXPECT_EQ(m[ring_triangle(90.0)].magnetization_angle, kFixturePi / 2.0 + kFixturePi);  // pole 1, odd: reversed
    EXPECT_EQ(m[ring_triangle(180.0)].magnetization_angle, kFixturePi);                    // pole 2
    EXPECT_EQ(m[ring_triangle(0.0)].br_t, 1.315);
    EXPECT_EQ(m[ring_triangle(45.0)].br_t, 0.0);  // inter-pole air

    // At another angle the imported direction is ignored: pole axis of pole 0 shifted by 15 degrees.
    auto mesh = ctx.mesh;
    // The mesh goes in unrotated, so index 384 is still the same magnet triangle. The expected 15
    // degrees is neither the imported 10 nor a sum of 25.
    auto b15 = build(ctx, config, 15.0, 50.0, mesh);
    ASSERT_TRUE(b15.result.ok());
    EXPECT_NEAR(b15.result->materials[ring_triangle(0.0)].magnetization_angle, 15.0 * kFixturePi / 180.0, 1e-15);
}

// curves and curve_keys run in parallel, one entry per grade in use, and element_curve gives a
// triangle its index there, or nullopt if it has no curve. Indexes hold for one build only: the
// tooth has 0, then 1, then 0 again as grades come and go. The blocks share g and config, so their
// order matters.
TEST(SolveProblem, CurvesAndStartingPermeability) {
    EnvGuard g;
    for (const char* v : {"VOLNIX_STROVANE_LINEAR_STEEL_MU_REL", "VOLNIX_STROVANE_STEEL_MU_REL_MIN",
                          "VOLNIX_STROVANE_STEEL_MU_REL_MAX"})
        g.unset(v);
    auto config = polar_fixture_config();
    const auto ctx = make_context(config, polar_fixture_artifact());
    // Rings hold 192 triangles, so core, yoke and gap are the first triangles of rings 0, 8 and 3.
    // The tooth lies in ring 5, 8 triangles on, which is cell 4 at 15 degrees.
    const size_t core = 0, tooth = 5 * 192 + 8, yoke = 8 * 192, gap = 3 * 192;
    {
        auto b = build(ctx, config);
        ASSERT_TRUE(b.result.ok()) << b.message();
        const auto& p = *b.result;
        ASSERT_EQ(p.curves.size(), 1u);  // stator and rotor share one grade
        EXPECT_EQ(p.curve_keys, std::vector<std::string>{"M350-50A"});
        EXPECT_EQ(p.curves[0].mu_r_min, 1.0);
        EXPECT_EQ(p.curves[0].mu_r_max, 1e4);
        EXPECT_EQ(p.element_curve[core], std::optional<size_t>(0));
        EXPECT_EQ(p.element_curve[tooth], std::optional<size_t>(0));
        EXPECT_EQ(p.element_curve[yoke], std::optional<size_t>(0));
        EXPECT_EQ(p.element_curve[gap], std::nullopt);
        EXPECT_TRUE(p.is_nonlinear());
        EXPECT_EQ(p.materials[tooth].mu_r, materials::MaterialProps::steel("M350-50A").mu_r);
    }
    {
        g.set("VOLNIX_STROVANE_STEEL_MU_REL_MIN", "50");
        g.set("VOLNIX_STROVANE_STEEL_MU_REL_MAX", "20");  // below the minimum: counts as the minimum
        auto b = build(ctx, config);
        ASSERT_TRUE(b.result.ok());
        EXPECT_EQ(b.result->curves[0].mu_r_min, 50.0);
        EXPECT_EQ(b.result->curves[0].mu_r_max, 50.0);
        // Cleared here, or the limits of 50 would carry over into the blocks that follow.
        g.unset("VOLNIX_STROVANE_STEEL_MU_REL_MIN");
        g.unset("VOLNIX_STROVANE_STEEL_MU_REL_MAX");
    }
    // A custom stator steel with second point (1 T, 100 A/m) starts at 1/(mu0 100).
    config.materials.stator_steel = kCustomKey;
    config.materials.custom_steels[kCustomKey] = custom_steel({{0, 0}, {1.0, 100.0}, {1.8, 5000.0}});
    {
        auto b = build(ctx, config);
        ASSERT_TRUE(b.result.ok()) << b.message();
        const auto& p = *b.result;
        EXPECT_EQ(p.curve_keys, (std::vector<std::string>{"M350-50A", kCustomKey}));  // rotor core comes first
        EXPECT_EQ(p.curves[1].mu_r_min, 1.0);
        EXPECT_EQ(p.curves[1].mu_r_max, 1e6);
        EXPECT_EQ(p.element_curve[tooth], std::optional<size_t>(1));
        // About 7958, from B / (mu0 H) at the second point; the first one is the origin and would
        // give 0 / 0.
        EXPECT_DOUBLE_EQ(p.materials[tooth].mu_r, 1.0 / (kMu0 * 100.0));
        EXPECT_DOUBLE_EQ(p.materials[yoke].nu, 1.0 / (kMu0 * p.materials[yoke].mu_r));
        EXPECT_EQ(p.materials[core].mu_r, materials::MaterialProps::steel("M350-50A").mu_r);
    }
    // The linear override drops every database curve; the custom steel keeps its curve.
    g.set("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL", " 1000 ");
    {
        auto b = build(ctx, config);
        ASSERT_TRUE(b.result.ok());
        EXPECT_EQ(b.result->curve_keys, std::vector<std::string>{kCustomKey});
        EXPECT_EQ(b.result->element_curve[core], std::nullopt);
        EXPECT_EQ(b.result->materials[core].mu_r, 1000.0);
        EXPECT_EQ(b.result->element_curve[tooth], std::optional<size_t>(0));
    }
    // With no custom steel left, the override makes the whole machine linear: no curves remain, so
    // is_nonlinear is false.
    config.materials.stator_steel = "M350-50A";
    config.materials.custom_steels.clear();
    {
        auto b = build(ctx, config);
        ASSERT_TRUE(b.result.ok());
        EXPECT_TRUE(b.result->curves.empty());
        EXPECT_FALSE(b.result->is_nonlinear());
    }
    g.set("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL", "inf");  // not finite: curves again
    {
        auto b = build(ctx, config);
        ASSERT_TRUE(b.result.ok());
        EXPECT_EQ(b.result->curves.size(), 1u);
    }
}

// Here the steel comes from the contract: a triangle's region id selects a contract region, whose
// material string names the grade. The config holds no custom steel, so the key has no curve and
// is refused, with another text than for a key named in the config.
TEST(SolveProblem, ContractSteelKeysAndMissingCurve) {
    EnvGuard g;
    g.unset("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL");
    const auto config = polar_fixture_config();
    auto artifact = polar_fixture_artifact();
    // The retagged state lets the motion gate pass at any angle, which the last build at 7.5
    // degrees needs.
    artifact.physics_contract = contract(types::ImportedPhysicsMotion{std::nullopt, "fixed_mesh_retagged"});
    // One contract region per kind, named after it; the rotor core names a custom steel.
    const std::vector<std::pair<mesh::Region, std::string>> kinds = {
        {mesh::Region::RotorCore, "steel:rotor:" + kCustomKey},
        {mesh::Region::Magnet, "magnet:N42"},
        {mesh::Region::Airgap, "air"},
        {mesh::Region::StatorTooth, "steel:stator:M350-50A"},
        {mesh::Region::StatorYoke, "steel:stator:M350-50A"},
        {mesh::Region::SlotWinding, "conductor:copper"}};
    for (const auto& [kind, material] : kinds) {
        types::ImportedPhysicsRegion r;
        r.id = std::string(mesh::region_debug_name(kind));
        r.kind = r.id;
        r.material = material;
        artifact.physics_contract->regions.push_back(r);
    }
    std::vector<std::string> ids;
    for (mesh::Region r : artifact.mesh.regions) ids.emplace_back(mesh::region_debug_name(r));
    artifact.element_region_ids = ids;
    const auto ctx = make_context(config, artifact);
    EXPECT_EQ(build(ctx, config).message(), "invalid custom material: mesh references missing curve " + kCustomKey);

    // regions keeps the order of kinds, so 0 is the rotor core and 2, changed further down, is the
    // air gap.
    artifact.physics_contract->regions[0].material = "steel:rotor:M350-50A";
    auto ok = build(make_context(config, artifact), config);
    ASSERT_TRUE(ok.result.ok()) << ok.message();
    EXPECT_EQ(ok.result->materials[0].mu_r, materials::MaterialProps::steel("M350-50A").mu_r);

    // Region-keyed materials apply only at the artifact's angle; a key the kind refuses fails there.
    artifact.physics_contract->regions[2].material = "conductor:x";
    const auto bad_ctx = make_context(config, artifact);
    EXPECT_EQ(build(bad_ctx, config).message(), "unsupported material key 'conductor:x' for imported Airgap element");
    EXPECT_TRUE(build(bad_ctx, config, 7.5).result.ok());
}

// The density comes from one of three places: zeros when no current is requested, the imported
// list at the artifact's angle, or a synthesis from the winding at another angle. A stderr line
// tells which was used, except for the synthesis on a native mesh, which is silent.
TEST(SolveProblem, CurrentDensitySources) {
    const auto config = polar_fixture_config();
    for (bool gmsh : {false, true}) {
        SCOPED_TRACE(gmsh ? "gmsh" : "native");
        auto artifact = polar_fixture_artifact({4, gmsh, true});
        std::vector<double> j(artifact.mesh.triangles.size(), std::numeric_limits<double>::quiet_NaN());
        size_t slot_t = 0;
        for (size_t t = 0; t < j.size(); ++t)
            if (artifact.mesh.regions[t] == mesh::Region::SlotWinding) {
                j[t] = 3e6;
                slot_t = t;
            }
        artifact.element_current_density_a_per_m2 = j;
        const auto ctx = make_context(config, artifact);

        // Zero current: zeros, and the line, even though densities were imported.
        for (int call = 0; call < 2; ++call) {
            // Run twice to pin that the line is written by each build, not once per process.
            auto b = build(ctx, config, 0.0, 0.0);
            ASSERT_TRUE(b.result.ok());
            EXPECT_EQ(b.err, "  source: zero requested current; ignoring imported element current densities\n");
            for (double v : b.result->current_density_a_per_m2) ASSERT_EQ(v, 0.0);
        }
        auto imported = build(ctx, config, 0.0, 50.0);
        ASSERT_TRUE(imported.result.ok());
        EXPECT_EQ(imported.err, "  source: using imported current densities\n");
        EXPECT_EQ(imported.result->current_density_a_per_m2[slot_t], 3e6);

        // At 15 degrees the import is stale: analytical synthesis.
        auto analytic = build(ctx, config, 15.0, 50.0);
        ASSERT_TRUE(analytic.result.ok());
        EXPECT_EQ(analytic.err, gmsh ? "  source: using analytical winding synthesis fallback\n" : "");
        const auto& d = analytic.result->current_density_a_per_m2;
        double max_abs = 0.0;
        for (size_t t = 0; t < d.size(); ++t) {
            if (artifact.mesh.regions[t] != mesh::Region::SlotWinding) ASSERT_EQ(d[t], 0.0) << t;
            else max_abs = std::max(max_abs, std::fabs(d[t]));
        }
        EXPECT_GT(max_abs, 0.0);
        EXPECT_NE(max_abs, 3e6);
    }
}

// A copy of a slot cell meshed apart from the machine (new nodes on the same
// points): no outer-boundary node or sector pair reaches it. With winding
// current on it at the solved angle no field exists, and the problem is
// refused before any solve; without current it stays solvable.
TEST(SolveProblem, IslandsCarryingCurrentAreRefused) {
    const auto config = polar_fixture_config();
    auto artifact = polar_fixture_artifact({4, false, true});
    auto& m = artifact.mesh;
    // The slot cell that carries the most current at both angles solved.
    const auto plain = make_context(config, artifact);
    const Built at0 = build(plain, config, 0.0, 20.0), at15 = build(plain, config, 15.0, 50.0);
    ASSERT_TRUE(at0.result.ok() && at15.result.ok());
    size_t slot_t = 0;
    double most = 0.0;
    for (size_t t = 0; t < m.triangles.size(); ++t) {
        // Takes the smaller density of the two angles, and the loop keeps the largest of these. A
        // cell with 2e6 at one angle and 0 at the other scores 0, so the chosen one carries
        // current in both refused cases.
        const double j = std::fmin(std::fabs(at0.result->current_density_a_per_m2[t]),
                                   std::fabs(at15.result->current_density_a_per_m2[t]));
        if (j > most) {
            most = j;
            slot_t = t;
        }
    }
    ASSERT_GT(most, 0.0);
    // Index of the first copied node. With N nodes before, the new triangle uses N, N + 1 and N +
    // 2 in the vertex order of the original, so its orientation is kept.
    const uint64_t first = m.nodes.size();
    for (uint64_t v : m.triangles[slot_t]) m.nodes.push_back(m.nodes[v]);
    m.triangles.push_back({first, first + 1, first + 2});
    m.regions.push_back(mesh::Region::SlotWinding);
    m.info.num_nodes = m.nodes.size();
    m.info.num_triangles = m.triangles.size();
    // A new context is needed: plain was made before the copy was added, so its centroid list is
    // one entry short of this mesh.
    const auto ctx = make_context(config, artifact);
    struct Case {
        const char* name;
        double rotor_deg, amplitude;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"current at 15 degrees", 15.0, 50.0, true},
        {"current at 0 degrees", 0.0, 20.0, true},
        {"no current", 15.0, 0.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Built b = build(ctx, config, c.rotor_deg, c.amplitude);
        if (!c.refused) {
            EXPECT_TRUE(b.result.ok()) << b.message();
            continue;
        }
        const std::string head = "invalid solve mesh: node " + std::to_string(first) +
                                 " is not connected through triangles or sector-edge pairs to an A_z=0 node of the "
                                 "outer boundary, and its island carries a net current of ";
        // rfind with position 0 matches at the start only, so this is a prefix test. The current
        // between the two checked parts is a computed number and is left open.
        EXPECT_EQ(b.message().rfind(head, 0), 0u) << b.message();
        EXPECT_NE(b.message().find(" A at this rotor angle, for which no field exists"), std::string::npos)
            << b.message();
    }
}

}  // namespace
}  // namespace strovane::solve::problem
