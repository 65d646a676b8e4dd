#pragma once
// Per-angle retagging of the surface-magnet ring on a fixed mesh.
#include <array>
#include <vector>

#include "common/result.hpp"
#include "mesh/types.hpp"
#include "motor/config.hpp"
#include "solve/problem/context.hpp"

namespace strovane::solve {

// Region tags of `mesh` with its magnet ring (the Magnet, Airgap and
// RotorCore triangles whose centroid lies between the rotor surface and the
// magnet outer radius) turned to the rotor angle: rotor core where the ring's
// core (an inset rotor's teeth between the magnets), as the mesh draws it at
// `drawn_at_rad`, has turned to; else Magnet inside each pole's magnet window
// and Airgap between. Without rotor core in the ring only its magnet and air
// triangles are retagged. `mesh` holds its own tags and its nodes in metres,
// `centroids` in metres; the result has min(tags, centroids) entries. Fails
// for a topology other than the surface-magnet model.
Result<std::vector<mesh::Region>> rotated_rotor_regions(const mesh::TriMesh& mesh,
                                                        const std::vector<std::array<double, 2>>& centroids,
                                                        double drawn_at_rad, const motor::MotorConfig& config,
                                                        double rotor_angle_rad);

// The same on the context's mesh, drawn at its artifact's rotor angle (0
// when the artifact gives none).
Result<std::vector<mesh::Region>> rotated_rotor_regions(const context::SolveContext& ctx,
                                                        const motor::MotorConfig& config, double rotor_angle_rad);

}  // namespace strovane::solve
