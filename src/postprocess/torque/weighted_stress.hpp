#pragma once
// Weighted-stress volume torque. The Maxwell-stress surface integral on a
// curve that separates rotor and stator is replaced by the volume integral
//   T = -L * integral over Omega of  c x (T_maxwell grad w) dA,
// where w solves Laplace's equation on Omega (the air gap and, by default,
// the slot windings) with w = 1 on the rotor side and w = 0 on the stator
// side. It averages the contour torque over every level set of w, so it
// follows the real gap shape instead of one circle.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mesh/types.hpp"
#include "postprocess/airgap.hpp"
#include "postprocess/nodal_b.hpp"
#include "postprocess/torque/airgap_lookup.hpp"
#include "postprocess/torque/records.hpp"
#include "postprocess/torque/solved_angle.hpp"
#include "postprocess/torque/weight_function.hpp"

namespace strovane::postprocess::torque {

// The error record: status "error", every number 0 but the given counts and
// the scale factor, taper factor 1.0.
WeightedStressTorqueDebug weighted_stress_error(std::string message, uint64_t element_count, uint64_t node_count,
                                                double scale_factor);

// The weighted-stress torque of one solved angle with its weight function,
// domain, field source and taper counts; failures are error records.
WeightedStressTorqueDebug compute_weighted_stress_torque(const mesh::TriMesh& mesh,
                                                         const std::vector<ElementField>& element_field,
                                                         const std::vector<double>& nodal_az, double stack_length_mm,
                                                         uint32_t pole_count);
WeightedStressTorqueDebug compute_weighted_stress_torque(const SolvedAngleField& field, double stack_length_mm,
                                                         uint32_t pole_count);

namespace env_flags {

// Switches, both prefixes, read at every call.
bool weighted_stress_airgap_only();
bool weighted_stress_use_az_field();
bool weighted_stress_use_nodal_b();
bool weighted_stress_boundary_aware_b();
bool weighted_stress_boundary_wedge_sampling();
bool weighted_stress_boundary_wedge_taper();
bool weighted_stress_boundary_wedge_taper_outer_bulk();
bool weighted_stress_boundary_wedge_field_gate_enabled();
bool weighted_stress_localization_enabled();

// A number under VOLNIX_STROVANE_<suffix> then STROVANE_<suffix>: the first
// trimmed finite decimal value wins and is clamped to [min, max]; otherwise
// the default, unclamped.
double weighted_stress_env_f64(const char* suffix, double default_value, double min_value, double max_value);

}  // namespace env_flags

}  // namespace strovane::postprocess::torque
