#include "teaching/catalogue.hpp"

#include <array>
#include <cmath>

#include "common/numeric.hpp"
#include "common/text.hpp"

namespace strovane::teaching {

namespace {

using numeric::kDegToRad;

struct IdFamily {
    std::string_view id;
    Family family;
};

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

bool in_family(std::string_view id, Family f) {
    auto fam = fixture_family(id);
    return fam && *fam == f;
}

}  // namespace

std::optional<Family> fixture_family(std::string_view id) {
    for (const IdFamily& e : kFixtures)
        if (e.id == id) return e.family;
    return std::nullopt;
}

bool is_iron_family(Family f) { return f == Family::IronRing || f == Family::IronTooth || f == Family::IronSpmTooth; }
bool is_tooth_family(Family f) { return f == Family::IronTooth || f == Family::IronSpmTooth; }

std::string normalize_text(std::string_view s) { return text::ascii_lower(text::trim_unicode(s)); }

bool is_three_phase_motor_fixture(std::string_view id) { return in_family(id, Family::ThreePhaseMotor); }
bool is_rotor_chase_fixture(std::string_view id) {
    return in_family(id, Family::RotorChase) || in_family(id, Family::RotorChaseCoil);
}
bool is_rotor_chase_coil_fixture(std::string_view id) { return in_family(id, Family::RotorChaseCoil); }
bool is_rotating_field_fixture(std::string_view id) { return in_family(id, Family::RotatingField); }
bool is_rotating_field_motor_fixture(std::string_view id) { return in_family(id, Family::RotatingFieldMotor); }
bool is_any_rotating_field_fixture(std::string_view id) {
    return is_rotating_field_fixture(id) || is_rotating_field_motor_fixture(id) || is_three_phase_motor_fixture(id);
}

Result<std::pair<double, double>> steel_shape_dimensions(std::string_view shape) {
    if (shape == "bar") return std::pair{8.0, 28.0};
    if (shape == "plate") return std::pair{28.0, 8.0};
    if (shape == "puck") return std::pair{16.0, 16.0};
    if (shape == "circuit") return std::pair{68.0, 26.0};
    return fail("unknown steel shape '" + std::string(shape) + "' (expected bar|plate|puck|circuit)");
}

bool is_steel_shape(std::string_view shape, double x_mm, double y_mm, double center_x_mm, double center_y_mm,
                    double angle_deg) {
    if (shape == "circuit") {
        const double g = center_x_mm;
        const double ax = std::fabs(x_mm);
        const bool leg = ax >= 18.0 + g && ax <= 26.0 + g && y_mm >= -6.0 && y_mm <= 20.0;
        const bool top = ax <= 26.0 + g && y_mm >= 12.0 && y_mm <= 20.0;
        return leg || top;
    }
    const double a = angle_deg * kDegToRad;
    const double c = std::cos(a), s = std::sin(a);
    const double dx = x_mm - center_x_mm, dy = y_mm - center_y_mm;
    const double u = c * dx + s * dy;
    const double v = c * dy - s * dx;
    if (shape == "bar") return std::fabs(u) <= 4.0 && std::fabs(v) <= 14.0;
    if (shape == "plate") return std::fabs(u) <= 14.0 && std::fabs(v) <= 4.0;
    if (shape == "puck") return u * u + v * v <= 64.0;
    return false;
}

Status validate_fixture_placement(std::string_view shape, double steel_center_x_mm, double steel_center_y_mm,
                                  double magnet_center_x_mm, double magnet_center_y_mm, double magnet_angle_deg,
                                  double steel_angle_deg) {
    if (shape == "circuit") {
        if (!(steel_center_x_mm >= 0.5 && steel_center_x_mm <= 8.0))
            return fail("magnetic-circuit airgap must be between 0.5 and 8.0 mm");
        if (!(std::fabs(magnet_center_x_mm) <= 1e-9 && std::fabs(magnet_center_y_mm) <= 1e-9 &&
              std::fabs(magnet_angle_deg) <= 1e-9))
            return fail("magnetic-circuit fixture keeps the magnet centered and horizontal");
        return {};
    }
    const double th = magnet_angle_deg * kDegToRad;
    const double mc = std::cos(th), ms = std::sin(th);
    if (!(18.0 * std::fabs(mc) + 6.0 * std::fabs(ms) + std::fabs(magnet_center_x_mm) <= 48.0 &&
          18.0 * std::fabs(ms) + 6.0 * std::fabs(mc) + std::fabs(magnet_center_y_mm) <= 32.0))
        return fail("permanent magnet must remain inside the field domain");
    STROVANE_TRY(auto dims, steel_shape_dimensions(shape));
    const double ph = steel_angle_deg * kDegToRad;
    const double sc = std::cos(ph), ss = std::sin(ph);
    const double a = dims.first / 2.0, b = dims.second / 2.0;
    const bool puck = shape == "puck";
    const double reach_x = puck ? 8.0 : a * std::fabs(sc) + b * std::fabs(ss);
    const double reach_y = puck ? 8.0 : a * std::fabs(ss) + b * std::fabs(sc);
    if (!(reach_x + std::fabs(steel_center_x_mm) <= 48.0 && reach_y + std::fabs(steel_center_y_mm) <= 32.0))
        return fail("steel object must remain inside the field domain");
    const double dx = steel_center_x_mm - magnet_center_x_mm;
    const double dy = steel_center_y_mm - magnet_center_y_mm;
    if (puck) {
        const double u = mc * dx + ms * dy;
        const double v = mc * dy - ms * dx;
        const double du = std::fmax(std::fabs(u) - 18.0, 0.0);
        const double dv = std::fmax(std::fabs(v) - 6.0, 0.0);
        if (!(std::hypot(du, dv) >= 8.5)) return fail("steel object must not overlap the permanent magnet");
        return {};
    }
    // Separating axes: the magnet's two axes, then the steel's two.
    const std::array<std::array<double, 2>, 2> m_axes{{{mc, ms}, {-ms, mc}}};
    const std::array<std::array<double, 2>, 2> s_axes{{{sc, ss}, {-ss, sc}}};
    const std::array<double, 2> m_half{18.0, 6.0};
    const std::array<double, 2> s_half{a, b};
    const std::array<std::array<double, 2>, 4> axes{{m_axes[0], m_axes[1], s_axes[0], s_axes[1]}};
    for (const auto& n : axes) {
        double reach_m = 0.0, reach_s = 0.0;
        for (size_t k = 0; k < 2; ++k) {
            reach_m += m_half[k] * std::fabs(m_axes[k][0] * n[0] + m_axes[k][1] * n[1]);
            reach_s += s_half[k] * std::fabs(s_axes[k][0] * n[0] + s_axes[k][1] * n[1]);
        }
        if (reach_m + reach_s + 0.5 <= std::fabs(dx * n[0] + dy * n[1])) return {};
    }
    return fail("steel object must not overlap the permanent magnet");
}

}  // namespace strovane::teaching
