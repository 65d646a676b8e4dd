#pragma once
// Polar pieces shared by the band torques of the air gap.
#include <cstdint>
#include <utility>

#include "mesh/types.hpp"

namespace strovane::postprocess::torque {

// Radial and tangential components of (bx, by) on the unit vector of (cx, cy),
// r = |(cx, cy)|.
inline std::pair<double, double> polar_components(double bx, double by, double cx, double cy, double r) {
    return {bx * cx / r + by * cy / r, by * cx / r - bx * cy / r};
}

// Sector-to-machine factor of the area, Arkkio and flux-linkage results.
inline double pole_scale(const mesh::TriMesh& m, uint32_t pole_count) {
    return static_cast<double>(pole_count) / static_cast<double>(m.info.n_pole_pitches);
}

}  // namespace strovane::postprocess::torque
