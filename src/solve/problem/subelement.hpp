#pragma once
// Share of each magnet-ring triangle that lies inside the angular window of
// its nearest surface magnet at one rotor angle. On a fixed mesh the rotating
// magnets cut through triangles; the fractions scale each triangle's magnet
// source so the magnet edge is not snapped to element boundaries.
#include <array>
#include <optional>
#include <span>
#include <vector>

#include "mesh/types.hpp"
#include "motor/config.hpp"

namespace strovane::solve {

// One fraction in [0, 1] per triangle, or nullopt when the rule does not
// apply (not a surface-magnet machine, or an empty magnet window). Air-gap
// triangles that overlap a window are retagged Magnet in `mesh`. Writes one
// standard-error line (the skipping line or the summary line), or none for
// an empty window. Never fails.
std::optional<std::vector<double>> magnet_subelement_fractions(mesh::TriMesh& mesh,
                                                               std::span<const std::array<double, 2>> centroids,
                                                               const motor::MotorConfig& config,
                                                               double rotor_angle_rad);

}  // namespace strovane::solve
