// One rotor angle of a 4-pole, 12-slot surface-magnet motor on generated
// polar meshes of about 10k, 50k and 200k triangles, linear and saturable:
// the time of the context set-up, of the angle solve's stages (linear
// solves, field summary, energies) and of the report writing as shares of
// the run, the nonlinear iteration count, and the run against one bare
// cached direct solve of the same stiffness matrix.
//
//   ./angle_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "common/numeric.hpp"
#include "field/prepared.hpp"
#include "schema/envelope.hpp"
#include "solve/drivers/report.hpp"
#include "solve/drivers/single.hpp"
#include "solve/nonlinear/angle.hpp"
#include "solve/problem/context.hpp"
#include "solve/problem/linear.hpp"
#include "solve/problem/problem.hpp"
#include "solve/problem/rotor_regions.hpp"
#include "support/final_state.hpp"
#include "support/polar_motor.hpp"

namespace {

using namespace strovane;
using Clock = std::chrono::steady_clock;
constexpr double kPi = 3.141592653589793;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void BM_AngleRun(benchmark::State& state) {
    const uint64_t cells = static_cast<uint64_t>(state.range(0));
    const size_t split = static_cast<size_t>(state.range(1));
    const bool saturable = state.range(2) != 0;
    ::setenv("STROVANE_PROFILE", "1", 1);
    ::setenv("STROVANE_NONLINEAR_MAX_ITER", "200", 1);
    if (saturable) ::unsetenv("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL");
    else ::setenv("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL", "1000", 1);
    const auto cfg = testing::polar_motor_config();
    const auto artifact = testing::polar_motor_artifact({.cells_per_circle = cells, .rings_per_band = split});

    double setup = 0, solve = 0, write = 0, total = 0, linear = 0, summary = 0, energy = 0, bare = 0;
    uint64_t iterations = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto ctx = solve::context::setup_context(cfg, artifact);
        if (!ctx) {
            state.SkipWithError(ctx.error().c_str());
            return;
        }
        setup = ms_since(t0);
        const auto t1 = Clock::now();
        auto sol = solve::solve_at_angle(
            *ctx, cfg, false, {}, {.rotor_angle_rad = 0.0, .current_angle_deg = -90.0, .amplitude_a = 50.0}, nullptr);
        if (!sol) {
            state.SkipWithError(sol.error().c_str());
            return;
        }
        solve = ms_since(t1);
        // The field plot takes the context's mesh lists over; the final-state
        // system below still needs them.
        auto plot_ctx = *ctx;
        const auto t2 = Clock::now();
        solve::SolveReport report;
        report.mesh_info = ctx->mesh.info;
        report.results = sol->field_summary;
        report.field_plot = solve::field_plot_data_for_context(std::move(plot_ctx), ctx->mesh.regions, sol->az);
        auto text = schema::render_enveloped("bench.json", "", "solve_report", std::move(report));
        benchmark::DoNotOptimize(text);
        write = ms_since(t2);
        total = ms_since(t0);
        const auto& d = sol->diagnostics;
        iterations = d.nonlinear_iterations;
        linear = static_cast<double>(d.assembly_time_ms + d.solve_time_ms);
        summary = static_cast<double>(d.profile->postprocess_summary_ms);
        energy = static_cast<double>(d.profile->energy_summary_ms);

        // One bare cached direct solve of the final stiffness matrix.
        auto sys = testing::final_state_system(*ctx, cfg, sol->warm_start);
        std::vector<double> j(sys.mesh.triangles.size(), 0.0);
        solve::LinearSolveSettings ls;
        const solve::MotorSystem system{
            .mesh = &sys.mesh, .n_pole_pitches = 4, .current_density = j, .prepared = &sys.prepared};
        (void)solve::solve_linear_system(system, sys.materials, 1e-8, std::nullopt, ls, nullptr);
        const auto t3 = Clock::now();
        (void)solve::solve_linear_system(system, sys.materials, 1e-8, std::nullopt, ls, nullptr);
        bare = ms_since(t3);
    }
    state.counters["triangles"] = static_cast<double>(artifact.mesh.triangles.size());
    state.counters["iterations"] = static_cast<double>(iterations);
    state.counters["setup_share"] = setup / total;
    state.counters["linear_share"] = linear / total;
    state.counters["summary_share"] = summary / total;
    state.counters["energy_share"] = energy / total;
    state.counters["write_share"] = write / total;
    state.counters["solve_ms"] = solve;
    state.counters["run_over_bare_solve"] = bare > 0 ? total / bare : 0.0;
}

BENCHMARK(BM_AngleRun)
    ->Args({576, 1, 0})
    ->Args({576, 1, 1})
    ->Args({1440, 2, 0})
    ->Args({1440, 2, 1})
    ->Args({2880, 4, 0})
    ->Args({2880, 4, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
