#pragma once
// The solve tests' motor: the polar motor mesh of the test-support library at
// its default resolution (3.75-degree cells, one ring per radial band), with
// the configuration it was drawn for.
#include "support/polar_motor.hpp"

namespace strovane::testing {

inline constexpr double kFixturePi = 3.141592653589793;
inline constexpr double kCellDeg = 3.75;

using PolarFixtureOptions = PolarMotorOptions;

inline motor::MotorConfig polar_fixture_config() { return polar_motor_config(); }

// The fixture's machine with other pole and slot counts and winding, loaded
// at 30 A with a current angle of 20 degrees (a d-axis share as well as a
// q-axis one); the magnets keep the mesh's embrace.
inline motor::MotorConfig polar_fixture_machine(uint32_t poles, uint32_t slots, const char* winding, uint32_t layers) {
    motor::MotorConfig config = polar_fixture_config();
    config.rotor.pole_count = poles;
    config.stator.slot_count = slots;
    config.rotor.magnet_width_mm = 80.0 / static_cast<double>(poles);
    config.winding.type = winding;
    config.winding.layers = layers;
    motor::SolveParams sp;
    sp.current_amplitude_a = 30.0;
    sp.current_angle_deg = 20.0;
    config.solve_params = sp;
    return config;
}

inline mesh::TriMesh polar_fixture_mesh(const PolarFixtureOptions& o = {}) { return polar_motor_mesh(o); }

inline solve::types::SolveMeshArtifact polar_fixture_artifact(const PolarFixtureOptions& o = {}) {
    return polar_motor_artifact(o);
}

}  // namespace strovane::testing
