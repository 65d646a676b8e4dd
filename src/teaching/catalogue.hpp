#pragma once
// The fixture catalogue: families, titles and summary constants, the
// movable steel objects with their point test, and the placement rules of
// the basic fixtures.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace strovane::teaching {

enum class Family {
    CurrentWire,
    CurrentForce,
    CurrentForceWire,
    LinearCapstone,
    RotatingField,
    RotatingFieldMotor,
    ThreePhaseMotor,
    RotorChase,
    RotorChaseCoil,
    IronRing,
    IronTooth,
    IronSpmTooth,
    Basic,
};

// Family of a normalised id, or none for an id outside the catalogue.
std::optional<Family> fixture_family(std::string_view id);
bool is_iron_family(Family f);
bool is_tooth_family(Family f);

// Fixture id and steel shape normalisation: Unicode white space trimmed,
// ASCII letters lowered.
std::string normalize_text(std::string_view s);

bool is_three_phase_motor_fixture(std::string_view id);
bool is_rotor_chase_fixture(std::string_view id);
bool is_rotor_chase_coil_fixture(std::string_view id);
bool is_rotating_field_fixture(std::string_view id);
bool is_rotating_field_motor_fixture(std::string_view id);
bool is_any_rotating_field_fixture(std::string_view id);

// (size along the object's x axis, size along its y axis), mm.
Result<std::pair<double, double>> steel_shape_dimensions(std::string_view shape);
// Point test of a steel object; for "circuit" center_x_mm is the air gap.
bool is_steel_shape(std::string_view shape, double x_mm, double y_mm, double center_x_mm, double center_y_mm,
                    double angle_deg);
// The magnet of the basic fixtures inside the field domain.
Status validate_magnet_placement(double magnet_center_x_mm, double magnet_center_y_mm, double magnet_angle_deg);
// The placement rules of the steel object and the magnet; each message
// ends with the request members it is about and their values.
Status validate_fixture_placement(std::string_view shape, double steel_center_x_mm, double steel_center_y_mm,
                                  double magnet_center_x_mm, double magnet_center_y_mm, double magnet_angle_deg,
                                  double steel_angle_deg);
// The second magnet of the basic fixtures, placed like the first: inside the
// field domain, sharing no area with the first magnet and, with the steel
// object, clear of it.
Status validate_second_magnet_placement(std::string_view shape, bool steel_return, double steel_center_x_mm,
                                        double steel_center_y_mm, double steel_angle_deg, double magnet_center_x_mm,
                                        double magnet_center_y_mm, double magnet_angle_deg, double magnet2_center_x_mm,
                                        double magnet2_center_y_mm, double magnet2_angle_deg);

// " (name = value, ...)", the request members a message is about.
std::string member_values(std::initializer_list<std::pair<std::string_view, double>> values);
// The catalogue's fixture ids, comma-separated, in catalogue order.
std::string known_fixture_ids();

}  // namespace strovane::teaching
