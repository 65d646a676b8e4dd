#pragma once
// The cogging stage of a rotor sweep: a zero-current sweep over one cogging
// period, its torque waveforms by every method and the selected one.
#include <cstdint>
#include <optional>

#include "common/result.hpp"
#include "motor/config.hpp"
#include "solve/drivers/sweep_report.hpp"
#include "solve/nonlinear/angle.hpp"
#include "solve/problem/context.hpp"

namespace strovane::solve {

struct CoggingPositionOutcome {
    std::optional<double> torque_weighted_stress_nm;
    double elec_deg = 0.0;
    double torque_nm = 0.0;
    double torque_area_mst_nm = 0.0;
    double torque_arkkio_nm = 0.0;
    double torque_contour_inner_nm = 0.0;
    double torque_contour_outer_nm = 0.0;
};

namespace sweep {

enum class CoggingPolicy { Fixed, Remesh, Auto };
enum class CoggingMethod { Arkkio, Contour, Mst, WeightedStress, WeightedStressCentered };
CoggingPolicy cogging_rotation_policy();
CoggingMethod cogging_torque_method();
const char* cogging_method_name(CoggingMethod m);
double cogging_step_deg();
// ⌈period / step⌉ saturated to an unsigned count, plus one (saturating).
uint64_t cogging_position_count(double period_deg, double step_deg);

// The zero-current sweep over one cogging period; fills the cogging members
// of the waveforms.
Status run_cogging_stage(const motor::MotorConfig& config, const context::SolveContext& ctx, uint32_t pole_pairs,
                         types::SweepWaveforms& w, SharedAngleResources& resources);

}  // namespace sweep
}  // namespace strovane::solve
