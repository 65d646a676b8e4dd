#pragma once
// Per-angle retagging of the surface-magnet ring on a fixed mesh.
#include <array>
#include <vector>

#include "common/result.hpp"
#include "mesh/types.hpp"
#include "motor/config.hpp"

namespace strovane::solve {

// Region tags with the magnet ring (Magnet or Airgap triangles whose centroid
// lies between the rotor surface and the magnet outer radius) retagged for
// the rotor angle: Magnet inside each pole's magnet window, Airgap between.
// `centroids` in metres; the result has min(tags, centroids) entries. Fails
// for a topology other than the surface-magnet model.
Result<std::vector<mesh::Region>> rotated_rotor_regions(const std::vector<mesh::Region>& tags,
                                                        const std::vector<std::array<double, 2>>& centroids,
                                                        const motor::MotorConfig& config, double rotor_angle_rad);

}  // namespace strovane::solve
