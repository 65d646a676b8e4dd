// Teaching run: fixture recognition, range and placement checks, the
// catalogue's summaries, the per-family metric pattern and the report's
// assembled members.
#include <gtest/gtest.h>

#include <cmath>

#include "teaching/catalogue.hpp"
#include "teaching/run.hpp"

namespace strovane::teaching {
namespace {

// Reads a text that the test expects to be readable. EXPECT is used because ASSERT cannot leave a
// function that returns a value; on failure the test is already marked as failed and the caller
// goes on with a default request.
TeachingRequest request(const std::string& text) {
    auto r = read_teaching_request_document(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : TeachingRequest{};
}

TEST(TeachingRun, RangeAndPlacementMessages) {
    struct Case {
        const char* text;
        // An owning string, because the unknown-fixture messages are joined at run time from a
        // prefix and kFixtureList.
        std::string message;
    };
    // The message lists the accepted names in a fixed order, so adding, renaming or moving a
    // fixture changes this text too.
    const std::string kFixtureList =
        " (fixtures: current_wire, current_force, current_force_wire, linear_motor_capstone, rotating_field, "
        "rotating_field_phase_a, rotating_field_phase_b, rotating_field_motor, rotating_field_motor_rotor, "
        "rotating_field_motor_stator, three_phase_motor, three_phase_motor_rotor, three_phase_motor_stator, "
        "three_phase_motor_open_c, three_phase_motor_phase_a, three_phase_motor_phase_b, three_phase_motor_phase_c, "
        "rotor_chase_rotor, rotor_chase_stator, rotor_chase_combined, rotor_chase_coil_rotor, rotor_chase_coil_stator, "
        "rotor_chase_coil_combined, iron_saturation, iron_saturation_tooth, iron_saturation_spm_tooth, "
        "magnetic_circuit, follow_flux)";
    // Some rows break two rules and so fix the order of the checks: rotor_chase_coil_stator with
    // 30 A and a gap of 20 mm reports the current, not the gap. steel_center_x_mm doubles as the
    // gap for several fixtures, which is why current_force without it fails on the default of 28.
    // An unknown fixture is quoted as written, ' Bogus ', but an unknown shape or density is
    // quoted normalized, 'disc' or 'medium'. A shape name is checked even when steel_return is
    // false.
    const Case cases[] = {
        {R"({"fixture":" Bogus "})", "unknown teaching fixture ' Bogus '" + kFixtureList},
        {R"({"fixture":""})", "unknown teaching fixture ''" + kFixtureList},
        {R"({"fixture":"current_wire","wire_current_a":-20.5})",
         "current-wire fixture current must be between -20 and 20 A (wire_current_a = -20.5)"},
        {R"({"fixture":"current_force","wire_current_a":21})",
         "current-force fixture current must be between -20 and 20 A (wire_current_a = 21)"},
        {R"({"fixture":"current_force_wire","steel_center_x_mm":0.4})",
         "current-force pole gap must be between 0.5 and 16 mm (steel_center_x_mm = 0.4)"},
        {R"({"fixture":"current_force"})",
         "current-force pole gap must be between 0.5 and 16 mm (steel_center_x_mm = 28)"},
        {R"({"fixture":"linear_motor_capstone","wire_current_a":21})",
         "linear-capstone current must be between -20 and 20 A (wire_current_a = 21)"},
        {R"({"fixture":"linear_motor_capstone","steel_center_x_mm":11})",
         "linear-capstone airgap must be between 2 and 10 mm (steel_center_x_mm = 11)"},
        {R"({"fixture":"linear_motor_capstone","steel_center_x_mm":0,"capstone_magnet_orientations":[1,0,1,1]})",
         "linear-capstone requires four magnet orientations of -1 or 1 (capstone_magnet_orientations = [1, 0, 1, 1])"},
        {R"({"fixture":"linear_motor_capstone","steel_center_x_mm":0,"capstone_magnet_orientations":[1,-1,1]})",
         "linear-capstone requires four magnet orientations of -1 or 1 (capstone_magnet_orientations = [1, -1, 1])"},
        {R"({"fixture":"linear_motor_capstone","steel_center_x_mm":0,"capstone_winding_spacing_mm":11})",
         "linear-capstone winding spacing must be between 12 and 22 mm (capstone_winding_spacing_mm = 11)"},
        {R"({"fixture":"iron_saturation","wire_current_a":-1})",
         "iron-saturation ring current must be between 0 and 1200 A (wire_current_a = -1)"},
        {R"({"fixture":"iron_saturation_tooth","wire_current_a":25})",
         "iron-saturation tooth current must be between 0 and 20 A (wire_current_a = 25)"},
        {R"({"fixture":"iron_saturation_spm_tooth","wire_current_a":-0.1})",
         "iron-saturation tooth current must be between 0 and 20 A (wire_current_a = -0.1)"},
        {R"({"fixture":"three_phase_motor_phase_b","wire_current_a":-1})",
         "rotating-field peak current must be between 0 and 20 A (wire_current_a = -1)"},
        {R"({"fixture":"rotating_field","wire_current_a":20.5})",
         "rotating-field peak current must be between 0 and 20 A (wire_current_a = 20.5)"},
        {R"({"fixture":"rotor_chase_coil_stator","wire_current_a":30,"steel_center_x_mm":20})",
         "rotor-chase electromagnet current must be between -20 and 20 A (wire_current_a = 30)"},
        {R"({"fixture":"rotor_chase_rotor","steel_center_x_mm":1})",
         "rotor-chase pole gap must be between 2 and 16 mm (steel_center_x_mm = 1)"},
        {R"({"fixture":"magnetic_circuit","steel_return":true,"steel_shape":"circuit","steel_center_x_mm":9})",
         "magnetic-circuit airgap must be between 0.5 and 8.0 mm (steel_center_x_mm = 9)"},
        {R"({"fixture":"magnetic_circuit","steel_return":true,"steel_shape":"circuit","steel_center_x_mm":4,"magnet_angle_deg":1})",
         "magnetic-circuit fixture keeps the magnet centered and horizontal (magnet_center_x_mm = 0, "
         "magnet_center_y_mm = 0, magnet_angle_deg = 1)"},
        {R"({"magnet_center_x_mm":40})",
         "permanent magnet must remain inside the field domain (magnet_center_x_mm = 40, magnet_center_y_mm = 0, "
         "magnet_angle_deg = 0)"},
        {R"({"steel_return":true,"magnet_center_y_mm":27})",
         "permanent magnet must remain inside the field domain (magnet_center_x_mm = 0, magnet_center_y_mm = 27, "
         "magnet_angle_deg = 0)"},
        {R"({"steel_return":true,"steel_center_x_mm":46})",
         "steel object must remain inside the field domain (steel_center_x_mm = 46, steel_center_y_mm = 0, "
         "steel_angle_deg = 0)"},
        {R"({"steel_return":true,"steel_center_x_mm":20})",
         "steel object must not overlap the permanent magnet (steel_center_x_mm = 20, steel_center_y_mm = 0, "
         "magnet_center_x_mm = 0, magnet_center_y_mm = 0)"},
        {R"({"steel_return":true,"steel_shape":"puck","steel_center_x_mm":26})",
         "steel object must not overlap the permanent magnet (steel_center_x_mm = 26, steel_center_y_mm = 0, "
         "magnet_center_x_mm = 0, magnet_center_y_mm = 0)"},
        {R"({"steel_return":true,"steel_shape":"plate","steel_center_x_mm":30,"steel_center_y_mm":5})",
         "steel object must not overlap the permanent magnet (steel_center_x_mm = 30, steel_center_y_mm = 5, "
         "magnet_center_x_mm = 0, magnet_center_y_mm = 0)"},
        // The second magnet is placed like the first: at its default x of 44 mm
        // the domain edge would cut it; it may touch the first magnet but not
        // share area with it, and it keeps clear of the steel object.
        {R"({"magnet2_enabled":true})",
         "second permanent magnet must remain inside the field domain (magnet2_center_x_mm = 44, "
         "magnet2_center_y_mm = 0, magnet2_angle_deg = 0)"},
        {R"({"magnet2_enabled":true,"magnet2_center_x_mm":0,"magnet2_center_y_mm":20,"magnet2_angle_deg":90})",
         "second permanent magnet must remain inside the field domain (magnet2_center_x_mm = 0, "
         "magnet2_center_y_mm = 20, magnet2_angle_deg = 90)"},
        {R"({"magnet2_enabled":true,"magnet2_center_x_mm":0,"magnet2_center_y_mm":11.9})",
         "second permanent magnet must not overlap the permanent magnet (magnet2_center_x_mm = 0, "
         "magnet2_center_y_mm = 11.9, magnet2_angle_deg = 0)"},
        {R"({"magnet2_enabled":true,"magnet2_center_x_mm":-29,"magnet2_center_y_mm":0,"magnet2_angle_deg":90,"magnet_center_x_mm":-10})",
         "second permanent magnet must not overlap the permanent magnet (magnet2_center_x_mm = -29, "
         "magnet2_center_y_mm = 0, magnet2_angle_deg = 90)"},
        {R"({"steel_return":true,"magnet2_enabled":true,"magnet2_center_x_mm":20,"magnet2_center_y_mm":-20})",
         "steel object must not overlap the second permanent magnet (magnet2_center_x_mm = 20, "
         "magnet2_center_y_mm = -20, magnet2_angle_deg = 0)"},
        {R"({"steel_return":true,"steel_shape":"puck","steel_center_x_mm":26,"steel_center_y_mm":-20,"magnet2_enabled":true,"magnet2_center_x_mm":0,"magnet2_center_y_mm":-20})",
         "steel object must not overlap the second permanent magnet (magnet2_center_x_mm = 0, "
         "magnet2_center_y_mm = -20, magnet2_angle_deg = 0)"},
        {R"({"fixture":"magnetic_circuit","steel_return":true,"steel_shape":"circuit","steel_center_x_mm":4,"magnet2_enabled":true,"magnet2_center_x_mm":0,"magnet2_center_y_mm":14})",
         "steel object must not overlap the second permanent magnet (magnet2_center_x_mm = 0, "
         "magnet2_center_y_mm = 14, magnet2_angle_deg = 0)"},
        {R"({"steel_shape":" Disc "})", "unknown steel shape 'disc' (expected bar|plate|puck|circuit)"},
        {R"({"steel_return":true,"steel_shape":"Disc"})",
         "unknown steel shape 'disc' (expected bar|plate|puck|circuit)"},
        {R"({"mesh_density":" Medium "})", "unknown teaching mesh density 'medium' (expected coarse|normal|fine)"},
    };
    // In the placement rows, a puck at x = 26 has its near edge at 26 - 8 = 18 mm and is refused,
    // while the accepted list has one at 27. A magnet is 12 mm thick, so a second one centred 11.9
    // mm above the first overlaps it. With its centre at y = -20 its top edge is at -14, just
    // where the bar ends, and that contact is already refused: steel needs clearance where two
    // magnets do not.
    for (const Case& c : cases) {
        auto r = run(request(c.text));
        ASSERT_FALSE(r.ok()) << c.text;
        // run() returns its error as plain text, unlike the reader, whose error has members. The
        // whole text is compared, including how numbers are printed: 20.5 keeps its fraction and
        // 21 has none.
        EXPECT_EQ(r.error(), c.message) << c.text;
    }
}

TEST(TeachingRun, AcceptedBoundsAndPlacements) {
    // The current and gap limits are inclusive: 20 A, 1200 A, a 2 mm capstone gap, 22 mm winding
    // spacing and a 16 mm rotor-chase gap all pass. A capstone gap of 0 lies outside its 2 to 10
    // mm range and is accepted all the same. With the bar at the origin and the magnet at y =
    // -20.5, the magnet's top edge is at -14.5, which leaves 0.5 mm to the bar's end at -14. solve
    // is false throughout, so these rows test acceptance and not the field.
    const char* texts[] = {
        R"({"fixture":"current_wire","wire_current_a":20,"solve":false})",
        R"({"fixture":"iron_saturation","wire_current_a":1200,"solve":false})",
        R"({"fixture":"linear_motor_capstone","steel_center_x_mm":0,"capstone_magnet_orientations":[1,-1,1,-1],"solve":false})",
        R"({"fixture":"linear_motor_capstone","steel_center_x_mm":2,"capstone_winding_spacing_mm":22,"solve":false})",
        R"({"fixture":" Follow_Flux ","steel_return":true,"steel_center_x_mm":28,"solve":false})",
        R"({"steel_return":true,"steel_shape":"puck","steel_center_x_mm":27,"solve":false})",
        R"({"steel_return":true,"steel_center_x_mm":0,"steel_center_y_mm":0,"magnet_center_y_mm":-20.5,"solve":false})",
        R"({"fixture":"magnetic_circuit","steel_return":true,"steel_shape":"circuit","steel_center_x_mm":2,"solve":false})",
        R"({"fixture":"rotor_chase_coil_stator","wire_current_a":-20,"steel_center_x_mm":16,"solve":false})",
        // the orientations are checked only for the capstone
        R"({"fixture":"current_wire","capstone_magnet_orientations":[5],"solve":false})",
        // a second magnet inside the domain, touching the first end to end, or
        // beside a steel object and clear of it; the second magnet of a
        // non-basic fixture is not placed at all
        R"({"magnet2_enabled":true,"magnet2_center_x_mm":-16,"magnet2_center_y_mm":12,"magnet_center_x_mm":20,"solve":false})",
        R"({"magnet2_enabled":true,"magnet2_center_x_mm":0,"magnet2_center_y_mm":12,"solve":false})",
        R"({"steel_return":true,"magnet2_enabled":true,"magnet2_center_x_mm":-20,"magnet2_center_y_mm":-20,"solve":false})",
        R"({"fixture":"magnetic_circuit","steel_return":true,"steel_shape":"circuit","steel_center_x_mm":4,"magnet2_enabled":true,"magnet2_center_x_mm":0,"magnet2_center_y_mm":-20,"solve":false})",
        R"({"fixture":"current_wire","magnet2_enabled":true,"solve":false})",
    };
    for (const char* t : texts) {
        auto r = run(request(t));
        // EXPECT lets the loop go on after a refusal, so one run shows every text that is wrongly
        // refused.
        EXPECT_TRUE(r.ok()) << t << ": " << (r.ok() ? "" : r.error());
    }
    // The bar is 8 mm wide, so at x = 28 its near edge is 28 - 4 = 24 mm from the magnet's centre.
    // The last argument is the steel angle in degrees.
    EXPECT_TRUE(validate_fixture_placement("bar", 28, 0, 0, 0, 0, 0).ok());
    // Rotated 90 degrees the bar lies across x: its near edge is 14 mm out.
    EXPECT_FALSE(validate_fixture_placement("bar", 28, 0, 0, 0, 0, 90).ok());
    // Moved out to 33, the rotated bar starts at 33 - 14 = 19 mm and clears the magnet.
    EXPECT_TRUE(validate_fixture_placement("bar", 33, 0, 0, 0, 0, 90).ok());
}

// A circuit gap narrower than one grid cell leaves no air between magnet and
// yoke; it is refused with the smallest gap the density resolves. A gap of a
// whole cell carries the magnet's flux across.
TEST(TeachingRun, CircuitGapNeedsOneGridCell) {
    // The steel return and the circuit shape are both given here because the gap is checked only
    // for a circuit that has its steel; the summaries below run magnetic_circuit without steel and
    // with the default of 28.
    const std::string head = R"({"fixture":"magnetic_circuit","steel_return":true,"steel_shape":"circuit",)";
    struct Case {
        double gap_mm;
        const char* density;
        const char* message;  // empty: accepted
    };
    // Cells are 4, 2 and 1 mm for coarse, normal and fine. All these gaps lie within the general
    // 0.5 to 8 mm range, so it is the cell size that refuses them. The hint names the coarsest
    // density that resolves the gap: 3 mm on coarse leads to normal, 1.5 mm on normal leads to
    // fine, and 0.5 mm has none. A gap equal to the cell is accepted. The density is quoted
    // normalized, so 'Normal' becomes 'normal'.
    const Case cases[] = {
        {0.5, "normal",
         "magnetic-circuit airgap 0.5 mm is narrower than one cell of the 'normal' mesh, whose smallest resolved gap "
         "is 2 mm; no mesh density resolves it (the finest, 'fine', resolves gaps from 1 mm)"},
        {1.5, "Normal",
         "magnetic-circuit airgap 1.5 mm is narrower than one cell of the 'normal' mesh, whose smallest resolved gap "
         "is 2 mm; mesh_density 'fine' resolves gaps from 1 mm"},
        {3.0, "coarse",
         "magnetic-circuit airgap 3 mm is narrower than one cell of the 'coarse' mesh, whose smallest resolved gap "
         "is 4 mm; mesh_density 'normal' resolves gaps from 2 mm"},
        {0.9, "fine",
         "magnetic-circuit airgap 0.9 mm is narrower than one cell of the 'fine' mesh, whose smallest resolved gap "
         "is 1 mm; no mesh density resolves it (the finest, 'fine', resolves gaps from 1 mm)"},
        {1.0, "fine", ""},
        {2.0, "normal", ""},
        {4.0, "coarse", ""},
    };
    for (const Case& c : cases) {
        // std::to_string writes six decimals, such as 0.500000, while the expected message says
        // 0.5, because the error prints the number that was read and not its text.
        const std::string text =
            head + "\"steel_center_x_mm\":" + std::to_string(c.gap_mm) + ",\"mesh_density\":\"" + c.density + "\"}";
        SCOPED_TRACE(text);
        auto r = run(request(text));
        // An empty message marks a row that must be accepted; the others end at the continue.
        if (*c.message) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.message);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        // solve is left out and defaults to true, so the metrics are there to read; with solve
        // false they would be absent. A mean above 0.5 T shows that a gap of one cell still
        // carries flux.
        EXPECT_GT(r->metrics->working_gap_mean_b_t, 0.5);
    }
}

TEST(TeachingRun, SteelShapesAndPredicates) {
    // Each pair is the width along x and then the height along y, in mm, before any rotation. Bar
    // and plate are the same rectangle turned by 90 degrees.
    EXPECT_EQ(*steel_shape_dimensions("bar"), (std::pair{8.0, 28.0}));
    EXPECT_EQ(*steel_shape_dimensions("plate"), (std::pair{28.0, 8.0}));
    EXPECT_EQ(*steel_shape_dimensions("puck"), (std::pair{16.0, 16.0}));
    EXPECT_EQ(*steel_shape_dimensions("circuit"), (std::pair{68.0, 26.0}));
    // The lookup matches the exact lower-case name, so a caller has to normalize the text first;
    // run() accepts ' PLATE ' for that reason.
    EXPECT_EQ(steel_shape_dimensions("Bar").error(), "unknown steel shape 'Bar' (expected bar|plate|puck|circuit)");
    // The arguments are the point, then the steel centre, then the angle. Points on the edge count
    // as steel: this one is the bar's corner, at 28 + 4 = 32 and 14.
    EXPECT_TRUE(is_steel_shape("bar", 32, 14, 28, 0, 0));
    EXPECT_FALSE(is_steel_shape("bar", 32.01, 0, 28, 0, 0));
    // Turned by 90 degrees, the bar reaches 14 mm along x instead of 4, so 42 is its edge.
    EXPECT_TRUE(is_steel_shape("bar", 28 + 14, 0, 28, 0, 90));
    EXPECT_TRUE(is_steel_shape("puck", 36, 0, 28, 0, 0));
    // For the circuit the centre x is the gap, and the centre y and the angle have no effect, as
    // 999 and 45 show.
    EXPECT_TRUE(is_steel_shape("circuit", 0, 16, 4, 999, 45));
    // With a gap of 4 mm the steel beside the magnet begins at x = 22, and 21.9 is still air.
    EXPECT_TRUE(is_steel_shape("circuit", 22, 0, 4, 0, 0));
    EXPECT_FALSE(is_steel_shape("circuit", 21.9, 0, 4, 0, 0));
    // An unknown shape is simply not steel here; the error comes from steel_shape_dimensions.
    EXPECT_FALSE(is_steel_shape("disc", 0, 0, 0, 0, 0));

    // The families nest and do not overlap freely. The general rotating-field test covers both the
    // two-phase and the three-phase names but no rotor-chase name, and the coil test picks out
    // only part of the rotor-chase family.
    EXPECT_TRUE(is_three_phase_motor_fixture("three_phase_motor_open_c"));
    EXPECT_FALSE(is_three_phase_motor_fixture("rotating_field_motor"));
    EXPECT_TRUE(is_rotor_chase_fixture("rotor_chase_coil_rotor"));
    EXPECT_TRUE(is_rotor_chase_fixture("rotor_chase_combined"));
    EXPECT_FALSE(is_rotor_chase_coil_fixture("rotor_chase_combined"));
    EXPECT_TRUE(is_any_rotating_field_fixture("three_phase_motor_phase_c"));
    EXPECT_TRUE(is_any_rotating_field_fixture("rotating_field_motor_rotor"));
    EXPECT_FALSE(is_any_rotating_field_fixture("rotor_chase_rotor"));
    // Trimming covers Unicode blanks such as the no-break space and the ideographic space as well
    // as the tab, and letters are lower-cased. Inner characters, such as the underscore, stay.
    EXPECT_EQ(normalize_text("\u00a0 Follow_FLUX\u3000\t"), "follow_flux");
}

TEST(TeachingRun, SummariesAndMetricPatternPerFamily) {
    struct Case {
        const char* text;
        // The rows fill this by position, so reordering the members of TeachingConfigSummary would
        // shift the numbers without a compile error wherever the types allow it.
        TeachingConfigSummary summary;
        // which optional groups are present
        bool probe = false, iron = false, tooth = false, wire = false, bil = false, centre = false, return_path = false;
    };
    // A flag that a row leaves out is false, and the loop then requires that group to be absent,
    // so each row fixes both what a family reports and what it does not. The capstone has the wire
    // group but no wire_force_bil_n. The last two rows share one summary and differ in steel: only
    // the one with steel_return has a return path. current_force_wire keeps its poles and magnet
    // thickness in the summary although its topology text calls the magnet sources disabled.
    const Case cases[] = {
        {.text = R"({"fixture":"current_wire","wire_current_a":5})",
         .summary = {"Straight current conductor", 0, 0, 100, 0, 0, 1},
         .probe = true},
        {.text = R"({"fixture":"current_force","steel_center_x_mm":0,"wire_current_a":5})",
         .summary = {"Straight conductor between permanent-magnet poles", 0, 2, 100, 0, 24, 10},
         .wire = true,
         .bil = true},
        {.text = R"({"fixture":"current_force_wire","steel_center_x_mm":0,"wire_current_a":5})",
         .summary = {"Straight conductor field with permanent-magnet sources disabled", 0, 2, 100, 0, 24, 10},
         .wire = true,
         .bil = true},
        {.text = R"({"fixture":"linear_motor_capstone","steel_center_x_mm":0,"wire_current_a":5})",
         .summary = {"Four-pole moving-coil linear actuator with M350-50A back iron", 0, 4, 100, 0, 8, 10},
         .wire = true},
        {.text = R"({"fixture":"rotating_field_phase_b","wire_current_a":5,"mesh_density":"coarse"})",
         .summary = {"Two-phase quadrature field fixture", 0, 4, 84, 0, 0, 1},
         .centre = true},
        {.text = R"({"fixture":"rotating_field_motor","wire_current_a":5,"mesh_density":"coarse"})",
         .summary = {"Two-phase four-pole M350-50A stator with a PM rotor", 0, 4, 84, 14, 14, 10},
         .centre = true},
        {.text = R"({"fixture":"three_phase_motor","wire_current_a":5,"mesh_density":"coarse"})",
         .summary = {"Three-phase six-tooth M350-50A stator with a PM rotor", 0, 2, 84, 14, 14, 10},
         .centre = true},
        {.text = R"({"fixture":"rotor_chase_combined","steel_center_x_mm":0,"mesh_density":"coarse"})",
         .summary = {"Fixed permanent-magnet stator with a free PM rotor", 0, 4, 100, 14, 6, 10},
         .centre = true},
        {.text = R"({"fixture":"rotor_chase_coil_combined","steel_center_x_mm":0,"mesh_density":"coarse"})",
         .summary = {"Wound M350-50A stator poles with a free PM rotor", 0, 4, 100, 14, 6, 10},
         .centre = true},
        {.text = R"({"fixture":"iron_saturation","wire_current_a":1,"mesh_density":"coarse"})",
         .summary = {"Current-driven M350-50A iron ring", 0, 0, 100, 0, 0, 1},
         .probe = true,
         .iron = true,
         .return_path = true},
        {.text = R"({"fixture":"iron_saturation_tooth","wire_current_a":1,"mesh_density":"coarse"})",
         .summary = {"Concentrated winding around an M350-50A motor tooth", 2, 0, 100, 0, 0, 10},
         .probe = true,
         .iron = true,
         .tooth = true,
         .return_path = true},
        {.text = R"({"fixture":"iron_saturation_spm_tooth","mesh_density":"coarse"})",
         .summary = {"Concentrated winding facing an N42 SPM pole", 2, 0, 100, 0, 5, 10},
         .probe = true,
         .iron = true,
         .tooth = true,
         .return_path = true},
        {.text = R"({"fixture":"magnetic_circuit","mesh_density":"coarse"})",
         .summary = {"Teaching field fixture", 0, 2, 100, 0, 12, 1}},
        {.text = R"({"steel_return":true,"mesh_density":"coarse"})",
         .summary = {"Teaching field fixture", 0, 2, 100, 0, 12, 1},
         .return_path = true},
    };
    for (const Case& c : cases) {
        // Adds the request text to every failure in this pass, which the group checks below need
        // because they do not say which member failed.
        SCOPED_TRACE(c.text);
        auto r = run(request(c.text));
        ASSERT_TRUE(r.ok()) << r.error();
        const TeachingConfigSummary& s = r->config_summary;
        EXPECT_EQ(s.topology, c.summary.topology);
        EXPECT_EQ(s.slots, c.summary.slots);
        EXPECT_EQ(s.poles, c.summary.poles);
        EXPECT_EQ(s.stator_od_mm, c.summary.stator_od_mm);
        EXPECT_EQ(s.rotor_od_mm, c.summary.rotor_od_mm);
        EXPECT_EQ(s.magnet_thickness_mm, c.summary.magnet_thickness_mm);
        EXPECT_EQ(s.stack_length_mm, c.summary.stack_length_mm);
        // Fatal, because the next line dereferences the metrics.
        ASSERT_TRUE(r->metrics.has_value());
        const TeachingMetrics& m = *r->metrics;
        EXPECT_EQ(m.probe_tangential_b_t.has_value(), c.probe);
        EXPECT_EQ(m.probe_radius_mm.has_value(), c.probe);
        // The members of a group must be present or absent together, so a group that is only
        // partly filled fails for every family.
        for (bool present : {m.iron_mean_b_t.has_value(), m.iron_mean_h_a_per_m.has_value(),
                             m.iron_effective_mu_rel.has_value(), m.iron_saturated_fraction.has_value(),
                             m.iron_saturation_threshold_t.has_value(), m.nonlinear_iterations.has_value()})
            EXPECT_EQ(present, c.iron);
        for (bool present :
             {m.tooth_mean_b_t.has_value(), m.tooth_tip_mean_b_t.has_value(), m.tooth_saturated_fraction.has_value(),
              m.airgap_mean_b_t.has_value(), m.airgap_flux_per_depth_wb_per_m.has_value()})
            EXPECT_EQ(present, c.tooth);
        for (bool present :
             {m.wire_mean_bx_t.has_value(), m.wire_mean_by_t.has_value(), m.wire_force_x_n.has_value(),
              m.wire_force_y_n.has_value(), m.wire_force_magnitude_n.has_value(), m.teaching_depth_mm.has_value()})
            EXPECT_EQ(present, c.wire);
        EXPECT_EQ(m.wire_force_bil_n.has_value(), c.bil);
        for (bool present : {m.center_bx_t.has_value(), m.center_by_t.has_value(), m.center_b_t.has_value(),
                             m.center_field_angle_deg.has_value()})
            EXPECT_EQ(present, c.centre);
        EXPECT_EQ(m.return_path_mean_b_t.has_value(), c.return_path);
        // The values are read only for families that have the group, since the optionals are empty
        // for the others. Of the rows with a probe, the iron ones use a radius of 17 mm and
        // current_wire uses 15 mm.
        if (c.probe) { EXPECT_EQ(*m.probe_radius_mm, c.iron ? 17.0 : 15.0); }
        if (c.iron) { EXPECT_EQ(*m.iron_saturation_threshold_t, 1.6); }
        if (c.wire) { EXPECT_EQ(*m.teaching_depth_mm, 10.0); }
        // The curve goes with the iron fixtures and not with solving; the report test below gets
        // one with solve false.
        EXPECT_EQ(r->bh_curve.has_value(), c.iron);
        EXPECT_TRUE(r->solved);
        // The potential has one value per node, whereas the flux density has one per triangle, so
        // the two arrays must be indexed differently.
        EXPECT_EQ(r->az_nodal.size(), r->nodes_mm.size());
        EXPECT_EQ(r->element_bx_t.size(), r->triangles.size());
    }
}

TEST(TeachingRun, ReportEchoesAndMeshInfo) {
    // The second magnet is not enabled, so its x of 40 is not checked for placement, and the
    // current has no range check for this fixture. Both must still come back in the report.
    auto r = run(request(R"({"fixture":" Follow_Flux ","steel_shape":" PLATE ","mesh_density":" FINE ","solve":false,)"
                         R"("magnet_angle_deg":10,"magnet2_center_x_mm":40,"wire_current_a":3})"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->schema_version, "talvex.teaching_field.v1");
    // Fixture and shape come back normalized, while mesh_info further down keeps the density as it
    // was written, blanks and capitals included.
    EXPECT_EQ(r->fixture, "follow_flux");
    EXPECT_EQ(r->steel_shape, "plate");
    EXPECT_EQ(r->magnet_angle_deg, 10.0);
    EXPECT_EQ(r->magnet2_center_x_mm, 40.0);
    EXPECT_EQ(r->wire_current_a, 3.0);
    EXPECT_FALSE(r->solved);
    // Without a solve the result still holds the mesh, the regions and the echoed inputs. Only
    // what comes from the solution is missing: the metrics are absent and the field arrays are
    // empty.
    EXPECT_FALSE(r->metrics.has_value());
    EXPECT_TRUE(r->az_nodal.empty());
    EXPECT_TRUE(r->element_b_mag_t.empty());
    EXPECT_FALSE(r->bh_curve.has_value());
    // The counts fit a grid of 100 by 68 cells: 101 * 69 = 6969 nodes and 100 * 68 * 2 = 13600
    // triangles, with one region name for each triangle. A change of the fine cell size or of the
    // domain changes both.
    EXPECT_EQ(r->nodes_mm.size(), 6969u);
    EXPECT_EQ(r->regions.size(), 13600u);
    EXPECT_EQ(r->mesh_info.num_nodes, 6969u);
    EXPECT_EQ(r->mesh_info.num_triangles, 13600u);
    EXPECT_EQ(r->mesh_info.mesh_density, " FINE ");
    EXPECT_EQ(r->mesh_info.mesh_source, "native");
    EXPECT_EQ(r->mesh_info.mesh_source_detail, "strovane teaching fallback mesh");
    EXPECT_FALSE(r->mesh_info.corner_refinement);
    EXPECT_EQ(r->n_pole_pitches, 1u);
    EXPECT_EQ(r->total_span_deg, 360.0);

    // The single triangle has its centroid at (0, 0) and gets the region wire. The fourth node
    // belongs to no triangle and is named only as a boundary node, which is accepted.
    auto imp =
        run(request(R"({"fixture":"current_wire","imported_mesh":{"nodes_mm":[[-1,-1],[2,-1],[-1,2],[0,40]],)"
                    R"("triangles":[[0,1,2]],"boundary_nodes":[3],"source_detail":"by hand","corner_refinement":true},)"
                    R"("wire_current_a":1,"solve":false})"));
    ASSERT_TRUE(imp.ok()) << imp.error();
    // An imported mesh is reported as gmsh whatever its source_detail says; the free text is
    // passed on separately.
    EXPECT_EQ(imp->mesh_info.mesh_source, "gmsh");
    EXPECT_EQ(imp->mesh_info.mesh_source_detail, "by hand");
    EXPECT_TRUE(imp->mesh_info.corner_refinement);
    EXPECT_EQ(imp->regions, (std::vector<std::string>{"wire"}));
    EXPECT_DOUBLE_EQ(imp->nodes_mm[1][0], 2.0);

    auto iron = run(request(R"({"fixture":"iron_saturation","solve":false})"));
    ASSERT_TRUE(iron.ok());
    ASSERT_TRUE(iron->bh_curve.has_value());
    // Fatal, because front() and back() need a curve with points.
    ASSERT_EQ(iron->bh_curve->size(), 252u);
    EXPECT_EQ(iron->bh_curve->front().b_t, 0.0);
    EXPECT_EQ(iron->bh_curve->front().h_a_per_m, 0.0);
    EXPECT_EQ(iron->bh_curve->back().b_t, 2.5);
    // The last field strength is compared within a few units in the last place, while the other
    // end values must match exactly.
    EXPECT_DOUBLE_EQ(iron->bh_curve->back().h_a_per_m, 919370.10374185);
}

}  // namespace
}  // namespace strovane::teaching
