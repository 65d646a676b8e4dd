#pragma once
// The document steps of each run mode, after the driver has parsed the
// options, exported the switches and applied the mode's refusals and gate.
// Each reads its documents, calls its runner, renders and writes the report.
#include "common/result.hpp"
#include "run_config/error.hpp"
#include "run_config/options.hpp"

namespace strovane::run_config {

Result<void, RunError> run_magnetostatic_mode(const CliOptions& options);
Result<void, RunError> run_field_mode(const CliOptions& options);
Result<void, RunError> run_teaching_mode(const CliOptions& options);
Result<void, RunError> run_thermal_mode(const CliOptions& options);

}  // namespace strovane::run_config
