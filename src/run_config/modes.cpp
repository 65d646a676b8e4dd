#include "run_config/modes.hpp"

#include <optional>
#include <string>
#include <vector>

#include "common/memory.hpp"
#include "common/numeric.hpp"
#include "common/stdio.hpp"
#include "common/text.hpp"
#include "field/document.hpp"
#include "field/solve.hpp"
#include "json/members.hpp"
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

// A document of the run and the role it plays, for the line said before
// its error: the error itself (a system error, a JSON error) names no file.
struct Document {
    std::string_view what;    // "the motor configuration"
    std::string_view option;  // the option that named it, "" for the document argument
    const std::string& path;  // as typed
};

void say_cannot(std::string_view verb, const Document& d) {
    std::string line = "strovane: cannot " + std::string(verb) + " " + std::string(d.what) + " '" + d.path + "'";
    if (!d.option.empty()) line += " (" + std::string(d.option) + ")";
    stdio::stderr_line(line);
}

Result<std::string, RunError> read_named(const Document& d) {
    auto text = read_document(d.path);
    if (!text.ok()) say_cannot("read", d);
    return text;
}

template <class T>
Result<T, RunError> parsed_named(Result<T, json::Error> read, const Document& d) {
    if (!read.ok()) {
        say_cannot("parse", d);
        return fail(RunError(std::move(read).error()));
    }
    return std::move(*read);
}

void warn_unknown_members(const std::vector<json::UnknownMember>& unknown, std::string_view of) {
    for (const json::UnknownMember& m : unknown) {
        std::string line = "strovane: warning: unknown member '" + m.path + "' of the " + std::string(of) + " skipped";
        if (!m.nearest.empty()) line += " (did you mean '" + m.nearest + "'?)";
        stdio::stderr_line(line);
    }
}

// The lines that say, before a runner's error, what the user can do about it.
void advise_on_runner_error(const std::string& message, const motor::MotorConfig& config) {
    if (message == solve::context::native_mesh_generation_removed_error()) {
        stdio::stderr_line(
            "strovane: mesh a surface-magnet configuration with tools/mesh/spm_gmsh.py CONFIG -o MESH.json (see "
            "tools/mesh/README.md) and pass --mesh-input MESH.json; tools/mesh/spm_gmsh_batch.py writes a "
            "--batch-input document of meshes at several rotor angles");
    }
    const std::string topology = text::ascii_lower(config.topology);
    if (topology != "spm" && topology != "ipm" && message.find("strovane topology '") != std::string::npos) {
        stdio::stderr_line("strovane: topology '" + config.topology +
                           "' is not one the solver knows: 'spm' (surface magnets) or 'ipm' (interior magnets, on a "
                           "Gmsh mesh drawn at the rotor angle), in any letter case");
    }
}

template <class T>
Result<T, RunError> advised(Result<T> result, const motor::MotorConfig& config) {
    if (!result.ok()) {
        advise_on_runner_error(result.error(), config);
        return fail(RunError(std::move(result).error()));
    }
    return std::move(*result);
}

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
    auto written = write_report(*options.output, [&e](json::PrettyWriter& w) -> Result<void, RunError> {
        STROVANE_TRY_VOID(schema::render_into(w, e));
        return {};
    });
    if (!written.ok()) say_cannot("write", Document{"the report", "-o", *options.output});
    return written;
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
    const Document fixture{"the motor configuration", "", options.fixture};
    STROVANE_TRY(std::string document, read_named(fixture));
    STROVANE_TRY(motor::MotorConfig config, parsed_named(motor::read_motor_config_document(document), fixture));
    warn_unknown_members(motor::unknown_config_members(document), "motor configuration");
    STROVANE_TRY_VOID(config.validate());
    apply_config_refinement_flags(config);

    std::optional<solve::types::SolveMeshArtifact> artifact;
    if (options.mesh_input) {
        const Document mesh{"the solve mesh artifact", "--mesh-input", *options.mesh_input};
        STROVANE_TRY(std::string mesh_text, read_named(mesh));
        // The lists read from the text take about twice its size.
        common::warm_heap(2 * mesh_text.size());
        STROVANE_TRY(auto read, parsed_named(solve::types::read_solve_mesh_artifact_document(mesh_text), mesh));
        artifact = std::move(read);
    }
    std::optional<solve::types::ImportedMeshBatchInput> batch;
    if (options.batch_input) {
        const Document jobs{"the mesh batch", "--batch-input", *options.batch_input};
        STROVANE_TRY(std::string batch_text, read_named(jobs));
        common::warm_heap(2 * batch_text.size());
        STROVANE_TRY(auto read, parsed_named(solve::types::read_imported_mesh_batch_document(batch_text), jobs));
        batch = std::move(read);
    }

    stdio::stderr_line("strovane: loading " + options.fixture + " (" + config.topology + ")");

    if (batch) {
        STROVANE_TRY(
            solve::types::ImportedMeshBatchReport report,
            advised(solve::run_imported_mesh_batch_with_workers(config, std::move(*batch), worker_setting(options)),
                    config));
        return write_enveloped(options, document, "batch_solve_reports", std::move(report));
    }

    if (options.sweep) {
        STROVANE_TRY(solve::types::SweepReport report,
                     advised(solve::run_rotor_sweep_with_mesh_and_workers(config, options.sweep_positions,
                                                                          options.sweep_span_deg,
                                                                          worker_setting(options), std::move(artifact)),
                             config));
        return write_enveloped(options, document, "sweep_report", std::move(report));
    }
    STROVANE_TRY(solve::SolveReport report,
                 advised(solve::run_magnetostatic_solve_at_angle_with_mesh(
                             config, std::move(artifact), options.rotor_angle_deg * numeric::kDegToRad),
                         config));
    return write_enveloped(options, document, "solve_report", std::move(report));
}

// Field mode: read fixture -> field document reader -> FieldProblemDocument::into_problem
//   -> "strovane: generic field solve ({fixture})" -> field::solve_with_sinks
//   -> "strovane: warning: {}" per warning -> FieldSolutionReport
//   -> write_enveloped(options, document, "field_solution_report", report).
Result<void, RunError> run_field_mode(const CliOptions& options) {
    const Document problem_document{"the field problem", "", options.fixture};
    STROVANE_TRY(std::string document, read_named(problem_document));
    STROVANE_TRY(field::FieldProblemDocument doc,
                 parsed_named(field::read_field_problem_document(document), problem_document));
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
    const Document request_document{"the teaching request", "", options.fixture};
    STROVANE_TRY(std::string document, read_named(request_document));
    STROVANE_TRY(teaching::TeachingRequest request,
                 parsed_named(teaching::read_teaching_request_document(document), request_document));
    warn_unknown_members(teaching::unknown_request_members(document), "teaching request");
    stdio::stderr_line("strovane: teaching field solve (" + options.fixture + ")");
    STROVANE_TRY(teaching::TeachingReport report, teaching::run(request));
    STROVANE_TRY(std::string text, teaching::write_teaching_report(report));
    auto written = write_rendered(options.output, std::move(text));
    if (!written.ok() && options.output) say_cannot("write", Document{"the report", "-o", *options.output});
    return written;
}

// Thermal mode: read fixture -> read_thermal_input_document
//   -> "strovane: thermal steady-state solve ({fixture})"
//   -> thermal::solve::ThermalCliInput::into_request -> thermal::solve::run_steady_state_thermal
//   -> write_enveloped(options, document, "thermal_solve_report", report).
// A --mesh-input is accepted and never opened.
Result<void, RunError> run_thermal_mode(const CliOptions& options) {
    const Document input_document{"the thermal input", "", options.fixture};
    STROVANE_TRY(std::string document, read_named(input_document));
    STROVANE_TRY(thermal::solve::ThermalCliInput input,
                 parsed_named(thermal::solve::read_thermal_input_document(document), input_document));
    stdio::stderr_line("strovane: thermal steady-state solve (" + options.fixture + ")");
    STROVANE_TRY(thermal::solve::ThermalSolveRequest request, std::move(input).into_request());
    STROVANE_TRY(thermal::types::ThermalSolveReport report, thermal::solve::run_steady_state_thermal(request));
    return write_enveloped(options, document, "thermal_solve_report", std::move(report));
}

}  // namespace strovane::run_config
