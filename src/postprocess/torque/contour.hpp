#pragma once
// Electromagnetic torque from the Maxwell stress tensor integrated along a
// circle in the air gap: T = L r^2 / mu0 * integral of B_r B_t dtheta.
// Two field sources: nodal flux density interpolated at the sample points,
// and B_r, B_t on the circle from A_z (az_circle_field.hpp). Failures are records.
// Each takes the air-gap geometry, which a solved angle shares among its
// torque methods.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/types.hpp"
#include "postprocess/airgap.hpp"
#include "postprocess/nodal_b.hpp"
#include "postprocess/torque/records.hpp"
#include "postprocess/torque/solved_angle.hpp"

namespace strovane::postprocess::torque {

// Contour sample counts from the environment are clamped to this many, so a
// mistyped value cannot exhaust memory on the per-sample records.
inline constexpr uint64_t kMaxContourSamples = 1000000;

// Torque of the nodal-B contour at the air-gap mid radius with the A_z
// contour's sample count (az_contour_sample_count), any modelled span;
// nodal_b is what the contour interpolates (contour_nodal_b_field,
// SolvedAngleField::contour_nodal_b).
ContourTorqueDebug nodal_b_contour_torque_at_mid_radius(const AirgapGeometry& airgap,
                                                        const std::vector<NodalB>& nodal_b, uint32_t pole_count,
                                                        double stack_length_mm);

// The same for a solved angle, its contour_nodal_b_field taken only at the
// nodes of the triangles the samples land in (contour_nodal_b_at_nodes).
ContourTorqueDebug nodal_b_contour_torque_at_mid_radius(const SolvedAngleField& field, uint32_t pole_count,
                                                        double stack_length_mm);

// Torque of the nodal-B contour at a given radius (m) and sample count.
ContourTorqueDebug nodal_b_contour_torque(const AirgapGeometry& airgap, const std::vector<NodalB>& nodal_b,
                                          uint32_t pole_count, uint64_t sample_count, double stack_length_mm,
                                          double radius_m);

// Torque of the A_z contour at the air-gap mid radius with its default
// sample count (az_contour_sample_count), any modelled span.
ContourTorqueDebug az_contour_torque_at_mid_radius(const AirgapGeometry& airgap, const std::vector<double>& nodal_az,
                                                   uint32_t pole_count, double stack_length_mm);

// Torque of the A_z contour at a given radius (m) and sample count.
ContourTorqueDebug az_contour_torque(const AirgapGeometry& airgap, const std::vector<double>& nodal_az,
                                     uint32_t pole_count, uint64_t sample_count, double stack_length_mm,
                                     double radius_m);

// Candidate radii (m, ascending) of the multi-radius contour check.
std::vector<double> diagnostic_contour_candidate_radii(const mesh::TriMesh& mesh);
std::vector<double> diagnostic_contour_candidate_radii(const AirgapGeometry& airgap);

// Default max(180, round(2|span|)), or the environment's count (>= 16).
uint64_t contour_sample_count(double total_span_deg);
// The A_z contour's: the environment's count (>= 16) overrides; otherwise
// the default above, raised where the gap needs it to keep every order whose
// torque reaches the contour. An order nu of either band circle (r -+ dr)
// arrives at r attenuated by about e^{-nu dr / r}, its torque, a product of
// two, by e^{-2 nu dr / r}: orders up to nu_c = 6 r / dr are kept (e^{-12}
// beyond), which takes n >= 2 ceil(nu_c |span| / 360°) + 2.
uint64_t az_contour_sample_count(double total_span_deg, double r, double dr);
// Sample offset as a fraction of one angular step, in [0, 1).
double contour_sample_offset_fraction();
// STROVANE_ASSERT_SYMMETRY or VOLNIX_STROVANE_ASSERT_SYMMETRY, read at every call.
bool assert_symmetry_enabled();

uint64_t max_abs_diff4_usize(const std::array<uint64_t, 4>& v);
// (max - min) / max(|mean|, 1e-30).
double max_rel_diff4(const std::array<double, 4>& v);

// Spread of four quadrant partials relative to the mean of their magnitudes,
// never below an absolute floor of 1e-3 N m: the measure the symmetry
// assertions test (a plain mean is about zero where the torque vanishes by
// symmetry, which would stop a correct model).
double symmetry_rel_spread4(const std::array<double, 4>& partials_nm);

// Writes "Error: " and the message on standard error and ends the process at
// once with status 1 (no static destructors; other threads may still run).
[[noreturn]] void fail_symmetry_assertion(std::string_view message);

}  // namespace strovane::postprocess::torque
