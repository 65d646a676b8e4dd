#pragma once
// The parsed command line and the environment defaults it starts from.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "run_config/help.hpp"

namespace strovane::run_config {

enum class RunMode { Magnetostatic, Field, Teaching, Thermal };

inline constexpr std::string_view kDefaultFixture = "schemas/v1/examples/spm_4p12s_drone.json";

struct CliOptions {
    std::optional<uint64_t> workers;       // --workers N (N > 0) or VOLNIX_STROVANE_WORKERS
    std::optional<double> sweep_span_deg;  // electrical degrees; absent: the runner sweeps 360
    std::string fixture = std::string(kDefaultFixture);
    std::optional<std::string> mesh_input;
    std::optional<std::string> batch_input;
    std::optional<std::string> output;  // absent: report to standard output
    uint64_t sweep_positions = 18;
    double rotor_angle_deg = 0.0;  // mechanical degrees
    bool help = false;
    bool sweep = false;
    bool serial = false;
    bool field_diagnostics = false;
    bool assert_symmetry = false;
    RunMode mode = RunMode::Magnetostatic;
    HelpTopic help_topic = HelpTopic::Overview;
    // Lines for standard error about arguments that were skipped: each
    // argument that begins with "-" and is no option of this program.
    std::vector<std::string> warnings;

    // Reads VOLNIX_STROVANE_WORKERS, VOLNIX_STROVANE_FIELD_DIAGNOSTICS,
    // STROVANE_FIELD_DIAGNOSTICS and STROVANE_ASSERT_SYMMETRY (each once, all
    // before the arguments), then parses the arguments (program name excluded).
    // The arguments must be valid UTF-8; the driver checks that first.
    static Result<CliOptions> from_args_and_env(const std::vector<std::string>& arguments);
};

// Flag rule of the command line: false when absent, or when the value, trimmed
// of Unicode White_Space and ASCII-lower-cased, is "", "0", "no", "off" or "false".
bool truthy_env_value(const std::optional<std::string>& value);

// Worker setting handed to the sweep and batch runners: `workers` when present,
// else 1 with --serial, else absent (the runner's default pool).
std::optional<uint64_t> worker_setting(const CliOptions& options);

// Grammar checks of option values, exposed for tests. On failure the error is
// the reason text that follows the option's message prefix.
Result<uint64_t> parse_unsigned_count(std::string_view text);
Result<double> parse_decimal_float(std::string_view text);

}  // namespace strovane::run_config
