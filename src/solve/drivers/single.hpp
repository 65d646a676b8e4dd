#pragma once
// The single-angle motor run: solve context, one rotor angle, solve report.
#include <optional>

#include "common/result.hpp"
#include "motor/config.hpp"
#include "solve/drivers/report.hpp"
#include "solve/problem/types.hpp"

namespace strovane::solve {

// `rotor_angle_rad` is mechanical. Writes the mesh line and the peak-B and
// torque line on standard error.
Result<SolveReport> run_magnetostatic_solve_at_angle_with_mesh(const motor::MotorConfig& config,
                                                               std::optional<types::SolveMeshArtifact> artifact,
                                                               double rotor_angle_rad);

// Whether the mesh's own region tags are kept: topology "ipm" (any ASCII
// case) with a mesh made by gmsh.
bool keeps_mesh_regions(const motor::MotorConfig& config, const mesh::MeshInfo& info);

}  // namespace strovane::solve
