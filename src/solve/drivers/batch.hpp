#pragma once
// The imported-mesh batch: one single-angle motor solve per job, each job
// with its own solve mesh artifact and mechanical rotor angle, run in
// parallel on the worker pool; the job reports come back in document order
// as sorted JSON values.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/error.hpp"
#include "json/sink.hpp"
#include "json/value.hpp"
#include "motor/config.hpp"
#include "solve/problem/types.hpp"

namespace strovane::solve::types {

struct ImportedMeshBatchJob {
    double rotor_angle_deg = 0.0;  // mechanical
    SolveMeshArtifact solve_mesh_artifact;
};

struct ImportedMeshBatchInput {
    bool keep_first_field_plot = false;
    bool keep_all_field_plots = false;
    std::vector<ImportedMeshBatchJob> jobs;
};

struct ImportedMeshBatchReport {
    // One solve report value per job, in job order (keys sorted at every level).
    std::vector<json::Value> reports;
};

void to_json_members(json::Sink& s, const ImportedMeshBatchReport& r);
void to_json(json::Sink& s, const ImportedMeshBatchReport& r);

// The --batch-input document: an object with "jobs" (required) and the two
// keep flags (false when absent), or the array [keep_first, keep_all, jobs];
// each job an object or [rotor_angle_deg, solve_mesh_artifact]. Unknown keys
// are skipped; only white space may follow.
Result<ImportedMeshBatchInput, json::Error> read_imported_mesh_batch_document(std::string_view text);

}  // namespace strovane::solve::types

namespace strovane::solve {

// Sizes the pool from `workers` (none: the default pool; N: a dedicated pool
// of max(N, 1) threads), writes the pool line and runs the jobs. An empty job
// list fails before any pool exists.
Result<types::ImportedMeshBatchReport> run_imported_mesh_batch_with_workers(const motor::MotorConfig& config,
                                                                            types::ImportedMeshBatchInput batch,
                                                                            std::optional<uint64_t> workers);

// The batch body on the current pool: one parallel map over the jobs.
Result<types::ImportedMeshBatchReport> run_batch_jobs_in_pool(const motor::MotorConfig& config,
                                                              std::vector<types::ImportedMeshBatchJob> jobs,
                                                              bool keep_first_field_plot, bool keep_all_field_plots);

// What one job shares with the others: the job count, the completion
// counter of the progress lines and the keep flags.
struct BatchProgress {
    size_t total = 0;
    std::atomic<size_t> completed{0};
    bool keep_first_field_plot = false;
    bool keep_all_field_plots = false;
};

// One job: solve, progress line, report value with the field plot kept or removed.
Result<json::Value> run_batch_job(const motor::MotorConfig& config, size_t index, types::ImportedMeshBatchJob job,
                                  BatchProgress& progress);

}  // namespace strovane::solve
