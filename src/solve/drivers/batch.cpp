/*
 * Reads a batch document, solves its jobs in parallel and gathers one JSON value per job. The
 * document reader is driven by two static record descriptions, the outer one using the inner one
 * for each job. A run goes from the pool setup to the parallel map and then to the single job,
 * with the jobs moved along at each step. The jobs share one progress record, whose counter is
 * atomic because several threads advance it. Errors come back as results through the same chain.
 */
#include "solve/drivers/batch.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "common/stdio.hpp"
#include "json/reader.hpp"
#include "solve/drivers/pool.hpp"
#include "solve/drivers/report.hpp"
#include "solve/drivers/single.hpp"

namespace strovane::solve::types {

void to_json_members(json::Sink& s, const ImportedMeshBatchReport& r) { json::member(s, "reports", r.reports); }

void to_json(json::Sink& s, const ImportedMeshBatchReport& r) {
    s.begin_object();
    to_json_members(s, r);
    s.end_object();
}

namespace {

const json::RecordDesc<ImportedMeshBatchJob>& job_desc() {
    using J = ImportedMeshBatchJob;
    // Built once, on first use, and shared by reference afterwards; C++ makes this initialisation
    // thread-safe. The entries follow the order of the array form of a job.
    static const json::RecordDesc<J> d{
        "ImportedMeshBatchJob",
        {
            json::required<J>("rotor_angle_deg",
                              [](json::Reader& r, J& j) { return json::read_into(r, j.rotor_angle_deg); }),
            json::required<J>("solve_mesh_artifact",
                              [](json::Reader& r, J& j) -> json::JStatus {
                                  auto a = SolveMeshArtifact::deserialize(r);
                                  if (!a.ok()) return fail(std::move(a).error());
                                  j.solve_mesh_artifact = std::move(a).value();
                                  return {};
                              }),
        },
        json::UnknownKeys::Ignore};
    return d;
}

const json::RecordDesc<ImportedMeshBatchInput>& input_desc() {
    using B = ImportedMeshBatchInput;
    // The same scheme for the outer object: the flags may be missing and keep the struct's false,
    // while "jobs" must be there.
    static const json::RecordDesc<B> d{
        "ImportedMeshBatchInput",
        {
            json::defaulted<B>("keep_first_field_plot",
                               [](json::Reader& r, B& b) { return json::read_into(r, b.keep_first_field_plot); }),
            json::defaulted<B>("keep_all_field_plots",
                               [](json::Reader& r, B& b) { return json::read_into(r, b.keep_all_field_plots); }),
            json::required<B>("jobs",
                              [](json::Reader& r, B& b) {
                                  return json::read_seq(r, b.jobs, [](json::Reader& rr, ImportedMeshBatchJob& j) {
                                      return json::read_record_into(rr, job_desc(), j);
                                  });
                              }),
        },
        json::UnknownKeys::Ignore};
    return d;
}

}  // namespace

Result<ImportedMeshBatchInput, json::Error> read_imported_mesh_batch_document(std::string_view text) {
    return json::read_document<ImportedMeshBatchInput>(
        text, [](json::Reader& r) { return json::read_record(r, input_desc()); });
}

}  // namespace strovane::solve::types

namespace strovane::solve {

// Runs on a pool thread, possibly beside other jobs, so it owns its job, reads the config by const
// reference and changes nothing shared but the completion counter.
Result<json::Value> run_batch_job(const motor::MotorConfig& config, size_t index, types::ImportedMeshBatchJob job,
                                  BatchProgress& progress) {
    const double angle_deg = job.rotor_angle_deg;
    // The document gives degrees and the solver takes radians. A failed solve returns here, before
    // the counter moves and before a progress line is written.
    STROVANE_TRY(SolveReport report, run_magnetostatic_solve_at_angle_with_mesh(
                                         config, std::move(job.solve_mesh_artifact), angle_deg * numeric::kDegToRad));

    // fetch_add returns the old value, so adding 1 numbers the finished jobs from 1. The number
    // tells the order of completion, not the job's index in the document.
    const size_t k = progress.completed.fetch_add(1) + 1;
    // Electrical degrees are mechanical degrees times pole pairs: 12 poles make 6 pairs, so a
    // rotor angle of 10 is shown as 60.000. The floor of 1 keeps the angle from being shown as 0
    // when the pole count is 0 or 1.
    const double pole_pairs = static_cast<double>(std::max<uint32_t>(config.rotor.pole_count / 2, 1));
    std::string line = "[";
    line += std::to_string(k);
    line += '/';
    line += std::to_string(progress.total);
    line += "] elec=";
    line += number_format::fmt_fixed(angle_deg * pole_pairs, 3);
    line += "\u00b0 contour=";
    line += number_format::fmt_fixed(report.results.torque_nm, 6);
    line += "Nm";
    stdio::stderr_line(line);

    // Goes by the document index, not by completion, so the same job keeps its plot whichever
    // thread finishes first.
    const bool keep = progress.keep_all_field_plots || (index == 0 && progress.keep_first_field_plot);
    // The report becomes a JSON tree rather than text, which allows a single key to be taken out
    // afterwards.
    json::Value value = json::to_value(report);
    json::Object* members = value.as_object();
    if (members == nullptr)
        return fail(std::string("failed to serialize batch solve report: the report value is not an object"));
    if (!keep) members->erase("field_plot");
    return value;
}

Result<types::ImportedMeshBatchReport> run_batch_jobs_in_pool(const motor::MotorConfig& config,
                                                              std::vector<types::ImportedMeshBatchJob> jobs,
                                                              bool keep_first_field_plot, bool keep_all_field_plots) {
    // Lives on this stack frame and is handed to the jobs by reference, so the map has to finish
    // before this function returns. The flags and the total are set before it starts and only read
    // from then on.
    BatchProgress progress;
    progress.total = jobs.size();
    progress.keep_first_field_plot = keep_first_field_plot;
    progress.keep_all_field_plots = keep_all_field_plots;

    // Each item carries its document index, which decides the keep rule.
    std::vector<std::pair<size_t, types::ImportedMeshBatchJob>> items;
    items.reserve(jobs.size());
    // Moves each mesh artifact out of jobs; what clear() drops afterwards are emptied shells.
    for (size_t i = 0; i < jobs.size(); ++i) items.emplace_back(i, std::move(jobs[i]));
    jobs.clear();

    // The map returns the values in item order, which is the job order.
    STROVANE_TRY(std::vector<json::Value> values,
                 parallel_try_map(std::move(items), [&](std::pair<size_t, types::ImportedMeshBatchJob>&& item) {
                     return run_batch_job(config, item.first, std::move(item.second), progress);
                 }));
    types::ImportedMeshBatchReport report;
    report.reports = std::move(values);
    return report;
}

Result<types::ImportedMeshBatchReport> run_imported_mesh_batch_with_workers(const motor::MotorConfig& config,
                                                                            types::ImportedMeshBatchInput batch,
                                                                            std::optional<uint64_t> workers) {
    if (batch.jobs.empty()) return fail(std::string("imported mesh batch must include at least one job"));
    // Taken now because the pool body below moves batch.jobs away.
    const size_t job_count = batch.jobs.size();
    const auto line = [job_count](const PoolInfo& p) {
        if (!p.dedicated)
            return "strovane: imported mesh batch on the default thread pool (" + std::to_string(p.threads) +
                   " threads, " + std::to_string(p.host_cores) + " host cores, " + std::to_string(job_count) + " jobs)";
        return "strovane: imported mesh batch on a dedicated pool of " + std::to_string(p.threads) + " threads (" +
               std::to_string(p.host_cores) + " host cores, " + std::to_string(job_count) + " jobs)";
    };
    // The pool body returns nothing, so its outcome is carried out through this variable. A pool
    // failure returns through the macro, whereas a job failure is stored inside the result.
    std::optional<Result<types::ImportedMeshBatchReport>> result;
    STROVANE_TRY_VOID(run_in_worker_pool(workers, line, [&] {
        result.emplace(run_batch_jobs_in_pool(config, std::move(batch.jobs), batch.keep_first_field_plot,
                                              batch.keep_all_field_plots));
    }));
    // Relies on the body having run whenever run_in_worker_pool reports success; otherwise the
    // optional would be empty.
    return std::move(*result);
}

}  // namespace strovane::solve
