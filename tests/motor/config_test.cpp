/*
 * Runs motor configuration documents through read_motor_config_document and
 * unknown_config_members, and checks the records, error messages, member paths and warnings that
 * come out. DocPieces holds the parts a test may vary, document() sets them into kDocument, and
 * message_of turns a read into one string for the tables. Objects and arrays are both tried, for
 * single records and for the whole configuration. Most tables change one part and leave the others
 * at defaults that read without error, so the expected message comes from the changed part.
 */
#include <gtest/gtest.h>

#include <string>

#include "motor/config.hpp"
#include "support/text.hpp"

using namespace strovane;
using strovane::testing::replace_first;

namespace {

// A complete document with every record in object form; `@X@` marks the
// places the table below replaces.
const std::string kDocument = R"({
  "schema_version": "1.0",
  "topology": "spm",
  "stator": @STATOR@,
  "rotor": @ROTOR@,
  "winding": {"type": "distributed", "turns_per_coil": 20, "layers": 1, "parallel_paths": 1},
  "materials": @MATERIALS@@EXTRA@
})";

// These members stand in the order the array form takes them, so "[60, 30, 12, 20, 2, 4, 5]" below
// is the same stator. The text spans two lines, which counts in the error position that
// DocumentLevelRules expects.
const std::string kStator = R"({"OD_mm": 60, "ID_mm": 30, "slot_count": 12, "stack_length_mm": 20,
   "slot_opening_mm": 2, "tooth_width_mm": 4, "yoke_thickness_mm": 5})";
// ID_mm, bridge_thickness_mm and magnet_embrace are left out, as a rotor object may omit them. The
// outer diameter of 29 in the stator's bore of 30 leaves a gap of 0.5 mm on each side.
const std::string kRotor = R"({"OD_mm": 29, "magnet_thickness_mm": 1.5, "magnet_width_mm": 20, "pole_count": 4})";
const std::string kMaterials =
    R"({"stator_steel": "M350-50A", "rotor_steel": "M350-50A", "magnet_grade": "N42", "conductor": "copper"})";

// A default-constructed value gives the plain document that reads without error; a test overwrites
// only the parts it is about. `extra` starts empty and holds further top-level members.
struct DocPieces {
    std::string stator = kStator, rotor = kRotor, materials = kMaterials, extra;
};

// @EXTRA@ follows the materials value with no comma between them, so a non-empty `extra` has to
// bring its own leading comma. With `extra` empty the marker simply vanishes and the object closes
// after the materials.
std::string document(const DocPieces& p) {
    std::string s = replace_first(kDocument, "@STATOR@", p.stator);
    s = replace_first(s, "@ROTOR@", p.rotor);
    s = replace_first(s, "@MATERIALS@", p.materials);
    return replace_first(s, "@EXTRA@", p.extra);
}

// Reader error message without its position.
std::string message_of(const std::string& text) {
    // Success is returned as "ok". For a failure the line must be at least 1, which is checked
    // here for every table that uses this helper, including the rows whose text is empty; the
    // position is then dropped from the result.
    auto r = motor::read_motor_config_document(text);
    if (r.ok()) return "ok";
    EXPECT_GT(r.error().line, 0u) << r.error().message;
    return r.error().message;
}

}  // namespace

TEST(MotorConfigReader, ObjectFormReadsEveryField) {
    DocPieces p;
    p.rotor = R"({"OD_mm": 29, "ID_mm": 8, "magnet_thickness_mm": 1.5, "magnet_width_mm": 20, "pole_count": 4,
                 "bridge_thickness_mm": null, "magnet_embrace": 0.8})";
    // The members come in a different order from the array form and leave many out: in an object
    // the key decides, not the place. solve_quality is null and cogging_torque absent, and both
    // must end as nullopt.
    p.extra = R"(, "solve_params": {"current_amplitude_A": 12.5, "rated_speed_rpm": 6000,
        "max_nonlinear_iterations": 40, "linear_solver_preconditioner": "IC0", "corner_refinement": true,
        "solve_quality": null},
      "solve_options": {"back_emf": true, "thd_analysis": false})";
    auto r = motor::read_motor_config_document(document(p));
    ASSERT_TRUE(r.ok()) << r.error().display();
    const motor::MotorConfig& c = *r;
    EXPECT_EQ(c.schema_version, "1.0");
    EXPECT_EQ(c.topology, "spm");
    EXPECT_EQ(c.stator.OD_mm, 60.0);
    EXPECT_EQ(c.stator.slot_count, 12u);
    EXPECT_EQ(c.stator.yoke_thickness_mm, 5.0);
    EXPECT_EQ(c.rotor.ID_mm, 8.0);
    EXPECT_EQ(c.rotor.bridge_thickness_mm, std::nullopt);
    EXPECT_EQ(c.rotor.magnet_embrace, 0.8);
    EXPECT_EQ(c.rotor.pole_count, 4u);
    EXPECT_EQ(c.winding.type, "distributed");
    EXPECT_EQ(c.winding.coil_span, std::nullopt);
    EXPECT_TRUE(c.materials.custom_steels.empty());
    ASSERT_TRUE(c.solve_params.has_value());
    // The two amplitude keys differ only in the case of the last letter and fill separate fields.
    // Only the upper-case one is given here, so current_amplitude() falls back to it and returns
    // 12.5.
    EXPECT_EQ(c.solve_params->current_amplitude_a, std::nullopt);
    EXPECT_EQ(c.solve_params->current_amplitude(), 12.5);
    EXPECT_EQ(c.solve_params->rated_speed_rpm, 6000u);
    EXPECT_EQ(c.solve_params->max_nonlinear_iterations, 40u);
    EXPECT_EQ(c.solve_params->linear_solver_preconditioner, "IC0");
    EXPECT_EQ(c.solve_params->corner_refinement, true);
    EXPECT_EQ(c.solve_params->solve_quality, std::nullopt);
    ASSERT_TRUE(c.solve_options.has_value());
    EXPECT_EQ(c.solve_options->back_emf, true);
    EXPECT_EQ(c.solve_options->thd_analysis, false);
    EXPECT_EQ(c.solve_options->cogging_torque, std::nullopt);
    // validate() is called on the record that was read, so the values of kStator and of this rotor
    // must satisfy its rules as well as the reader's.
    EXPECT_TRUE(c.validate().ok());
}

TEST(MotorConfigReader, ArrayFormsEqualObjectForms) {
    DocPieces arrays;
    arrays.stator = "[60, 30, 12, 20, 2, 4, 5]";
    // An array has no keys to leave out, so optional members hold their place with null. All seven
    // elements are needed: ShapeRules shows the same rotor with six being refused.
    arrays.rotor = "[29, null, 1.5, 20, 4, null, null]";
    // Four elements are enough although the record has five: custom_steels comes last and may be
    // left off the end. With three, a required member is missing and the read fails.
    arrays.materials = R"(["M350-50A", "M350-50A", "N42", "copper"])";
    auto a = motor::read_motor_config_document(document(arrays));
    auto o = motor::read_motor_config_document(document(DocPieces{}));
    ASSERT_TRUE(a.ok()) << a.error().display();
    ASSERT_TRUE(o.ok()) << o.error().display();
    EXPECT_EQ(a->stator.OD_mm, o->stator.OD_mm);
    EXPECT_EQ(a->stator.ID_mm, o->stator.ID_mm);
    EXPECT_EQ(a->stator.slot_count, o->stator.slot_count);
    EXPECT_EQ(a->stator.stack_length_mm, o->stator.stack_length_mm);
    EXPECT_EQ(a->stator.slot_opening_mm, o->stator.slot_opening_mm);
    EXPECT_EQ(a->stator.tooth_width_mm, o->stator.tooth_width_mm);
    EXPECT_EQ(a->stator.yoke_thickness_mm, o->stator.yoke_thickness_mm);
    EXPECT_EQ(a->rotor.magnet_width_mm, 20.0);
    EXPECT_EQ(a->rotor.pole_count, 4u);
    EXPECT_EQ(a->materials.conductor, "copper");

    // The whole configuration as an array, solve_params as a 17-element array.
    const std::string whole = R"(["1.0", "SPM", [60, 30, 12, 20, 2, 4, 5], [29, 8, 1.5, 20, 4, 0.5, 1],
        ["concentrated", 10, 2, 2, 1],
        ["M350-50A", "NO20", "N35", "copper", {"custom:x": ["custom:x", [[0, 0], [1, 100]]]}],
        ["quick", "fine", 3, 4, "peak", 30, "sinusoidal", 5, "wye", "clockwise_positive_ui", 1500, 9,
         "newton", "jacobi", "fixed_mesh", false, true],
        [true, false, null, true, null]])";
    // Each record is matched by position at every depth. The rotor's seventh element, 1, is
    // magnet_embrace, the winding's fifth, 1, is coil_span, and a custom steel is its id followed
    // by its curve. In solve_params the last two elements, false and true, differ so that swapping
    // the two refinement flags would show.
    auto w = motor::read_motor_config_document(whole);
    ASSERT_TRUE(w.ok()) << w.error().display();
    EXPECT_EQ(w->topology, "SPM");
    EXPECT_EQ(w->rotor.magnet_embrace, 1.0);
    EXPECT_EQ(w->winding.coil_span, 1u);
    ASSERT_EQ(w->materials.custom_steels.size(), 1u);
    EXPECT_EQ(w->materials.custom_steels.at("custom:x").bh_curve.size(), 2u);
    EXPECT_EQ(w->materials.custom_steels.at("custom:x").bh_curve[1][1], 100.0);
    const auto& sp = *w->solve_params;
    EXPECT_EQ(sp.solve_quality, "quick");
    EXPECT_EQ(sp.mesh_density, "fine");
    EXPECT_EQ(sp.current_amplitude_a, 3.0);
    EXPECT_EQ(sp.current_amplitude_A, 4.0);
    // With both keys given, 3 for the lower-case one and 4 for the upper-case one, the lower-case
    // value wins.
    EXPECT_EQ(sp.current_amplitude(), 3.0);
    EXPECT_EQ(sp.excitation_rotation_convention, "clockwise_positive_ui");
    EXPECT_EQ(sp.rated_speed_rpm, 1500u);
    EXPECT_EQ(sp.max_nonlinear_iterations, 9u);
    EXPECT_EQ(sp.linear_solver_preconditioner, "jacobi");
    EXPECT_EQ(sp.slot_sidewall_refinement, false);
    EXPECT_EQ(sp.corner_refinement, true);
    EXPECT_EQ(w->solve_options->torque_sweep, true);
    EXPECT_EQ(w->solve_options->flux_density, std::nullopt);
}

// Members no record declares are found again by their dotted path, each with
// the declared key of its record it most likely misspells; the members the
// records declare, absent or null ones included, are never among them.
TEST(MotorConfigReader, UnknownMembersByDottedPath) {
    using Found = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string text;
        Found found;
    };
    // OD_MM is added beside OD_mm rather than in its place. magnet_grade is a declared key of the
    // materials but not of the rotor, so it is reported there without a suggestion. `notes` is
    // reported once, and the members inside its value are not listed.
    DocPieces typo;
    typo.stator = replace_first(kStator, "\"OD_mm\": 60", "\"OD_mm\": 60, \"OD_MM\": 60");
    typo.rotor = replace_first(kRotor, "\"pole_count\": 4", "\"pole_count\": 4, \"magnet_grade\": \"N42\"");
    typo.extra = R"(, "solve_params": {"current_amplitude_a": 20, "current_amplitude_convetion": "rms",
        "solve_quality": null}, "solve_options": {"cogging_torqe": true, "back_emf": false}, "notes": ["a", {"b": 1}])";
    // The steel's key contains a dot, which goes into the path unescaped: "m19.x" and "bhcurve"
    // give "materials.custom_steels.m19.x.bhcurve". The keys of custom_steels are free names, so
    // they are not themselves unknown members.
    DocPieces steels;
    steels.materials = replace_first(
        kMaterials, "\"conductor\": \"copper\"",
        R"("conductor": "copper", "custom_steels": {"m19.x": {"id": "m19.x", "bh_curve": [[0, 0]], "bhcurve": 1}})");
    // Elements of an array have no names and cannot be unknown, but objects nested in it are still
    // searched. Steel "k" is an array and adds nothing; "j" is an object whose "ID" is reported
    // beside its valid "id".
    DocPieces arrays;
    arrays.stator = "[60, 30, 12, 20, 2, 4, 5]";
    arrays.materials =
        R"(["M350-50A", "M350-50A", "N42", "copper", {"k": ["k", [[0, 0]]], "j": {"ID": "j", "id": "j", "bh_curve": [[0, 0]]}}])";
    const Case cases[] = {
        {document(DocPieces{}), {}},
        {document(typo),
         {{"stator.OD_MM", "OD_mm"},
          {"rotor.magnet_grade", ""},
          {"solve_params.current_amplitude_convetion", "current_amplitude_convention"},
          {"solve_options.cogging_torqe", "cogging_torque"},
          {"notes", ""}}},
        {document(steels), {{"materials.custom_steels.m19.x.bhcurve", "bh_curve"}}},
        {document(arrays), {{"materials.custom_steels.j.ID", "id"}}},
        // The whole configuration as an array: its records are found by position.
        {R"(["1.0", "spm", {"slots": 12}, [29, null, 1.5, 20, 4, null, null], {"typ": "x"},
            ["a", "b", "c", "d"], null, {"thd": true}])",
         {{"stator.slots", ""}, {"winding.typ", "type"}, {"solve_options.thd", ""}}},
    };
    // The vectors are compared in order, so the members must be reported in the order they stand
    // in the text. The last row also shows that the search needs no readable configuration: its
    // stator lacks every required member, yet its unknown one is found.
    for (const Case& c : cases) {
        Found found;
        for (const auto& m : motor::unknown_config_members(c.text)) found.emplace_back(m.path, m.nearest);
        EXPECT_EQ(found, c.found) << c.text;
    }
}

TEST(MotorConfigReader, ShapeRules) {
    struct Case {
        DocPieces parts;
        const char* message;
    };
    // This helper and the three after it replace a single part and keep the defaults elsewhere, so
    // a row's message can only stem from the text it passes.
    auto stator = [](std::string s) {
        DocPieces p;
        p.stator = std::move(s);
        return p;
    };
    auto rotor = [](std::string s) {
        DocPieces p;
        p.rotor = std::move(s);
        return p;
    };
    auto materials = [](std::string s) {
        DocPieces p;
        p.materials = std::move(s);
        return p;
    };
    auto extra = [](std::string s) {
        DocPieces p;
        p.extra = std::move(s);
        return p;
    };
    // Keys are case-sensitive, so "Topology" is skipped instead of clashing with "topology". When
    // several required members are absent, the first in declared order is named: the stator
    // without OD_mm and yoke_thickness_mm reports OD_mm. Short arrays report their length,
    // overlong ones `trailing characters`. Integers must be written as such: 12.0 fails, and 1e2
    // is reported as `100.0`. custom_steels may be absent but not null, unlike solve_params and
    // solve_options.
    const Case cases[] = {
        // Unknown keys are skipped with their value, at the top level and inside records.
        {extra(R"(, "comment": {"nested": [1, {"x": null}]}, "Topology": "ipm")"), "ok"},
        {stator(R"({"OD_mm": 60, "ID_mm": 30, "slot_count": 12, "stack_length_mm": 20, "extra": [1, 2],
                    "slot_opening_mm": 2, "tooth_width_mm": 4, "yoke_thickness_mm": 5})"),
         "ok"},
        {stator(R"({"OD_mm": 60, "ID_mm": 30, "slot_count": 12, "stack_length_mm": 20,
                    "slot_opening_mm": 2, "tooth_width_mm": 4})"),
         "missing field `yoke_thickness_mm`"},
        {stator(R"({"ID_mm": 30, "slot_count": 12, "stack_length_mm": 20, "slot_opening_mm": 2,
                    "tooth_width_mm": 4})"),
         "missing field `OD_mm`"},
        {stator(R"({"OD_mm": 60, "OD_mm": 60, "ID_mm": 30, "slot_count": 12, "stack_length_mm": 20,
                    "slot_opening_mm": 2, "tooth_width_mm": 4, "yoke_thickness_mm": 5})"),
         "duplicate field `OD_mm`"},
        {stator(R"({"OD_mm": 60, "ID_mm": 30, "slot_count": 12.0, "stack_length_mm": 20,
                    "slot_opening_mm": 2, "tooth_width_mm": 4, "yoke_thickness_mm": 5})"),
         "invalid type: floating point `12.0`, expected u32"},
        {stator(R"({"OD_mm": 60, "ID_mm": 30, "slot_count": -1, "stack_length_mm": 20,
                    "slot_opening_mm": 2, "tooth_width_mm": 4, "yoke_thickness_mm": 5})"),
         "invalid value: integer `-1`, expected u32"},
        {stator(R"({"OD_mm": 60, "ID_mm": 30, "slot_count": 4294967296, "stack_length_mm": 20,
                    "slot_opening_mm": 2, "tooth_width_mm": 4, "yoke_thickness_mm": 5})"),
         "invalid value: integer `4294967296`, expected u32"},
        {stator(R"({"OD_mm": "60", "ID_mm": 30, "slot_count": 12, "stack_length_mm": 20,
                    "slot_opening_mm": 2, "tooth_width_mm": 4, "yoke_thickness_mm": 5})"),
         "invalid type: string \"60\", expected f64"},
        {stator("[60, 30, 12, 20, 2, 4]"), "invalid length 6, expected struct Stator with 7 elements"},
        {stator("[60, 30, 12, 20, 2, 4, 5, 6]"), "trailing characters"},
        {stator("60"), "invalid type: integer `60`, expected struct Stator"},
        {rotor("[29, null, 1.5, 20, 4, null]"), "invalid length 6, expected struct Rotor with 7 elements"},
        {rotor(R"({"OD_mm": 29, "magnet_thickness_mm": 1.5, "magnet_width_mm": 20, "pole_count": 4,
                   "magnet_embrace": "all"})"),
         "invalid type: string \"all\", expected f64"},
        {materials(R"(["M350-50A", "M350-50A", "N42"])"),
         "invalid length 3, expected struct Materials with 5 elements"},
        {materials(R"(["M350-50A", "M350-50A", "N42", "copper", {}, 1])"), "trailing characters"},
        {materials(R"({"stator_steel": "M350-50A", "rotor_steel": "M350-50A", "magnet_grade": "N42",
                       "conductor": "copper", "custom_steels": null})"),
         "invalid type: null, expected a map"},
        {materials(R"({"stator_steel": "M350-50A", "rotor_steel": "M350-50A", "magnet_grade": "N42",
                       "conductor": "copper", "custom_steels": {"k": {"id": "k"}}})"),
         "missing field `bh_curve`"},
        {materials(R"({"stator_steel": "M350-50A", "rotor_steel": "M350-50A", "magnet_grade": "N42",
                       "conductor": "copper", "custom_steels": {"k": ["k", [[0, 0, 1]]]}})"),
         "trailing characters"},
        {materials(R"({"stator_steel": "M350-50A", "rotor_steel": "M350-50A", "magnet_grade": "N42",
                       "conductor": "copper", "custom_steels": {"k": ["k"]}})"),
         "invalid length 1, expected struct CustomSteel with 2 elements"},
        {extra(R"(, "solve_params": ["standard", "normal"])"),
         "invalid length 2, expected struct SolveParams with 17 elements"},
        {extra(R"(, "solve_options": [true])"), "invalid length 1, expected struct SolveOptions with 5 elements"},
        {extra(R"(, "solve_options": {"back_emf": 1})"), "invalid type: integer `1`, expected a boolean"},
        {extra(R"(, "solve_params": {"max_nonlinear_iterations": 1e2})"),
         "invalid type: floating point `100.0`, expected u64"},
        {extra(R"(, "schema_version": "2")"), "duplicate field `schema_version`"},
    };
    for (const auto& k : cases) EXPECT_EQ(message_of(document(k.parts)), k.message) << document(k.parts);
}

TEST(MotorConfigReader, DocumentLevelRules) {
    const std::string good = document(DocPieces{});
    struct Case {
        std::string text;
        const char* message;
    };
    // White space may surround the document, but a second value or a stray character after it is
    // an error. Text with nothing but white space fails like empty text. In the last row the
    // renamed key is skipped as unknown, so `topology` counts as missing.
    const Case cases[] = {
        {" \t\r\n" + good + "\n\n  ", "ok"},
        {good + " {}", "trailing characters"},
        {good + "x", "trailing characters"},
        {"", "EOF while parsing a value"},
        {" \n\t", "EOF while parsing a value"},
        {"\"spm\"", "invalid type: string \"spm\", expected struct MotorConfig"},
        {R"(["1.0", "spm"])", "invalid length 2, expected struct MotorConfig with 8 elements"},
        {replace_first(good, "\"topology\"", "\"Topology\""), "missing field `topology`"},
    };
    for (const auto& k : cases) EXPECT_EQ(message_of(k.text), k.message) << k.text;
    auto e = motor::read_motor_config_document(good + "\n x");
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().display(), "trailing characters at line 10 column 2");
}

TEST(MotorConfigReader, NullAndAbsentAgree) {
    DocPieces null_params;
    null_params.extra = R"(, "solve_params": null, "solve_options": null)";
    auto n = motor::read_motor_config_document(document(null_params));
    ASSERT_TRUE(n.ok()) << n.error().display();
    EXPECT_FALSE(n->solve_params.has_value());
    EXPECT_FALSE(n->solve_options.has_value());

    // A key repeated inside custom_steels keeps the later entry.
    DocPieces steels;
    // This is the opposite of a record's own members, where a repeated key is an error. Three
    // entries under two distinct keys leave a map of size 2, and the id is read from the entry,
    // not taken from its key.
    steels.materials = R"({"stator_steel": "M350-50A", "rotor_steel": "M350-50A", "magnet_grade": "N42",
        "conductor": "copper", "custom_steels": {"a": {"id": "first", "bh_curve": []},
        "b": {"id": "b", "bh_curve": [[0, 0]]}, "a": {"id": "second", "bh_curve": [[0, 0]]}}})";
    auto s = motor::read_motor_config_document(document(steels));
    ASSERT_TRUE(s.ok()) << s.error().display();
    ASSERT_EQ(s->materials.custom_steels.size(), 2u);
    EXPECT_EQ(s->materials.custom_steels.at("a").id, "second");
}

TEST(MotorConfigReader, NestingLimit) {
    // nested(2) gives "[[]]": the depth equals the argument, and the enclosing object adds one
    // more level.
    auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    DocPieces ok;
    ok.extra = ", \"deep\": " + nested(126);  // 127 levels with the top-level object
    EXPECT_EQ(message_of(document(ok)), "ok");
    DocPieces deep;
    // 127 arrays inside the top-level object make 128 levels, one more than is accepted. "deep" is
    // an unknown key, so the limit holds for values that are skipped as well.
    deep.extra = ", \"deep\": " + nested(127);
    EXPECT_EQ(message_of(document(deep)), "recursion limit exceeded");
}

// A distributed winding of two or more layers without a coil span is built as
// one layer: the reader says so in one line on standard error, and reads the
// document all the same.
TEST(MotorConfigReader, WarnsOfATwoLayerDistributedWindingWithoutSpan) {
    // This must match the winding member of kDocument character for character, as it is the text
    // each row replaces; it excludes the comma that follows.
    const std::string one_layer =
        R"("winding": {"type": "distributed", "turns_per_coil": 20, "layers": 1, "parallel_paths": 1})";
    struct Case {
        const char* winding;
        const char* warning;  // "" for none
    };
    // The warning needs all three conditions: a distributed winding, at least two layers, and no
    // coil span, with null counting as none. The last three rows each break one of them and expect
    // nothing at all on standard error. The warning repeats the layer count from the document, 2
    // or 3.
    const Case cases[] = {
        {R"("winding": {"type": "distributed", "turns_per_coil": 20, "layers": 2, "parallel_paths": 1})",
         "strovane: warning: winding.layers 2 without winding.coil_span: the distributed winding is built as one "
         "layer; give coil_span for two layers\n"},
        {R"("winding": {"type": "distributed", "turns_per_coil": 20, "layers": 3, "parallel_paths": 1, "coil_span": null})",
         "strovane: warning: winding.layers 3 without winding.coil_span: the distributed winding is built as one "
         "layer; give coil_span for two layers\n"},
        {R"("winding": {"type": "distributed", "turns_per_coil": 20, "layers": 2, "parallel_paths": 1, "coil_span": 2})",
         ""},
        {R"("winding": {"type": "concentrated", "turns_per_coil": 20, "layers": 2, "parallel_paths": 1})", ""},
        {R"("winding": {"type": "distributed", "turns_per_coil": 20, "layers": 1, "parallel_paths": 1})", ""},
    };
    for (const auto& k : cases) {
        const std::string text = replace_first(document(DocPieces{}), one_layer, k.winding);
        ::testing::internal::CaptureStderr();
        auto r = motor::read_motor_config_document(text);
        // The capture ends before ASSERT_TRUE, which leaves the test at once on failure and would
        // otherwise leave standard error redirected. The leading :: is needed because `using
        // namespace strovane` also brings strovane::testing into view, making a bare `testing`
        // ambiguous.
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r.ok()) << k.winding;
        EXPECT_EQ(err, k.warning) << k.winding;
    }
}
