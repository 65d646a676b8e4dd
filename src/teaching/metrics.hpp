/*
 * Declares the result record for a solved fixture, the inputs that describe the fixture, and the
 * functions that link them. solve_metrics reads the mesh and its per-element arrays together with
 * a MetricsFixture and returns a TeachingMetrics, which to_json then writes out. The result holds
 * only numbers, so it does not depend on the lifetime of the inputs.
 */
#pragma once
// The few numbers the teaching front end shows for a solved fixture.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assembly/element_field.hpp"
#include "json/sink.hpp"
#include "materials/props.hpp"
#include "mesh/types.hpp"

namespace strovane::teaching {

// The plain doubles are filled for every fixture, falling back to 0.0 without samples. An unset
// optional means the fixture does not read that metric, or for the return path that no such
// element was found.
struct TeachingMetrics {
    double working_gap_mean_b_t = 0.0;
    double outside_field_mean_b_t = 0.0;
    std::optional<double> return_path_mean_b_t;
    double peak_b_t = 0.0;
    std::optional<double> probe_tangential_b_t;
    std::optional<double> probe_radius_mm;
    std::optional<double> iron_mean_b_t;
    std::optional<double> iron_mean_h_a_per_m;
    std::optional<double> iron_effective_mu_rel;
    std::optional<double> iron_saturated_fraction;
    std::optional<double> iron_saturation_threshold_t;
    // Set for iron fixtures only, and 0 there when iron_passes was not supplied.
    std::optional<uint32_t> nonlinear_iterations;
    std::optional<double> tooth_mean_b_t;
    std::optional<double> tooth_tip_mean_b_t;
    std::optional<double> tooth_saturated_fraction;
    std::optional<double> airgap_mean_b_t;
    std::optional<double> airgap_flux_per_depth_wb_per_m;
    std::optional<double> wire_mean_bx_t;
    std::optional<double> wire_mean_by_t;
    std::optional<double> wire_force_x_n;
    std::optional<double> wire_force_y_n;
    std::optional<double> wire_force_magnitude_n;
    std::optional<double> wire_force_bil_n;
    std::optional<double> teaching_depth_mm;
    std::optional<double> center_bx_t;
    std::optional<double> center_by_t;
    std::optional<double> center_b_t;
    // Counter-clockwise from +x, wrapped to be non-negative.
    std::optional<double> center_field_angle_deg;
};

void to_json(json::Sink& s, const TeachingMetrics& m);

// Half the absolute cross product of the triangle's edges from its first node, m^2.
double element_area_m2(const mesh::TriMesh& mesh, size_t triangle);

// Where the fixture puts its parts and what it is, as the metrics read it.
struct MetricsFixture {
    double magnet_center_x_mm = 0.0;
    double magnet_center_y_mm = 0.0;
    double magnet_angle_deg = 0.0;
    // Also serves as the pole-face gap width when steel_shape is "circuit".
    double steel_center_x_mm = 0.0;
    double wire_current_a = 0.0;
    // Both views refer to text owned by the caller, which must outlive the solve_metrics call.
    std::string_view steel_shape;
    std::string_view fixture;
    std::optional<uint32_t> iron_passes;
};

// Entry i of each array belongs to triangle i, and each element field is read as Bx, By and
// magnitude in that order.
TeachingMetrics solve_metrics(const mesh::TriMesh& mesh, const std::vector<std::string>& region_names,
                              const std::vector<assembly::ElementField>& element_fields,
                              const std::vector<materials::MaterialProps>& materials,
                              const std::vector<double>& current_densities, const MetricsFixture& fx);

}  // namespace strovane::teaching
