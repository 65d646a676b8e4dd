#pragma once
// The run driver: parse, help, switch exports, mode dispatch.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "motor/config.hpp"
#include "run_config/error.hpp"

namespace strovane::run_config {

// One whole run on the arguments without the program name. Returns success
// or the run's first error; it ends the process itself only when writing to
// standard output or standard error fails.
Result<void, RunError> run_cli(const std::vector<std::string>& arguments);

// Exports STROVANE_PCG_PRECONDITIONER and prints its line when the
// configuration's linear_solver_preconditioner, trimmed of Unicode White_Space
// and ASCII-lower-cased, is exactly "ic0" or "jacobi"; anything else (absent
// included) exports nothing and leaves an existing value alone.
void apply_refinement_preconditioner(std::optional<std::string_view> preconditioner);

// The same export from a validated configuration's solve parameters.
void apply_config_refinement_flags(const motor::MotorConfig& config);

// Process entry: ignores SIGPIPE, runs run_cli on argv[1..], writes
// "Error: " + debug form on failure. Returns 0; after an error line it ends
// the process itself with status 1 (no destructor runs under pool threads
// that may still be starting).
int main_entry(int argc, char** argv);

}  // namespace strovane::run_config
