/*
 * Builds small mesh documents as JSON text and checks what mesh::read_tri_mesh makes of them.
 * mesh_text assembles a document around a chosen header, region list and node list, read passes it
 * through the JSON layer, and message_of reduces the outcome to one string that a table can
 * compare. The tests cover a full read, members that may be absent or null, the array forms of the
 * mesh and its header, and the wording of errors. Variants are made by editing kInfo as text, so
 * its exact spelling and spacing matter to the tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "mesh/types.hpp"
#include "support/text.hpp"

using namespace strovane;
using mesh::Region;
using strovane::testing::replace_first;

namespace {

// The 17 members stand in the order in which the array form of the header takes them.
// airgap_outer_radius_mm is written 17 and compared with 17.0, so an integer literal has to do for
// a floating-point field.
const std::string kInfo = R"({"num_nodes": 3, "num_triangles": 1, "pole_pitch_deg": 90, "n_pole_pitches": 4,
  "total_span_deg": 360.0, "angular_divisions": 360, "radial_rings": 3, "mesh_density": "normal",
  "radial_layers": ["rotor_core", "airgap"], "airgap_inner_radius_mm": 16.0, "airgap_outer_radius_mm": 17,
  "mesh_source": "gmsh", "magnet_outer_radius_mm": 16.0, "magnet_embrace": 0.8, "stator_inner_radius_mm": 17.0,
  "stator_slot_outer_radius_mm": 26.0, "stator_outer_radius_mm": 30.0})";

// The defaults describe one triangle on three nodes with one region. `extra` lands after `info`,
// just before the closing brace, so it must begin with a comma; this is how a second `nodes`
// member is made to follow the first.
std::string mesh_text(const std::string& info, const std::string& regions = R"(["RotorCore"])",
                      const std::string& nodes = "[[0, 0], [1.5, 0], [0, 2]]", const std::string& extra = "") {
    return R"({"nodes": )" + nodes + R"(, "triangles": [[0, 1, 2]], "regions": )" + regions +
           R"(, "boundary_nodes": [1, 2], "sector_edge_pairs": [[0, 1]], "info": )" + info + extra + "}";
}

Result<mesh::TriMesh, json::Error> read(const std::string& text) {
    return json::read_document<mesh::TriMesh>(text, [](json::Reader& r) { return mesh::read_tri_mesh(r); });
}

// Success comes back as the string "ok", so a table row can expect it in the place of an error
// message.
std::string message_of(const std::string& text) {
    auto r = read(text);
    return r.ok() ? std::string("ok") : r.error().message;
}

}  // namespace

TEST(MeshReader, ReadsEveryField) {
    auto r = read(mesh_text(kInfo));
    ASSERT_TRUE(r.ok()) << r.error().display();
    const mesh::TriMesh& m = *r;
    ASSERT_EQ(m.nodes.size(), 3u);
    EXPECT_EQ(m.nodes[1][0], 1.5);
    EXPECT_EQ(m.nodes[2][1], 2.0);
    ASSERT_EQ(m.triangles.size(), 1u);
    EXPECT_EQ(m.triangles[0][2], 2u);
    EXPECT_EQ(m.regions, std::vector<Region>{Region::RotorCore});
    EXPECT_EQ(m.boundary_nodes, (std::vector<uint64_t>{1, 2}));
    ASSERT_EQ(m.sector_edge_pairs.size(), 1u);
    EXPECT_EQ(m.sector_edge_pairs[0][1], 1u);
    const mesh::MeshInfo& i = m.info;
    EXPECT_EQ(i.num_nodes, 3u);
    EXPECT_EQ(i.pole_pitch_deg, 90.0);
    EXPECT_EQ(i.n_pole_pitches, 4u);
    EXPECT_EQ(i.angular_divisions, 360u);
    EXPECT_EQ(i.radial_layers, (std::vector<std::string>{"rotor_core", "airgap"}));
    EXPECT_EQ(i.airgap_outer_radius_mm, 17.0);
    EXPECT_EQ(i.mesh_source, mesh::MeshSource::Gmsh);
    EXPECT_EQ(i.magnet_embrace, 0.8);
    EXPECT_EQ(i.stator_outer_radius_mm, 30.0);
}

TEST(MeshReader, DefaultsOptionalsAndEnumerationForms) {
    // The innermost call runs first. Three members are cut out with their trailing comma and
    // space, which keeps the text valid JSON, while airgap_outer_radius_mm stays and turns null.
    // The inner radius thus tests absence and the outer one null; both must read as nullopt.
    const std::string minimal = replace_first(
        replace_first(
            replace_first(replace_first(kInfo, R"("magnet_embrace": 0.8, )", ""), R"("mesh_source": "gmsh", )", ""),
            R"("airgap_inner_radius_mm": 16.0, )", ""),
        R"("airgap_outer_radius_mm": 17,)", R"("airgap_outer_radius_mm": null,)");
    // A region is either a plain string or an object with the variant as its key and null as its
    // value. Three regions beside one triangle are accepted, as the reader does not compare the
    // counts.
    auto r = read(mesh_text(minimal, R"(["RotorCore", {"Magnet": null}, "MagnetPocketAir"])"));
    ASSERT_TRUE(r.ok()) << r.error().display();
    // Absence gives the default 1.0, but an explicit null is an error, as a row of ShapeErrors
    // shows.
    EXPECT_EQ(r->info.magnet_embrace, 1.0);
    EXPECT_EQ(r->info.mesh_source, std::nullopt);
    EXPECT_EQ(r->info.airgap_inner_radius_mm, std::nullopt);
    EXPECT_EQ(r->info.airgap_outer_radius_mm, std::nullopt);
    EXPECT_EQ(r->regions, (std::vector<Region>{Region::RotorCore, Region::Magnet, Region::MagnetPocketAir}));

    auto n = read(mesh_text(replace_first(kInfo, R"("mesh_source": "gmsh")", R"("mesh_source": null)")));
    ASSERT_TRUE(n.ok()) << n.error().display();
    EXPECT_EQ(n->info.mesh_source, std::nullopt);
    auto o = read(mesh_text(replace_first(kInfo, R"("mesh_source": "gmsh")", R"("mesh_source": {"native": null})")));
    ASSERT_TRUE(o.ok()) << o.error().display();
    EXPECT_EQ(o->info.mesh_source, mesh::MeshSource::Native);

    // The header in array form: all 17 elements, optional ones null.
    const std::string info_array =
        R"([3, 1, 90, 2, 180, 8, 3, "coarse", [], null, null, "unknown", 16, 0.75, 17, 26, 30])";
    // Elements are matched by position: the fourth, 2, is n_pole_pitches, the twelfth, "unknown",
    // is mesh_source, and the fourteenth, 0.75, is magnet_embrace.
    auto a = read(mesh_text(info_array));
    ASSERT_TRUE(a.ok()) << a.error().display();
    EXPECT_EQ(a->info.n_pole_pitches, 2u);
    EXPECT_EQ(a->info.mesh_source, mesh::MeshSource::Unknown);
    EXPECT_EQ(a->info.magnet_embrace, 0.75);
    EXPECT_EQ(a->info.stator_slot_outer_radius_mm, 26.0);

    // The mesh itself in array form; values are not range-checked here.
    auto m = read(R"([[[0, 0], [1, 0]], [[0, 7, 7]], [], [99], [], )" + info_array + "]");
    // The document has two nodes, yet its triangle names node 7 and its boundary node 99, and that
    // triangle has no region. Code that indexes with these values cannot rely on the reader for
    // their range.
    ASSERT_TRUE(m.ok()) << m.error().display();
    EXPECT_EQ(m->triangles[0][1], 7u);
    EXPECT_TRUE(m->regions.empty());
}

TEST(MeshReader, ShapeErrors) {
    struct Case {
        std::string text;
        // nullptr accepts an error of any wording.
        const char* message;
    };
    // A misspelled key is skipped as unknown, so the error names the declared field left without a
    // value. A node with three numbers gives `trailing characters`, one with a single number gives
    // its length. 4294967296 is 2^32, one more than a u32 holds, and 2.0 is refused for an integer
    // field although it is whole.
    const Case cases[] = {
        {mesh_text(kInfo, R"(["rotor_core"])"),
         "unknown variant `rotor_core`, expected one of `RotorCore`, `Magnet`, `Airgap`, `StatorTooth`, "
         "`StatorYoke`, `SlotWinding`, `FluxBarrier`, `MagnetPocketAir`"},
        {mesh_text(kInfo, R"(["MAGNET"])"), nullptr},
        {mesh_text(kInfo, "[2]"), nullptr},
        {mesh_text(replace_first(kInfo, R"("mesh_source": "gmsh")", R"("mesh_source": "Gmsh")")),
         "unknown variant `Gmsh`, expected one of `unknown`, `native`, `gmsh`"},
        {mesh_text(replace_first(kInfo, R"("magnet_embrace": 0.8)", R"("magnet_embrace": null)")),
         "invalid type: null, expected f64"},
        {mesh_text(replace_first(kInfo, R"("n_pole_pitches": 4)", R"("n_pole_pitches": 4294967296)")),
         "invalid value: integer `4294967296`, expected u32"},
        {mesh_text(replace_first(kInfo, R"("n_pole_pitches": 4)", R"("n_pole_pitches": 2.0)")),
         "invalid type: floating point `2.0`, expected u32"},
        {mesh_text(replace_first(kInfo, R"("num_nodes": 3)", R"("num_nodes": null)")),
         "invalid type: null, expected u64"},
        {mesh_text(replace_first(kInfo, R"("stator_outer_radius_mm": 30.0)", R"("stator_outer_radiusmm": 30.0)")),
         "missing field `stator_outer_radius_mm`"},
        {mesh_text(kInfo, R"(["RotorCore"])", "[[1.0, 2.0, 3.0], [0, 0], [1, 1]]"), "trailing characters"},
        {mesh_text(kInfo, R"(["RotorCore"])", "[[1.0], [0, 0], [1, 1]]"),
         "invalid length 1, expected an array of length 2"},
        {mesh_text(kInfo, R"(["RotorCore"])", "[[0, 0], [1, 0], [0, 1]]", R"(, "nodes": [[0, 0], [1, 0], [0, 1]])"),
         "duplicate field `nodes`"},
        {mesh_text(kInfo, R"(["RotorCore"])", "[[0, 0], [1, 0], [0, 1]]", R"(, "unknown": {"a": [1, {"b": 2}]})"),
         "ok"},
        {mesh_text("[3, 1, 90, 4, 360, 360, 3, \"normal\", [], null, null, null, 16]"),
         "invalid length 13, expected struct MeshInfo with 17 elements"},
        {R"({"nodes": [], "triangles": [[0, 1, -2]], "regions": [], "boundary_nodes": [], "sector_edge_pairs": [],
             "info": )" +
             kInfo + "}",
         "invalid value: integer `-2`, expected u64"},
        {R"({"nodes": [], "triangles": [], "regions": [], "boundary_nodes": [], "info": )" + kInfo + "}",
         "missing field `sector_edge_pairs`"},
        {"[[], [], [], [], []]", "invalid length 5, expected struct TriMesh with 6 elements"},
    };
    for (const auto& k : cases) {
        const std::string got = message_of(k.text);
        // Comparing a std::string with a null pointer is undefined, so rows without a message need
        // their own branch.
        if (k.message) {
            EXPECT_EQ(got, k.message) << k.text;
        } else {
            EXPECT_NE(got, "ok") << k.text;
        }
    }
}
