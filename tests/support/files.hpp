#pragma once
// Files the tests and benchmarks read: whole files and the shipped examples.
#include <string>
#include <string_view>

#include "mesh/types.hpp"
#include "motor/config.hpp"
#include "solve/problem/types.hpp"

namespace strovane::testing {

// The bytes of `path`, or an empty string when it cannot be read.
std::string read_file(const std::string& path);

// schemas/v1/examples/ of the source tree, with the trailing slash.
const std::string& examples_dir();

// A shipped example document, `name` under examples_dir().
std::string read_example(std::string_view name);

// The configuration of the shipped example motor (spm_4p12s_drone.json).
// Throws when the file does not read.
motor::MotorConfig example_motor_config();

// A shipped solve-mesh artifact as read (millimetres). Throws when the file
// does not read.
solve::types::SolveMeshArtifact example_artifact(std::string_view name);

// The mesh of a shipped solve-mesh artifact with its node coordinates
// converted from millimetres to metres. Throws when the file does not read.
mesh::TriMesh example_mesh_in_metres(std::string_view name);

}  // namespace strovane::testing
