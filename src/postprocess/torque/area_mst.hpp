#pragma once
// Area Maxwell-stress record over the air-gap triangles: a field diagnostic,
// not a torque (see compute_area_maxwell_stress).
#include <array>
#include <cstdint>
#include <vector>

#include "mesh/types.hpp"
#include "postprocess/airgap.hpp"
#include "postprocess/nodal_b.hpp"
#include "postprocess/torque/records.hpp"

namespace strovane::postprocess::torque {

summary::AreaTorqueDebug compute_area_maxwell_stress(const mesh::TriMesh& mesh,
                                                     const std::vector<ElementField>& element_fields,
                                                     const std::vector<std::array<double, 2>>& element_centroids,
                                                     uint32_t pole_count, double stack_length_mm);

}  // namespace strovane::postprocess::torque
