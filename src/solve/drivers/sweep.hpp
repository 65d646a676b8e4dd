#pragma once
// The rotor sweep: one motor solved at N rotor positions over an electrical
// span on one imported mesh, with a no-load pass, an optional sextant
// shortcut (sweep_sextant), an optional cogging sweep (sweep_cogging) and
// the live field stream on standard error (sweep_stream), gathered into the
// sweep report.
#include <cstdint>
#include <optional>

#include "common/result.hpp"
#include "motor/config.hpp"
#include "solve/drivers/sweep_cogging.hpp"
#include "solve/drivers/sweep_report.hpp"
#include "solve/drivers/sweep_sextant.hpp"
#include "solve/drivers/sweep_stream.hpp"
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

namespace sweep {

// Set-up rules of the sweep body.
uint32_t pole_pairs_of(const motor::MotorConfig& config);
bool no_load_pass_enabled(const motor::MotorConfig& config);
bool cogging_sweep_enabled(const motor::MotorConfig& config);
bool thd_analysis_requested(const motor::MotorConfig& config);
bool six_step_excitation(const motor::MotorConfig& config);

}  // namespace sweep
}  // namespace strovane::solve
