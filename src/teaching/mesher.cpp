/*
 * Turns the parameters of a fixture into a triangle mesh in which each element has a region, a
 * material, a current density and a name. The nodes come from a regular grid made here or from an
 * imported mesh, and both then take the same path. A triangle is judged by its centroid alone: the
 * rules of the fixture's family are tried first, and a point they leave open goes to a shared
 * tail. The first match wins, so the order of the tests settles overlaps and shared edges. The
 * rules work in millimetres, the mesh in metres.
 */
#include "teaching/mesher.hpp"

#include <cmath>

#include "common/numeric.hpp"
#include "mesh/geometry.hpp"
#include "teaching/catalogue.hpp"

namespace strovane::teaching {

namespace {

using numeric::kDegToRad;
using numeric::kHalfPi;

// Coil cross-sections, m^2.
constexpr double kWire4Area = 5.0265482457436686e-05;     // pi (4 mm)^2
// Each area belongs to the radius used in the matching in_circle or distance test. Changing one
// without the other would make the total current of a coil differ from the one requested.
constexpr double kWire5Area = 7.853981633974483e-05;      // pi (5 mm)^2
constexpr double kCircle3Area = 2.8274333882308137e-05;   // pi (3 mm)^2
constexpr double kCircle24Area = 1.8095573684677205e-05;  // pi (2.4 mm)^2
constexpr double kCircle21Area = 1.385442360233099e-05;   // pi (2.1 mm)^2
constexpr double kToothCoilArea = 0.000165;               // 11 x 15 mm
// Multiplies the current of a motor or rotor-chase coil side before the division by its area: 10 A
// gives 10080 A through the circle.
constexpr double kMotorTurns = 1008.0;

bool in_circle(double cx, double cy, double x0, double y0, double r) { return std::hypot(cx - x0, cy - y0) <= r; }

Classified coil(std::string_view name, double j) { return {ElementClass::Coil, name, j, 0.0}; }
// An unmagnetised magnet keeps its place and name but gets a class of its own and no angle, so
// material_of gives it a plain linear material. Variants that switch a magnet off therefore keep
// the same geometry.
Classified magnet(std::string_view name, bool magnetised, double angle_rad) {
    if (!magnetised) return {ElementClass::UnmagnetisedMagnet, name, 0.0, 0.0};
    return {ElementClass::Magnet, name, 0.0, angle_rad};
}
Classified steel(std::string_view name) { return {ElementClass::ElectricalSteel, name, 0.0, 0.0}; }
Classified air() { return {ElementClass::Air, "air", 0.0, 0.0}; }

// Currents of the two-phase and three-phase coil sets.
struct PhaseCurrents {
    // Two-phase pair, 90 degrees apart.
    double a2 = 0.0, b2 = 0.0;
    // Three-phase set, 120 degrees apart; its sum is zero when balanced.
    double a = 0.0, b = 0.0, c = 0.0;
};

// Fills both sets whatever the fixture, then lets the single-phase, open-phase and rotor-only
// variants overwrite some of the values. For 10 A at 30 degrees the pair is 8.66 and 5 A, and the
// three phases are 8.66, 0 and -8.66 A.
PhaseCurrents phase_currents(const FixtureParams& p) {
    const std::string& f = p.fixture;
    const double i = p.wire_current_a;
    // In the motors magnet_angle_deg turns the rotor magnet, so the electrical angle comes from
    // steel_angle_deg. The plain rotating field has no rotor and takes magnet_angle_deg.
    const bool steel_theta = is_rotating_field_motor_fixture(f) || is_three_phase_motor_fixture(f);
    const double th = (steel_theta ? p.steel_angle_deg : p.magnet_angle_deg) * kDegToRad;
    PhaseCurrents pc;
    pc.a2 = i * std::cos(th);
    pc.b2 = i * std::sin(th);
    if (f == "rotating_field_phase_a") pc.b2 = 0.0;
    if (f == "rotating_field_phase_b") pc.a2 = 0.0;
    if (f == "rotating_field_motor_rotor") pc.a2 = pc.b2 = 0.0;
    const double third = 120.0 * kDegToRad;
    pc.a = i * std::cos(th);
    pc.b = i * std::cos(th - third);
    pc.c = i * std::cos(th + third);
    if (f == "three_phase_motor_rotor") pc.a = pc.b = pc.c = 0.0;
    // With phase c open, the current of a has to return through b. At 0 degrees and 10 A this
    // gives 10, -10 and 0, where the balanced set would be 10, -5 and -5.
    if (f == "three_phase_motor_open_c") {
        pc.b = -i * std::cos(th);
        pc.c = 0.0;
    }
    if (f == "three_phase_motor_phase_a") pc.b = pc.c = 0.0;
    if (f == "three_phase_motor_phase_b") pc.a = pc.c = 0.0;
    if (f == "three_phase_motor_phase_c") pc.a = pc.b = 0.0;
    return pc;
}

// One circular side of a coil. `phase` indexes the current array in three_phase_rules and so has
// to stay within 0 to 2; `sign` is the direction of the current in this side.
struct CoilSide {
    double x, y;
    std::string_view name;
    int phase;  // 0 a, 1 b, 2 c
    double sign;
};

// Literal centres: phase b is phase a turned by +120 degrees, phase c by -120.
constexpr CoilSide kThreePhaseSides[12] = {
    {-23.0, -7.2, "phase_a_negative_negative", 0, -1.0},
    {-23.0, 7.2, "phase_a_negative_positive", 0, 1.0},
    {23.0, -7.2, "phase_a_positive_negative", 0, -1.0},
    {23.0, 7.2, "phase_a_positive_positive", 0, 1.0},
    {17.735382907247953, -16.318584287042093, "phase_b_negative_negative", 1, -1.0},
    {5.264617092752036, -23.51858428704209, "phase_b_negative_positive", 1, 1.0},
    {-5.264617092752036, 23.51858428704209, "phase_b_positive_negative", 1, -1.0},
    {-17.735382907247953, 16.318584287042093, "phase_b_positive_positive", 1, 1.0},
    {5.264617092752054, 23.51858428704209, "phase_c_negative_negative", 2, -1.0},
    {17.735382907247967, 16.31858428704208, "phase_c_negative_positive", 2, 1.0},
    {-17.735382907247967, -16.31858428704208, "phase_c_positive_negative", 2, -1.0},
    {-5.264617092752054, -23.51858428704209, "phase_c_positive_positive", 2, 1.0},
};

// Coils come first, then the surface magnet, then the steel parts. The two variants share the
// stator and differ in the rotor. A point outside all of these returns nothing and goes on to
// shared_tail.
std::optional<Classified> tooth_rules(const FixtureParams& p, double cx, double cy) {
    const bool spm = p.fixture == "iron_saturation_spm_tooth";
    const double i = p.wire_current_a;
    if (cx >= -20.0 && cx <= -9.0 && cy >= -2.0 && cy <= 13.0)
        return coil("tooth_coil_out", i * 400.0 / kToothCoilArea);
    if (cx >= 9.0 && cx <= 20.0 && cy >= -2.0 && cy <= 13.0) return coil("tooth_coil_in", -i * 400.0 / kToothCoilArea);
    if (spm) {
        // The magnet follows the curve of the rotor surface: 1.6 x (9 / 34)^2 is the factor 0.1121
        // used here, so its lower edge at -15 - c is the same parabola as the rotor's upper edge
        // at -15 - d. No air is left between them, and points on the common edge go to the magnet.
        const double c = 0.11211072664359863 * (cx / 9.0) * (cx / 9.0);
        if (std::fabs(cx) <= 9.0 && cy >= -15.0 - c && cy <= -10.0 - c) return magnet("spm_magnet_n", true, kHalfPi);
    }
    if (std::fabs(cx) <= 6.0 && cy >= -8.0 && cy <= 16.0) return steel("iron_tooth");
    // The yoke bends down towards its ends: it spans y = 16 to 26 in the middle and 14.2 to 24.2
    // at |x| = 32. Its lower edge does not rise above 16, where the teeth end, so no air gap opens
    // between them. In the overlap the tooth wins over the yoke and the yoke over the return
    // teeth; this changes the name only, as all are electrical steel.
    const double b = 1.8 * (cx / 32.0) * (cx / 32.0);
    if (std::fabs(cx) <= 32.0 && cy >= 16.0 - b && cy <= 26.0 - b) return steel("iron_yoke");
    if (std::fabs(cx) >= 24.0 && std::fabs(cx) <= 32.0 && cy >= -8.0 && cy <= 16.0) return steel("iron_return_tooth");
    const double d = 1.6 * (cx / 34.0) * (cx / 34.0);
    // The rotor of the magnet variant lies 5 mm lower at the top, which is the thickness of the
    // magnet. In both variants 2 mm of air remain at x = 0 below the tooth, which ends at y = -8.
    const double lo = spm ? -23.0 - d : -20.0 - d;
    const double hi = spm ? -15.0 - d : -10.0 - d;
    if (std::fabs(cx) <= 34.0 && cy >= lo && cy <= hi) return steel("iron_rotor");
    return std::nullopt;
}

std::optional<Classified> capstone_rules(const FixtureParams& p, double cx, double cy) {
    const double i = p.wire_current_a;
    const double s = p.capstone_winding_spacing_mm;
    // A gap that is zero, negative or NaN becomes 8 mm.
    const double a = p.steel_center_x_mm > 0.0 ? p.steel_center_x_mm : 8.0;
    // The winding circles have a radius of 3 mm, so their lowest point lies at y = a, exactly the
    // gap above the magnets, whose top is y = 0.
    const double yc = a + 3.0;
    // Four centres placed evenly about x = 0: a spacing of 12 mm gives -18, -6, 6 and 18. Below 6
    // mm the circles overlap, and the leftmost one containing the point takes it.
    const double xs[4] = {-1.5 * s, -0.5 * s, 0.5 * s, 1.5 * s};
    const double signs[4] = {1.0, -1.0, 1.0, -1.0};
    for (int k = 0; k < 4; ++k)
        if (in_circle(cx, cy, xs[k], yc, 3.0))
            return coil(signs[k] > 0 ? "capstone_winding_out" : "capstone_winding_in",
                        3.0 * signs[k] * i / kCircle3Area);
    if (cy >= -8.0 && cy <= 0.0) {
        // Four blocks 14 mm wide with 4 mm of air between them.
        const double lo[4] = {-34.0, -16.0, 2.0, 20.0};
        const double hi[4] = {-20.0, -2.0, 16.0, 34.0};
        for (int k = 0; k < 4; ++k) {
            if (cx >= lo[k] && cx <= hi[k]) {
                // Orientations the request does not supply count as 1. Positive values point the
                // magnet up, while zero and negative values point it down.
                const int8_t o = k < static_cast<int>(p.capstone_magnet_orientations.size())
                                     ? p.capstone_magnet_orientations[static_cast<size_t>(k)]
                                     : 1;
                if (o > 0) return magnet("capstone_magnet_n", true, kHalfPi);
                return magnet("capstone_magnet_s", true, -kHalfPi);
            }
        }
    }
    // The back iron shares the line y = -8 with the magnets, which were tested before it and keep
    // that line.
    if (std::fabs(cx) <= 39.0 && cy >= -14.0 && cy <= -8.0) return steel("capstone_back_iron");
    return std::nullopt;
}

// Phase a has its two sides on the y axis and phase b on the x axis, with opposite currents in
// opposite sides. Taking positive current along +z, a drives the central field along +x and b
// along +y, so currents of i cos and i sin turn that field to the electrical angle.
std::optional<Classified> rotating_field_rules(const PhaseCurrents& pc, double cx, double cy) {
    if (in_circle(cx, cy, 0.0, 22.0, 5.0)) return coil("phase_a_positive", pc.a2 / kWire5Area);
    if (in_circle(cx, cy, 0.0, -22.0, 5.0)) return coil("phase_a_negative", -pc.a2 / kWire5Area);
    if (in_circle(cx, cy, -22.0, 0.0, 5.0)) return coil("phase_b_positive", pc.b2 / kWire5Area);
    if (in_circle(cx, cy, 22.0, 0.0, 5.0)) return coil("phase_b_negative", -pc.b2 / kWire5Area);
    return std::nullopt;
}

std::optional<Classified> rotating_field_motor_rules(const FixtureParams& p, const PhaseCurrents& pc, double cx,
                                                     double cy) {
    struct C {
        double x, y;
        std::string_view name;
        double current;
    };
    const C coils[8] = {
        {-22.0, 9.0, "phase_a_left_top", pc.a2},     {-22.0, -9.0, "phase_a_left_bottom", -pc.a2},
        {22.0, 9.0, "phase_a_right_top", pc.a2},     {22.0, -9.0, "phase_a_right_bottom", -pc.a2},
        {-9.0, 22.0, "phase_b_top_left", pc.b2},     {9.0, 22.0, "phase_b_top_right", -pc.b2},
        {-9.0, -22.0, "phase_b_bottom_left", pc.b2}, {9.0, -22.0, "phase_b_bottom_right", -pc.b2},
    };
    for (const C& c : coils)
        if (in_circle(cx, cy, c.x, c.y, 2.4)) return coil(c.name, c.current * kMotorTurns / kCircle24Area);
    // The rotor has a radius of 7 mm and the poles begin at 11, which leaves a 4 mm air gap. The
    // stator variant keeps the disc but unmagnetised.
    if (std::hypot(cx, cy) <= 7.0)
        return magnet("motor_rotor_magnet", p.fixture != "rotating_field_motor_stator", p.magnet_angle_deg * kDegToRad);
    const double ax = std::fabs(cx), ay = std::fabs(cy);
    // Absolute values fold the four poles into two tests, one for the horizontal pair and one for
    // the vertical pair.
    if ((ax >= 11.0 && ax <= 34.0 && ay <= 5.5) || (ax <= 5.5 && ay >= 11.0 && ay <= 34.0))
        return steel("motor_stator_pole");
    return std::nullopt;
}

// Same scheme as rotating_field_motor_rules, with twelve coil sides taken from the table and six
// poles. The phases drive fields at 0, 120 and -120 degrees, so a balanced set gives a field at
// the electrical angle.
std::optional<Classified> three_phase_rules(const FixtureParams& p, const PhaseCurrents& pc, double cx, double cy) {
    const double currents[3] = {pc.a, pc.b, pc.c};
    for (const CoilSide& s : kThreePhaseSides)
        if (in_circle(cx, cy, s.x, s.y, 2.1))
            return coil(s.name, currents[s.phase] * s.sign * kMotorTurns / kCircle21Area);
    if (std::hypot(cx, cy) <= 7.0) {
        const std::string& f = p.fixture;
        // Lists the ids whose rotor is magnetised. The stator and single-phase variants are left
        // out and show the field of the currents alone; an id added to this family starts
        // unmagnetised unless it is named here.
        const bool magnetised =
            f == "three_phase_motor" || f == "three_phase_motor_rotor" || f == "three_phase_motor_open_c";
        return magnet("three_phase_rotor_magnet", magnetised, p.magnet_angle_deg * kDegToRad);
    }
    for (double deg : {0.0, 120.0, 240.0}) {
        const double phi = deg * kDegToRad;
        // Coordinates of the point along and across the pole axis. The absolute value of the first
        // catches the opposite pole too, so three directions serve six poles: the point (-20, 0)
        // is 20 mm along and 0 across at 0 degrees and is steel.
        const double q_p = cx * std::cos(phi) + cy * std::sin(phi);
        const double q_q = -cx * std::sin(phi) + cy * std::cos(phi);
        if (std::fabs(q_p) >= 11.0 && std::fabs(q_p) <= 35.0 && std::fabs(q_q) <= 4.2)
            return steel("three_phase_stator_pole");
    }
    return std::nullopt;
}

// The 14 x 6 mm rotor magnet is placed and turned by the magnet parameters and is tested first, so
// it wins where a small gap lets a turned corner reach into the stator. The gap g is measured from
// |x| = 7, the rotor's end when it is centred and horizontal.
std::optional<Classified> rotor_chase_rules(const FixtureParams& p, double cx, double cy) {
    const std::string& f = p.fixture;
    const double a = p.magnet_angle_deg * kDegToRad;
    const double c = std::cos(a), s = std::sin(a);
    const double dx = cx - p.magnet_center_x_mm, dy = cy - p.magnet_center_y_mm;
    const double u = c * dx + s * dy;
    const double v = c * dy - s * dx;
    const double g = p.steel_center_x_mm > 0.0 ? p.steel_center_x_mm : 8.0;
    const bool rotor_magnetised = f == "rotor_chase_rotor" || f == "rotor_chase_combined" ||
                                  f == "rotor_chase_coil_rotor" || f == "rotor_chase_coil_combined";
    // Both halves have the same magnetisation and angle; the sign of u chooses only the name.
    if (std::fabs(u) <= 7.0 && std::fabs(v) <= 3.0)
        return magnet(u >= 0.0 ? "magnet_n" : "magnet_s", rotor_magnetised, a);
    if (!is_rotor_chase_coil_fixture(f)) {
        const bool stator_magnetised = f == "rotor_chase_stator" || f == "rotor_chase_combined";
        // Two fixed blocks 24 mm long; with g = 8 they cover |x| from 15 to 39. Both are
        // magnetised along +x when the variant uses them.
        if (cx >= -(g + 31.0) && cx <= -(g + 7.0) && std::fabs(cy) <= 6.0)
            return magnet("force_magnet_n", stator_magnetised, 0.0);
        if (cx >= g + 7.0 && cx <= g + 31.0 && std::fabs(cy) <= 6.0)
            return magnet("force_magnet_s", stator_magnetised, 0.0);
        return std::nullopt;
    }
    // The rotor-only variant keeps its coil regions and sets their current to zero.
    const double is = f == "rotor_chase_coil_rotor" ? 0.0 : p.wire_current_a;
    const double k = kMotorTurns / kCircle3Area;
    // The coils sit above and below the middle of each yoke: for g = 8 the yoke runs from 15 to 39
    // and the coil is centred at 27. Opposite currents above and below magnetise it along x.
    if (in_circle(cx, cy, -(g + 19.0), 10.0, 3.0)) return coil("wire", is * k);
    if (in_circle(cx, cy, -(g + 19.0), -10.0, 3.0)) return coil("wire", -is * k);
    if (in_circle(cx, cy, g + 19.0, 10.0, 3.0)) return coil("wire", is * k);
    if (in_circle(cx, cy, g + 19.0, -10.0, 3.0)) return coil("wire", -is * k);
    if (((cx >= -(g + 31.0) && cx <= -(g + 7.0)) || (cx >= g + 7.0 && cx <= g + 31.0)) && std::fabs(cy) <= 6.0)
        return steel("stator_yoke");
    // Returns air and not an empty result, so the coil variants do not reach shared_tail and a
    // steel object requested with them is not placed.
    return air();
}

// The 36 x 12 mm bar magnet of the basic fixtures.
std::optional<Classified> bar_magnet(double cx, double cy, double mx, double my, double angle_deg,
                                     std::string_view north, std::string_view south) {
    const double a = angle_deg * kDegToRad;
    const double c = std::cos(a), s = std::sin(a);
    const double u = c * (cx - mx) + s * (cy - my);
    const double v = c * (cy - my) - s * (cx - mx);
    // The same 18 and 6 mm half sizes as bar_magnet_rectangle in the catalogue. At 90 degrees
    // about the origin the point (0, 10) has u = 10 and v = 0 and belongs to the north half; u = 0
    // counts as north.
    if (std::fabs(u) <= 18.0 && std::fabs(v) <= 6.0) return magnet(u >= 0.0 ? north : south, true, a);
    return std::nullopt;
}

// Serves the families without rules of their own and the points that family rules left open. The
// steel object is tested last, so it gives way to wires and magnets.
Classified shared_tail(const FixtureParams& p, double cx, double cy) {
    const std::string& f = p.fixture;
    const double r = std::hypot(cx, cy);
    if (f == "current_force" || f == "current_force_wire") {
        if (r <= 4.0) return coil("wire", p.wire_current_a / kWire4Area);
        // The blocks begin 4 mm beyond g, which is the wire radius, so g is the air between wire
        // and magnet. The default of 8 puts them at |x| from 12 to 36.
        const double g = p.steel_center_x_mm > 0.0 ? p.steel_center_x_mm : 8.0;
        const bool magnetised = f == "current_force";
        if (cx >= -(g + 28.0) && cx <= -(g + 4.0) && std::fabs(cy) <= 6.0)
            return magnet("force_magnet_n", magnetised, 0.0);
        if (cx >= g + 4.0 && cx <= g + 28.0 && std::fabs(cy) <= 6.0) return magnet("force_magnet_s", magnetised, 0.0);
    }
    if ((f == "current_wire" || f == "iron_saturation") && r <= 5.0) return coil("wire", p.wire_current_a / kWire5Area);
    if (f == "iron_saturation" && r >= 11.0 && r <= 23.0) return steel("iron_ring");
    // Only the basic fixtures and ids outside the catalogue have the bar magnets. The first magnet
    // is tried before the second and takes any point they share.
    const auto fam = fixture_family(f);
    if (!fam || *fam == Family::Basic) {
        if (auto m = bar_magnet(cx, cy, p.magnet_center_x_mm, p.magnet_center_y_mm, p.magnet_angle_deg, "magnet_n",
                                "magnet_s"))
            return *m;
        if (p.magnet2_enabled) {
            if (auto m = bar_magnet(cx, cy, p.magnet2_center_x_mm, p.magnet2_center_y_mm, p.magnet2_angle_deg,
                                    "magnet2_n", "magnet2_s"))
                return *m;
        }
    }
    if (p.steel_return &&
        is_steel_shape(p.steel_shape, cx, cy, p.steel_center_x_mm, p.steel_center_y_mm, p.steel_angle_deg))
        return {ElementClass::SteelObject, "steel_return", 0.0, 0.0};
    return air();
}

// Takes the phase currents ready-made so that a loop over many elements does not work them out
// again for each one. Families in the default case, and ids outside the catalogue, go straight to
// the tail.
Classified classify_with(const FixtureParams& p, const PhaseCurrents& pc, double cx, double cy) {
    const auto fam = fixture_family(p.fixture);
    std::optional<Classified> hit;
    if (fam) {
        switch (*fam) {
            case Family::IronTooth:
            case Family::IronSpmTooth: hit = tooth_rules(p, cx, cy); break;
            case Family::LinearCapstone: hit = capstone_rules(p, cx, cy); break;
            case Family::RotatingField: hit = rotating_field_rules(pc, cx, cy); break;
            case Family::RotatingFieldMotor: hit = rotating_field_motor_rules(p, pc, cx, cy); break;
            case Family::ThreePhaseMotor: hit = three_phase_rules(p, pc, cx, cy); break;
            case Family::RotorChase:
            case Family::RotorChaseCoil: hit = rotor_chase_rules(p, cx, cy); break;
            default: break;
        }
    }
    if (hit) return *hit;
    return shared_tail(p, cx, cy);
}

// These stators need the height: the vertical poles of the two-phase motor end at |y| = 34, which
// would be the very border of the ordinary 68 mm high grid.
bool square_domain(std::string_view f) {
    return is_rotating_field_fixture(f) || is_rotating_field_motor_fixture(f) || is_three_phase_motor_fixture(f);
}

// Several classes share a region, so the region alone does not tell a magnetised magnet from an
// unmagnetised one, or electrical steel from the steel object. The material and the name carry
// that difference.
mesh::Region region_of(ElementClass c) {
    switch (c) {
        case ElementClass::Air: return mesh::Region::Airgap;
        case ElementClass::Coil: return mesh::Region::SlotWinding;
        case ElementClass::Magnet:
        case ElementClass::UnmagnetisedMagnet: return mesh::Region::Magnet;
        case ElementClass::ElectricalSteel:
        case ElementClass::SteelObject: return mesh::Region::StatorYoke;
    }
    return mesh::Region::Airgap;
}

// The reluctivity `nu` is derived here from mu_r, so the two stay consistent: mu_r = 1000 gives
// about 795.8 m/H. mu_r must not be zero.
materials::MaterialProps linear_material(double mu_r) {
    materials::MaterialProps m;
    m.mu_r = mu_r;
    m.nu = 1.0 / (mu_r * numeric::kMu0);
    return m;
}

// Coils have the magnetic properties of air; their current is kept apart, in
// current_density_a_per_m2. The movable steel object is linear, unlike the fixtures' own steel,
// which is looked up by grade.
materials::MaterialProps material_of(const Classified& c) {
    switch (c.cls) {
        case ElementClass::Air:
        case ElementClass::Coil: return materials::MaterialProps::air();
        case ElementClass::Magnet: return materials::MaterialProps::magnet("N42", c.magnet_angle_rad);
        case ElementClass::UnmagnetisedMagnet: return linear_material(1.05);
        case ElementClass::ElectricalSteel: return materials::MaterialProps::steel("M350-50A");
        case ElementClass::SteelObject: return linear_material(1000.0);
    }
    return materials::MaterialProps::air();
}

// Built once on first use and the same for each fixture, so it does not tell which names occur in
// a given mesh; region_names does.
const std::vector<std::string>& radial_layer_names() {
    static const std::vector<std::string> names{"air",
                                                "magnet",
                                                "steel_return",
                                                "iron_ring",
                                                "iron_tooth",
                                                "iron_yoke",
                                                "iron_return_tooth",
                                                "iron_rotor",
                                                "spm_magnet_n",
                                                "wire",
                                                "tooth_coil_out",
                                                "tooth_coil_in",
                                                "capstone_magnet_n",
                                                "capstone_magnet_s",
                                                "capstone_back_iron",
                                                "capstone_winding_out",
                                                "capstone_winding_in",
                                                "phase_a_positive",
                                                "phase_a_negative",
                                                "phase_b_positive",
                                                "phase_b_negative",
                                                "magnet_s",
                                                "magnet_n"};
    return names;
}

}  // namespace

// For single points, in millimetres. It works out the phase currents at each call and then follows
// the same rules as the mesh builder, so both agree on a point.
Classified classify_teaching_element(const FixtureParams& p, double cx, double cy) {
    return classify_with(p, phase_currents(p), cx, cy);
}

// The text is normalised first, so " Fine " gives 1 mm, and the error quotes the normalised form.
Result<double> teaching_element_size_mm(std::string_view density) {
    const std::string d = normalize_text(density);
    if (d == "coarse") return 4.0;
    if (d == "normal" || d == "standard") return 2.0;
    if (d == "fine") return 1.0;
    return fail("unknown teaching mesh density '" + d + "' (expected coarse|normal|fine)");
}

std::vector<mesh::Point> nodes_mm_to_m(const std::vector<std::array<double, 2>>& nodes_mm) {
    std::vector<mesh::Point> out;
    out.reserve(nodes_mm.size());
    for (const auto& n : nodes_mm) out.push_back({n[0] * 0.001, n[1] * 0.001});
    return out;
}

// Inverse of nodes_mm_to_m up to rounding; a round trip may change the last bits.
std::vector<std::array<double, 2>> nodes_m_to_mm(const std::vector<mesh::Point>& nodes_m) {
    std::vector<std::array<double, 2>> out;
    out.reserve(nodes_m.size());
    for (const auto& n : nodes_m) out.push_back({n[0] * 1000.0, n[1] * 1000.0});
    return out;
}

// The id and the steel shape come as arguments and not from the request, because the rules compare
// them exactly and need the normalised text. The values are copied without a check.
FixtureParams fixture_params(const TeachingRequest& q, std::string_view fixture, std::string_view steel_shape) {
    FixtureParams p;
    p.fixture = std::string(fixture);
    p.steel_return = q.steel_return;
    p.steel_center_x_mm = q.steel_center_x_mm;
    p.steel_center_y_mm = q.steel_center_y_mm;
    p.magnet_center_x_mm = q.magnet_center_x_mm;
    p.magnet_center_y_mm = q.magnet_center_y_mm;
    p.magnet_angle_deg = q.magnet_angle_deg;
    p.magnet2_center_x_mm = q.magnet2_center_x_mm;
    p.magnet2_center_y_mm = q.magnet2_center_y_mm;
    p.magnet2_angle_deg = q.magnet2_angle_deg;
    p.steel_shape = std::string(steel_shape);
    p.magnet2_enabled = q.magnet2_enabled;
    p.steel_angle_deg = q.steel_angle_deg;
    p.wire_current_a = q.wire_current_a;
    p.capstone_magnet_orientations = q.capstone_magnet_orientations;
    p.capstone_winding_spacing_mm = q.capstone_winding_spacing_mm;
    return p;
}

Result<TeachingMesh> build_follow_flux_mesh(const FixtureParams& p, std::string_view mesh_density,
                                            const std::optional<TeachingMeshInput>& imported_mesh) {
    // Checked even when a mesh is imported, so an unknown density is an error there too, although
    // h is used only for the grid.
    STROVANE_TRY(double h, teaching_element_size_mm(mesh_density));

    TeachingMesh out;
    mesh::TriMesh& m = out.mesh;
    uint64_t nx = 0, ny = 0;
    if (imported_mesh) {
        const TeachingMeshInput& in = *imported_mesh;
        // The imported mesh is checked in full before anything is copied: the centroid loop below
        // uses the node indices directly, and a NaN coordinate would fail the comparisons and pass
        // for air.
        if (in.nodes_mm.size() < 3 || in.triangles.empty()) return fail("imported teaching mesh is empty");
        if (in.boundary_nodes.empty()) return fail("imported teaching mesh has no outer boundary nodes");
        for (const auto& n : in.nodes_mm)
            if (!std::isfinite(n[0]) || !std::isfinite(n[1]))
                return fail("imported teaching mesh contains non-finite coordinates");
        const uint64_t count = in.nodes_mm.size();
        for (const auto& t : in.triangles)
            for (uint64_t k : t)
                if (k >= count) return fail("imported teaching mesh references an unknown node");
        for (uint64_t k : in.boundary_nodes)
            if (k >= count) return fail("imported teaching mesh references an unknown node");
        m.nodes = nodes_mm_to_m(in.nodes_mm);
        m.triangles = in.triangles;
        m.boundary_nodes = in.boundary_nodes;
        m.info.mesh_source = mesh::MeshSource::Gmsh;
    } else {
        const bool square = square_domain(p.fixture);
        const double w = square ? 84.0 : 100.0;
        const double hh = square ? 84.0 : 68.0;
        const double x0 = -w / 2.0, y0 = -hh / 2.0;
        // The three element sizes divide both domains exactly, so the grid ends on the border: 4
        // mm gives 25 x 17 cells, or 21 x 21 for the square. Rounding only absorbs floating-point
        // error.
        nx = static_cast<uint64_t>(std::llround(w / h));
        ny = static_cast<uint64_t>(std::llround(hh / h));
        // Nodes are stored row by row from the lower left, so node (i, j) has index j * row + i.
        const uint64_t row = nx + 1;
        m.nodes.reserve(row * (ny + 1));
        for (uint64_t j = 0; j <= ny; ++j)
            for (uint64_t i = 0; i <= nx; ++i)
                m.nodes.push_back(
                    {0.001 * (x0 + h * static_cast<double>(i)), 0.001 * (y0 + h * static_cast<double>(j))});
        m.triangles.reserve(2 * nx * ny);
        for (uint64_t j = 0; j < ny; ++j) {
            for (uint64_t i = 0; i < nx; ++i) {
                // Each cell is split along the diagonal from lower left to upper right, and both
                // triangles run counterclockwise.
                const uint64_t ll = j * row + i, lr = ll + 1, ul = ll + row, ur = ul + 1;
                m.triangles.push_back({ll, lr, ur});
                m.triangles.push_back({ll, ur, ul});
            }
        }
        // Bottom and top rows with their corners; the loop after this starts at 1 and stops before
        // ny so that no corner is listed twice. At 4 mm this makes 52 + 32 = 84 nodes.
        for (uint64_t i = 0; i <= nx; ++i) {
            m.boundary_nodes.push_back(i);
            m.boundary_nodes.push_back(ny * row + i);
        }
        for (uint64_t j = 1; j < ny; ++j) {
            m.boundary_nodes.push_back(j * row);
            m.boundary_nodes.push_back(j * row + nx);
        }
        m.info.mesh_source = mesh::MeshSource::Native;
    }

    // The currents depend on the parameters alone, so one evaluation serves all elements.
    const PhaseCurrents pc = phase_currents(p);

    const size_t nt = m.triangles.size();
    m.regions.reserve(nt);
    out.materials.reserve(nt);
    out.current_density_a_per_m2.reserve(nt);
    out.region_names.reserve(nt);
    // Regions, materials, current densities and names are appended once per triangle, so index t
    // means the same element in all four. An element crossed by an outline belongs wholly to the
    // side of its centroid.
    for (size_t t = 0; t < nt; ++t) {
        const mesh::Point centroid = mesh::triangle_centroid(m, t);
        const double cx = centroid[0] * 1000.0;
        const double cy = centroid[1] * 1000.0;
        const Classified k = classify_with(p, pc, cx, cy);
        m.regions.push_back(region_of(k.cls));
        out.materials.push_back(material_of(k));
        out.current_density_a_per_m2.push_back(k.cls == ElementClass::Coil ? k.current_density : 0.0);
        out.region_names.emplace_back(k.name);
    }

    mesh::MeshInfo& info = m.info;
    info.num_nodes = m.nodes.size();
    info.num_triangles = nt;
    // The model is the whole geometry, without periodic sectors, and so is described as a single
    // pitch of 360 degrees.
    info.pole_pitch_deg = 360.0;
    info.n_pole_pitches = 1;
    info.total_span_deg = 360.0;
    // For the native grid these two are the cell counts in x and y; for an imported mesh they stay
    // 0.
    info.angular_divisions = nx;
    info.radial_rings = ny;
    // Kept as the caller wrote it, not normalised.
    info.mesh_density = std::string(mesh_density);
    info.radial_layers = radial_layer_names();
    info.magnet_outer_radius_mm = 0.0;
    info.magnet_embrace = 1.0;
    return out;
}

}  // namespace strovane::teaching
