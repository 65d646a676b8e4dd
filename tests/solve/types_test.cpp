/*
 * Feeds JSON text to the mesh artifact reader and checks what comes back, first with small inline
 * documents and then with example files. The inline tests wrap one shared mesh in varied outer
 * JSON and compare either the parsed fields or the exact error message and position. Reading and
 * metadata validation are separate steps: a document can read without error and still be refused
 * by validate_mesh_metadata. The example test loads one motor configuration, then checks each mesh
 * file against it for radii, boundary nodes, sector pairing, triangle areas and region kinds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "motor/config.hpp"
#include "solve/problem/mesh_metadata.hpp"
#include "solve/problem/types.hpp"
#include "support/files.hpp"

using namespace strovane;
using mesh::Region;
using solve::types::read_solve_mesh_artifact_document;

namespace {

// Smallest mesh the tests use: one triangle over three nodes, tagged SlotWinding. The text spans
// five lines, so it holds four newlines, and the line number expected at the end of the error test
// depends on that count.
const std::string kMesh = R"({"nodes": [[0, 0], [1, 0], [0, 1]], "triangles": [[0, 1, 2]], "regions": ["SlotWinding"],
  "boundary_nodes": [1, 2], "sector_edge_pairs": [], "info": {"num_nodes": 3, "num_triangles": 1,
  "pole_pitch_deg": 90, "n_pole_pitches": 4, "total_span_deg": 360, "angular_divisions": 4, "radial_rings": 1,
  "mesh_density": "normal", "radial_layers": [], "magnet_outer_radius_mm": 16, "stator_inner_radius_mm": 17,
  "stator_slot_outer_radius_mm": 26, "stator_outer_radius_mm": 30}})";

// Collapses a read to one string, "ok" or the bare error message, so that a single table can
// expect both outcomes. Line and column are dropped here, which is why positions are checked
// separately.
std::string message_of(const std::string& text) {
    auto r = read_solve_mesh_artifact_document(text);
    return r.ok() ? std::string("ok") : r.error().message;
}

}  // namespace

TEST(SolveTypes, RegionReportNames) {
    // Entries follow the numeric order of Region, and the loop bound comes from kRegionCount, so a
    // new region kind needs its name added here at the matching index.
    const char* names[] = {"rotor_core",  "magnet",       "airgap",       "stator_tooth",
                           "stator_yoke", "slot_winding", "flux_barrier", "magnet_pocket_air"};
    for (uint8_t tag = 0; tag < mesh::kRegionCount; ++tag) EXPECT_EQ(solve::region_string(Region(tag)), names[tag]);
}

TEST(SolveMeshArtifactReader, MeshOnlyAndFullContract) {
    // The unknown key "extra", with its nested value, is skipped, and trailing newlines after the
    // document are accepted. Every optional part left out must come back as an empty optional, not
    // as a default value.
    auto bare = read_solve_mesh_artifact_document("{\"mesh\": " + kMesh + ", \"extra\": [1, {\"x\": null}]}\n\n");
    // ASSERT leaves the test at once, so the dereferences below never touch a failed result.
    ASSERT_TRUE(bare.ok()) << bare.error().display();
    EXPECT_FALSE(bare->physics_contract.has_value());
    EXPECT_FALSE(bare->rotor_angle_mech_deg.has_value());
    EXPECT_FALSE(bare->element_region_ids.has_value());
    EXPECT_FALSE(bare->element_magnetization.has_value());
    EXPECT_FALSE(bare->element_current_density_a_per_m2.has_value());
    EXPECT_EQ(bare->mesh.nodes.size(), 3u);

    // Mixes the two accepted spellings of a record: region w1 is an object with named fields,
    // while m0 and the boundary policy are arrays read by position. The array for m0 has seven of
    // eight elements, so its last field, the winding, stays empty. The unknown keys in motion and
    // in w1 are ignored.
    const std::string full = R"({"physics_contract": {"version": "strovane_imported_physics/v0", "topology_hint": "spm",
        "units": "mm", "motion": {"rotor_state": "baked_in_mesh", "rotor_angle_mech_deg": 30, "other": 1},
        "boundary_policy": ["dirichlet_az_zero"], "provenance": {"mesher": "gmsh", "n": [1, 2]},
        "regions": [{"id": "w1", "kind": "slotwinding", "material": "conductor:copper", "source_group": "A+",
                     "current_density_a_per_m2": 2e6, "winding": {"turns": 3}, "unknown": true},
                    ["m0", "Magnet", "magnet:N42", "rotor", null, null, 90]]},
        "mesh": )" + kMesh + R"(, "rotor_angle_mech_deg": 12.5, "element_region_ids": ["w1"],
        "element_magnetization": [null], "element_current_density_a_per_m2": [1e6]})";
    auto a = read_solve_mesh_artifact_document(full);
    ASSERT_TRUE(a.ok()) << a.error().display();
    const auto& c = *a->physics_contract;
    EXPECT_EQ(c.version, "strovane_imported_physics/v0");
    EXPECT_EQ(c.topology_hint, "spm");
    ASSERT_TRUE(c.units.has_value());
    EXPECT_EQ(*c.units, json::Value("mm"));
    EXPECT_EQ(c.motion->rotor_state, "baked_in_mesh");
    // The contract's angle (30) and the top-level one (12.5, checked below) differ on purpose in
    // the input, which shows that neither overwrites the other.
    EXPECT_EQ(c.motion->rotor_angle_mech_deg, 30.0);
    EXPECT_EQ(c.boundary_policy->outer_boundary, "dirichlet_az_zero");
    EXPECT_EQ(c.boundary_policy->sector_edges, std::nullopt);
    ASSERT_TRUE(c.provenance.has_value());
    EXPECT_NE(c.provenance->find("mesher"), nullptr);
    ASSERT_EQ(c.regions.size(), 2u);
    EXPECT_EQ(c.regions[0].kind, "slotwinding");
    EXPECT_EQ(c.regions[0].source_group, "A+");
    EXPECT_EQ(c.regions[0].current_density_a_per_m2, 2e6);
    ASSERT_TRUE(c.regions[0].winding.has_value());
    EXPECT_EQ(c.regions[1].id, "m0");
    EXPECT_EQ(c.regions[1].motion_group, "rotor");
    EXPECT_EQ(c.regions[1].current_density_a_per_m2, std::nullopt);
    EXPECT_EQ(c.regions[1].magnetization_angle_deg, 90.0);
    EXPECT_EQ(c.regions[1].winding, std::nullopt);
    EXPECT_EQ(a->rotor_angle_mech_deg, 12.5);
    EXPECT_EQ(*a->element_region_ids, std::vector<std::string>{"w1"});
    // A null in this numeric array becomes NaN and keeps its slot, so indices still match
    // elements. NaN never compares equal, hence isnan.
    EXPECT_TRUE(std::isnan(a->element_magnetization->at(0)));  // null
    EXPECT_EQ(a->element_current_density_a_per_m2->at(0), 1e6);
    // The lower-case kind is refused only because triangle 0 refers to it.
    auto v = solve::mesh_metadata::validate_mesh_metadata(*a);
    // Reading kept the kind string as written. Validation follows element 0 to region id w1, then
    // compares that region's kind with the mesh tag, with case counting.
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().display(),
              "mesh metadata region kind mismatch for element 0 region 'w1': contract=slotwinding, mesh=SlotWinding");
}

TEST(SolveMeshArtifactReader, NullsArrayFormsAndErrors) {
    struct Case {
        std::string text;
        // Null means the read must fail, with the wording left open.
        const char* message;
    };
    const std::string m = kMesh;
    // Null is accepted for optional records but refused for the regions list and for strings.
    // Arrays may stop early once required fields are present; surplus elements give "trailing
    // characters". Three current densities for a one-triangle mesh still read, so the reader does
    // not compare lengths. The last three cases fix the nesting limit, counting enclosing objects:
    // 1 + 126 = 127 levels pass, 1 + 127 = 128 fail, and 126 arrays inside the contract fail too,
    // since 2 + 126 = 128.
    const Case cases[] = {
        {R"({"physics_contract": null, "rotor_angle_mech_deg": null, "element_region_ids": null, "mesh": )" + m + "}",
         "ok"},
        {R"({"physics_contract": {"version": "v", "regions": [], "motion": null, "boundary_policy": null,
             "units": null, "provenance": null, "topology_hint": null}, "mesh": )" +
             m + "}",
         "ok"},
        {R"({"mesh": )" + m + R"(, "element_current_density_a_per_m2": [1e6, null, 2.5e6]})", "ok"},
        {"[null, " + m + "]", "ok"},
        {"[null, " + m + ", 0, null, null, null]", "ok"},
        {R"({"physics_contract": ["v"], "mesh": )" + m + "}", "ok"},
        {R"({"physics_contract": {"version": "v", "motion": [], "boundary_policy": []}, "mesh": )" + m + "}", "ok"},
        {"[null]", "invalid length 1, expected struct SolveMeshArtifact with 6 elements"},
        {"[null, " + m + ", 0, null, null, null, 1]", "trailing characters"},
        {R"({"physics_contract": [], "mesh": )" + m + "}",
         "invalid length 0, expected struct ImportedPhysicsContract with 7 elements"},
        {R"({"physics_contract": {"version": "v", "regions": [["a", "Airgap"]]}, "mesh": )" + m + "}",
         "invalid length 2, expected struct ImportedPhysicsRegion with 8 elements"},
        {R"({"physics_contract": {"version": "v", "motion": [1, "fixed_mesh_retagged", 3]}, "mesh": )" + m + "}",
         "trailing characters"},
        {R"({"physics_contract": {"version": "v", "motion": {"rotor_state": 1}}, "mesh": )" + m + "}",
         "invalid type: integer `1`, expected a string"},
        {R"({"physics_contract": {"version": "v", "motion": {"rotor_state": "a", "rotor_state": "b"}}, "mesh": )" + m +
             "}",
         "duplicate field `rotor_state`"},
        {R"({"physics_contract": {"regions": []}, "mesh": )" + m + "}", "missing field `version`"},
        {R"({"physics_contract": {"version": "v", "regions": null}, "mesh": )" + m + "}",
         "invalid type: null, expected a sequence"},
        {R"({"physics_contract": {"version": "v", "regions": [{"kind": "Airgap", "material": "air"}]}, "mesh": )" + m +
             "}",
         "missing field `id`"},
        {R"({"physics_contract": {"version": "v", "regions": [{"id": "a", "kind": null, "material": "air"}]},
             "mesh": )" +
             m + "}",
         "invalid type: null, expected a string"},
        {R"({"mesh": )" + m + R"(, "element_region_ids": ["a", null]})", "invalid type: null, expected a string"},
        {R"({"mesh": null})", nullptr},
        {R"({"rotor_angle_mech_deg": 0})", "missing field `mesh`"},
        {R"({"mesh": )" + m + R"(, "mesh": )" + m + "}", "duplicate field `mesh`"},
        {R"({"mesh": )" + m + "} x", "trailing characters"},
        {R"({"mesh": )" + m + "} {}", "trailing characters"},
        {"", "EOF while parsing a value"},
        {"  \n ", "EOF while parsing a value"},
        {R"({"mesh": )" + m + R"(, "p": )" + std::string(126, '[') + std::string(126, ']') + "}", "ok"},
        {R"({"mesh": )" + m + R"(, "p": )" + std::string(127, '[') + std::string(127, ']') + "}",
         "recursion limit exceeded"},
        {R"({"physics_contract": {"version": "v", "units": )" + std::string(126, '[') + std::string(126, ']') +
             R"(}, "mesh": )" + m + "}",
         "recursion limit exceeded"},
    };
    for (const auto& k : cases) {
        const std::string got = message_of(k.text);
        if (k.message) {
            EXPECT_EQ(got, k.message) << k.text.substr(0, 200);
        } else {
            EXPECT_NE(got, "ok") << k.text.substr(0, 200);
        }
    }
    // Repeated keys are reported at their closing quote, in hand-read and described records alike.
    struct Repeat {
        std::string text, key;
    };
    // Neither text has a mesh, yet the error must point at the repeated key: duplicates are
    // reported as soon as they are met, before missing fields.
    const Repeat repeats[] = {
        {R"({"physics_contract": {"version": "v", "motion": {"rotor_state": "a", "rotor_state": "b"}}})",
         "\"rotor_state\""},
        {R"({"physics_contract": {"version": "v", "regions": [{"id": "a", "kind": "Airgap", "material": "air",
            "material": "x"}]}})",
         "\"material\""},
    };
    for (const auto& k : repeats) {
        auto d = read_solve_mesh_artifact_document(k.text);
        ASSERT_FALSE(d.ok());
        // Finds the newline before the last occurrence of the key; npos means the key is on the
        // first line.
        const size_t line_start = k.text.rfind('\n', k.text.rfind(k.key));
        // The zero-based offset just past the closing quote equals the one-based column of that
        // quote. For "material", indented by 12 spaces and 10 characters long with its quotes,
        // that is 12 + 10 = 22.
        const size_t column =
            k.text.rfind(k.key) + k.key.size() - (line_start == std::string::npos ? 0 : line_start + 1);
        EXPECT_EQ(d.error().column, column) << d.error().display();
    }
    auto e = read_solve_mesh_artifact_document(R"({"mesh": )" + m + "}\n  x");
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().line, 6u);
}

// The committed example configuration and meshes read, validate and agree.
TEST(ExampleDocuments, LoadAndValidate) {
    // This configuration is the reference for every mesh below, so a failure to read or validate
    // it ends the test.
    auto cfg = motor::read_motor_config_document(strovane::testing::read_example("spm_4p12s_drone.json"));
    ASSERT_TRUE(cfg.ok()) << cfg.error().display();
    auto valid = cfg->validate();
    ASSERT_TRUE(valid.ok()) << valid.error();
    EXPECT_EQ(cfg->topology, "spm");
    EXPECT_EQ(cfg->materials.stator_steel, "M350-50A");
    EXPECT_EQ(cfg->materials.magnet_grade, "N42");
    EXPECT_EQ(cfg->stator.slot_count, 12u);
    EXPECT_EQ(cfg->rotor.pole_count, 4u);

    struct Example {
        const char* file;
        uint32_t pole_pitches;
        bool contract;
    };
    const Example examples[] = {
        {"spm_4p12s_drone_mesh_full.json", 4, false},
        {"spm_4p12s_drone_mesh_sector.json", 2, false},
        {"spm_4p12s_drone_mesh_full_contract.json", 4, true},
    };
    for (const auto& ex : examples) {
        // Adds the file name to failures in this pass. A failing ASSERT still ends the whole test,
        // leaving later files unchecked.
        SCOPED_TRACE(ex.file);
        auto a = read_solve_mesh_artifact_document(strovane::testing::read_example(ex.file));
        ASSERT_TRUE(a.ok()) << a.error().display();
        auto v = solve::mesh_metadata::validate_mesh_metadata(*a);
        ASSERT_TRUE(v.ok()) << v.error().display();
        const mesh::TriMesh& m = a->mesh;
        const mesh::MeshInfo& i = m.info;
        EXPECT_EQ(i.num_nodes, m.nodes.size());
        EXPECT_EQ(i.num_triangles, m.triangles.size());
        EXPECT_EQ(i.n_pole_pitches, ex.pole_pitches);
        // Four poles make each pole pitch 360 / 4 = 90 degrees, so the sector file with two
        // pitches spans 180.
        EXPECT_EQ(i.total_span_deg, 90.0 * ex.pole_pitches);
        EXPECT_EQ(i.mesh_source, mesh::MeshSource::Gmsh);
        EXPECT_LT(m.triangles.size(), 15000u);
        EXPECT_EQ(a->physics_contract.has_value(), ex.contract);

        // Header radii from the configuration.
        EXPECT_DOUBLE_EQ(i.stator_outer_radius_mm, cfg->stator.OD_mm / 2);
        EXPECT_DOUBLE_EQ(i.stator_inner_radius_mm, cfg->stator.ID_mm / 2);
        // OD_mm and ID_mm are diameters and the thicknesses are radial, so halving comes before
        // the yoke is subtracted or the magnet added.
        EXPECT_DOUBLE_EQ(i.stator_slot_outer_radius_mm, cfg->stator.OD_mm / 2 - cfg->stator.yoke_thickness_mm);
        EXPECT_DOUBLE_EQ(i.magnet_outer_radius_mm, cfg->rotor.OD_mm / 2 + cfg->rotor.magnet_thickness_mm);
        auto band = solve::mesh_metadata::airgap_band(i);
        ASSERT_TRUE(band.ok());
        EXPECT_EQ(band->source, mesh::AirgapBandSource::FromMesh);

        // Every outer node lies on the outer circle and is listed; no node is unreferenced.
        std::set<uint64_t> referenced;
        // The set keeps distinct indices, so its size equals the node count only if each node is
        // used by some triangle, given indices in range.
        for (const auto& t : m.triangles) referenced.insert(t.begin(), t.end());
        EXPECT_EQ(referenced.size(), m.nodes.size());
        ASSERT_FALSE(m.boundary_nodes.empty());
        const double r_out = i.stator_outer_radius_mm;
        // The tolerance is relative: a 30 mm radius would allow 3e-11 mm.
        for (uint64_t n : m.boundary_nodes) EXPECT_NEAR(std::hypot(m.nodes[n][0], m.nodes[n][1]), r_out, r_out * 1e-12);
        size_t outer = 0;
        for (const auto& p : m.nodes)
            if (std::abs(std::hypot(p[0], p[1]) - r_out) < 1e-6) ++outer;
        // The loop above shows that listed nodes lie on the circle; matching counts then show that
        // none on the circle is left out, provided the list has no repeats.
        EXPECT_EQ(outer, m.boundary_nodes.size());

        // Sector models pair nodes at equal radii on the two edges; full models have none.
        EXPECT_EQ(m.sector_edge_pairs.empty(), ex.pole_pitches == 4);
        for (const auto& [p, q] : m.sector_edge_pairs) {
            // The first node of a pair must sit on the x axis. The second is checked for radius
            // only, not for angle.
            EXPECT_NEAR(m.nodes[p][1], 0.0, 1e-9);
            EXPECT_NEAR(std::hypot(m.nodes[p][0], m.nodes[p][1]), std::hypot(m.nodes[q][0], m.nodes[q][1]), 1e-9);
        }

        // Every triangle has positive area and the magnet ring holds only Magnet and Airgap.
        const double R = cfg->rotor.OD_mm / 2, t = cfg->rotor.magnet_thickness_mm;
        std::set<Region> kinds;
        for (size_t e = 0; e < m.triangles.size(); ++e) {
            const auto& tri = m.triangles[e];
            const auto &a0 = m.nodes[tri[0]], &a1 = m.nodes[tri[1]], &a2 = m.nodes[tri[2]];
            // Half the cross product of two edges gives the signed area: (0,0), (1,0), (0,1)
            // yields 0.5. Taking the absolute value accepts either winding order while still
            // rejecting near-degenerate triangles.
            const double area = 0.5 * ((a1[0] - a0[0]) * (a2[1] - a0[1]) - (a2[0] - a0[0]) * (a1[1] - a0[1]));
            EXPECT_GT(std::abs(area), 1e-6) << e;
            const double cx = (a0[0] + a1[0] + a2[0]) / 3, cy = (a0[1] + a1[1] + a2[1]) / 3;
            const double r = std::hypot(cx, cy);
            // The centroid decides whether a triangle belongs to the ring, and the half-open range
            // leaves a centroid exactly at R + t outside it.
            if (r >= R && r < R + t) {
                EXPECT_TRUE(m.regions[e] == Region::Magnet || m.regions[e] == Region::Airgap) << e;
            }
            kinds.insert(m.regions[e]);
        }
        // Set equality works both ways: a missing kind fails, and so does any kind beyond these
        // six, in sector and full meshes alike.
        EXPECT_EQ(kinds, (std::set<Region>{Region::RotorCore, Region::Magnet, Region::Airgap, Region::StatorTooth,
                                           Region::StatorYoke, Region::SlotWinding}));
    }
}
