#pragma once
// Solve context of a motor run: everything that does not depend on the rotor
// angle (working mesh in metres, centroids, air-gap band, resolved operating
// point, slot areas), built once per run and then shared read-only.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "mesh/types.hpp"
#include "motor/config.hpp"
#include "solve/problem/run_records.hpp"
#include "solve/problem/types.hpp"

namespace strovane::solve::context {

struct SolveContext {
    // The artifact as handed in; its own mesh nodes already scaled to metres.
    types::SolveMeshArtifact artifact;
    // Working copy of the artifact mesh: nodes in metres, MeshInfo radii in mm.
    mesh::TriMesh mesh;
    types::OperatingPointSummary operating_point;
    std::vector<std::array<double, 2>> element_centroids;  // metres, triangle order
    types::ConfigSummary config_summary;
    std::vector<double> slot_areas_mm2;  // one per modelled slot
    mesh::AirgapBand airgap_band;
    double phase_current_peak_a = 0.0;
    double source_current_angle_deg = 0.0;
    uint32_t rated_speed_rpm = 3000;
    uint32_t n_pole_pitches = 0;
};

// The excitation resolved from solve_params, with the values the context keeps.
struct ResolvedOperatingPoint {
    types::OperatingPointSummary summary;
    double phase_current_peak_a = 0.0;
    uint32_t rated_speed_rpm = 3000;
};

// Error of a run without a solve mesh artifact (also returned by the single-angle run).
std::string native_mesh_generation_removed_error();

// Six-step excitation is only defined for the surface-magnet model.
Status check_six_step_topology(const motor::MotorConfig& config);

// Amplitude, excitation mode, phase connection, convention, rule texts and
// current angle from the configuration; the first invalid setting fails.
Result<ResolvedOperatingPoint> resolve_operating_point(const motor::MotorConfig& config);

// The five "strovane: ..." lines that announce the resolution (without newlines).
std::vector<std::string> operating_point_lines(const types::OperatingPointSummary& op);

// A finite per-element density, or a SlotWinding contract region with a finite density.
bool artifact_has_imported_current_densities(const types::SolveMeshArtifact& artifact);

// Builds the context. `artifact` is taken over; stderr receives the five
// operating-point lines and, for a "gmsh" mesh, one slot-area line.
Result<SolveContext> setup_context(const motor::MotorConfig& config, std::optional<types::SolveMeshArtifact> artifact);

}  // namespace strovane::solve::context
