// Teaching request reader: defaults, object and array forms, the nested
// imported mesh, and the reader's error forms.
#include <gtest/gtest.h>

#include "teaching/request.hpp"

namespace strovane::teaching {
namespace {

TEST(TeachingRequest, EmptyObjectAndEmptyArrayGiveEveryDefault) {
    // An object without keys and an array without elements must give the same request, and blanks
    // or newlines around or inside the brackets make no difference.
    for (const char* text : {"{}", " [ ] ", "\n{\n}\n"}) {
        auto r = read_teaching_request_document(text);
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a good result. ASSERT also leaves the test before *r is read from a failed one.
        ASSERT_TRUE(r.ok()) << text << ": " << r.error().display();
        const TeachingRequest& q = *r;
        EXPECT_EQ(q.fixture, "follow_flux");
        EXPECT_FALSE(q.steel_return);
        EXPECT_EQ(q.steel_shape, "bar");
        EXPECT_EQ(q.steel_center_x_mm, 28.0);
        EXPECT_EQ(q.steel_center_y_mm, 0.0);
        EXPECT_EQ(q.magnet_center_x_mm, 0.0);
        EXPECT_EQ(q.magnet_center_y_mm, 0.0);
        EXPECT_EQ(q.magnet_angle_deg, 0.0);
        EXPECT_FALSE(q.magnet2_enabled);
        // The second magnet has a position even while it is disabled. With the default fixture,
        // run() refuses this 44 mm once magnet2_enabled is true.
        EXPECT_EQ(q.magnet2_center_x_mm, 44.0);
        EXPECT_EQ(q.magnet2_center_y_mm, 0.0);
        EXPECT_EQ(q.magnet2_angle_deg, 0.0);
        EXPECT_EQ(q.steel_angle_deg, 0.0);
        EXPECT_EQ(q.wire_current_a, 0.0);
        EXPECT_EQ(q.capstone_magnet_orientations, (std::vector<int8_t>{1, 1, 1, 1}));
        EXPECT_EQ(q.capstone_winding_spacing_mm, 18.0);
        EXPECT_EQ(q.mesh_density, "normal");
        EXPECT_FALSE(q.imported_mesh.has_value());
        EXPECT_TRUE(q.solve);
    }
    // These functions give the defaults without a document, so they must stay equal to what the
    // reader filled in above.
    EXPECT_EQ(default_steel_shape(), "bar");
    EXPECT_EQ(default_mesh_density(), "normal");
    EXPECT_EQ(default_capstone_magnet_orientations(), (std::vector<int8_t>{1, 1, 1, 1}));
}

TEST(TeachingRequest, ObjectFormKeepsTextsAsWrittenAndSkipsUnknownKeys) {
    // The reader neither trims nor lower-cases; run() normalizes the names later. The unknown key
    // colour is skipped together with its whole nested value.
    auto r = read_teaching_request_document(
        R"({"colour":{"deep":[1,2,{"x":null}]},"fixture":" Follow_Flux ","steel_shape":"PUCK",)"
        R"("wire_current_a":5,"capstone_magnet_orientations":[1,-1,-128,127],"mesh_density":" FINE ",)"
        R"("imported_mesh":null,"solve":false,"magnet2_enabled":true,"steel_angle_deg":-12.5})");
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->fixture, " Follow_Flux ");
    EXPECT_EQ(r->steel_shape, "PUCK");
    EXPECT_EQ(r->wire_current_a, 5.0);
    // Reading only requires each orientation to fit int8_t, whose ends are -128 and 127. The rule
    // that they be -1 or 1 belongs to run(), and there only to the capstone fixture.
    EXPECT_EQ(r->capstone_magnet_orientations, (std::vector<int8_t>{1, -1, -128, 127}));
    EXPECT_EQ(r->mesh_density, " FINE ");
    // An explicit null means the same as an absent mesh. Other members do not share this: a null
    // solve is a type error.
    EXPECT_FALSE(r->imported_mesh.has_value());
    EXPECT_FALSE(r->solve);
    EXPECT_TRUE(r->magnet2_enabled);
    EXPECT_EQ(r->steel_angle_deg, -12.5);
}

// The keys the reader skips are found again, in document order, with the
// declared key each most likely misspells; the imported mesh's own keys too.
TEST(TeachingRequest, UnknownMembersByDottedPath) {
    using Found = std::vector<std::pair<std::string, std::string>>;
    // An empty second text means that no declared key is suggested, as for colour. In the last
    // case the mesh is the 18th array element, yet its path still starts with the member name
    // imported_mesh.
    const std::pair<const char*, Found> cases[] = {
        {R"({"fixture":"current_wire","wire_current_a":5,"imported_mesh":null})", {}},
        {R"({"wire_curent_a":5,"Fixture":"x","colour":{"deep":1},"magnet2_center_x":3})",
         {{"wire_curent_a", "wire_current_a"},
          {"Fixture", "fixture"},
          {"colour", ""},
          {"magnet2_center_x", "magnet2_center_x_mm"}}},
        {R"({"imported_mesh":{"nodes_mm":[],"triangles":[],"boundary_nodes":[],"source_detail":"","nodes":[]}})",
         {{"imported_mesh.nodes", ""}}},
        {R"(["current_wire",false,"bar",0,0,0,0,0,false,0,0,0,0,1.5,[1,1,1,1],18,"coarse",{"corner_refinment":true}])",
         {{"imported_mesh.corner_refinment", "corner_refinement"}}},
    };
    for (const auto& [text, expected] : cases) {
        Found found;
        for (const auto& m : unknown_request_members(text)) found.emplace_back(m.path, m.nearest);
        // The vectors are compared element by element, so the order of the findings counts as well
        // as their content.
        EXPECT_EQ(found, expected) << text;
    }
}

TEST(TeachingRequest, ArrayFormFillsFieldsInDeclarationOrder) {
    // Eight elements fill the first eight members and the rest keep their defaults. The numbers 3
    // to 7 are all different, so two swapped members would show.
    auto r = read_teaching_request_document(R"(["current_wire", true, "plate", 3, 4, 5, 6, 7])");
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->fixture, "current_wire");
    EXPECT_TRUE(r->steel_return);
    EXPECT_EQ(r->steel_shape, "plate");
    EXPECT_EQ(r->steel_center_x_mm, 3.0);
    EXPECT_EQ(r->steel_center_y_mm, 4.0);
    EXPECT_EQ(r->magnet_center_x_mm, 5.0);
    EXPECT_EQ(r->magnet_center_y_mm, 6.0);
    EXPECT_EQ(r->magnet_angle_deg, 7.0);
    EXPECT_EQ(r->magnet2_center_x_mm, 44.0);
    EXPECT_TRUE(r->solve);

    // The closing bracket is left off so that the same nineteen values can be either closed or
    // extended by a twentieth, which is refused as trailing characters and not as a wrong length.
    std::string nineteen =
        R"(["current_wire",false,"bar",0,0,0,0,0,false,0,0,0,0,1.5,[1,1,1,1],18,"coarse",null,false)";
    auto full = read_teaching_request_document(nineteen + "]");
    ASSERT_TRUE(full.ok()) << full.error().display();
    EXPECT_EQ(full->wire_current_a, 1.5);
    EXPECT_EQ(full->mesh_density, "coarse");
    EXPECT_FALSE(full->solve);
    auto too_long = read_teaching_request_document(nineteen + ",1]");
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().message, "trailing characters");
}

TEST(TeachingRequest, ImportedMeshObjectAndArrayForms) {
    auto r = read_teaching_request_document(
        R"({"imported_mesh":{"nodes_mm":[[0,0],[1,0],[0,1.5]],"triangles":[[0,1,2]],"boundary_nodes":[0,1,2],)"
        R"("source_detail":"hand made"}})");
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_TRUE(r->imported_mesh.has_value());
    EXPECT_EQ(r->imported_mesh->nodes_mm.size(), 3u);
    EXPECT_EQ(r->imported_mesh->nodes_mm[2][1], 1.5);
    EXPECT_EQ(r->imported_mesh->triangles[0], (std::array<uint64_t, 3>{0, 1, 2}));
    EXPECT_EQ(r->imported_mesh->source_detail, "hand made");
    EXPECT_FALSE(r->imported_mesh->corner_refinement);

    // In array form the mesh is nodes, triangles, boundary nodes, source detail and corner
    // refinement, in that order. The object form above may leave out corner_refinement, which then
    // reads as false.
    auto a = read_teaching_request_document(R"({"imported_mesh":[[[0,0],[1,0],[0,1]],[[0,1,2]],[0],"gmsh",true]})");
    ASSERT_TRUE(a.ok()) << a.error().display();
    EXPECT_TRUE(a->imported_mesh->corner_refinement);
    EXPECT_EQ(a->imported_mesh->source_detail, "gmsh");
}

TEST(TeachingRequest, ReadingErrors) {
    struct Case {
        const char* text;
        const char* message;
    };
    // A repeated key is refused even when both values are equal, as with the two empty
    // source_detail texts. A node with three coordinates gives the same message as an overlong
    // request array, because the pair is already full when the third number comes.
    const Case cases[] = {
        {R"({"fixture":"current_wire","fixture":"follow_flux"})", "duplicate field `fixture`"},
        {R"({"imported_mesh":{"nodes_mm":[[0,0],[1,0],[0,1]],"triangles":[[0,1,2]],"boundary_nodes":[0,1,2]}})",
         "missing field `source_detail`"},
        {R"({"imported_mesh":[[[0,0],[1,0],[0,1]],[[0,1,2]],[0,1,2]]})",
         "invalid length 3, expected struct TeachingMeshInput with 5 elements"},
        {R"({"imported_mesh":{"nodes_mm":[],"triangles":[],"boundary_nodes":[],"source_detail":"","source_detail":""}})",
         "duplicate field `source_detail`"},
        {R"({"capstone_magnet_orientations":[1,300]})", "invalid value: integer `300`, expected i8"},
        {R"({"capstone_magnet_orientations":[1,-129]})", "invalid value: integer `-129`, expected i8"},
        {R"({"wire_current_a":"5"})", "invalid type: string \"5\", expected f64"},
        {R"({"solve":null})", "invalid type: null, expected a boolean"},
        {R"({"imported_mesh":{"nodes_mm":[[0,0,0]],"triangles":[],"boundary_nodes":[],"source_detail":""}})",
         "trailing characters"},
        {"{} {}", "trailing characters"},
        {"5", "invalid type: integer `5`, expected struct TeachingRequest"},
    };
    for (const Case& c : cases) {
        auto r = read_teaching_request_document(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        // The message holds no position; the line is a separate member, and it must be set, so
        // zero is refused.
        EXPECT_EQ(r.error().message, c.message) << c.text;
        EXPECT_GT(r.error().line, 0u) << c.text;
    }
}

}  // namespace
}  // namespace strovane::teaching
