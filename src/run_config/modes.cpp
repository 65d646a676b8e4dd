#include "run_config/modes.hpp"

#include <optional>

#include "common/memory.hpp"
#include "common/numeric.hpp"
#include "common/stdio.hpp"
#include "field/document.hpp"
#include "field/solve.hpp"
#include "motor/config.hpp"
#include "run_config/driver.hpp"
#include "run_config/files.hpp"
#include "schema/envelope.hpp"
#include "schema/field_solution_report.hpp"
#include "solve/drivers/batch.hpp"
#include "solve/drivers/single.hpp"
#include "solve/drivers/sweep.hpp"
#include "solve/problem/context.hpp"
#include "solve/problem/mesh_metadata.hpp"
#include "solve/problem/types.hpp"
#include "teaching/report.hpp"
#include "teaching/request.hpp"
#include "teaching/run.hpp"
#include "thermal/solve.hpp"

namespace strovane::run_config {
namespace {

// Puts `report` in its envelope and writes it: to standard output as one
// text, to a file rendered straight into it. Memory the solve released goes
// back to the system first, so the report's pages and the file's cache
// pages reuse it instead of adding to the peak.
template <class R>
Result<void, RunError> write_enveloped(const CliOptions& options, std::string_view document, std::string_view kind,
                                       R report) {
    common::release_free_heap();
    const schema::EnvelopedReport<R> e = schema::envelope(options.fixture, document, kind, std::move(report));
    if (!options.output) {
        STROVANE_TRY(std::string text, schema::render_text(e));
        return write_rendered(std::nullopt, std::move(text));
    }
    return write_report(*options.output, [&e](json::PrettyWriter& w) -> Result<void, RunError> {
        STROVANE_TRY_VOID(schema::render_into(w, e));
        return {};
    });
}

}  // namespace

// Magnetostatic mode, in this order (first failure wins):
//   read fixture -> read_motor_config_document -> motor::MotorConfig::validate
//   -> apply_config_refinement_flags(config)
//   -> mesh_input: read + read_solve_mesh_artifact_document
//   -> batch_input: read + read_imported_mesh_batch_document
//   -> "strovane: loading {fixture} ({topology})"
//   -> solve::run_imported_mesh_batch_with_workers(config, batch, worker_setting(options))  [batch]
//      | solve::run_rotor_sweep_with_mesh_and_workers(config, sweep_positions, sweep_span_deg,
//                                                      worker_setting(options), mesh)    [--sweep]
//      | solve::run_magnetostatic_solve_at_angle_with_mesh(config, mesh,
//                                                      rotor_angle_deg * numeric::kDegToRad)
//   -> write_enveloped(options, document, kind, report)
Result<void, RunError> run_magnetostatic_mode(const CliOptions& options) {
    STROVANE_TRY(std::string document, read_document(options.fixture));
    STROVANE_TRY(motor::MotorConfig config, motor::read_motor_config_document(document));
    STROVANE_TRY_VOID(config.validate());
    apply_config_refinement_flags(config);

    std::optional<solve::types::SolveMeshArtifact> artifact;
    if (options.mesh_input) {
        STROVANE_TRY(std::string mesh_text, read_document(*options.mesh_input));
        // The lists read from the text take about twice its size.
        common::warm_heap(2 * mesh_text.size());
        STROVANE_TRY(auto read, solve::types::read_solve_mesh_artifact_document(mesh_text));
        artifact = std::move(read);
    }
    std::optional<solve::types::ImportedMeshBatchInput> batch;
    if (options.batch_input) {
        STROVANE_TRY(std::string batch_text, read_document(*options.batch_input));
        common::warm_heap(2 * batch_text.size());
        STROVANE_TRY(auto read, solve::types::read_imported_mesh_batch_document(batch_text));
        batch = std::move(read);
    }

    stdio::stderr_line("strovane: loading " + options.fixture + " (" + config.topology + ")");

    if (batch) {
        STROVANE_TRY(solve::types::ImportedMeshBatchReport report,
                     solve::run_imported_mesh_batch_with_workers(config, std::move(*batch), worker_setting(options)));
        return write_enveloped(options, document, "batch_solve_reports", std::move(report));
    }

    if (options.sweep) {
        STROVANE_TRY(solve::types::SweepReport report, solve::run_rotor_sweep_with_mesh_and_workers(
                                                           config, options.sweep_positions, options.sweep_span_deg,
                                                           worker_setting(options), std::move(artifact)));
        return write_enveloped(options, document, "sweep_report", std::move(report));
    }
    STROVANE_TRY(solve::SolveReport report,
                 solve::run_magnetostatic_solve_at_angle_with_mesh(config, std::move(artifact),
                                                                   options.rotor_angle_deg * numeric::kDegToRad));
    return write_enveloped(options, document, "solve_report", std::move(report));
}

// Field mode: read fixture -> field document reader -> FieldProblemDocument::into_problem
//   -> "strovane: generic field solve ({fixture})" -> field::solve_with_sinks
//   -> "strovane: warning: {}" per warning -> FieldSolutionReport
//   -> write_enveloped(options, document, "field_solution_report", report).
Result<void, RunError> run_field_mode(const CliOptions& options) {
    STROVANE_TRY(std::string document, read_document(options.fixture));
    STROVANE_TRY(field::FieldProblemDocument doc, field::read_field_problem_document(document));
    STROVANE_TRY(field::MagnetostaticProblem problem, std::move(doc).into_problem());
    stdio::stderr_line("strovane: generic field solve (" + options.fixture + ")");
    STROVANE_TRY(field::FieldSolution solution, field::solve_with_sinks(problem));
    for (const std::string& w : solution.warnings) stdio::stderr_line("strovane: warning: " + w);
    schema::FieldSolutionReport report;
    report.solution = std::move(solution);
    return write_enveloped(options, document, "field_solution_report", std::move(report));
}

// Teaching mode: read fixture -> read_teaching_request_document
//   -> "strovane: teaching field solve ({fixture})" -> teaching::run(request)
//   -> write_teaching_report(report) (no envelope) -> write_rendered.
Result<void, RunError> run_teaching_mode(const CliOptions& options) {
    STROVANE_TRY(std::string document, read_document(options.fixture));
    STROVANE_TRY(teaching::TeachingRequest request, teaching::read_teaching_request_document(document));
    stdio::stderr_line("strovane: teaching field solve (" + options.fixture + ")");
    STROVANE_TRY(teaching::TeachingReport report, teaching::run(request));
    STROVANE_TRY(std::string text, teaching::write_teaching_report(report));
    return write_rendered(options.output, std::move(text));
}

// Thermal mode: read fixture -> read_thermal_input_document
//   -> "strovane: thermal steady-state solve ({fixture})"
//   -> thermal::solve::ThermalCliInput::into_request -> thermal::solve::run_steady_state_thermal
//   -> write_enveloped(options, document, "thermal_solve_report", report).
// A --mesh-input is accepted and never opened.
Result<void, RunError> run_thermal_mode(const CliOptions& options) {
    STROVANE_TRY(std::string document, read_document(options.fixture));
    STROVANE_TRY(thermal::solve::ThermalCliInput input, thermal::solve::read_thermal_input_document(document));
    stdio::stderr_line("strovane: thermal steady-state solve (" + options.fixture + ")");
    STROVANE_TRY(thermal::solve::ThermalSolveRequest request, std::move(input).into_request());
    STROVANE_TRY(thermal::types::ThermalSolveReport report, thermal::solve::run_steady_state_thermal(request));
    return write_enveloped(options, document, "thermal_solve_report", std::move(report));
}

}  // namespace strovane::run_config
