#pragma once
// Robust contour ensemble: the mid-gap contour torque evaluated at up to
// three air-gap radii and four sample offsets from two field sources (the
// gap field from A_z, and interpolated nodal B); each source is summarised
// by its median and spread, and the steadier source is chosen.
#include <cstdint>
#include <string>
#include <vector>

#include "mesh/types.hpp"
#include "postprocess/airgap.hpp"
#include "postprocess/nodal_b.hpp"
#include "postprocess/torque/records.hpp"
#include "postprocess/torque/solved_angle.hpp"

namespace strovane::postprocess::torque {

// Median, mean, extremes and spread of the ok cases of one source.
summary::RobustSourceStats robust_source_stats(const std::string& source,
                                               const std::vector<summary::RobustContourCase>& cases);

// Samples per ensemble contour: the switch value (>= 16, clamped to the
// contour maximum) or max(180, round(|span| / 2pi * 720)).
uint64_t robust_contour_sample_count(double span_rad);

// The whole ensemble for one solved angle (full-circle models).
summary::RobustContourDebug compute_robust_contour_ensemble(const mesh::TriMesh& mesh,
                                                            const std::vector<ElementField>& element_fields,
                                                            const std::vector<double>& az, uint32_t pole_count,
                                                            double stack_length_mm);
summary::RobustContourDebug compute_robust_contour_ensemble(const SolvedAngleField& field, uint32_t pole_count,
                                                            double stack_length_mm);

}  // namespace strovane::postprocess::torque
