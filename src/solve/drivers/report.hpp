#pragma once
// The single-angle solve report and the records it shares with the sweep
// report and the live stream: configuration summary, operating point, mesh
// header, solver facts with the optional profile, and the field plot.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mesh/types.hpp"
#include "postprocess/summary/records.hpp"
#include "solve/problem/context.hpp"
#include "solve/problem/run_records.hpp"

namespace strovane::json {
class Sink;
}

namespace strovane::solve::types {

struct FieldPlotData {
    std::vector<std::array<double, 2>> nodes_mm;
    std::vector<std::array<uint64_t, 3>> triangles;
    std::vector<mesh::Region> regions;  // written by name (region_string)
    std::vector<double> az_nodal;
    uint32_t n_pole_pitches = 0;
    double total_span_deg = 0.0;
};

void to_json(json::Sink& s, const ConfigSummary& v);
void to_json(json::Sink& s, const OperatingPointSummary& v);
void to_json(json::Sink& s, const SolveProfile& v);
void to_json(json::Sink& s, const FieldPlotData& v);

}  // namespace strovane::solve::types

namespace strovane::mesh {
void to_json(json::Sink& s, const MeshInfo& v);
}

namespace strovane::solve {

struct SolveInfo {
    uint64_t num_dofs = 0;
    uint64_t assembly_time_ms = 0;
    uint64_t solve_time_ms = 0;
    uint64_t total_time_ms = 0;
    std::string solver_method;
    double max_az = 0.0;
    double min_az = 0.0;
    bool nonlinear_enabled = false;
    uint64_t nonlinear_iterations = 0;
    std::vector<double> nonlinear_residual_history;
    std::optional<types::SolveProfile> profile;  // omitted when absent
};

struct SolveReport {
    types::ConfigSummary config_summary;
    types::OperatingPointSummary operating_point;
    mesh::MeshInfo mesh_info;
    SolveInfo solve_info;
    postprocess::summary::FieldSummary results;
    types::FieldPlotData field_plot;
};

void to_json(json::Sink& s, const SolveInfo& v);
void to_json_members(json::Sink& s, const SolveReport& r);
void to_json(json::Sink& s, const SolveReport& r);

// Report name of a region kind, "unknown" when absent.
std::string_view region_string(std::optional<mesh::Region> r);

// The field plot of the context's working mesh: nodes in mm, one region name
// per tag. The mesh's node and triangle lists are taken over, not copied: the
// context is done with once its report is made.
types::FieldPlotData field_plot_data_for_context(context::SolveContext&& context, std::vector<mesh::Region> regions,
                                                 std::vector<double> az);

}  // namespace strovane::solve
