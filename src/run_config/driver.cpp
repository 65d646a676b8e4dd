#include "run_config/driver.hpp"

#include <cstdlib>

#include "common/env.hpp"
#include "common/stdio.hpp"
#include "common/text.hpp"
#include "run_config/help.hpp"
#include "run_config/modes.hpp"
#include "run_config/options.hpp"

namespace strovane::run_config {
namespace {

// The only writes to the process environment besides the preconditioner
// export. They happen on the main thread before any pool or worker exists,
// so no getenv runs concurrently with them.
void export_switches(const CliOptions& o) {
    if (o.assert_symmetry) {
        ::setenv("STROVANE_ASSERT_SYMMETRY", "1", 1);
        stdio::stderr_line("strovane: assert_symmetry=on (integrator per-quadrant hard-assertions)");
    }
    if (o.field_diagnostics) {
        ::setenv("VOLNIX_STROVANE_FIELD_DIAGNOSTICS", "1", 1);
        stdio::stderr_line("strovane: field_diagnostics=on (A_z/B_r airgap spectra)");
    }
}

}  // namespace

void apply_refinement_preconditioner(std::optional<std::string_view> preconditioner) {
    if (!preconditioner || !text::is_valid_utf8(*preconditioner)) return;
    std::string choice = text::ascii_lower(text::trim_unicode(*preconditioner));
    if (choice != "ic0" && choice != "jacobi") return;
    ::setenv("STROVANE_PCG_PRECONDITIONER", choice.c_str(), 1);
    stdio::stderr_line("strovane: pcg_preconditioner=" + choice);
}

void apply_config_refinement_flags(const motor::MotorConfig& config) {
    std::optional<std::string_view> choice;
    if (config.solve_params && config.solve_params->linear_solver_preconditioner) {
        choice = *config.solve_params->linear_solver_preconditioner;
    }
    apply_refinement_preconditioner(choice);
}

Result<void, RunError> run_cli(const std::vector<std::string>& arguments) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (!text::is_valid_utf8(arguments[i])) {
            return fail(RunError("command-line argument " + std::to_string(i + 1) + " is not valid UTF-8"));
        }
    }
    auto parsed = CliOptions::from_args_and_env(arguments);
    if (!parsed.ok()) return fail(RunError(std::move(parsed).error()));
    const CliOptions& o = *parsed;

    if (o.help) {
        std::string out(help_text(o.help_topic));
        out.push_back('\n');
        stdio::write_stdout(out);
        return {};
    }

    export_switches(o);

    switch (o.mode) {
        case RunMode::Magnetostatic:
            return run_magnetostatic_mode(o);
        case RunMode::Field:
            if (o.sweep || o.mesh_input || o.batch_input) {
                return fail(RunError("field mode does not support sweep, batch, or motor mesh inputs"));
            }
            return run_field_mode(o);
        case RunMode::Teaching:
            if (o.sweep || o.mesh_input || o.batch_input) {
                return fail(RunError("teaching mode does not support sweep, batch, or imported mesh inputs"));
            }
            return run_teaching_mode(o);
        case RunMode::Thermal:
            if (!truthy_env_value(env::get("VOLNIX_THERMAL_ENABLED"))) {
                return fail(RunError("--mode thermal requires VOLNIX_THERMAL_ENABLED=1"));
            }
            if (o.sweep || o.batch_input) {
                return fail(RunError("thermal mode does not support --sweep or --batch-input yet"));
            }
            return run_thermal_mode(o);
    }
    return fail(RunError("unknown run mode"));
}

int main_entry(int argc, char** argv) {
    stdio::install_sigpipe_ignore();
    std::vector<std::string> args;
    args.reserve(argc > 1 ? static_cast<size_t>(argc - 1) : 0);
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    auto r = run_cli(args);
    if (!r.ok()) {
        stdio::stderr_line("Error: " + r.error().debug_form());
        return 1;
    }
    return 0;
}

}  // namespace strovane::run_config
