/*
 * Carries one teaching request through to a complete report. The fixture name selects a family,
 * which decides the range checks that apply, whether placement is checked, and whether the linear
 * or the nonlinear iron solver runs. Cheap checks come before meshing, and the first failure ends
 * the run with its message. The mesh bundle then feeds the solver, the metrics and finally the
 * report, which takes over its region names last.
 */
#include "teaching/run.hpp"

#include <chrono>
#include <cmath>

#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "common/stopwatch.hpp"
#include "materials/bh_curve.hpp"
#include "teaching/mesher.hpp"
#include "teaching/solve.hpp"

namespace strovane::teaching {

namespace {

// Both ends are inclusive, and a NaN fails both comparisons, so it is rejected as out of range.
bool within(double v, double lo, double hi) { return v >= lo && v <= hi; }

// The eight range checks, in their fixed order; each message ends with the
// request member it is about and its value.
Status check_ranges(Family f, const TeachingRequest& q) {
    // Families share these request members, so one number is held to different limits depending on
    // the fixture.
    const double i = q.wire_current_a;
    const double g = q.steel_center_x_mm;
    const auto current = [&](const char* rule) { return fail(rule + member_values({{"wire_current_a", i}})); };
    const auto gap = [&](const char* rule) { return fail(rule + member_values({{"steel_center_x_mm", g}})); };
    // Testing the magnitude makes the limit symmetric: -20 passes and -20.5 fails.
    if (f == Family::CurrentWire && !within(std::fabs(i), 0.0, 20.0))
        return current("current-wire fixture current must be between -20 and 20 A");
    if (f == Family::CurrentForce || f == Family::CurrentForceWire) {
        if (!within(std::fabs(i), 0.0, 20.0))
            return current("current-force fixture current must be between -20 and 20 A");
        // A gap of exactly 0 bypasses the limits; 0.3 is refused, while 0.5 and 16 are both
        // accepted.
        if (g != 0.0 && !within(g, 0.5, 16.0)) return gap("current-force pole gap must be between 0.5 and 16 mm");
    }
    if (f == Family::LinearCapstone) {
        if (!within(std::fabs(i), 0.0, 20.0)) return current("linear-capstone current must be between -20 and 20 A");
        if (g != 0.0 && !within(g, 2.0, 10.0)) return gap("linear-capstone airgap must be between 2 and 10 mm");
        bool ok = q.capstone_magnet_orientations.size() == 4;
        std::string given;
        // The loop doesn't stop at the first bad value, so the message can show the whole list:
        // {1, -1, 2, 1} is reported as "1, -1, 2, 1". to_string promotes the int8_t to int and
        // therefore prints a number, not a character.
        for (int8_t o : q.capstone_magnet_orientations) {
            ok = ok && (o == 1 || o == -1);
            given += (given.empty() ? "" : ", ") + std::to_string(o);
        }
        if (!ok)
            return fail(
                "linear-capstone requires four magnet orientations of -1 or 1 (capstone_magnet_orientations = [" +
                given + "])");
        if (!within(q.capstone_winding_spacing_mm, 12.0, 22.0))
            return fail("linear-capstone winding spacing must be between 12 and 22 mm" +
                        member_values({{"capstone_winding_spacing_mm", q.capstone_winding_spacing_mm}}));
    }
    // The signed value is tested here and in the next two checks, so these families refuse
    // negative currents, unlike those that test fabs(i).
    if (f == Family::IronRing && !within(i, 0.0, 1200.0))
        return current("iron-saturation ring current must be between 0 and 1200 A");
    if ((f == Family::IronTooth || f == Family::IronSpmTooth) && !within(i, 0.0, 20.0))
        return current("iron-saturation tooth current must be between 0 and 20 A");
    if ((f == Family::RotatingField || f == Family::RotatingFieldMotor || f == Family::ThreePhaseMotor) &&
        !within(i, 0.0, 20.0))
        return current("rotating-field peak current must be between 0 and 20 A");
    if (f == Family::RotorChaseCoil && !within(std::fabs(i), 0.0, 20.0))
        return current("rotor-chase electromagnet current must be between -20 and 20 A");
    // The coil variant reaches this test only after its current has passed; for the
    // permanent-magnet variant this is the sole check, and its current is not examined.
    if ((f == Family::RotorChase || f == Family::RotorChaseCoil) && g != 0.0 && !within(g, 2.0, 16.0))
        return gap("rotor-chase pole gap must be between 2 and 16 mm");
    return {};
}

// Checks the geometry of the Basic family, the only one whose run calls it. The first magnet is
// settled before the second, whose check takes the steel and the first magnet as given.
Status check_placement(const TeachingRequest& q, const std::string& shape) {
    if (q.steel_return) {
        STROVANE_TRY_VOID(validate_fixture_placement(shape, q.steel_center_x_mm, q.steel_center_y_mm,
                                                     q.magnet_center_x_mm, q.magnet_center_y_mm, q.magnet_angle_deg,
                                                     q.steel_angle_deg));
    } else {
        // Without steel the dimensions go unused, but the lookup still makes an unknown shape name
        // fail instead of being ignored.
        STROVANE_TRY(auto dims, steel_shape_dimensions(shape));
        (void)dims;
        STROVANE_TRY_VOID(validate_magnet_placement(q.magnet_center_x_mm, q.magnet_center_y_mm, q.magnet_angle_deg));
    }
    if (!q.magnet2_enabled) return {};
    return validate_second_magnet_placement(
        shape, q.steel_return, q.steel_center_x_mm, q.steel_center_y_mm, q.steel_angle_deg, q.magnet_center_x_mm,
        q.magnet_center_y_mm, q.magnet_angle_deg, q.magnet2_center_x_mm, q.magnet2_center_y_mm, q.magnet2_angle_deg);
}

// The circuit's gap must span at least one grid cell: the grid classifies a
// triangle by its centroid, so a narrower gap leaves the magnet touching the
// yoke and the working-gap window without a triangle (it would read 0 T).
Status check_circuit_gap(const TeachingRequest& q, const std::string& shape) {
    // Only the native grid has the cell size tested here, so an imported mesh is exempt, as is any
    // setup without the circuit shape.
    if (!q.steel_return || shape != "circuit" || q.imported_mesh) return {};
    auto h = teaching_element_size_mm(q.mesh_density);
    if (!h) return {};  // the mesher reports the unknown density
    // For the circuit shape this member is the airgap, not a position.
    const double g = q.steel_center_x_mm;
    if (g >= *h) return {};
    // Stands unless the loop finds a density that works. With the 1 mm stated here for 'fine', a
    // 0.8 mm gap keeps this text.
    std::string advice = "no mesh density resolves it (the finest, 'fine', resolves gaps from 1 mm)";
    // Tried in this order so that the advice names 'normal' when it suffices and falls back to
    // 'fine' only when it doesn't.
    for (const char* d : {"normal", "fine"}) {
        const double hd = *teaching_element_size_mm(d);
        if (g >= hd) {
            advice =
                "mesh_density '" + std::string(d) + "' resolves gaps from " + number_format::fmt_display(hd) + " mm";
            break;
        }
    }
    return fail("magnetic-circuit airgap " + number_format::fmt_display(g) + " mm is narrower than one cell of the '" +
                normalize_text(q.mesh_density) + "' mesh, whose smallest resolved gap is " +
                number_format::fmt_display(*h) + " mm; " + advice);
}

}  // namespace

// The numbers are fixed per family and don't follow the request. They are positional: topology,
// slots, poles, stator and rotor diameter, magnet thickness, stack length. RotorChase thus reads
// as 0 slots, 4 poles, 100 mm, 14 mm, 6 mm and 10 mm.
TeachingConfigSummary config_summary_for(Family f) {
    // No default label, so a compiler's switch warning can point out a family that was added
    // without a summary; the empty return below covers values outside the enumeration.
    switch (f) {
        case Family::CurrentWire: return {"Straight current conductor", 0, 0, 100.0, 0.0, 0.0, 1.0};
        case Family::CurrentForce:
            return {"Straight conductor between permanent-magnet poles", 0, 2, 100.0, 0.0, 24.0, 10.0};
        case Family::CurrentForceWire:
            return {"Straight conductor field with permanent-magnet sources disabled", 0, 2, 100.0, 0.0, 24.0, 10.0};
        case Family::LinearCapstone:
            return {"Four-pole moving-coil linear actuator with M350-50A back iron", 0, 4, 100.0, 0.0, 8.0, 10.0};
        case Family::RotatingField: return {"Two-phase quadrature field fixture", 0, 4, 84.0, 0.0, 0.0, 1.0};
        case Family::RotatingFieldMotor:
            return {"Two-phase four-pole M350-50A stator with a PM rotor", 0, 4, 84.0, 14.0, 14.0, 10.0};
        case Family::ThreePhaseMotor:
            return {"Three-phase six-tooth M350-50A stator with a PM rotor", 0, 2, 84.0, 14.0, 14.0, 10.0};
        case Family::RotorChase:
            return {"Fixed permanent-magnet stator with a free PM rotor", 0, 4, 100.0, 14.0, 6.0, 10.0};
        case Family::RotorChaseCoil:
            return {"Wound M350-50A stator poles with a free PM rotor", 0, 4, 100.0, 14.0, 6.0, 10.0};
        case Family::IronRing: return {"Current-driven M350-50A iron ring", 0, 0, 100.0, 0.0, 0.0, 1.0};
        case Family::IronTooth:
            return {"Concentrated winding around an M350-50A motor tooth", 2, 0, 100.0, 0.0, 0.0, 10.0};
        case Family::IronSpmTooth: return {"Concentrated winding facing an N42 SPM pole", 2, 0, 100.0, 0.0, 5.0, 10.0};
        case Family::Basic: return {"Teaching field fixture", 0, 2, 100.0, 0.0, 12.0, 1.0};
    }
    return {};
}

// Builds the mesh even when solving is off, so such a request still yields geometry, regions and
// summary. Errors from the mesher and the solvers are passed up, and no partial report is
// returned.
Result<TeachingReport> run(const TeachingRequest& q) {
    const std::string fixture = normalize_text(q.fixture);
    const std::string shape = normalize_text(q.steel_shape);
    const auto fam = fixture_family(fixture);
    // The message quotes the name as the user typed it, not the normalised form used for the
    // lookup.
    if (!fam) return fail("unknown teaching fixture '" + q.fixture + "' (fixtures: " + known_fixture_ids() + ")");
    STROVANE_TRY_VOID(check_ranges(*fam, q));
    // Placement goes before the gap check, so an unknown steel shape is reported as such.
    if (*fam == Family::Basic) {
        STROVANE_TRY_VOID(check_placement(q, shape));
        STROVANE_TRY_VOID(check_circuit_gap(q, shape));
    }

    // The timed span covers meshing, solving and metrics; validation and the copying into the
    // report fall outside it.
    const auto start = stopwatch::Clock::now();
    STROVANE_TRY(TeachingMesh tm,
                 build_follow_flux_mesh(fixture_params(q, fixture, shape), q.mesh_density, q.imported_mesh));

    TeachingReport rep;
    const bool iron = is_iron_family(*fam);
    if (q.solve) {
        std::vector<assembly::ElementField> fields;
        // Stays empty after a linear solve, which lets the metrics tell that case from an iron
        // solve that finished in one pass.
        std::optional<uint32_t> passes;
        std::vector<materials::MaterialProps> final_materials;
        if (iron) {
            // The solver takes the materials by value, so tm.materials keeps the starting
            // permeabilities and the updated ones come back in f.
            STROVANE_TRY(IronTeachingField f, solve_nonlinear_iron_field(tm.mesh, tm.materials,
                                                                         tm.current_density_a_per_m2, tm.region_names));
            rep.az_nodal = std::move(f.az);
            fields = std::move(f.element_fields);
            final_materials = std::move(f.materials);
            passes = f.passes;
        } else {
            STROVANE_TRY(LinearTeachingField f,
                         solve_linear_teaching_field(tm.mesh, tm.materials, tm.current_density_a_per_m2));
            rep.az_nodal = std::move(f.az);
            fields = std::move(f.element_fields);
            // A linear solve changes no material, so the starting set is also the final one.
            final_materials = tm.materials;
        }
        // Filled by position: four of the leading five values are millimetres and one is degrees,
        // so a changed order would still compile.
        const MetricsFixture fx{q.magnet_center_x_mm,
                                q.magnet_center_y_mm,
                                q.magnet_angle_deg,
                                q.steel_center_x_mm,
                                q.wire_current_a,
                                shape,
                                fixture,
                                passes};
        // Must run while tm.region_names is intact, since those names are moved into the report
        // further down. The metrics get the final materials so that they match the permeability
        // the field was solved with.
        rep.metrics = solve_metrics(tm.mesh, tm.region_names, fields, final_materials, tm.current_density_a_per_m2, fx);
        rep.element_b_mag_t.reserve(fields.size());
        rep.element_bx_t.reserve(fields.size());
        rep.element_by_t.reserve(fields.size());
        // Each entry holds Bx, By and the magnitude in that order; components of 0.3 and 0.4 T
        // come with 0.5 T in the third slot.
        for (const auto& f : fields) {
            rep.element_bx_t.push_back(f[0]);
            rep.element_by_t.push_back(f[1]);
            rep.element_b_mag_t.push_back(f[2]);
        }
    }
    rep.generation_time_ms = stopwatch::whole_ms(start);

    // The fixture and shape are echoed in normalised form, whereas mesh_density below is echoed as
    // the request wrote it.
    rep.fixture = fixture;
    rep.steel_return = q.steel_return;
    rep.steel_shape = shape;
    rep.steel_center_x_mm = q.steel_center_x_mm;
    rep.steel_center_y_mm = q.steel_center_y_mm;
    rep.magnet_center_x_mm = q.magnet_center_x_mm;
    rep.magnet_center_y_mm = q.magnet_center_y_mm;
    rep.magnet_angle_deg = q.magnet_angle_deg;
    rep.magnet2_enabled = q.magnet2_enabled;
    rep.magnet2_center_x_mm = q.magnet2_center_x_mm;
    rep.magnet2_center_y_mm = q.magnet2_center_y_mm;
    rep.magnet2_angle_deg = q.magnet2_angle_deg;
    rep.steel_angle_deg = q.steel_angle_deg;
    rep.wire_current_a = q.wire_current_a;
    rep.solved = q.solve;
    rep.config_summary = config_summary_for(*fam);

    TeachingMeshInfo& mi = rep.mesh_info;
    // Counted on the mesh that was actually built, whether it was imported or generated.
    mi.num_nodes = tm.mesh.nodes.size();
    mi.num_triangles = tm.mesh.triangles.size();
    // The source labels depend only on whether the request brought its own mesh.
    if (q.imported_mesh) {
        mi.mesh_source_detail = q.imported_mesh->source_detail;
        mi.mesh_source = "gmsh";
        mi.corner_refinement = q.imported_mesh->corner_refinement;
    } else {
        mi.mesh_source_detail = "strovane teaching fallback mesh";
        mi.mesh_source = "native";
        mi.corner_refinement = false;
    }
    mi.mesh_density = q.mesh_density;

    // The solver's mesh is in metres and the report in millimetres. The triangles are copied
    // unchanged, so the converted nodes must keep their order for the indices to hold.
    rep.nodes_mm = nodes_m_to_mm(tm.mesh.nodes);
    rep.triangles = tm.mesh.triangles;
    rep.regions = std::move(tm.region_names);
    // Depends on the family and not on q.solve, so a mesh-only iron report carries the curve too.
    // If the lookup finds nothing, the list is present but empty.
    if (iron) {
        std::vector<BhPoint> pts;
        if (const materials::BHCurve* c = materials::get_bh_curve("M350-50A"))
            for (const auto& p : c->points) pts.push_back({p[0], p[1]});
        rep.bh_curve = std::move(pts);
    }
    return rep;
}

}  // namespace strovane::teaching
