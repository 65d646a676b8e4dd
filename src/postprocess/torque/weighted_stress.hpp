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
#include "postprocess/torque/records.hpp"
#include "postprocess/torque/solved_angle.hpp"

namespace strovane::postprocess::torque {

// Air-gap records with a 128 x 128 uniform grid; a query searches the 3 x 3
// block of cells around the point.
class AirgapTriangleLookup {
public:
    struct Hit {
        const AirgapTriangleRecord* record = nullptr;
        double l0 = 0.0;
        double l1 = 0.0;
        double l2 = 0.0;
    };

    // Over the mesh's own air-gap records, kept by the lookup.
    explicit AirgapTriangleLookup(const mesh::TriMesh& mesh);
    // Over records that outlive the lookup (the angle's shared ones).
    explicit AirgapTriangleLookup(const std::vector<AirgapTriangleRecord>& records);
    // Hits point into the records.
    AirgapTriangleLookup(const AirgapTriangleLookup&) = delete;
    AirgapTriangleLookup& operator=(const AirgapTriangleLookup&) = delete;

    std::optional<Hit> find(double x, double y) const;
    std::optional<double> sample_az(const std::vector<double>& nodal_az, double x, double y) const;
    // (triangle index, B_r, B_t) by central differences of A_z at the point.
    std::optional<ContourFieldSample> sample_b_from_az(const std::vector<double>& nodal_az, double x, double y,
                                                       double dtheta, double dr) const;

private:
    void build_grid();

    std::vector<AirgapTriangleRecord> own_records_;
    const std::vector<AirgapTriangleRecord>& records_;
    size_t nx_ = 1;
    size_t ny_ = 1;
    std::vector<std::vector<size_t>> cells_;
    double x0_ = 0.0;
    double y0_ = 0.0;
    double wx_ = 1.0;
    double hy_ = 1.0;
};

// The error record: status "error", every number 0 but the given counts and
// the scale factor, taper factor 1.0.
WeightedStressTorqueDebug weighted_stress_error(std::string message, uint64_t element_count, uint64_t node_count,
                                                double scale_factor);

WeightedStressTorqueDebug compute_torque_weighted_stress_debug_with_az(const mesh::TriMesh& mesh,
                                                                       const std::vector<ElementField>& element_field,
                                                                       const std::vector<double>& nodal_az,
                                                                       double stack_length_mm, uint32_t pole_count);
WeightedStressTorqueDebug compute_torque_weighted_stress_debug_with_az(const SolvedAngleField& field,
                                                                       double stack_length_mm, uint32_t pole_count);

namespace env_flags {

// Radial limits of the integration domain (m). Without a band every Airgap
// (and SlotWinding) triangle belongs.
struct WeightedStressBand {
    double r_band_in = 0.0;
    double r_band_out = 0.0;
    double r_slot_out = 0.0;
    double tol_band = 0.0;
};

bool weighted_stress_triangle_in_domain(const mesh::TriMesh& mesh, size_t triangle_index, bool include_slot_winding,
                                        const std::optional<WeightedStressBand>& band);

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
