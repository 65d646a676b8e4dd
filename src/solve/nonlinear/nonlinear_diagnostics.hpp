#pragma once
// The nonlinear diagnostics file: pass or fail of one angle solve's
// iteration, its residual history, and for every accepted iteration the
// triangle whose permeability moved most with its field and shape.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "mesh/types.hpp"
#include "solve/nonlinear/picard.hpp"

namespace strovane::solve::nonlinear {

struct TriangleGeometryDiagnostic {
    std::array<uint64_t, 3> triangle_nodes{};
    std::array<std::array<double, 2>, 3> triangle_xy_mm{};
    std::array<double, 2> centroid_mm{};
    double area_mm2 = 0.0;
    double signed_area_mm2 = 0.0;
    std::array<double, 3> edge_lengths_mm{};
    double min_edge_mm = 0.0;
    double max_edge_mm = 0.0;
    double min_angle_deg = 0.0;
    double max_angle_deg = 0.0;
    double aspect_ratio_longest_edge_to_shortest_altitude = 0.0;
};

struct NonlinearIterationDiagnostic {
    uint64_t iteration = 0;
    double rotor_angle_deg = 0.0;
    double convergence_residual = 0.0;
    double convergence_threshold = 0.0;
    double raw_max_residual = 0.0;
    double applied_max_residual = 0.0;
    double accepted_relaxation = 0.0;
    uint64_t backtracking_attempts = 0;
    double current_density_a_per_m2 = 0.0;
    NonlinearWorstUpdate worst_update;
    TriangleGeometryDiagnostic geometry;
};

struct NonlinearDiagnosticsArtifact {
    std::string status;  // "PASS" or "FAIL"
    std::string reason;
    double rotor_angle_deg = 0.0;
    bool nonlinear_enabled = false;
    uint64_t max_iterations = 0;
    double convergence_threshold = 0.0;
    std::vector<double> residual_history;
    std::vector<NonlinearIterationDiagnostic> iterations;
};

inline constexpr const char* kStatusPass = "PASS";
inline constexpr const char* kStatusFail = "FAIL";
inline constexpr const char* kReasonConverged = "nonlinear solve converged";
inline constexpr const char* kReasonFailed = "nonlinear solve failed to converge";

void to_json(json::Sink& s, const TriangleGeometryDiagnostic& v);
void to_json(json::Sink& s, const NonlinearIterationDiagnostic& v);
void to_json(json::Sink& s, const NonlinearDiagnosticsArtifact& v);

// Shape of a triangle given by its node coordinates in metres (reported in mm).
TriangleGeometryDiagnostic triangle_geometry(const std::array<uint64_t, 3>& nodes,
                                             const std::array<mesh::Point, 3>& xy_m);

// The record of one accepted iteration; nullopt when the update names no
// worst triangle or that triangle or one of its nodes is out of range.
std::optional<NonlinearIterationDiagnostic> nonlinear_iteration_diagnostic(
    const mesh::TriMesh& mesh, std::span<const double> current_density, const MaterialUpdateSummary& update,
    uint64_t iteration, double rotor_angle_deg, double convergence_residual, double convergence_threshold,
    double accepted_relaxation, uint64_t backtracking_attempts);

// Writes the pretty document (no trailing newline). The bytes go to a
// temporary file in the same folder which is then renamed over the path, so
// concurrent writers never leave a torn or mixed file: the last rename wins.
Status write_nonlinear_diagnostics_artifact(const std::string& path, const NonlinearDiagnosticsArtifact& artifact);

}  // namespace strovane::solve::nonlinear
