/*
 * Defines the plain value types that carry one run's result from the solver side to the JSON
 * writer. run() fills a TeachingReport and write_teaching_report reads it without changing it. A
 * member that run() doesn't assign is written with the default given here.
 */
#pragma once
// The teaching report: written without envelope or provenance, members in
// declaration order.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "json/error.hpp"
#include "teaching/metrics.hpp"

namespace strovane::teaching {

// config_summary_for fills this by position, so swapping two members of the same type would
// compile and silently exchange their values.
struct TeachingConfigSummary {
    std::string topology;
    uint32_t slots = 0;
    uint32_t poles = 0;
    double stator_od_mm = 0.0;
    double rotor_od_mm = 0.0;
    double magnet_thickness_mm = 0.0;
    double stack_length_mm = 0.0;
};

struct TeachingMeshInfo {
    uint64_t num_nodes = 0;
    uint64_t num_triangles = 0;
    // One pitch of 360 degrees gives a total span of 360; run() leaves all three at these values.
    double pole_pitch_deg = 360.0;
    uint32_t n_pole_pitches = 1;
    double total_span_deg = 360.0;
    std::string mesh_source_detail;
    std::string mesh_source;
    bool corner_refinement = false;
    std::string mesh_density;
};

struct BhPoint {
    double b_t = 0.0;
    double h_a_per_m = 0.0;
};

struct TeachingReport {
    std::string schema_version = "talvex.teaching_field.v1";
    std::string fixture;
    bool steel_return = false;
    std::string steel_shape;
    double steel_center_x_mm = 0.0;
    double steel_center_y_mm = 0.0;
    double magnet_center_x_mm = 0.0;
    double magnet_center_y_mm = 0.0;
    double magnet_angle_deg = 0.0;
    bool magnet2_enabled = false;
    double magnet2_center_x_mm = 0.0;
    double magnet2_center_y_mm = 0.0;
    double magnet2_angle_deg = 0.0;
    double steel_angle_deg = 0.0;
    double wire_current_a = 0.0;
    bool solved = false;
    TeachingConfigSummary config_summary;
    TeachingMeshInfo mesh_info;
    std::vector<std::array<double, 2>> nodes_mm;
    // Each triple holds zero-based indices into nodes_mm; regions runs parallel to this list.
    std::vector<std::array<uint64_t, 3>> triangles;
    std::vector<std::string> regions;
    uint32_t n_pole_pitches = 1;
    double total_span_deg = 360.0;
    // Elapsed milliseconds; 64 bits hold any duration a run can take.
    uint64_t generation_time_ms = 0;
    // One value per node, while the three element lists have one per triangle; all four stay empty
    // when solved is false.
    std::vector<double> az_nodal;
    std::vector<double> element_b_mag_t;
    std::vector<double> element_bx_t;
    std::vector<double> element_by_t;
    std::optional<TeachingMetrics> metrics;
    // Set but empty when an iron fixture's curve can't be found; unset for fixtures without iron.
    std::optional<std::vector<BhPoint>> bh_curve;
};

void to_json(json::Sink& s, const TeachingConfigSummary& c);
void to_json(json::Sink& s, const TeachingMeshInfo& m);
void to_json(json::Sink& s, const BhPoint& p);
void to_json(json::Sink& s, const TeachingReport& r);

// Pretty text (two-space indent, one member or element per line), no trailing newline.
Result<std::string, json::Error> write_teaching_report(const TeachingReport& report);

}  // namespace strovane::teaching
