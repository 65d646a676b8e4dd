/*
 * Checks the set-up step that turns a motor configuration and an optional mesh artifact into a
 * solve context, or refuses them with a message. Tests start from a small polar mesh and a
 * matching configuration, change one or both, and pass the pair through run, which returns the
 * result together with the text written to stderr. That text shows how far the set-up got: nothing
 * when it stopped early, five lines once the operating point was announced, and a sixth when a
 * gmsh mesh had its slot areas measured. Configurations and meshes are built afresh for each case,
 * so an edit cannot leak into the next one.
 */
#include "solve/problem/context.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "polar_fixture.hpp"
#include "support/env_guard.hpp"
#include "support/text.hpp"

namespace strovane::solve::context {
namespace {

using strovane::testing::lines_of;
using strovane::testing::polar_fixture_artifact;
using strovane::testing::polar_fixture_config;
using strovane::testing::PolarFixtureOptions;

// Holds both outputs of one set-up, because many checks need the message and the printed lines of
// the same call.
struct Captured {
    Result<SolveContext> result;
    std::string err;
};

// The artifact is optional so that a test can also ask for a set-up without a mesh. It is taken by
// value and moved on, which leaves a caller's named artifact available for comparison.
Captured run(const motor::MotorConfig& config, std::optional<types::SolveMeshArtifact> artifact) {
    ::testing::internal::CaptureStderr();
    // The call has to finish before the capture is read in the return statement, or its lines
    // would be lost to err.
    auto r = setup_context(config, std::move(artifact));
    return Captured{std::move(r), ::testing::internal::GetCapturedStderr()};
}

TEST(SolveContext, FullCircleNativeMesh) {
    // This copy stays in millimetres and serves as the reference for the converted nodes below.
    const auto artifact = polar_fixture_artifact();
    auto c = run(polar_fixture_config(), artifact);
    ASSERT_TRUE(c.result.ok()) << c.result.error();
    const SolveContext& ctx = *c.result;

    // Nodes in metres in the context's mesh.
    ASSERT_EQ(ctx.mesh.nodes.size(), artifact.mesh.nodes.size());
    for (size_t i = 0; i < artifact.mesh.nodes.size(); ++i) {
        // Exact equality holds if the set-up also multiplies by 0.001. Dividing by 1000 could
        // differ in the last bit, so a change of the conversion can fail here without being wrong
        // by more than rounding.
        EXPECT_EQ(ctx.mesh.nodes[i][0], artifact.mesh.nodes[i][0] * 0.001);
        EXPECT_EQ(ctx.mesh.nodes[i][1], artifact.mesh.nodes[i][1] * 0.001);
    }
    EXPECT_EQ(ctx.mesh.info.stator_outer_radius_mm, 30.0);  // radii stay in mm
    ASSERT_EQ(ctx.element_centroids.size(), ctx.mesh.triangles.size());
    // One triangle is enough to pin the formula. The centroid is computed from the context's own
    // nodes, so it is in metres, and the corners are added in index order before the division to
    // match bit for bit.
    const auto& tri = ctx.mesh.triangles[7];
    EXPECT_EQ(ctx.element_centroids[7][0],
              (ctx.mesh.nodes[tri[0]][0] + ctx.mesh.nodes[tri[1]][0] + ctx.mesh.nodes[tri[2]][0]) / 3.0);

    // The source has to be checked as well as the radii: the fallback test further down gets the
    // same 16 and 17 mm by another route.
    EXPECT_EQ(ctx.airgap_band.source, mesh::AirgapBandSource::FromMesh);
    EXPECT_EQ(ctx.airgap_band.inner_radius_mm, 16.0);
    EXPECT_EQ(ctx.airgap_band.outer_radius_mm, 17.0);

    // Analytical areas of the configured stator: 32 equal entries.
    ASSERT_EQ(ctx.slot_areas_mm2.size(), 32u);
    // The analytical list has 32 entries although the stator has 12 slots. The measured list of
    // the gmsh tests is sized by the modelled slots instead, so the length tells which of the two
    // was used.
    EXPECT_NEAR(ctx.slot_areas_mm2[0], 22.22713633111154, 1e-12);

    EXPECT_EQ(ctx.config_summary.topology, "spm");
    EXPECT_EQ(ctx.config_summary.slots, 12u);
    EXPECT_EQ(ctx.config_summary.poles, 4u);
    EXPECT_EQ(ctx.config_summary.stator_od_mm, 60.0);
    // The rotor diameter leaves out the magnets: 29 / 2 = 14.5 mm plus the 1.5 mm magnet gives the
    // 16 mm at which the air gap starts.
    EXPECT_EQ(ctx.config_summary.rotor_od_mm, 29.0);
    EXPECT_EQ(ctx.config_summary.magnet_thickness_mm, 1.5);
    EXPECT_EQ(ctx.config_summary.stack_length_mm, 20.0);
    EXPECT_EQ(ctx.config_summary.current_amplitude_a, 50.0);
    EXPECT_EQ(ctx.config_summary.current_angle_deg, 0.0);
    EXPECT_EQ(ctx.config_summary.rotor_rotation_model, "fixed_mesh");
    // With the fixture's default settings the configured amplitude already is the peak value. The
    // next test covers the case where the two differ.
    EXPECT_EQ(ctx.phase_current_peak_a, 50.0);
    EXPECT_EQ(ctx.source_current_angle_deg, 0.0);
    EXPECT_EQ(ctx.rated_speed_rpm, 3000u);
    EXPECT_EQ(ctx.n_pole_pitches, 4u);

    // Exactly the five operating-point lines; no slot-area line off gmsh.
    auto lines = lines_of(c.err);
    ASSERT_EQ(lines.size(), 5u) << c.err;
    // The expected lines are rebuilt from the context's own operating point, so this checks that
    // the printed values are the stored ones and does not fix their wording.
    EXPECT_EQ(lines, operating_point_lines(ctx.operating_point));
}

// Uses values that differ from the fixture's, so a default that slipped through would be noticed.
TEST(SolveContext, ResolvedValuesReachTheContext) {
    auto config = polar_fixture_config();
    motor::SolveParams sp;
    sp.current_amplitude_a = 10.0;
    // With this convention the amplitude of 10 A is an effective value. The peak handed to the
    // solver becomes 10 x sqrt(2) = 14.142135623730951 A, while the summary keeps the 10 A of the
    // configuration.
    sp.current_amplitude_convention = "rms";
    sp.current_angle_deg = -15.0;
    sp.rated_speed_rpm = 6000;
    sp.rotor_rotation_model = "remesh_per_step";
    config.solve_params = sp;
    auto c = run(config, polar_fixture_artifact());
    ASSERT_TRUE(c.result.ok()) << c.result.error();
    EXPECT_EQ(c.result->config_summary.current_amplitude_a, 10.0);
    EXPECT_EQ(c.result->config_summary.current_angle_deg, -15.0);
    EXPECT_EQ(c.result->config_summary.rotor_rotation_model, "remesh_per_step");
    EXPECT_EQ(c.result->phase_current_peak_a, 14.142135623730951);
    EXPECT_EQ(c.result->source_current_angle_deg, -15.0);
    EXPECT_EQ(c.result->rated_speed_rpm, 6000u);
}

// Failures that end the set-up before the operating point is announced.
TEST(SolveContext, EarlyFailuresPrintNothing) {
    struct Case {
        const char* label;
        // The artifact is passed as a reference to the optional, so an edit can remove it
        // altogether as well as change it.
        std::function<void(motor::MotorConfig&, std::optional<types::SolveMeshArtifact>&)> edit;
        std::string message;
    };
    // Each entry starts from a pair that would be accepted, so the message belongs to the edit.
    // Where an edit breaks two things at once, the message shows which check runs first.
    const std::vector<Case> cases = {
        {"no artifact", [](auto&, auto& a) { a.reset(); }, native_mesh_generation_removed_error()},
        {"six-step on ipm precedes the artifact check",
         [](auto& c, auto& a) {
             // Both the topology and the absent artifact would stop the set-up. The excitation
             // message is expected, so that check has to stay ahead of the one for the mesh.
             c.topology = "ipm";
             motor::SolveParams sp;
             sp.excitation_mode = "ideal_six_step_120";
             c.solve_params = sp;
             a.reset();
         },
         "ideal_six_step_120 is supported only for inner-rotor SPM in the BLDC MVP"},
        {"validation", [](auto&, auto& a) { a->mesh.regions.pop_back(); },
         "mesh metadata field 'regions' has 1727 entries but mesh has 1728 triangles"},
        {"more pole pitches than poles", [](auto&, auto& a) { a->mesh.info.n_pole_pitches = 5; },
         "mesh info n_pole_pitches must be at most the rotor pole count 4, got 5"},
        {"huge pole pitch count", [](auto&, auto& a) { a->mesh.info.n_pole_pitches = 4294967295u; },
         "mesh info n_pole_pitches must be at most the rotor pole count 4, got 4294967295"},
        {"no air-gap band",
         [](auto&, auto& a) {
             // Both routes to a band have to be closed. The header's own radii are reversed, 30
             // above 29, and the bore of 16 mm equals the magnet's outer radius, which leaves the
             // fallback a gap of zero width.
             a->mesh.info.airgap_inner_radius_mm = 30.0;
             a->mesh.info.airgap_outer_radius_mm = 29.0;
             a->mesh.info.stator_inner_radius_mm = 16.0;
         },
         "mesh info does not define a valid airgap band"},
        {"bad excitation mode",
         [](auto& c, auto&) {
             motor::SolveParams sp;
             // Mode names are case-sensitive: the capital S alone makes this one unsupported.
             sp.excitation_mode = "Sinusoidal";
             c.solve_params = sp;
         },
         "unsupported solve_params.excitation_mode 'Sinusoidal'; expected 'sinusoidal' or 'ideal_six_step_120'"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.label);
        auto config = polar_fixture_config();
        std::optional<types::SolveMeshArtifact> artifact = polar_fixture_artifact();
        cs.edit(config, artifact);
        auto c = run(config, std::move(artifact));
        // The error is read next, so a set-up that succeeds has to end the test here.
        ASSERT_FALSE(c.result.ok());
        EXPECT_EQ(c.result.error(), cs.message);
        EXPECT_EQ(c.err, "");
    }
}

// A mesh that is not the configured machine, refused with both numbers
// before anything is announced. The fixture: 4 poles, 12 slots, stator outer
// radius 30 mm; a half sector's node (ring, j) is ring * 49 + j, its edges at
// j = 0 and 48, ring 0 the shaft arc and ring 9 the outer A_z = 0 ring.
TEST(SolveContext, MeshThatIsNotTheConfiguredMachineIsRefused) {
    using Config = motor::MotorConfig;
    using Artifact = types::SolveMeshArtifact;
    struct Case {
        const char* label;
        // Describes the mesh to build before edit runs. Cases about the pole and slot combination
        // need a mesh made for that machine, not the default one.
        PolarFixtureOptions mesh;
        std::function<void(Config&, Artifact&)> edit;
        std::string message;  // empty: accepted
    };
    // The returned function captures s by value, because it runs long after this call has ended.
    auto slot_count = [](uint32_t s) { return [s](Config& c, Artifact&) { c.stator.slot_count = s; }; };
    auto machine = [](uint32_t poles, uint32_t slots) {
        return [poles, slots](Config& c, Artifact&) {
            c.rotor.pole_count = poles;
            c.stator.slot_count = slots;
            // The magnets share a total width of 80 mm: 10 poles get 8 mm each and 8 poles get 10
            // mm. The total stays below the circumference of the 29 mm rotor, about 91 mm.
            c.rotor.magnet_width_mm = 80.0 / poles;
        };
    };
    // Wraps an edit of the pair list alone, so the cases below change the pairing and leave the
    // configuration and the geometry as they were.
    auto pairs = [](std::function<void(std::vector<mesh::NodePair>&)> f) {
        return [f](Config&, Artifact& a) { f(a.mesh.sector_edge_pairs); };
    };
    // The head and the tail of the message are shared by the cases on unpaired nodes; each case
    // adds the middle part with its own counts.
    const std::string sector = "invalid solve mesh: the mesh is a sector of 2 pole pitches (total_span_deg 180.000) ";
    const std::string rule = "; each must be paired with the node at the same radius on the other edge";
    // The first option is the number of pole pitches in the mesh, here 2 of the 4 poles.
    PolarFixtureOptions half{2};
    // Five of ten poles are half the machine, but 5 x 9 / 10 = 4.5 slots, so the cut would go
    // through the middle of a slot pitch.
    PolarFixtureOptions p10s9{5};
    p10s9.pole_count = 10;
    p10s9.slot_count = 9;
    PolarFixtureOptions p8s12{1};
    p8s12.pole_count = 8;
    PolarFixtureOptions p10s12{1};
    p10s12.pole_count = 10;
    // The default of 96 cells, 3.75 degrees each, does not divide by 10 poles: 9.6 cells would
    // fall on one pole pitch. With 120 cells a pole pitch has 12 and a slot pitch has 10.
    p10s12.cells_per_circle = 120;
    const std::vector<Case> cases = {
        {"slot count above the mesh's",
         {},
         slot_count(24),
         "stator.slot_count is 24 but the mesh's stator holds 12 slots; they must agree"},
        {"slot count a divisor of the mesh's",
         {},
         slot_count(6),
         "stator.slot_count is 6 but the mesh's stator holds 12 slots; they must agree"},
        {"slot count on a sector", half, slot_count(24),
         "stator.slot_count is 24, which puts 12 slots in the mesh's 2 of 4 pole pitches, but its stator holds 6 "
         "(12 in the whole machine); they must agree"},
        {"a slot filled with iron",
         {},
         [](Config&, Artifact& a) {
             // The filter picks the slot at 180 degrees. Its cells reach 7.5 degrees to either
             // side, so at 26 mm their y stays within 3.4 mm, while the slots at 150 and 210
             // degrees start at 6.5 mm. One slot of twelve turns to iron and 11 remain.
             for (size_t t = 0; t < a.mesh.regions.size(); ++t) {
                 const auto& n = a.mesh.nodes[a.mesh.triangles[t][0]];
                 if (a.mesh.regions[t] == mesh::Region::SlotWinding && n[0] < 0.0 && std::fabs(n[1]) < 5.0)
                     a.mesh.regions[t] = mesh::Region::StatorTooth;
             }
         },
         "stator.slot_count is 12 but the mesh's stator holds 11 slots; they must agree"},
        {"an unwound (air) slot is a slot",
         {},
         [](Config&, Artifact& a) {
             // Winding cells whose first node lies left of x = -20 mm become air. The case is
             // accepted, so the slot count has to stay at 12: air inside a slot still belongs to
             // that slot.
             for (size_t t = 0; t < a.mesh.regions.size(); ++t)
                 if (a.mesh.regions[t] == mesh::Region::SlotWinding && a.mesh.nodes[a.mesh.triangles[t][0]][0] < -20.0)
                     a.mesh.regions[t] = mesh::Region::Airgap;
         },
         ""},
        {"an air pocket in the yoke is no slot",
         {},
         [](Config&, Artifact& a) {
             for (size_t t = 0; t < a.mesh.regions.size(); ++t) {
                 const auto& tri = a.mesh.triangles[t];
                 double x = 0.0, y = 0.0;
                 // The centroid decides and not the first node, because a node on the border is
                 // shared by cells inside and outside the pocket.
                 for (uint64_t v : tri) x += a.mesh.nodes[v][0] / 3.0, y += a.mesh.nodes[v][1] / 3.0;
                 const double deg = std::atan2(y, x) * 180.0 / strovane::testing::kFixturePi;
                 // The pocket is one 3.75-degree cell wide and lies beyond the 26 mm slot bottom.
                 // The neighbouring slots end at 7.5 and start at 22.5 degrees, so it touches
                 // neither and must not raise the count to 13.
                 if (std::hypot(x, y) > 26.0 && std::hypot(x, y) < 28.0 && deg > 15.0 && deg < 18.75)
                     a.mesh.regions[t] = mesh::Region::Airgap;
             }
         },
         ""},
        {"pole count against the sector",
         {},
         [](Config& c, Artifact&) { c.rotor.pole_count = 8; },
         "rotor.pole_count is 8 but the mesh holds 4 poles (n_pole_pitches 4 in total_span_deg 360.000); they must "
         "agree"},
        {"pole count against a sector", half, [](Config& c, Artifact&) { c.rotor.pole_count = 6; },
         "rotor.pole_count is 6 but the mesh holds 4 poles (n_pole_pitches 2 in total_span_deg 180.000); they must "
         "agree"},
        {"a span that holds no whole pole count",
         {},
         [](Config&, Artifact& a) { a.mesh.info.total_span_deg = 300.0; },
         "rotor.pole_count is 4 but the mesh holds 4.8 poles (n_pole_pitches 4 in total_span_deg 300.000); they must "
         "agree"},
        {"pole pitch of the header",
         {},
         [](Config&, Artifact& a) { a.mesh.info.pole_pitch_deg = 60.0; },
         "rotor.pole_count is 4 but the mesh holds 6 poles (pole_pitch_deg 60.000); they must agree"},
        {"stator outer radius",
         {},
         [](Config& c, Artifact&) { c.stator.OD_mm = 62.0; },
         "the stator outer radius is 31.000 mm (stator.OD_mm/2) but the mesh's stator_outer_radius_mm is 30.000 mm; "
         "they must agree within 0.010 mm"},
        {"stator outer radius within the tolerance", {}, [](Config& c, Artifact&) { c.stator.OD_mm = 60.019; }, ""},
        {"10 poles 9 slots has no sector", p10s9, machine(10, 9),
         "the mesh's sector of n_pole_pitches 5 cannot exist for stator.slot_count 9 and rotor.pole_count 10: it spans "
         "4.5 slot pitches (n_pole_pitches * slot_count / pole_count = 5 * 9 / 10), and a sector must span a whole "
         "number of them; this machine has no sector, only the whole machine (n_pole_pitches 10)"},
        {"8 poles 12 slots admits even sectors", p8s12, machine(8, 12),
         "the mesh's sector of n_pole_pitches 1 cannot exist for stator.slot_count 12 and rotor.pole_count 8: it spans "
         "1.5 slot pitches (n_pole_pitches * slot_count / pole_count = 1 * 12 / 8), and a sector must span a whole "
         "number of them; n_pole_pitches may be 2 (periodic), 4 (periodic), 6 (periodic) or 8 (the whole machine)"},
        {"10 poles 12 slots admits half the machine", p10s12, machine(10, 12),
         "the mesh's sector of n_pole_pitches 1 cannot exist for stator.slot_count 12 and rotor.pole_count 10: it "
         "spans 1.2 slot pitches (n_pole_pitches * slot_count / pole_count = 1 * 12 / 10), and a sector must span a "
         "whole number of them; n_pole_pitches may be 5 (anti-periodic) or 10 (the whole machine)"},
        {"sector without pairs", half, pairs([](auto& p) { p.clear(); }),
         sector +
             "but has no sector_edge_pairs: the 16 nodes on its radial edges are unpaired (nodes 49, 97, 98, 146, "
             "147 and 11 more)" +
             rule},
        {"sector with half its pairs", half, pairs([](auto& p) {
             // Entry i of the list joins the two edge nodes of ring i. Keeping every second entry
             // leaves rings 1, 3, 5 and 7 open, which are 8 of the 16 nodes that need a partner.
             // Rings 0 and 9 are not counted, which is why the next case may drop the last pair
             // and still be accepted.
             std::vector<mesh::NodePair> kept;
             for (size_t i = 0; i < p.size(); i += 2) kept.push_back(p[i]);
             p = kept;
         }),
         sector +
             "but its sector_edge_pairs leave 8 of the 16 nodes on its radial edges unpaired (nodes 49, 97, 147, "
             "195, 245 and 3 more)" +
             rule},
        {"sector with its outer pair only dropped", half, pairs([](auto& p) { p.pop_back(); }), ""},
        {"a pair across radii", half, pairs([](auto& p) {
             // Node 3 x 49 = 147 is on ring 3 at 16.0 mm and node 4 x 49 + 48 = 244 is on ring 4
             // at 16.5 mm. The angle between them is right, 180 degrees, so the radius alone makes
             // the pair wrong.
             p[3] = {3 * 49, 4 * 49 + 48};
         }),
         "invalid solve mesh: sector_edge_pairs entry 3 pairs node 147 (radius 16.000 mm, angle 0.000 deg) with node "
         "244 (radius 16.500 mm, angle 180.000 deg); the mesh is a sector of 2 pole pitches (total_span_deg 180.000), "
         "and a pair must join two nodes of its boundary at one radius, total_span_deg apart"},
        {"a pair on one edge", half, pairs([](auto& p) {
             // Nodes 147 and 196 both have j = 0, so they lie on the same edge and the angle
             // between them is 0 where 180 is needed.
             p[3] = {3 * 49, 4 * 49};
         }),
         "invalid solve mesh: sector_edge_pairs entry 3 pairs node 147 (radius 16.000 mm, angle 0.000 deg) with node "
         "196 (radius 16.500 mm, angle 0.000 deg); the mesh is a sector of 2 pole pitches (total_span_deg 180.000), "
         "and a pair must join two nodes of its boundary at one radius, total_span_deg apart"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.label);
        auto config = polar_fixture_config();
        auto artifact = polar_fixture_artifact(cs.mesh);
        // The edit comes after the mesh is built, so a change of the configuration does not reach
        // the mesh and the two can disagree.
        cs.edit(config, artifact);
        auto c = run(config, std::move(artifact));
        // Accepted cases skip the stderr check, because a successful set-up does print its
        // operating point.
        if (cs.message.empty()) {
            EXPECT_TRUE(c.result.ok()) << c.result.error();
            continue;
        }
        ASSERT_FALSE(c.result.ok());
        EXPECT_EQ(c.result.error(), cs.message);
        EXPECT_EQ(c.err, "");
    }
}

TEST(SolveContext, AirgapBandFallsBackToMagnetAndBore) {
    auto artifact = polar_fixture_artifact();
    // An inner radius above the outer one makes the header's band unusable. The set-up then takes
    // the magnet's outer radius of 16 mm and the bore of 17 mm.
    artifact.mesh.info.airgap_inner_radius_mm = 30.0;
    artifact.mesh.info.airgap_outer_radius_mm = 29.0;
    auto c = run(polar_fixture_config(), artifact);
    ASSERT_TRUE(c.result.ok()) << c.result.error();
    // The radii equal those of an intact header, so the source is what proves that the fallback
    // was taken.
    EXPECT_EQ(c.result->airgap_band.source, mesh::AirgapBandSource::FromMagnetOuterFallback);
    EXPECT_EQ(c.result->airgap_band.inner_radius_mm, 16.0);
    EXPECT_EQ(c.result->airgap_band.outer_radius_mm, 17.0);
}

TEST(SolveContext, GmshSlotAreasMeasuredOnTheMesh) {
    // Every slot holds four 3.75-degree cells across 17-26 mm: the polygon
    // area of each cell is (26^2 - 17^2) sin(3.75 deg) / 2.
    const double slot_area =
        4.0 * 0.5 * (26.0 * 26.0 - 17.0 * 17.0) * std::sin(3.75 * strovane::testing::kFixturePi / 180.0);
    {
        // The second option makes this a gmsh mesh. With the third one switched off, the next test
        // finds no populated slot in the same geometry.
        auto c = run(polar_fixture_config(), polar_fixture_artifact({4, true, true}));
        ASSERT_TRUE(c.result.ok()) << c.result.error();
        auto lines = lines_of(c.err);
        ASSERT_EQ(lines.size(), 6u);
        // Index 5 is the line right after the five operating-point lines.
        EXPECT_EQ(lines[5], "strovane: imported mesh current normalization uses mesh slot areas (12 slots)");
        ASSERT_EQ(c.result->slot_areas_mm2.size(), 12u);
        // The expected area is 4 x 0.5 x 387 x 0.0654, about 50.62 mm2. The analytical value is
        // about 22.23, so a silent fallback could not pass.
        for (double a : c.result->slot_areas_mm2) EXPECT_NEAR(a, slot_area, 1e-9);
    }
    {
        // Half sector: slot 0 is cut by both edges; its two halves meet in one modelled slot.
        auto c = run(polar_fixture_config(), polar_fixture_artifact({2, true, true}));
        ASSERT_TRUE(c.result.ok()) << c.result.error();
        EXPECT_EQ(lines_of(c.err).back(),
                  "strovane: imported mesh current normalization uses mesh slot areas (6 slots)");
        // Two of four pole pitches hold 12 x 2 / 4 = 6 slots.
        ASSERT_EQ(c.result->slot_areas_mm2.size(), 6u);
        // Slot 0 is included on equal terms: two cells lie at each edge, and both halves have to
        // be added under one index to reach the full area.
        for (double a : c.result->slot_areas_mm2) EXPECT_NEAR(a, slot_area, 1e-9);
    }
}

TEST(SolveContext, GmshIncompleteSlots) {
    {
        // A gmsh mesh whose slots cannot be measured: none of the 12 gets an area, and the set-up
        // goes on with the analytical list.
        auto artifact = polar_fixture_artifact({4, true, false});
        auto c = run(polar_fixture_config(), artifact);
        ASSERT_TRUE(c.result.ok()) << c.result.error();
        EXPECT_EQ(lines_of(c.err).back(),
                  "strovane: imported mesh slot areas incomplete (0/12 populated); using analytical slot areas");
        // The length of 32 confirms that the list really was exchanged and not just announced.
        EXPECT_EQ(c.result->slot_areas_mm2.size(), 32u);
    }
    {
        // One slot left unwound (air), but the artifact carries its own densities.
        auto artifact = polar_fixture_artifact({4, true, true});
        for (size_t t = 0; t < artifact.mesh.regions.size(); ++t) {
            const auto& n = artifact.mesh.nodes[artifact.mesh.triangles[t][0]];
            const double a = std::atan2(n[1], n[0]) * 180.0 / strovane::testing::kFixturePi;
            // The slot centred on 90 degrees spans 82.5 to 97.5. Its neighbours end at 67.5 and
            // start at 112.5, so the window from 80 to 100 takes this slot alone.
            if (artifact.mesh.regions[t] == mesh::Region::SlotWinding && a > 80.0 && a < 100.0)
                artifact.mesh.regions[t] = mesh::Region::Airgap;
        }
        // The list needs an entry for each triangle. One finite density among NaN entries is
        // enough to make the set-up treat the artifact as carrying its own densities.
        std::vector<double> j(artifact.mesh.triangles.size(), std::numeric_limits<double>::quiet_NaN());
        j[3] = 1e6;
        artifact.element_current_density_a_per_m2 = j;
        auto c = run(polar_fixture_config(), artifact);
        ASSERT_TRUE(c.result.ok()) << c.result.error();
        EXPECT_EQ(lines_of(c.err).back(),
                  "strovane: imported mesh slot areas incomplete (11/12 populated); imported current densities "
                  "bypass analytical slot areas");
        ASSERT_EQ(c.result->slot_areas_mm2.size(), 12u);
        // Slots are 30 degrees apart from 0, so the one at 90 degrees has index 3. Its area stays
        // 0 and the measured list is kept at 12 entries, because imported densities do without the
        // analytical areas.
        EXPECT_EQ(c.result->slot_areas_mm2[3], 0.0);
    }
    {
        // A generic topology has no analytical estimate: the run ends after the lines.
        auto config = polar_fixture_config();
        // The topology is accepted at first, so the operating point and the fallback line are
        // printed before the analytical estimate refuses it.
        config.topology = "ipm";
        auto c = run(config, polar_fixture_artifact({4, true, false}));
        ASSERT_FALSE(c.result.ok());
        EXPECT_EQ(c.result.error(),
                  "strovane topology 'ipm' does not support IPM slot-area inference in this solver configuration");
        auto lines = lines_of(c.err);
        // Six lines on a failed run show that the error comes late, unlike the early failures
        // above that print nothing.
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(lines[5],
                  "strovane: imported mesh slot areas incomplete (0/12 populated); using analytical slot areas");
    }
    {
        auto config = polar_fixture_config();
        // The spelling with capitals ends in the same refusal, and the message repeats the name as
        // it was written.
        config.topology = "IPM";
        auto c = run(config, polar_fixture_artifact());
        ASSERT_FALSE(c.result.ok());
        EXPECT_EQ(c.result.error(),
                  "strovane topology 'IPM' does not support IPM slot-area inference in this solver configuration");
        // This mesh is not from gmsh, so no measurement is tried and the sixth line about slot
        // areas does not appear.
        EXPECT_EQ(lines_of(c.err).size(), 5u);
    }
}

}  // namespace
}  // namespace strovane::solve::context
