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

inline mesh::TriMesh polar_fixture_mesh(const PolarFixtureOptions& o = {}) { return polar_motor_mesh(o); }

inline solve::types::SolveMeshArtifact polar_fixture_artifact(const PolarFixtureOptions& o = {}) {
    return polar_motor_artifact(o);
}

}  // namespace strovane::testing
