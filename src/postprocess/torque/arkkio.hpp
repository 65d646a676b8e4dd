#pragma once
// Arkkio torque: the mean over r1..r2 of the Maxwell-stress torque on the
// circles of an air-gap band made of whole element layers.
#include <array>
#include <cstdint>
#include <vector>

#include "mesh/types.hpp"
#include "postprocess/airgap.hpp"
#include "postprocess/nodal_b.hpp"
#include "postprocess/torque/records.hpp"
#include "postprocess/torque/solved_angle.hpp"

namespace strovane::postprocess::torque {

// Arkkio torque with its band rule, quadrant check and standard-error lines.
summary::ArkkioTorqueDebug compute_arkkio_torque(const mesh::TriMesh& mesh,
                                                 const std::vector<ElementField>& element_fields,
                                                 const std::vector<std::array<double, 2>>& element_centroids,
                                                 uint32_t pole_count, double stack_length_mm);
summary::ArkkioTorqueDebug compute_arkkio_torque(const SolvedAngleField& field,
                                                 const std::vector<std::array<double, 2>>& element_centroids,
                                                 uint32_t pole_count, double stack_length_mm);

}  // namespace strovane::postprocess::torque
