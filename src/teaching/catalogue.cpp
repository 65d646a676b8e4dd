/*
 * Answers three kinds of question about the teaching fixtures: which family an id belongs to,
 * whether a point lies in a steel object, and whether magnets and steel may stand where a request
 * puts them. Ids are compared exactly with one constant table, so raw text has to pass through
 * normalize_text first. The placement checks describe the magnets and the steel as centred, turned
 * rectangles, test them against the field domain and then in pairs for separation, and return the
 * first broken rule as an error with the values concerned. Lengths are millimetres and angles
 * degrees, and no state is kept between calls.
 */
#include "teaching/catalogue.hpp"

#include <array>
#include <cmath>

#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"

namespace strovane::teaching {

namespace {

using numeric::kDegToRad;

struct IdFamily {
    std::string_view id;
    Family family;
};

// The size is written out: with fewer than 28 entries the rest would be filled with an empty id
// and the first family, so that "" would match; one too many does not compile. Several ids may
// share a family, and the order here is the order in which known_fixture_ids lists them.
constexpr std::array<IdFamily, 28> kFixtures{{
    {"current_wire", Family::CurrentWire},
    {"current_force", Family::CurrentForce},
    {"current_force_wire", Family::CurrentForceWire},
    {"linear_motor_capstone", Family::LinearCapstone},
    {"rotating_field", Family::RotatingField},
    {"rotating_field_phase_a", Family::RotatingField},
    {"rotating_field_phase_b", Family::RotatingField},
    {"rotating_field_motor", Family::RotatingFieldMotor},
    {"rotating_field_motor_rotor", Family::RotatingFieldMotor},
    {"rotating_field_motor_stator", Family::RotatingFieldMotor},
    {"three_phase_motor", Family::ThreePhaseMotor},
    {"three_phase_motor_rotor", Family::ThreePhaseMotor},
    {"three_phase_motor_stator", Family::ThreePhaseMotor},
    {"three_phase_motor_open_c", Family::ThreePhaseMotor},
    {"three_phase_motor_phase_a", Family::ThreePhaseMotor},
    {"three_phase_motor_phase_b", Family::ThreePhaseMotor},
    {"three_phase_motor_phase_c", Family::ThreePhaseMotor},
    {"rotor_chase_rotor", Family::RotorChase},
    {"rotor_chase_stator", Family::RotorChase},
    {"rotor_chase_combined", Family::RotorChase},
    {"rotor_chase_coil_rotor", Family::RotorChaseCoil},
    {"rotor_chase_coil_stator", Family::RotorChaseCoil},
    {"rotor_chase_coil_combined", Family::RotorChaseCoil},
    {"iron_saturation", Family::IronRing},
    {"iron_saturation_tooth", Family::IronTooth},
    {"iron_saturation_spm_tooth", Family::IronSpmTooth},
    {"magnetic_circuit", Family::Basic},
    {"follow_flux", Family::Basic},
}};

// Field domain of the placement rules: |x| <= 48 mm, |y| <= 32 mm.
constexpr double kDomainHalfWidthMm = 48.0;
constexpr double kDomainHalfHeightMm = 32.0;
// Air left between a steel object and a magnet, so that the grid keeps them apart.
constexpr double kSteelClearanceMm = 0.5;

// A rectangle centred at (x, y), turned by angle_deg, with half sizes a
// along its own x axis and b along its y axis (mm).
struct Rectangle {
    double x = 0.0, y = 0.0, angle_deg = 0.0, a = 0.0, b = 0.0;
};

// 36 x 12 mm, the same half sizes that bar_magnet in the mesher tests points against. The two have
// to change together, or a placement accepted here would no longer describe the meshed magnet.
Rectangle bar_magnet_rectangle(double x, double y, double angle_deg) { return {x, y, angle_deg, 18.0, 6.0}; }

// Row 0 is the unit vector of the rectangle's own x axis and row 1 that of its y axis; at 90
// degrees they are (0, 1) and (-1, 0) up to rounding. The dot product of an offset with a row is
// the local coordinate along that axis.
std::array<std::array<double, 2>, 2> axes_of(const Rectangle& r) {
    const double t = r.angle_deg * kDegToRad;
    const double c = std::cos(t), s = std::sin(t);
    return {{{c, s}, {-s, c}}};
}

// A reach is half the extent of the turned rectangle along a field axis. A bar magnet at 0 degrees
// reaches 18 and 6 mm, so its centre may go out to |x| = 30 and |y| = 26; at 90 degrees the limits
// become 42 and 14. Touching the border is allowed, and a NaN fails the comparison and is refused.
bool inside_domain(const Rectangle& r) {
    const auto ax = axes_of(r);
    const double reach_x = r.a * std::fabs(ax[0][0]) + r.b * std::fabs(ax[1][0]);
    const double reach_y = r.a * std::fabs(ax[0][1]) + r.b * std::fabs(ax[1][1]);
    return reach_x + std::fabs(r.x) <= kDomainHalfWidthMm && reach_y + std::fabs(r.y) <= kDomainHalfHeightMm;
}

// Separating axes: p's two axes, then q's two; apart when on one of them
// the two reaches and the clearance fit between the centres.
bool rectangles_apart(const Rectangle& p, const Rectangle& q, double clearance) {
    const auto pa = axes_of(p), qa = axes_of(q);
    const std::array<double, 2> ph{p.a, p.b}, qh{q.a, q.b};
    const double dx = q.x - p.x, dy = q.y - p.y;
    // Four directions are enough for two rectangles, because opposite sides share a normal.
    for (const auto& n : {pa[0], pa[1], qa[0], qa[1]}) {
        double reach_p = 0.0, reach_q = 0.0;
        for (size_t k = 0; k < 2; ++k) {
            reach_p += ph[k] * std::fabs(pa[k][0] * n[0] + pa[k][1] * n[1]);
            reach_q += qh[k] * std::fabs(qa[k][0] * n[0] + qa[k][1] * n[1]);
        }
        // Touching counts as apart at clearance 0. An unturned bar (half width 4) level with an
        // unturned magnet (half length 18) needs 18 + 4 + 0.5 = 22.5 mm between centres. The
        // clearance must fit along a single axis, so near corners the test is stricter than the
        // true distance: gaps of 0.4 mm in both x and y are refused at 0.5, although the corners
        // are 0.57 mm apart.
        if (reach_p + reach_q + clearance <= std::fabs(dx * n[0] + dy * n[1])) return true;
    }
    return false;
}

// Whether a disc of `radius` at (x, y) keeps `clearance` from the rectangle.
bool disc_clear_of(const Rectangle& r, double x, double y, double radius, double clearance) {
    const auto ax = axes_of(r);
    const double dx = x - r.x, dy = y - r.y;
    const double u = ax[0][0] * dx + ax[0][1] * dy;
    const double v = ax[1][0] * dx + ax[1][1] * dy;
    // Each term is how far the centre lies beyond a side, or zero when it is within it, so hypot
    // gives the distance to the nearest point of the rectangle, corners included. A puck level
    // with an unturned magnet needs 18 + 8 + 0.5 = 26.5 mm between centres.
    return std::hypot(std::fmax(std::fabs(u) - r.a, 0.0), std::fmax(std::fabs(v) - r.b, 0.0)) >= radius + clearance;
}

// An id outside the catalogue belongs to no family, so the fixture predicates built on this answer
// false for it and report no error.
bool in_family(std::string_view id, Family f) {
    auto fam = fixture_family(id);
    return fam && *fam == f;
}

}  // namespace

std::string member_values(std::initializer_list<std::pair<std::string_view, double>> values) {
    std::string out = " (";
    for (const auto& [name, value] : values) {
        // The opening " (" is two characters long, so a longer text means that a pair has already
        // been written and a separator is due.
        if (out.size() > 2) out += ", ";
        out += std::string(name) + " = " + number_format::fmt_display(value);
    }
    return out + ")";
}

std::string known_fixture_ids() {
    std::string out;
    for (const IdFamily& e : kFixtures) out += (out.empty() ? "" : ", ") + std::string(e.id);
    return out;
}

// Linear search with exact comparison: upper-case letters or surrounding spaces in `id` make it
// miss.
std::optional<Family> fixture_family(std::string_view id) {
    for (const IdFamily& e : kFixtures)
        if (e.id == id) return e.family;
    return std::nullopt;
}

bool is_iron_family(Family f) { return f == Family::IronRing || f == Family::IronTooth || f == Family::IronSpmTooth; }
bool is_tooth_family(Family f) { return f == Family::IronTooth || f == Family::IronSpmTooth; }

std::string normalize_text(std::string_view s) { return text::ascii_lower(text::trim_unicode(s)); }

bool is_three_phase_motor_fixture(std::string_view id) { return in_family(id, Family::ThreePhaseMotor); }
// Covers the coil variants as well; is_rotor_chase_coil_fixture tells those apart.
bool is_rotor_chase_fixture(std::string_view id) {
    return in_family(id, Family::RotorChase) || in_family(id, Family::RotorChaseCoil);
}
bool is_rotor_chase_coil_fixture(std::string_view id) { return in_family(id, Family::RotorChaseCoil); }
bool is_rotating_field_fixture(std::string_view id) { return in_family(id, Family::RotatingField); }
bool is_rotating_field_motor_fixture(std::string_view id) { return in_family(id, Family::RotatingFieldMotor); }
bool is_any_rotating_field_fixture(std::string_view id) {
    return is_rotating_field_fixture(id) || is_rotating_field_motor_fixture(id) || is_three_phase_motor_fixture(id);
}

// These are full sizes, which the callers halve for Rectangle. The circuit entry is the outline at
// the largest gap allowed, 8 mm: 2 x (26 + 8) = 68 wide, and from y = -6 to 20, which is 26 high.
Result<std::pair<double, double>> steel_shape_dimensions(std::string_view shape) {
    if (shape == "bar") return std::pair{8.0, 28.0};
    if (shape == "plate") return std::pair{28.0, 8.0};
    if (shape == "puck") return std::pair{16.0, 16.0};
    if (shape == "circuit") return std::pair{68.0, 26.0};
    return fail("unknown steel shape '" + std::string(shape) + "' (expected bar|plate|puck|circuit)");
}

bool is_steel_shape(std::string_view shape, double x_mm, double y_mm, double center_x_mm, double center_y_mm,
                    double angle_deg) {
    // The core is fixed except for its gap, so center_y_mm and angle_deg are not read for it.
    if (shape == "circuit") {
        const double g = center_x_mm;
        const double ax = std::fabs(x_mm);
        // The magnet of this fixture ends at |x| = 18, so g is the air between each pole and its
        // leg. With g = 2 the legs cover |x| from 20 to 28. Leg and top bar overlap in the upper
        // corners, which does no harm as either one is enough.
        const bool leg = ax >= 18.0 + g && ax <= 26.0 + g && y_mm >= -6.0 && y_mm <= 20.0;
        const bool top = ax <= 26.0 + g && y_mm >= 12.0 && y_mm <= 20.0;
        return leg || top;
    }
    const double a = angle_deg * kDegToRad;
    const double c = std::cos(a), s = std::sin(a);
    const double dx = x_mm - center_x_mm, dy = y_mm - center_y_mm;
    // Turning the offset back by the angle gives the point in the object's own frame. The limits
    // below are half of the sizes in steel_shape_dimensions, and 64 is the puck's radius of 8
    // squared; both places have to agree.
    const double u = c * dx + s * dy;
    const double v = c * dy - s * dx;
    if (shape == "bar") return std::fabs(u) <= 4.0 && std::fabs(v) <= 14.0;
    if (shape == "plate") return std::fabs(u) <= 14.0 && std::fabs(v) <= 4.0;
    if (shape == "puck") return u * u + v * v <= 64.0;
    // An unknown shape covers no point; the error for it comes from steel_shape_dimensions.
    return false;
}

Status validate_magnet_placement(double magnet_center_x_mm, double magnet_center_y_mm, double magnet_angle_deg) {
    if (inside_domain(bar_magnet_rectangle(magnet_center_x_mm, magnet_center_y_mm, magnet_angle_deg))) return {};
    return fail("permanent magnet must remain inside the field domain" +
                member_values({{"magnet_center_x_mm", magnet_center_x_mm},
                               {"magnet_center_y_mm", magnet_center_y_mm},
                               {"magnet_angle_deg", magnet_angle_deg}}));
}

Status validate_fixture_placement(std::string_view shape, double steel_center_x_mm, double steel_center_y_mm,
                                  double magnet_center_x_mm, double magnet_center_y_mm, double magnet_angle_deg,
                                  double steel_angle_deg) {
    // Handled before the general rules because steel_center_x_mm is an air gap here and not a
    // position. The steel's y centre and angle play no part in this branch.
    if (shape == "circuit") {
        // The range is negated as a whole so that a NaN, which fails both comparisons, is refused
        // too.
        if (!(steel_center_x_mm >= 0.5 && steel_center_x_mm <= 8.0))
            return fail("magnetic-circuit airgap must be between 0.5 and 8.0 mm" +
                        member_values({{"steel_center_x_mm", steel_center_x_mm}}));
        if (!(std::fabs(magnet_center_x_mm) <= 1e-9 && std::fabs(magnet_center_y_mm) <= 1e-9 &&
              std::fabs(magnet_angle_deg) <= 1e-9))
            return fail("magnetic-circuit fixture keeps the magnet centered and horizontal" +
                        member_values({{"magnet_center_x_mm", magnet_center_x_mm},
                                       {"magnet_center_y_mm", magnet_center_y_mm},
                                       {"magnet_angle_deg", magnet_angle_deg}}));
        return {};
    }
    // The magnet is tested first, so when both objects are out of place the message is about the
    // magnet; an unknown shape is also reported only after this.
    STROVANE_TRY_VOID(validate_magnet_placement(magnet_center_x_mm, magnet_center_y_mm, magnet_angle_deg));
    const Rectangle magnet = bar_magnet_rectangle(magnet_center_x_mm, magnet_center_y_mm, magnet_angle_deg);
    STROVANE_TRY(auto dims, steel_shape_dimensions(shape));
    const bool puck = shape == "puck";
    // The puck's reach is its radius whatever its angle.
    const Rectangle steel{steel_center_x_mm, steel_center_y_mm, puck ? 0.0 : steel_angle_deg, dims.first / 2.0,
                          dims.second / 2.0};
    if (!inside_domain(steel))
        return fail("steel object must remain inside the field domain" +
                    member_values({{"steel_center_x_mm", steel_center_x_mm},
                                   {"steel_center_y_mm", steel_center_y_mm},
                                   {"steel_angle_deg", steel_angle_deg}}));
    const bool clear = puck ? disc_clear_of(magnet, steel_center_x_mm, steel_center_y_mm, 8.0, kSteelClearanceMm)
                            : rectangles_apart(magnet, steel, kSteelClearanceMm);
    if (!clear)
        return fail("steel object must not overlap the permanent magnet" +
                    member_values({{"steel_center_x_mm", steel_center_x_mm},
                                   {"steel_center_y_mm", steel_center_y_mm},
                                   {"magnet_center_x_mm", magnet_center_x_mm},
                                   {"magnet_center_y_mm", magnet_center_y_mm}}));
    return {};
}

// Tests only what concerns the second magnet. The first magnet and the steel are taken as placed,
// since their own limits belong to validate_fixture_placement.
Status validate_second_magnet_placement(std::string_view shape, bool steel_return, double steel_center_x_mm,
                                        double steel_center_y_mm, double steel_angle_deg, double magnet_center_x_mm,
                                        double magnet_center_y_mm, double magnet_angle_deg, double magnet2_center_x_mm,
                                        double magnet2_center_y_mm, double magnet2_angle_deg) {
    const std::string second = member_values({{"magnet2_center_x_mm", magnet2_center_x_mm},
                                              {"magnet2_center_y_mm", magnet2_center_y_mm},
                                              {"magnet2_angle_deg", magnet2_angle_deg}});
    const Rectangle magnet2 = bar_magnet_rectangle(magnet2_center_x_mm, magnet2_center_y_mm, magnet2_angle_deg);
    if (!inside_domain(magnet2)) return fail("second permanent magnet must remain inside the field domain" + second);
    // Touching magnets are a real arrangement; only a shared area is refused
    // (the first magnet would take it over).
    const Rectangle magnet = bar_magnet_rectangle(magnet_center_x_mm, magnet_center_y_mm, magnet_angle_deg);
    // Two horizontal magnets at the same height pass with their centres 36 mm apart, end to end.
    if (!rectangles_apart(magnet, magnet2, 0.0))
        return fail("second permanent magnet must not overlap the permanent magnet" + second);
    // From here on the steel matters. Without it, its shape and position are not read, so even an
    // unknown shape gives no error.
    if (!steel_return) return {};
    bool clear = true;
    if (shape == "circuit") {
        // The C-core: two legs and the top bar, at the air gap g.
        const double g = steel_center_x_mm;
        // The outline of is_steel_shape again, as centres and half sizes: legs at 22 + g with 4 to
        // each side, over y = 7 with 13 up and down, and the top bar at y = 16 with 4 up and down.
        // One part too close is enough to refuse the placement.
        for (const Rectangle& part :
             {Rectangle{-(22.0 + g), 7.0, 0.0, 4.0, 13.0}, Rectangle{22.0 + g, 7.0, 0.0, 4.0, 13.0},
              Rectangle{0.0, 16.0, 0.0, 26.0 + g, 4.0}})
            clear = clear && rectangles_apart(magnet2, part, kSteelClearanceMm);
    } else if (shape == "puck") {
        clear = disc_clear_of(magnet2, steel_center_x_mm, steel_center_y_mm, 8.0, kSteelClearanceMm);
    } else {
        STROVANE_TRY(auto dims, steel_shape_dimensions(shape));
        clear = rectangles_apart(
            magnet2,
            Rectangle{steel_center_x_mm, steel_center_y_mm, steel_angle_deg, dims.first / 2.0, dims.second / 2.0},
            kSteelClearanceMm);
    }
    if (!clear) return fail("steel object must not overlap the second permanent magnet" + second);
    return {};
}

}  // namespace strovane::teaching
