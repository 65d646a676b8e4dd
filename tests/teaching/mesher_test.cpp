// Structured teaching mesher: grid counts and order, conformity, areas,
// boundary nodes, densities, imported meshes and the classification rules.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "teaching/mesher.hpp"
#include "teaching/metrics.hpp"

namespace strovane::teaching {
namespace {

// Runs the builder with fixed part positions and no wire current unless asked. Leaving `imported`
// empty makes the builder generate its own grid; passing a mesh makes it use that one instead.
Result<TeachingMesh> mesh_for(const std::string& fixture, const std::string& density,
                              const std::optional<TeachingMeshInput>& imported = std::nullopt,
                              double wire_current = 0.0) {
    FixtureParams p;
    p.fixture = fixture;
    p.steel_center_x_mm = 28.0;
    p.magnet2_center_x_mm = 44.0;
    p.steel_shape = "bar";
    p.wire_current_a = wire_current;
    p.capstone_magnet_orientations = {1, 1, 1, 1};
    return build_follow_flux_mesh(p, density, imported);
}

TEST(TeachingMesher, GridCountsForBothDomainsAndAllDensities) {
    struct Case {
        const char* fixture;
        const char* density;
        size_t nodes, triangles, nx, ny;
        double width_mm, height_mm;
    };
    // The counts follow from an nx by ny grid with two triangles per cell: 25 x 17 gives 26 * 18 =
    // 468 nodes and 2 * 25 * 17 = 850 triangles. Two rows spell the density with blanks or
    // capitals, and \"Standard\" must give the same grid as \"normal\".
    const Case cases[] = {
        {"follow_flux", "coarse", 468, 850, 25, 17, 100, 68},
        {"follow_flux", "normal", 1785, 3400, 50, 34, 100, 68},
        {"rotor_chase_rotor", " Standard", 1785, 3400, 50, 34, 100, 68},
        {"current_wire", " FINE ", 6969, 13600, 100, 68, 100, 68},
        {"three_phase_motor", "coarse", 484, 882, 21, 21, 84, 84},
        {"rotating_field", "normal", 1849, 3528, 42, 42, 84, 84},
        {"rotating_field_motor_stator", "fine", 7225, 14112, 84, 84, 84, 84},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + c.density);
        auto r = mesh_for(c.fixture, c.density);
        ASSERT_TRUE(r.ok()) << r.error();
        const mesh::TriMesh& m = r->mesh;
        EXPECT_EQ(m.nodes.size(), c.nodes);
        EXPECT_EQ(m.triangles.size(), c.triangles);
        EXPECT_EQ(m.info.num_nodes, c.nodes);
        EXPECT_EQ(m.info.num_triangles, c.triangles);
        EXPECT_EQ(m.info.angular_divisions, c.nx);
        EXPECT_EQ(m.info.radial_rings, c.ny);
        // The spelling of the request is kept in the info, blanks and capitals included, even
        // though the lookup ignores them.
        EXPECT_EQ(m.info.mesh_density, c.density);
        EXPECT_EQ(m.info.mesh_source, mesh::MeshSource::Native);
        EXPECT_EQ(m.info.radial_layers.size(), 23u);
        // Bottom and top rows give nx + 1 nodes each, corners included, so the left and right
        // sides add only the ny - 1 rows between them. For 25 x 17 this is 52 + 32 = 84.
        EXPECT_EQ(m.boundary_nodes.size(), 2 * (c.nx + 1) + 2 * (c.ny - 1));
        // These lists run parallel to the triangles: entry t describes triangle t, so a missing or
        // extra entry would shift the properties of the elements after it.
        EXPECT_EQ(r->materials.size(), c.triangles);
        EXPECT_EQ(r->current_density_a_per_m2.size(), c.triangles);
        EXPECT_EQ(r->region_names.size(), c.triangles);
        EXPECT_EQ(m.regions.size(), c.triangles);

        // Areas are positive (counter-clockwise) and sum to the domain.
        double area = 0.0;
        for (size_t t = 0; t < m.triangles.size(); ++t) {
            const auto& a = m.nodes[m.triangles[t][0]];
            const auto& b = m.nodes[m.triangles[t][1]];
            const auto& cc = m.nodes[m.triangles[t][2]];
            // Twice the signed area, positive only when the corners run counter-clockwise. The
            // sign is checked here by itself because the summed area would not tell which triangle
            // is turned over or degenerate.
            const double cross = (b[0] - a[0]) * (cc[1] - a[1]) - (b[1] - a[1]) * (cc[0] - a[0]);
            ASSERT_GT(cross, 0.0) << "triangle " << t;
            area += element_area_m2(m, t);
        }
        // The domain is given in mm and the areas in m^2, hence 1e-6: 100 x 68 mm is 6.8e-3 m^2.
        // The tolerance is relative, 1e-12 of that area, which leaves room for rounding in the sum
        // but not for a lost triangle.
        EXPECT_NEAR(area, c.width_mm * c.height_mm * 1e-6, 1e-12 * c.width_mm * c.height_mm * 1e-6);

        // Conformity: every edge is shared by two triangles, except those on
        // the perimeter, whose nodes are exactly the boundary list.
        std::map<std::pair<uint64_t, uint64_t>, int> edges;
        for (const auto& t : m.triangles)
            for (size_t k = 0; k < 3; ++k) {
                uint64_t a = t[k], b = t[(k + 1) % 3];
                // Neighbouring triangles walk their common edge in opposite directions, so the
                // ends are put in ascending order to make both count under one key.
                ++edges[{std::min(a, b), std::max(a, b)}];
            }
        std::set<uint64_t> perimeter;
        for (const auto& [e, n] : edges) {
            ASSERT_LE(n, 2);
            // An edge used once has a triangle on one side only and so lies on the outline. A
            // crack between cells would also show up here, as extra perimeter nodes that the
            // boundary list does not have.
            if (n == 1) {
                perimeter.insert(e.first);
                perimeter.insert(e.second);
            }
        }
        const std::set<uint64_t> listed(m.boundary_nodes.begin(), m.boundary_nodes.end());
        // The set drops duplicates, so equal sizes prove the list has none. The comparison of the
        // two sets below could not see a repeated node.
        EXPECT_EQ(listed.size(), m.boundary_nodes.size()) << "each perimeter node once";
        EXPECT_EQ(listed, perimeter);
    }
}

// Pins the numbering itself, not just the counts. The normal grid has 50 x 34 cells of 2 mm, so a
// row holds 51 nodes and the node in column i of row j is j * 51 + i, starting at the lower left
// corner (-50, -34) mm.
TEST(TeachingMesher, NodeTriangleAndBoundaryOrder) {
    auto r = mesh_for("follow_flux", "normal");
    ASSERT_TRUE(r.ok());
    const mesh::TriMesh& m = r->mesh;
    EXPECT_DOUBLE_EQ(m.nodes[0][0], -0.050);
    EXPECT_DOUBLE_EQ(m.nodes[0][1], -0.034);
    EXPECT_DOUBLE_EQ(m.nodes[1][0], -0.048);
    // Node 51 is the first of row 1, one 2 mm cell above the bottom edge at -34 mm.
    EXPECT_DOUBLE_EQ(m.nodes[51][1], -0.032);
    EXPECT_DOUBLE_EQ(m.nodes.back()[0], 0.050);
    EXPECT_DOUBLE_EQ(m.nodes.back()[1], 0.034);
    // Cell 0 has the corners 0 and 1 below, 51 and 52 above. It is cut along the diagonal from 0
    // to 52, lower right half first; the next cell follows along the row with triangle 2.
    EXPECT_EQ(m.triangles[0], (mesh::Triangle{0, 1, 52}));
    EXPECT_EQ(m.triangles[1], (mesh::Triangle{0, 52, 51}));
    EXPECT_EQ(m.triangles[2], (mesh::Triangle{1, 2, 53}));
    // The boundary list starts with a bottom and top pair for each column: 34 * 51 = 1734 is the
    // first node of the top row, above node 0.
    const std::vector<uint64_t> head{0, 34 * 51, 1, 34 * 51 + 1};
    EXPECT_EQ(std::vector<uint64_t>(m.boundary_nodes.begin(), m.boundary_nodes.begin() + 4), head);
    // after the 51 column pairs: left and right node of row 1
    EXPECT_EQ(m.boundary_nodes[102], 51u);
    // Entries 0 to 101 are the column pairs, so the side nodes begin at 102. Row 1 runs from node
    // 51 to node 51 + 50 = 101.
    EXPECT_EQ(m.boundary_nodes[103], 101u);
    const auto mm = nodes_m_to_mm(m.nodes);
    EXPECT_NEAR(mm[0][0], -50.0, 1e-12);
    EXPECT_NEAR(mm.back()[1], 34.0, 1e-12);
}

TEST(TeachingMesher, DensityAndImportedMeshErrors) {
    // The message quotes the density trimmed and in lower case, not as it was passed in.
    auto medium = mesh_for("follow_flux", " Medium ");
    ASSERT_FALSE(medium.ok());
    EXPECT_EQ(medium.error(), "unknown teaching mesh density 'medium' (expected coarse|normal|fine)");

    auto tri = [](std::vector<std::array<double, 2>> nodes, std::vector<std::array<uint64_t, 3>> tris,
                  std::vector<uint64_t> boundary) {
        return TeachingMeshInput{std::move(nodes), std::move(tris), std::move(boundary), "test", false};
    };
    struct Case {
        TeachingMeshInput mesh;
        const char* density;
        const char* message;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Each row spoils one thing in a small mesh. The first mesh is sound, which shows that the
    // density is checked even when an imported mesh makes the grid unnecessary. Two nodes count as
    // empty although a triangle is listed, and index 3 is the first one past three nodes, tried
    // once in a triangle and once in the boundary list.
    const Case cases[] = {
        {tri({{0, 0}, {1, 0}, {0, 1}}, {{0, 1, 2}}, {0}), "medium",
         "unknown teaching mesh density 'medium' (expected coarse|normal|fine)"},
        {tri({{0, 0}, {1, 0}}, {{0, 1, 1}}, {0}), "normal", "imported teaching mesh is empty"},
        {tri({{0, 0}, {1, 0}, {0, 1}}, {}, {0}), "normal", "imported teaching mesh is empty"},
        {tri({{0, 0}, {1, 0}, {0, 1}}, {{0, 1, 2}}, {}), "normal",
         "imported teaching mesh has no outer boundary nodes"},
        {tri({{0, 0}, {1, inf}, {0, 1}}, {{0, 1, 2}}, {0}), "normal",
         "imported teaching mesh contains non-finite coordinates"},
        {tri({{0, 0}, {1, 0}, {0, 1}}, {{0, 1, 3}}, {0}), "normal",
         "imported teaching mesh references an unknown node"},
        {tri({{0, 0}, {1, 0}, {0, 1}}, {{0, 1, 2}}, {0, 3}), "normal",
         "imported teaching mesh references an unknown node"},
    };
    for (const Case& c : cases) {
        auto r = mesh_for("current_wire", c.density, c.mesh);
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error(), c.message);
    }
}

TEST(TeachingMesher, ImportedMeshIsConvertedAndClassifiedByItsOwnCentroids) {
    // One small triangle centred on the origin and one far out in air.
    TeachingMeshInput in{
        {{-1, -1}, {2, -1}, {-1, 2}, {40, 20}, {41, 20}, {40, 21}}, {{0, 1, 2}, {3, 4, 5}}, {3, 4, 5}, "hand", true};
    // The centroids decide the regions: the first triangle's is (0, 0), inside the wire, although
    // its corners (2, -1) and (-1, 2) are off centre; the second's is about (40.3, 20.3), in air.
    auto r = mesh_for("current_wire", "coarse", in, 10.0);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->region_names, (std::vector<std::string>{"wire", "air"}));
    EXPECT_EQ(r->mesh.regions[0], mesh::Region::SlotWinding);
    // The divisor equals pi * (5 mm)^2 in m^2, the full circle of the wire. The density does not
    // depend on the area of the triangles that happen to cover it.
    EXPECT_DOUBLE_EQ(r->current_density_a_per_m2[0], 10.0 / 7.853981633974483e-05);
    EXPECT_EQ(r->current_density_a_per_m2[1], 0.0);
    // Node 1 was given as 2 mm; the mesh stores metres.
    EXPECT_DOUBLE_EQ(r->mesh.nodes[1][0], 0.002);
    EXPECT_EQ(r->mesh.info.mesh_source, mesh::MeshSource::Gmsh);
    // An imported mesh has no grid, so its division count is zero.
    EXPECT_EQ(r->mesh.info.angular_divisions, 0u);
    // The boundary list is taken over as given, not derived from the outline: nodes 0, 1 and 2 lie
    // on a free edge too and are still not in it.
    EXPECT_EQ(r->mesh.boundary_nodes, (std::vector<uint64_t>{3, 4, 5}));
}

// Parameters for calling the classifier directly, without building a mesh. Unlike mesh_for it sets
// a winding spacing and a current of 10 A, from which the expected densities below are worked out.
FixtureParams params(const std::string& fixture) {
    FixtureParams p;
    p.fixture = fixture;
    p.steel_center_x_mm = 28.0;
    p.magnet2_center_x_mm = 44.0;
    p.steel_shape = "bar";
    p.capstone_magnet_orientations = {1, 1, 1, 1};
    p.capstone_winding_spacing_mm = 18.0;
    p.wire_current_a = 10.0;
    return p;
}

TEST(TeachingMesher, ClassificationPoints) {
    struct Case {
        const char* fixture;
        double x, y;
        const char* name;
        ElementClass cls;
        // Rows that leave this out use 28 mm. In several fixtures the value moves the parts that
        // are classified, so those rows state it to fix where their point falls.
        double g = 28.0;  // steel_center_x_mm
    };
    using E = ElementClass;
    // Points in mm with the expected name and class. The two are checked separately because one
    // name can go with different classes: \"force_magnet_s\" is Magnet in current_force but
    // UnmagnetisedMagnet in current_force_wire. The long decimals of three_phase_motor are (-23,
    // -7.2) turned by 60 degrees about the origin.
    const Case cases[] = {
        {"follow_flux", 10, 3, "magnet_n", E::Magnet},
        {"follow_flux", -10, -3, "magnet_s", E::Magnet},
        {"follow_flux", 0, 7, "air", E::Air},
        {"follow_flux", 28, 0, "air", E::Air},  // no steel unless steel_return
        {"current_wire", 0.5, 0.5, "wire", E::Coil},
        {"current_wire", 5.5, 0, "air", E::Air},
        {"current_force", 0, 3.9, "wire", E::Coil, 0},
        {"current_force", -13, 0, "force_magnet_n", E::Magnet, 0},
        {"current_force", 35, 5, "force_magnet_s", E::Magnet, 0},
        {"current_force", 37, 0, "air", E::Air, 0},
        {"current_force_wire", 20, 0, "force_magnet_s", E::UnmagnetisedMagnet, 0},
        {"iron_saturation", 0, 0, "wire", E::Coil},
        {"iron_saturation", 17, 0, "iron_ring", E::ElectricalSteel},
        {"iron_saturation", 8, 0, "air", E::Air},
        {"iron_saturation_tooth", -15, 5, "tooth_coil_out", E::Coil},
        {"iron_saturation_tooth", 15, 5, "tooth_coil_in", E::Coil},
        {"iron_saturation_tooth", 0, 0, "iron_tooth", E::ElectricalSteel},
        {"iron_saturation_tooth", 0, -15, "iron_rotor", E::ElectricalSteel},
        {"iron_saturation_tooth", 0, 20, "iron_yoke", E::ElectricalSteel},
        {"iron_saturation_tooth", 28, 0, "iron_return_tooth", E::ElectricalSteel},
        {"iron_saturation_tooth", 0, -9, "air", E::Air},
        {"iron_saturation_spm_tooth", 0, -12, "spm_magnet_n", E::Magnet},
        {"iron_saturation_spm_tooth", 0, -20, "iron_rotor", E::ElectricalSteel},
        {"linear_motor_capstone", -27, 11, "capstone_winding_out", E::Coil, 0},
        {"linear_motor_capstone", -9, 11, "capstone_winding_in", E::Coil, 0},
        {"linear_motor_capstone", 9, 7, "capstone_winding_out", E::Coil, 4},
        {"linear_motor_capstone", 10, -4, "capstone_magnet_n", E::Magnet, 0},
        {"linear_motor_capstone", 0, -10, "capstone_back_iron", E::ElectricalSteel, 0},
        {"rotating_field", 0, 0, "air", E::Air},
        {"rotating_field", 0, 22, "phase_a_positive", E::Coil},
        {"rotating_field", 22, 0, "phase_b_negative", E::Coil},
        {"rotating_field_motor", 0, 0, "motor_rotor_magnet", E::Magnet},
        {"rotating_field_motor_stator", 0, 0, "motor_rotor_magnet", E::UnmagnetisedMagnet},
        {"rotating_field_motor", 9, -22, "phase_b_bottom_right", E::Coil},
        {"rotating_field_motor", 30, 0, "motor_stator_pole", E::ElectricalSteel},
        {"three_phase_motor", 0, 0, "three_phase_rotor_magnet", E::Magnet},
        {"three_phase_motor_phase_b", 0, 0, "three_phase_rotor_magnet", E::UnmagnetisedMagnet},
        {"three_phase_motor", -23, -7.2, "phase_a_negative_negative", E::Coil},
        {"three_phase_motor", -5.264617092752054, -23.51858428704209, "phase_c_positive_positive", E::Coil},
        {"three_phase_motor", 20 * 0.5, 20 * 0.8660254037844386, "three_phase_stator_pole", E::ElectricalSteel},
        {"rotor_chase_rotor", 5, 0, "magnet_n", E::Magnet, 0},
        {"rotor_chase_stator", -5, 0, "magnet_s", E::UnmagnetisedMagnet, 0},
        {"rotor_chase_stator", 15, 0, "force_magnet_s", E::Magnet, 0},
        {"rotor_chase_rotor", -39, 0, "force_magnet_n", E::UnmagnetisedMagnet, 0},
        {"rotor_chase_coil_rotor", 27, 10, "wire", E::Coil, 0},
        {"rotor_chase_coil_stator", 20, 0, "stator_yoke", E::ElectricalSteel, 0},
    };
    for (const Case& c : cases) {
        // A fresh parameter set for each row, so the position set for one case cannot carry over
        // into the next.
        FixtureParams p = params(c.fixture);
        p.steel_center_x_mm = c.g;
        const Classified k = classify_teaching_element(p, c.x, c.y);
        EXPECT_EQ(k.name, c.name) << c.fixture << " at (" << c.x << ", " << c.y << ")";
        EXPECT_EQ(k.cls, c.cls) << c.fixture << " at (" << c.x << ", " << c.y << ")";
    }
}

TEST(TeachingMesher, CurrentsSignsAndOptionalParts) {
    FixtureParams p = params("rotating_field");
    p.magnet_angle_deg = 90.0;
    // Not an exact comparison, since the current at this angle may keep a rounding residue. Full
    // density is about 1.27e5 A/m^2, so 1e-9 is still zero for practical purposes.
    EXPECT_NEAR(classify_teaching_element(p, 0, 22).current_density, 0.0, 1e-9);
    EXPECT_DOUBLE_EQ(classify_teaching_element(p, -22, 0).current_density, 10.0 / 7.853981633974483e-05);
    // Opposite sides of the ring carry the same current with opposite sign, one going into the
    // plane and one coming out.
    EXPECT_DOUBLE_EQ(classify_teaching_element(p, 22, 0).current_density, -10.0 / 7.853981633974483e-05);

    // The motor's phase currents follow steel_angle_deg, not magnet_angle_deg.
    FixtureParams motor = params("rotating_field_motor");
    motor.magnet_angle_deg = 90.0;
    // With the steel angle left alone this phase carries the full current although the magnet
    // angle is 90. The divisor equals pi * (2.4 mm)^2 in m^2.
    EXPECT_DOUBLE_EQ(classify_teaching_element(motor, -22, 9).current_density, 10.0 * 1008 / 1.8095573684677205e-05);
    EXPECT_EQ(classify_teaching_element(motor, -9, 22).current_density, 0.0);
    // The magnet angle is set in degrees and returned in radians: 90 * pi / 180.
    EXPECT_DOUBLE_EQ(classify_teaching_element(motor, 0, 0).magnet_angle_rad, 90.0 * 0.017453292519943295);
    FixtureParams rotor_only = params("rotating_field_motor_rotor");
    // The same point that carries full current in the motor above; in the rotor fixture the
    // winding has none.
    EXPECT_EQ(classify_teaching_element(rotor_only, -22, 9).current_density, 0.0);

    FixtureParams open_c = params("three_phase_motor_open_c");
    const double k = 1008 / 1.385442360233099e-05;
    // With one phase open the other two carry equal and opposite currents and the third exactly
    // none. The three points lie at the same distance from the origin, about 24.1 mm.
    EXPECT_DOUBLE_EQ(classify_teaching_element(open_c, 23, 7.2).current_density, 10.0 * k);
    EXPECT_DOUBLE_EQ(classify_teaching_element(open_c, -17.735382907247953, 16.318584287042093).current_density,
                     -10.0 * k);
    EXPECT_EQ(classify_teaching_element(open_c, 17.735382907247967, 16.31858428704208).current_density, 0.0);

    FixtureParams coil_rotor = params("rotor_chase_coil_rotor");
    coil_rotor.steel_center_x_mm = 0;
    // The table above names this point \"wire\", so the zero comes from the fixture switching the
    // current off and not from missing the winding.
    EXPECT_EQ(classify_teaching_element(coil_rotor, 27, 10).current_density, 0.0);
    FixtureParams coil_stator = params("rotor_chase_coil_stator");
    coil_stator.steel_center_x_mm = 0;
    EXPECT_DOUBLE_EQ(classify_teaching_element(coil_stator, 27, -10).current_density,
                     -10.0 * 1008 / 2.8274333882308137e-05);
    // The steel object of the shared tail never appears in the coil fixtures.
    coil_stator.steel_return = true;
    coil_stator.steel_center_x_mm = 40;
    EXPECT_EQ(classify_teaching_element(coil_stator, 40, 20).name, "air");

    FixtureParams tooth = params("iron_saturation_tooth");
    EXPECT_DOUBLE_EQ(classify_teaching_element(tooth, 15, 5).current_density, -10.0 * 400 / 0.000165);

    FixtureParams cap = params("linear_motor_capstone");
    cap.steel_center_x_mm = 0;
    // An orientation of 1 gives the name ending in n and an angle of +pi/2, -1 the one ending in s
    // and -pi/2. Alternating signs over points 18 mm apart show that each magnet reads its own
    // entry.
    cap.capstone_magnet_orientations = {1, -1, 1, -1};
    const char* names[4] = {"capstone_magnet_n", "capstone_magnet_s", "capstone_magnet_n", "capstone_magnet_s"};
    const double xs[4] = {-27, -9, 9, 27};
    for (int i = 0; i < 4; ++i) {
        const Classified c = classify_teaching_element(cap, xs[i], -4);
        EXPECT_EQ(c.name, names[i]);
        EXPECT_DOUBLE_EQ(c.magnet_angle_rad, i % 2 == 0 ? 1.5707963267948966 : -1.5707963267948966);
    }
    EXPECT_DOUBLE_EQ(classify_teaching_element(cap, 27, 11).current_density, -3 * 10.0 / 2.8274333882308137e-05);

    FixtureParams ff = params("follow_flux");
    ff.steel_return = true;
    EXPECT_EQ(classify_teaching_element(ff, 28, 13).name, "steel_return");
    // 5 mm to the right of the bar's centre at 28 is already outside it, while 13 mm above the
    // centre was still inside: the bar is tall and narrow.
    EXPECT_EQ(classify_teaching_element(ff, 33, 0).name, "air");
    ff.magnet2_enabled = true;
    // The second magnet's rule comes before the steel object's.
    EXPECT_EQ(classify_teaching_element(ff, 30, 0).name, "magnet2_s");
    // The second magnet is centred on x = 44. The point at 30 lies left of that and is its s half,
    // the point at 50 lies right of it and is its n half.
    EXPECT_EQ(classify_teaching_element(ff, 50, 0).name, "magnet2_n");
    EXPECT_EQ(classify_teaching_element(ff, 0, 0).name, "magnet_n");
}

TEST(TeachingMesher, MaterialsFollowTheClasses) {
    FixtureParams p;
    // This fixture keeps its magnets in place but without magnetisation, so they must still have
    // the permeability of a magnet while their remanence is zero.
    p.fixture = "current_force_wire";
    p.steel_return = true;
    p.magnet2_center_x_mm = 44.0;
    p.steel_shape = "bar";
    p.wire_current_a = 5.0;
    p.capstone_magnet_orientations = {1, 1, 1, 1};
    auto r = build_follow_flux_mesh(p, "coarse", std::nullopt);
    ASSERT_TRUE(r.ok());
    bool saw_magnet = false;
    for (size_t t = 0; t < r->region_names.size(); ++t) {
        const auto& name = r->region_names[t];
        const auto& mat = r->materials[t];
        if (name == "force_magnet_n" || name == "force_magnet_s") {
            saw_magnet = true;
            EXPECT_EQ(mat.mu_r, 1.05);
            EXPECT_EQ(mat.br_t, 0.0);
            EXPECT_EQ(r->mesh.regions[t], mesh::Region::Magnet);
        } else if (name == "air") {
            EXPECT_EQ(mat.mu_r, 1.0);
            EXPECT_EQ(r->mesh.regions[t], mesh::Region::Airgap);
        } else if (name == "steel_return") {
            EXPECT_EQ(mat.mu_r, 1000.0);
            // The reluctivity is 1 / (mu_0 * mu_r) = 1 / (4e-7 * pi * 1000), about 795.77.
            EXPECT_DOUBLE_EQ(mat.nu, 795.7747154594767);
            EXPECT_EQ(r->mesh.regions[t], mesh::Region::StatorYoke);
        }
    }
    // The checks in the loop depend on the region name, so without this a mesh with no magnet
    // elements would pass unnoticed.
    EXPECT_TRUE(saw_magnet);
}

}  // namespace
}  // namespace strovane::teaching
