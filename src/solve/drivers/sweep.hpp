#pragma once
// The rotor sweep: one motor solved at N rotor positions over an electrical
// span on one imported mesh, with a no-load pass, an optional sextant
// shortcut, an optional cogging sweep and the live field stream on
// standard error, gathered into the sweep report.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "mesh/types.hpp"
#include "motor/config.hpp"
#include "postprocess/records.hpp"
#include "solve/problem/context.hpp"
#include "solve/drivers/sweep_report.hpp"
#include "solve/problem/types.hpp"

namespace strovane::solve {

// Sizes the worker pool, writes its line and runs the sweep body inside it.
Result<types::SweepReport> run_rotor_sweep_with_mesh_and_workers(const motor::MotorConfig& config, uint64_t positions,
                                                                 std::optional<double> sweep_span_elec_deg,
                                                                 std::optional<uint64_t> workers,
                                                                 std::optional<types::SolveMeshArtifact> mesh);

// The sweep body, run on the current pool.
Result<types::SweepReport> run_rotor_sweep_inner(const motor::MotorConfig& config, uint64_t positions,
                                                 std::optional<double> sweep_span_elec_deg,
                                                 std::optional<types::SolveMeshArtifact> mesh);

struct CoggingPositionOutcome {
    std::optional<double> torque_weighted_stress_nm;
    double elec_deg = 0.0;
    double torque_nm = 0.0;
    double torque_area_mst_nm = 0.0;
    double torque_arkkio_nm = 0.0;
    double torque_contour_inner_nm = 0.0;
    double torque_contour_outer_nm = 0.0;
};

// Live field stream switches (read at every call).
bool stream_live_field_frames_enabled();
bool stream_noload_live_field_enabled();

struct LiveFieldPlotData {
    std::vector<double> az_nodal;
    uint32_t n_pole_pitches = 0;
    double total_span_deg = 0.0;
};

struct AirgapBrBtBin {
    double mech_angle_deg = 0.0;
    double br_t = 0.0;
    double bt_t = 0.0;
    double br_bt_t2 = 0.0;
    uint64_t samples = 0;
};

struct AirgapBrBtProfile {
    double span_deg = 0.0;
    uint64_t bin_count = 0;
    uint64_t sample_count = 0;
    std::vector<AirgapBrBtBin> bins;
};

namespace sweep {

// Set-up rules of the sweep body.
uint32_t pole_pairs_of(const motor::MotorConfig& config);
bool no_load_pass_enabled(const motor::MotorConfig& config);
bool cogging_sweep_enabled(const motor::MotorConfig& config);
bool thd_analysis_requested(const motor::MotorConfig& config);
bool six_step_excitation(const motor::MotorConfig& config);

// Sextant symmetry.
struct SextantFacts {
    bool full_cycle = false;
    bool positions_divisible_by_6 = false;
    bool balanced_winding = false;
    bool remesh = false;
    bool six_step = false;
    bool eligible() const { return full_cycle && positions_divisible_by_6 && balanced_winding && !remesh && !six_step; }
};
SextantFacts sextant_facts(const motor::MotorConfig& config, uint64_t positions, double span_elec_deg);
// (a, b, c) -> (−b, −c, −a), applied `times` times.
std::array<double, 3> relabel_phases(std::array<double, 3> psi, uint64_t times);
double sextant_flux_tolerance();
double sextant_torque_tolerance();

// Live stream: frame stride (read once per sweep) and the frame-position rule.
uint64_t frame_stride(uint64_t n_solved);
bool is_frame_position(uint64_t index, uint64_t total, uint64_t stride);
// Radial/tangential air-gap profile of one solution; absent without samples.
std::optional<AirgapBrBtProfile> airgap_brbt_profile(const mesh::TriMesh& mesh,
                                                     const std::vector<mesh::Region>& regions,
                                                     const std::vector<std::array<double, 3>>& element_fields,
                                                     const mesh::AirgapBand& band);
// "VOLNIX_FIELD_MESH {...}" (without the newline).
std::string live_field_mesh_line(const context::SolveContext& context);

// Cogging sweep.
enum class CoggingPolicy { Fixed, Remesh, Auto };
enum class CoggingMethod { Arkkio, Contour, Mst, WeightedStress, WeightedStressCentered };
CoggingPolicy cogging_rotation_policy();
CoggingMethod cogging_torque_method();
const char* cogging_method_name(CoggingMethod m);
double cogging_step_deg();
// ⌈period / step⌉ saturated to an unsigned count, plus one (saturating).
uint64_t cogging_position_count(double period_deg, double step_deg);

}  // namespace sweep

void to_json(json::Sink& s, const LiveFieldPlotData& v);
void to_json(json::Sink& s, const AirgapBrBtBin& v);
void to_json(json::Sink& s, const AirgapBrBtProfile& v);

}  // namespace strovane::solve
