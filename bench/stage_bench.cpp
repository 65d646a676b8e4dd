// How each stage of a linear single-angle motor run grows with the mesh: the
// time of every stage but the direct solve on one thread, the smallest of
// --reps runs of each, for one or more solve mesh artifacts of one family,
// and each stage's exponent p (time ~ n^p, n triangles) from each mesh to the
// next beside n log n's. One thread, so that a stage's time is its work and
// its memory traffic, not the pool's share of it; the stages run in the
// order of a run, each on the previous one's output, on the program's heap
// set-up. Every round of every mesh runs in a process of its own, as the
// program meets a mesh: in one process a mesh would find the heap as the
// rounds before left it (the larger mesh's parse, its reserve used up by
// then, took fresh 4 KiB mappings and copied every list it grew, 1.4-2x its
// own time).
//
//   VOLNIX_STROVANE_LINEAR_STEEL_MU_REL=1000 stage_bench CONFIG MESH [MESH ...] [--reps N]
//
// Stages: parse (the artifact document, read into memory first), context
// (the mesh checks, centroids, slot areas), angle set-up (the working mesh
// and its rotor tags, the problem, its field problem and checks, the
// prepared structure: the matrix pattern and each triangle's slots),
// assembly (sources, stiffness, constraints), post-processing (the field
// summary: every torque method, flux linkages, peaks) and report (written
// as the program writes it, to a file in the temporary folder, then removed).
#include <oneapi/tbb/global_control.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/memory.hpp"
#include "motor/config.hpp"
#include "run_config/files.hpp"
#include "schema/envelope.hpp"
#include "solve/drivers/report.hpp"
#include "solve/nonlinear/angle.hpp"
#include "solve/nonlinear/field_problem_bridge.hpp"
#include "solve/problem/context.hpp"
#include "solve/problem/linear.hpp"
#include "solve/problem/problem.hpp"
#include "solve/problem/rotor_regions.hpp"
#include "solve/problem/settings.hpp"
#include "support/files.hpp"

namespace {

using namespace strovane;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

constexpr const char* kStages[] = {"parse", "context", "angle set-up", "assembly", "post-processing", "report"};
constexpr size_t kStageCount = std::size(kStages);

struct Times {
    size_t triangles = 0;
    double ms[kStageCount] = {};
};

// The angle's set-up as the run takes it, stage by stage, and its assembly.
bool set_up_and_assemble(const motor::MotorConfig& cfg, const solve::context::SolveContext& ctx,
                         const sources::Excitation& excitation, Times& t) {
    auto clock = Clock::now();
    mesh::TriMesh working = ctx.mesh;
    auto tags = solve::rotated_rotor_regions(ctx, cfg, 0.0);
    if (!tags) return std::fprintf(stderr, "tags: %s\n", tags.error().c_str()), false;
    working.regions = std::move(*tags);
    auto problem = solve::problem::SolveProblem::from_prepared_mesh(ctx, cfg, std::move(working), excitation);
    if (!problem) return std::fprintf(stderr, "problem: %s\n", problem.error().display().c_str()), false;
    const auto settings = solve::resolve_angle_solve_settings(cfg, problem->is_nonlinear());
    std::vector<size_t> dirichlet;
    std::vector<field::PairedBoundary> couplings;
    const uint32_t npp = ctx.n_pole_pitches;
    solve::angle_detail::angle_constraints(problem->mesh, npp, dirichlet, couplings);
    std::optional<field::PreparedFieldSystem> own;
    const field::PreparedFieldSystem* prepared = nullptr;
    {
        const auto fp = solve::angle_detail::generic_problem(*problem, npp, problem->materials, std::nullopt, dirichlet,
                                                             couplings, settings, std::nullopt);
        if (auto v = fp.validate(field::IslandCheck::DoneByCaller); !v)
            return std::fprintf(stderr, "validate: %s\n", v.error().c_str()), false;
        if (auto s = solve::angle_detail::acquire_prepared_system(fp, false, nullptr, nullptr, own, prepared); !s)
            return std::fprintf(stderr, "prepared: %s\n", s.error().c_str()), false;
    }
    t.ms[2] = ms_since(clock);

    clock = Clock::now();
    solve::ConstrainedSystem system;
    const solve::MotorSystem motor_system{.mesh = &problem->mesh,
                                          .n_pole_pitches = npp,
                                          .current_density = problem->current_density_a_per_m2,
                                          .prepared = prepared};
    if (auto s = solve::assemble_constrained_system(motor_system, problem->materials, system, nullptr, nullptr); !s)
        return std::fprintf(stderr, "assembly: %s\n", s.error().c_str()), false;
    t.ms[3] = ms_since(clock);

    return true;
}

// One run of every stage; false (with a line on stderr) when one fails.
bool run_once(const motor::MotorConfig& cfg, const std::string& text, const std::string& report_path, Times& t) {
    // The heap warmed as the program warms it before its parse and its set-up.
    common::warm_heap(2 * text.size());
    auto clock = Clock::now();
    auto artifact = solve::types::read_solve_mesh_artifact_document(text);
    t.ms[0] = ms_since(clock);
    if (!artifact) return std::fprintf(stderr, "parse: %s\n", artifact.error().display().c_str()), false;
    t.triangles = artifact->mesh.triangles.size();

    clock = Clock::now();
    auto ctx = solve::context::setup_context(cfg, std::move(*artifact));
    t.ms[1] = ms_since(clock);
    if (!ctx) return std::fprintf(stderr, "context: %s\n", ctx.error().c_str()), false;
    const sources::Excitation excitation{.rotor_angle_rad = 0.0,
                                         .current_angle_deg = ctx->source_current_angle_deg - 90.0,
                                         .amplitude_a = ctx->phase_current_peak_a};

    common::warm_heap(350 * ctx->mesh.triangles.size());
    if (!set_up_and_assemble(cfg, *ctx, excitation, t)) return false;

    // The solve itself (its own set-up and assembly again, untimed), then
    // its field summary and the report.
    auto solved = solve::solve_at_angle_unsummarized(*ctx, cfg, false, {}, excitation, nullptr);
    if (!solved) return std::fprintf(stderr, "solve: %s\n", solved.error().c_str()), false;
    clock = Clock::now();
    solved->summarize(solved->solution);
    t.ms[4] = ms_since(clock);

    clock = Clock::now();
    solve::SolveReport report;
    report.mesh_info = ctx->mesh.info;
    report.results = std::move(solved->solution.field_summary);
    report.field_plot =
        solve::field_plot_data_for_context(std::move(*ctx), ctx->mesh.regions, std::move(solved->solution.az));
    common::release_free_heap();
    const auto e = schema::envelope("stage_bench.json", "", "solve_report", std::move(report));
    auto written =
        run_config::write_report(report_path, [&e](json::PrettyWriter& w) -> Result<void, run_config::RunError> {
            STROVANE_TRY_VOID(schema::render_into(w, e));
            return {};
        });
    t.ms[5] = ms_since(clock);
    std::remove(report_path.c_str());
    if (!written) return std::fprintf(stderr, "report: not written\n"), false;
    return true;
}

// One run of one mesh in a child process, its times read back through a
// pipe; false when the child fails or dies.
bool run_in_child(const std::string& config_path, const std::string& mesh_path, const std::string& report_path,
                  Times& t) {
    int fd[2];
    if (::pipe(fd) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::close(fd[0]);
        // The program's own heap set-up: released memory stays for the next
        // stage, as it does within a run.
        common::prepare_process_heap();
        const tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
        auto cfg = motor::read_motor_config_document(testing::read_file(config_path));
        if (!cfg) std::fprintf(stderr, "config: %s\n", cfg.error().display().c_str()), std::_Exit(2);
        const std::string text = testing::read_file(mesh_path);
        Times mine;
        if (!run_once(*cfg, text, report_path, mine)) std::_Exit(1);
        const bool sent = ::write(fd[1], &mine, sizeof mine) == static_cast<ssize_t>(sizeof mine);
        std::_Exit(sent ? 0 : 1);
    }
    ::close(fd[1]);
    const bool got = ::read(fd[0], &t, sizeof t) == static_cast<ssize_t>(sizeof t);
    ::close(fd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> meshes;
    int reps = 3;
    std::string config_path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--reps" && i + 1 < argc) reps = std::max(1, std::atoi(argv[++i]));
        else if (config_path.empty()) config_path = a;
        else meshes.push_back(a);
    }
    if (config_path.empty() || meshes.empty()) {
        std::fprintf(stderr, "usage: stage_bench CONFIG MESH [MESH ...] [--reps N]\n");
        return 2;
    }
    const std::string report_path = (std::filesystem::temp_directory_path() / "stage_bench_report.json").string();

    // Rounds over the meshes in turn, so that a slow spell of the machine
    // touches every mesh alike; each stage keeps its smallest time.
    std::vector<Times> best(meshes.size());
    for (auto& b : best)
        for (double& m : b.ms) m = INFINITY;
    for (int r = 0; r < reps; ++r) {
        for (size_t m = 0; m < meshes.size(); ++m) {
            Times t;
            if (!run_in_child(config_path, meshes[m], report_path, t))
                return std::fprintf(stderr, "%s: the run failed\n", meshes[m].c_str()), 1;
            best[m].triangles = t.triangles;
            for (size_t s = 0; s < kStageCount; ++s) best[m].ms[s] = std::min(best[m].ms[s], t.ms[s]);
        }
    }

    std::printf("%-12s", "triangles");
    for (const char* s : kStages) std::printf(" %15s", s);
    std::printf("\n");
    for (const auto& b : best) {
        std::printf("%-12zu", b.triangles);
        for (double ms : b.ms) std::printf(" %12.2f ms", ms);
        std::printf("\n");
    }
    for (size_t m = 1; m < best.size(); ++m) {
        const double n0 = static_cast<double>(best[m - 1].triangles), n1 = static_cast<double>(best[m].triangles);
        const double step = std::log(n1 / n0);
        std::printf("%zu -> %zu: n log n %.2f |", best[m - 1].triangles, best[m].triangles,
                    std::log(n1 * std::log(n1) / (n0 * std::log(n0))) / step);
        for (size_t s = 0; s < kStageCount; ++s)
            std::printf(" %s %.2f", kStages[s], std::log(best[m].ms[s] / best[m - 1].ms[s]) / step);
        std::printf("\n");
    }
    return 0;
}
