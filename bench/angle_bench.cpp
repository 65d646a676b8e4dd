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

#include "field/prepared.hpp"
#include "schema/envelope.hpp"
#include "solve/angle.hpp"
#include "solve/context.hpp"
#include "solve/linear.hpp"
#include "solve/problem.hpp"
#include "solve/report.hpp"
#include "solve/rotor_regions.hpp"
#include "solve/single.hpp"

namespace {

using namespace strovane;
using Clock = std::chrono::steady_clock;
constexpr double kPi = 3.141592653589793;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

motor::MotorConfig config() {
    motor::MotorConfig c;
    c.schema_version = "1.0";
    c.topology = "spm";
    c.stator = {60.0, 34.0, 12, 20.0, 2.0, 4.5, 4.0};
    c.rotor.OD_mm = 29.0;
    c.rotor.magnet_thickness_mm = 1.5;
    c.rotor.magnet_width_mm = 20.0;
    c.rotor.pole_count = 4;
    c.winding.type = "distributed";
    c.winding.turns_per_coil = 20;
    c.winding.layers = 1;
    c.winding.parallel_paths = 1;
    c.materials.stator_steel = "M350-50A";
    c.materials.rotor_steel = "M350-50A";
    c.materials.magnet_grade = "N42";
    c.materials.conductor = "copper";
    return c;
}

double offset_from_axis(double centre_deg, double pitch) {
    const double u = centre_deg / pitch;
    return std::fabs(u - std::round(u)) * pitch;
}

// Full-circle polar mesh (mm): nine radial bands each split into `split`
// rings, `cells` angular cells; magnets +-37.5 degrees about the pole axes,
// slots +-7.5 degrees about the slot axes.
solve::types::SolveMeshArtifact polar_motor(uint64_t cells, size_t split) {
    const std::vector<double> bands = {5.0, 10.0, 14.5, 16.0, 16.5, 17.0, 21.5, 26.0, 28.0, 30.0};
    std::vector<double> radii;
    for (size_t b = 0; b + 1 < bands.size(); ++b)
        for (size_t k = 0; k < split; ++k)
            radii.push_back(bands[b] + (bands[b + 1] - bands[b]) * static_cast<double>(k) / static_cast<double>(split));
    radii.push_back(bands.back());
    const double cell_deg = 360.0 / static_cast<double>(cells);
    mesh::TriMesh m;
    for (double r : radii)
        for (uint64_t j = 0; j < cells; ++j) {
            const double a = static_cast<double>(j) * cell_deg * kPi / 180.0;
            m.nodes.push_back({r * std::cos(a), r * std::sin(a)});
        }
    auto node = [&](size_t ring, uint64_t j) { return ring * cells + (j % cells); };
    for (size_t ring = 0; ring + 1 < radii.size(); ++ring) {
        const double r_mid = 0.5 * (radii[ring] + radii[ring + 1]);
        for (uint64_t j = 0; j < cells; ++j) {
            const double centre = (static_cast<double>(j) + 0.5) * cell_deg;
            mesh::Region region;
            if (r_mid < 14.5) region = mesh::Region::RotorCore;
            else if (r_mid < 16.0)
                region = offset_from_axis(centre, 90.0) <= 37.5 ? mesh::Region::Magnet : mesh::Region::Airgap;
            else if (r_mid < 17.0) region = mesh::Region::Airgap;
            else if (r_mid < 26.0)
                region = offset_from_axis(centre, 30.0) <= 7.5 ? mesh::Region::SlotWinding : mesh::Region::StatorTooth;
            else region = mesh::Region::StatorYoke;
            const uint64_t a = node(ring, j), b = node(ring, j + 1), c = node(ring + 1, j + 1), d = node(ring + 1, j);
            m.triangles.push_back({a, b, c});
            m.triangles.push_back({a, c, d});
            m.regions.push_back(region);
            m.regions.push_back(region);
        }
    }
    for (uint64_t j = 0; j < cells; ++j) m.boundary_nodes.push_back(node(radii.size() - 1, j));
    auto& info = m.info;
    info.num_nodes = m.nodes.size();
    info.num_triangles = m.triangles.size();
    info.pole_pitch_deg = 90.0;
    info.n_pole_pitches = 4;
    info.total_span_deg = 360.0;
    info.angular_divisions = cells;
    info.radial_rings = radii.size() - 1;
    info.mesh_density = "bench";
    info.airgap_inner_radius_mm = 16.0;
    info.airgap_outer_radius_mm = 17.0;
    info.magnet_outer_radius_mm = 16.0;
    info.magnet_embrace = 20.0 / (15.25 * kPi / 2.0);
    info.stator_inner_radius_mm = 17.0;
    info.stator_slot_outer_radius_mm = 26.0;
    info.stator_outer_radius_mm = 30.0;
    solve::types::SolveMeshArtifact art;
    art.mesh = std::move(m);
    art.rotor_angle_mech_deg = 0.0;
    return art;
}

void BM_AngleRun(benchmark::State& state) {
    const uint64_t cells = static_cast<uint64_t>(state.range(0));
    const size_t split = static_cast<size_t>(state.range(1));
    const bool saturable = state.range(2) != 0;
    ::setenv("STROVANE_PROFILE", "1", 1);
    ::setenv("STROVANE_NONLINEAR_MAX_ITER", "200", 1);
    if (saturable) ::unsetenv("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL");
    else ::setenv("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL", "1000", 1);
    const auto cfg = config();
    const auto artifact = polar_motor(cells, split);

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
        auto sol = solve::solve_at_angle(*ctx, cfg, false, std::nullopt, std::nullopt, 0.0, -90.0, 50.0, nullptr);
        if (!sol) {
            state.SkipWithError(sol.error().c_str());
            return;
        }
        solve = ms_since(t1);
        const auto t2 = Clock::now();
        solve::SolveReport report;
        report.mesh_info = ctx->mesh.info;
        report.results = sol->field_summary;
        report.field_plot = solve::field_plot_data_for_context(*ctx, ctx->mesh.regions, sol->az);
        auto text = schema::render_enveloped("bench.json", "solve_report", std::move(report));
        benchmark::DoNotOptimize(text);
        write = ms_since(t2);
        total = ms_since(t0);
        const auto& d = sol->diagnostics;
        iterations = d.nonlinear_iterations;
        linear = static_cast<double>(d.assembly_time_ms + d.solve_time_ms);
        summary = static_cast<double>(d.profile->postprocess_summary_ms);
        energy = static_cast<double>(d.profile->energy_summary_ms);

        // One bare cached direct solve of the final stiffness matrix.
        std::vector<materials::MaterialProps> mats(sol->warm_start.size());
        for (size_t i = 0; i < mats.size(); ++i) {
            mats[i].mu_r = sol->warm_start[i];
            mats[i].nu = 1.0 / (materials::kMu0 * mats[i].mu_r);
        }
        mesh::TriMesh m = ctx->mesh;
        auto tags = solve::rotated_rotor_regions(m.regions, ctx->element_centroids, cfg, 0.0);
        m.regions = *tags;
        field::MagnetostaticProblem fp;
        fp.nodes = m.nodes;
        for (const auto& t : m.triangles) fp.triangles.push_back({t[0], t[1], t[2]});
        field::BoundarySet b;
        b.dirichlet_az_zero_nodes = solve::outer_dirichlet_boundary_nodes(m);
        auto prepared = field::PreparedFieldSystem::create(fp, b);
        std::vector<double> j(m.triangles.size(), 0.0);
        solve::LinearSolveSettings ls;
        (void)solve::solve_linear_system(m, 4, mats, j, 1e-8, std::nullopt, std::nullopt, &*prepared, ls, nullptr);
        const auto t3 = Clock::now();
        (void)solve::solve_linear_system(m, 4, mats, j, 1e-8, std::nullopt, std::nullopt, &*prepared, ls, nullptr);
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
