#include "solve/drivers/sweep.hpp"

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>

#include <oneapi/tbb/task_group.h>

#include "common/env.hpp"
#include "common/memory.hpp"
#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "common/parallel.hpp"
#include "common/stdio.hpp"
#include "postprocess/airgap_locator.hpp"
#include "postprocess/full_coverage.hpp"
#include "solve/drivers/metrics.hpp"
#include "solve/drivers/pool.hpp"
#include "solve/drivers/sweep_alias.hpp"
#include "solve/drivers/sweep_stage.hpp"
#include "solve/nonlinear/angle.hpp"
#include "solve/problem/env.hpp"
#include "sources/excitation.hpp"

namespace strovane::solve {

namespace sweep::stage {

AngleProgressContext progress_context(const char* parent, const char* kind, uint64_t index, uint64_t total,
                                      double elec_deg, const std::shared_ptr<std::atomic<uint64_t>>& counter) {
    AngleProgressContext p;
    p.parent_stage = parent;
    p.solve_kind = kind;
    p.completed_positions = counter;
    p.position_index = index;
    p.total_positions = total;
    p.elec_deg = elec_deg;
    return p;
}

LoadedPositionRecord keep_loaded(const postprocess::summary::FieldSummary& s) {
    const auto& e = s.energy_functional;
    LoadedPositionRecord r;
    r.torque_nm = s.torque_nm;
    r.torque_area_mst_nm = s.torque_area_mst_nm;
    r.torque_arkkio_nm = s.torque_arkkio_nm;
    r.torque_weighted_stress_nm = s.torque_weighted_stress_nm;
    r.energy = {.field_energy_j = e.field_energy_j,
                .field_energy_by_region_j = e.field_energy_by_region_j,
                .field_energy_magnet_detail_j = e.field_energy_magnet_detail_j,
                .current_source_work_j = e.current_source_work_j,
                .pm_source_work_j = e.pm_source_work_j,
                .pm_source_work_magnet_detail_j = e.pm_source_work_magnet_detail_j,
                .pm_self_energy_j = e.pm_self_energy_j,
                .potential_energy_j = e.potential_energy_j,
                .potential_energy_with_pm_self_j = e.potential_energy_with_pm_self_j,
                .coenergy_j = e.coenergy_j,
                .coenergy_by_region_j = e.coenergy_by_region_j,
                .coenergy_magnet_detail_j = e.coenergy_magnet_detail_j};
    r.source_current_angle_deg = s.source_current_angle_deg;
    r.phase_current_a = s.phase_current_a;
    r.slot_excitation_contributions = s.slot_excitation_contributions;
    r.flux_linkage_wb = {s.flux_linkage_a_wb, s.flux_linkage_b_wb, s.flux_linkage_c_wb};
    return r;
}

NoLoadPositionRecord keep_no_load(const postprocess::summary::FieldSummary& s) {
    return {.flux_linkage_wb = {s.flux_linkage_a_wb, s.flux_linkage_b_wb, s.flux_linkage_c_wb}};
}

AngleSeed angle_seed(const std::optional<SeedState>& seed) {
    if (!seed) return {};
    return {.warm_start = std::span<const double>(seed->warm_start),
            .initial_guess = std::span<const double>(seed->az)};
}

namespace {

using numeric::kPi;
using postprocess::summary::FieldSummary;

double position_elec_deg(const SweepShared& sh, uint64_t i) { return static_cast<double>(i) * sh.step; }

double position_rotor_rad(const SweepShared& sh, uint64_t i) {
    return position_elec_deg(sh, i) * kPi / 180.0 / static_cast<double>(sh.pole_pairs);
}

// What the first step of a position hands the second: the loaded solve's
// A_z and permeabilities (the no-load solve starts from them), its
// diagnostics, the record the position keeps and, at a live-frame position,
// what its frame takes from the loaded solve. Its field summary is already
// reduced to that record and its element fields to the frame's air-gap
// profile, so a position waiting for its second step holds two vectors over
// the nodes and triangles, not the solve's problem, fields and debug records.
struct LoadedStep {
    AngleSolution solution;  // field summary and element fields empty
    LoadedPositionRecord record;
    std::optional<LoadedFrame> frame;
};

// The first step of a position: its loaded solve from the seed, then its
// post-processing and the torque check.
Result<LoadedStep> solve_loaded(const SweepShared& sh, uint64_t i, uint64_t total) {
    const auto& ctx = sh.ctx;
    const double elec = position_elec_deg(sh, i);
    const double rotor = position_rotor_rad(sh, i);
    const double source_angle = elec - 90.0 + ctx.source_current_angle_deg;
    const auto progress = progress_context("strovane_sweep", "loaded", i + 1, total, elec, sh.completed);
    const sources::Excitation excitation{
        .rotor_angle_rad = rotor, .current_angle_deg = source_angle, .amplitude_a = ctx.phase_current_peak_a};
    STROVANE_TRY(UnsummarizedAngle loaded, solve_at_angle_unsummarized(ctx, sh.config, false, angle_seed(sh.seed),
                                                                       excitation, &progress, sh.resources));
    loaded.summarize(loaded.solution);
    loaded.summarize = nullptr;  // lets the solve's problem and materials go
    STROVANE_TRY_VOID(check_torque_computed(loaded.solution.field_summary, rotor));
    LoadedStep step{.solution = std::move(loaded.solution), .record = {}, .frame = std::nullopt};
    step.record = keep_loaded(step.solution.field_summary);
    step.solution.field_summary = {};
    if (sweep::is_frame_position(i, total, sh.stride)) step.frame = loaded_frame(sh, step.solution, rotor);
    std::vector<assembly::ElementField>().swap(step.solution.element_fields);
    return step;
}

// The second step: the no-load solve from the loaded one, its
// post-processing, then the progress line and the live frame.
Result<PositionOutcome> finish_position(const SweepShared& sh, uint64_t i, uint64_t total, LoadedStep first) {
    const auto& ctx = sh.ctx;
    const double elec = position_elec_deg(sh, i);
    const double rotor = position_rotor_rad(sh, i);
    const AngleSolution& loaded = first.solution;
    std::optional<AngleSolution> no_load;
    if (sh.no_load_pass) {
        const auto nl_progress = progress_context("strovane_sweep", "no_load", i + 1, total, elec, sh.completed);
        const AngleSeed from_loaded{.warm_start = std::span<const double>(loaded.warm_start),
                                    .initial_guess = std::span<const double>(loaded.az)};
        STROVANE_TRY(UnsummarizedAngle nl,
                     solve_at_angle_unsummarized(ctx, sh.config, false, from_loaded, {.rotor_angle_rad = rotor},
                                                 &nl_progress, sh.resources));
        // The loaded solve's permeabilities (and its A_z, but for a live
        // frame) seeded this solve only, and this solve's own seed nothing:
        // they go before its post-processing, the peak of the step.
        std::vector<double>().swap(first.solution.warm_start);
        if (!first.frame) std::vector<double>().swap(first.solution.az);
        std::vector<double>().swap(nl.solution.warm_start);
        nl.summarize(nl.solution);
        nl.summarize = nullptr;
        STROVANE_TRY_VOID(check_torque_computed(nl.solution.field_summary, rotor));
        // The frame reads its A_z alone.
        std::vector<assembly::ElementField>().swap(nl.solution.element_fields);
        no_load = std::move(nl.solution);
    }
    const uint64_t done = sh.completed->fetch_add(1) + 1;
    const LoadedPositionRecord& ls = first.record;
    std::string line = "  [" + u(done) + "/" + u(total) + "] elec=" + number_format::fmt_fixed(elec, 1) +
                       "° contour=" + number_format::fmt_fixed(ls.torque_nm, 4) +
                       "Nm arkkio=" + number_format::fmt_fixed(ls.torque_arkkio_nm, 4) + "Nm";
    if (no_load) {
        const FieldSummary& ns = no_load->field_summary;
        line += " Ψa_noload=" + number_format::fmt_fixed(ns.flux_linkage_a_wb, 6) +
                "Wb Ψb_noload=" + number_format::fmt_fixed(ns.flux_linkage_b_wb, 6) +
                "Wb Ψc_noload=" + number_format::fmt_fixed(ns.flux_linkage_c_wb, 6) +
                "Wb (loaded=" + u(loaded.diagnostics.solve_time_ms) +
                "ms noload=" + u(no_load->diagnostics.solve_time_ms) + "ms)";
    } else {
        line += " (loaded=" + u(loaded.diagnostics.solve_time_ms) + "ms noload=skipped)";
    }
    stdio::stderr_line(line);

    if (first.frame)
        STROVANE_TRY_VOID(
            write_live_frame(sh, *first.frame, loaded.az, no_load ? &*no_load : nullptr, done, total, elec));

    // The position keeps only its figures; its solutions and summaries go
    // with this frame.
    PositionOutcome out;
    out.elec_deg = elec;
    out.loaded_nonlinear_iterations = loaded.diagnostics.nonlinear_iterations;
    if (no_load) {
        out.no_load = keep_no_load(no_load->field_summary);
        out.no_load_nonlinear_iterations = no_load->diagnostics.nonlinear_iterations;
    } else {
        out.no_load.flux_linkage_wb = first.record.flux_linkage_wb;
    }
    out.loaded = std::move(first.record);
    return out;
}

}  // namespace

Result<std::vector<PositionOutcome>> solve_stage(const SweepShared& sh, uint64_t first, uint64_t end, uint64_t total) {
    // Loaded solves first, each position's no-load solve (seeded by its loaded
    // one) as the second step, so that the stage ends on short no-load solves.
    // On one worker the free heap goes back to the system after each
    // position: the blocks of one position's solves and post-processing do
    // not fit back into the holes the previous one left, and the heap (never
    // trimmed while solving) would otherwise grow resident by 1 MB a position
    // at 288k triangles. Several workers share the heap, and their freed
    // blocks serve the other workers' next ones at once.
    // Solves and post-processings alternate there too: the air-gap grid that
    // one post-processing leaves the memo for the next one of the same tags
    // would sit beside the next solve's factor, so it goes before each solve
    // (the no-load post-processing builds it again, a few tens of ms at 288k
    // triangles).
    const bool alone = current_pool_threads() == 1;
    const auto before_solve = [alone] {
        if (!alone) return;
        postprocess::release_latest_full_coverage_radii();
        postprocess::release_latest_airgap_grid();
    };
    const size_t count = end > first ? static_cast<size_t>(end - first) : 0;
    return parallel_try_map_two_step(
        count,
        [&](size_t k) {
            before_solve();
            return solve_loaded(sh, first + k, total);
        },
        [&](size_t k, LoadedStep&& loaded) {
            before_solve();
            auto done = finish_position(sh, first + k, total, std::move(loaded));
            if (alone) common::release_free_heap();
            return done;
        });
}

}  // namespace sweep::stage

namespace sweep {

uint32_t pole_pairs_of(const motor::MotorConfig& config) { return std::max<uint32_t>(config.rotor.pole_count / 2, 1); }

bool no_load_pass_enabled(const motor::MotorConfig& config) {
    const auto& o = config.solve_options;
    return !(o && o->back_emf == std::optional<bool>(false) && o->thd_analysis != std::optional<bool>(true));
}

bool cogging_sweep_enabled(const motor::MotorConfig& config) {
    return config.solve_options && config.solve_options->cogging_torque == std::optional<bool>(true);
}

bool thd_analysis_requested(const motor::MotorConfig& config) {
    return config.solve_options && config.solve_options->thd_analysis == std::optional<bool>(true);
}

bool six_step_excitation(const motor::MotorConfig& config) {
    return config.solve_params &&
           config.solve_params->excitation_mode == std::optional<std::string>("ideal_six_step_120");
}

}  // namespace sweep

namespace {

using namespace sweep::stage;

// The sweep's opening lines: the rotation model, the positions and the mesh.
void announce_sweep(const motor::MotorConfig& config, const context::SolveContext& ctx, uint64_t n, double span) {
    if (config.solve_params &&
        config.solve_params->rotor_rotation_model == std::optional<std::string>("remesh_per_step"))
        stdio::stderr_line("strovane: imported mesh input is fixed; ignoring rotor_rotation_model=remesh_per_step");
    stdio::stderr_line("strovane: rotor sweep with " + u(n) + " positions over " + number_format::fmt_display(span) +
                       " elec deg (" + u(ctx.n_pole_pitches) + " pole pitches), rotor_rotation_model=fixed_mesh");
    stdio::stderr_line("strovane: mesh " + u(ctx.mesh.info.num_nodes) + " nodes, " + u(ctx.mesh.info.num_triangles) +
                       " triangles");
}

struct SextantPlan {
    bool active = false;
    uint64_t n_solved = 0;  // positions solved before any reconstruction
};

// Whether the sextant shortcut is asked for and applies, with its line.
SextantPlan plan_sextant(const motor::MotorConfig& config, uint64_t n, double span) {
    SextantPlan plan{false, n};
    if (!env_flag_enabled("STROVANE_SWEEP_SEXTANT", false)) return plan;
    const auto f = sweep::sextant_facts(config, n, span);
    const auto tf = [](bool b) { return std::string(b ? "true" : "false"); };
    if (f.eligible()) {
        plan = SextantPlan{true, n / 6 + 1};
        stdio::stderr_line("strovane: sextant symmetry active — solving " + u(n / 6) +
                           " positions over 60 elec deg plus one verification position, reconstructing " + u(n) +
                           " positions over 360 elec deg (stator core loss is skipped in this mode; "
                           "STROVANE_SWEEP_SEXTANT=0 to disable)");
    } else {
        stdio::stderr_line("strovane: sextant symmetry requested but not eligible (full_cycle=" + tf(f.full_cycle) +
                           " positions_divisible_by_6=" + tf(f.positions_divisible_by_6) +
                           " balanced_winding=" + tf(f.balanced_winding) + " remesh=" + tf(f.remesh) +
                           " six_step=" + tf(f.six_step) + "); running the full sweep");
    }
    return plan;
}

// The loaded solve at position 0 from scratch, whose A_z and permeabilities
// every position starts from; none for fewer than two positions. Its own
// post-processing feeds nothing: on a pool of several threads it is handed
// back in `summary` to run beside the positions instead of before them.
Result<std::optional<SeedState>> solve_warm_start_seed(const motor::MotorConfig& config,
                                                       const context::SolveContext& ctx, uint64_t n_solved,
                                                       const std::shared_ptr<std::atomic<uint64_t>>& completed,
                                                       SharedAngleResources& resources,
                                                       std::function<void()>& summary) {
    if (n_solved < 2) return std::optional<SeedState>();
    const auto t = Clock::now();
    const auto p = progress_context("strovane_sweep", "warm_start_seed", 0, n_solved, 0.0, completed);
    const sources::Excitation loaded{.rotor_angle_rad = 0.0,
                                     .current_angle_deg = ctx.source_current_angle_deg - 90.0,
                                     .amplitude_a = ctx.phase_current_peak_a};
    STROVANE_TRY(UnsummarizedAngle s, solve_at_angle_unsummarized(ctx, config, false, {}, loaded, &p, &resources));
    SeedState seed{s.solution.az, s.solution.warm_start};
    if (current_pool_threads() > 1) {
        auto unsummarized = std::make_shared<UnsummarizedAngle>(std::move(s));
        // The seed's fields are let go as soon as they are summarized, not
        // when the sweep ends.
        summary = [unsummarized] {
            unsummarized->summarize(unsummarized->solution);
            unsummarized->solution = {};
            unsummarized->summarize = nullptr;  // and the solve's problem and materials with it
        };
    } else {
        s.summarize(s.solution);
    }
    stdio::stderr_line("strovane: cross-position warm-start seed ready (" + u(seed.az.size()) + " A_z DOFs, " +
                       u(elapsed_ms(t)) + " ms)");
    return std::optional<SeedState>(std::move(seed));
}

// Phase currents per position, in position order (reported for six-step drive only).
struct PhaseCurrentSeries {
    std::vector<double> a, b, c;
};

// The per-position series of the waveforms, in position order, and the
// weighted-stress candidates of the metrics.
PhaseCurrentSeries collect_position_series(const std::vector<PositionOutcome>& outcomes, types::SweepWaveforms& w,
                                           metrics::WaveformInputs& in) {
    const size_t count = outcomes.size();
    PhaseCurrentSeries currents;
    for (auto* v : {&w.rotor_positions_elec_deg,
                    &w.torque_nm,
                    &w.torque_mst_nm,
                    &w.torque_arkkio_nm,
                    &w.energy_potential_j,
                    &w.energy_coenergy_j,
                    &w.energy_field_j,
                    &w.energy_current_source_work_j,
                    &w.energy_pm_source_work_j,
                    &w.energy_pm_self_j,
                    &w.energy_potential_with_pm_self_j,
                    &w.loaded_flux_linkage_a_wb,
                    &w.loaded_flux_linkage_b_wb,
                    &w.loaded_flux_linkage_c_wb,
                    &w.no_load_flux_linkage_a_wb,
                    &w.no_load_flux_linkage_b_wb,
                    &w.no_load_flux_linkage_c_wb,
                    &currents.a,
                    &currents.b,
                    &currents.c})
        v->reserve(count);
    for (const auto& o : outcomes) {
        const LoadedPositionRecord& l = o.loaded;
        const PositionEnergies& e = l.energy;
        w.rotor_positions_elec_deg.push_back(o.elec_deg);
        currents.a.push_back(l.phase_current_a[0]);
        currents.b.push_back(l.phase_current_a[1]);
        currents.c.push_back(l.phase_current_a[2]);
        w.torque_nm.push_back(l.torque_nm);
        w.torque_mst_nm.push_back(l.torque_area_mst_nm);
        w.torque_arkkio_nm.push_back(l.torque_arkkio_nm);
        w.energy_potential_j.push_back(e.potential_energy_j);
        w.energy_coenergy_j.push_back(e.coenergy_j);
        w.energy_field_j.push_back(e.field_energy_j);
        w.energy_field_by_region_j.push_back(e.field_energy_by_region_j);
        w.energy_field_magnet_detail_j.push_back(e.field_energy_magnet_detail_j);
        w.energy_current_source_work_j.push_back(e.current_source_work_j);
        w.energy_pm_source_work_j.push_back(e.pm_source_work_j);
        w.energy_pm_source_work_magnet_detail_j.push_back(e.pm_source_work_magnet_detail_j);
        w.energy_pm_self_j.push_back(e.pm_self_energy_j);
        w.energy_potential_with_pm_self_j.push_back(e.potential_energy_with_pm_self_j);
        w.energy_coenergy_by_region_j.push_back(e.coenergy_by_region_j);
        w.energy_coenergy_magnet_detail_j.push_back(e.coenergy_magnet_detail_j);
        w.loaded_flux_linkage_a_wb.push_back(l.flux_linkage_wb[0]);
        w.loaded_flux_linkage_b_wb.push_back(l.flux_linkage_wb[1]);
        w.loaded_flux_linkage_c_wb.push_back(l.flux_linkage_wb[2]);
        w.no_load_flux_linkage_a_wb.push_back(o.no_load.flux_linkage_wb[0]);
        w.no_load_flux_linkage_b_wb.push_back(o.no_load.flux_linkage_wb[1]);
        w.no_load_flux_linkage_c_wb.push_back(o.no_load.flux_linkage_wb[2]);
        w.slot_excitation_frames.push_back(
            {o.elec_deg, l.source_current_angle_deg, l.phase_current_a, l.slot_excitation_contributions});
        w.loaded_nonlinear_iterations.push_back(o.loaded_nonlinear_iterations);
        w.no_load_nonlinear_iterations.push_back(o.no_load_nonlinear_iterations);
        if (l.torque_weighted_stress_nm) {
            in.weighted_stress_candidates_nm.push_back(*l.torque_weighted_stress_nm);
            in.weighted_stress_seen = true;
        } else {
            in.weighted_stress_missing = true;
        }
    }
    // The flux-linkage series of the report are the no-load ones.
    w.flux_linkage_a_wb = w.no_load_flux_linkage_a_wb;
    w.flux_linkage_b_wb = w.no_load_flux_linkage_b_wb;
    w.flux_linkage_c_wb = w.no_load_flux_linkage_c_wb;
    return currents;
}

struct SweepGrid {
    uint64_t n = 0;
    double span = 0.0;
    double step = 0.0;
    uint32_t pole_pairs = 1;
};

// The waveform metrics' inputs: the sweep's grid, the machine and the series.
void fill_metric_inputs(metrics::WaveformInputs& in, const SweepGrid& g, const motor::MotorConfig& config,
                        const context::SolveContext& ctx, const types::SweepWaveforms& w) {
    in.position_count = g.n;
    in.span_elec_deg = g.span;
    in.step_elec_deg = g.step;
    in.pole_pairs = g.pole_pairs;
    in.rated_speed_rpm = static_cast<double>(ctx.rated_speed_rpm);
    in.phase_current_peak_a = ctx.phase_current_peak_a;
    in.slot_count = config.stator.slot_count;
    in.pole_count = config.rotor.pole_count;
    in.thd_analysis = sweep::thd_analysis_requested(config);
    in.rotor_positions_elec_deg = w.rotor_positions_elec_deg;
    in.torque_nm = w.torque_nm;
    in.torque_mst_nm = w.torque_mst_nm;
    in.torque_arkkio_nm = w.torque_arkkio_nm;
    in.energy_potential_j = w.energy_potential_j;
    in.energy_coenergy_j = w.energy_coenergy_j;
    in.loaded_flux_linkage_wb = {w.loaded_flux_linkage_a_wb, w.loaded_flux_linkage_b_wb, w.loaded_flux_linkage_c_wb};
    in.no_load_flux_linkage_wb = {w.no_load_flux_linkage_a_wb, w.no_load_flux_linkage_b_wb,
                                  w.no_load_flux_linkage_c_wb};
}

// The closing summary line; without positions no averages exist to print.
void write_sweep_done_line(const types::SweepWaveforms& w, uint64_t n) {
    if (n == 0) stdio::stderr_line("strovane: sweep done in " + u(w.total_time_ms) + "ms — no positions");
    else
        stdio::stderr_line("strovane: sweep done in " + u(w.total_time_ms) +
                           "ms — torque(PB)=" + number_format::fmt_fixed(w.metrics.avg_torque_nm, 3) +
                           "Nm, torque(MST)=" + number_format::fmt_fixed(w.metrics.avg_torque_mst_nm, 3) +
                           "Nm, torque(Arkkio)=" + number_format::fmt_fixed(w.metrics.avg_torque_arkkio_nm, 3) +
                           "Nm, peak_emf=" + number_format::fmt_fixed(w.metrics.back_emf_peak_v, 2) + "V");
}

// The seed, the positions (in parallel) and, with the shortcut, the sextant
// verification and reconstruction: one outcome per position, in order.
Result<std::vector<PositionOutcome>> solve_positions(const motor::MotorConfig& config, const context::SolveContext& ctx,
                                                     const SweepGrid& g, const SextantPlan& plan,
                                                     SharedAngleResources& resources) {
    const uint64_t stride = sweep::frame_stride(plan.n_solved);
    stdio::stderr_line(sweep::live_field_mesh_line(ctx));

    auto completed = std::make_shared<std::atomic<uint64_t>>(0);
    std::function<void()> seed_summary;
    STROVANE_TRY(std::optional<SeedState> seed,
                 solve_warm_start_seed(config, ctx, plan.n_solved, completed, resources, seed_summary));

    const SweepShared shared{config, ctx,       seed,      g.pole_pairs, g.step, sweep::no_load_pass_enabled(config),
                             stride, completed, &resources};
    const auto stage_start = Clock::now();
    tbb::task_group beside;
    if (seed_summary) beside.run([&] { common::run_whole(seed_summary); });
    auto solved = solve_stage(shared, 0, plan.n_solved, plan.n_solved);
    beside.wait();
    STROVANE_TRY(std::vector<PositionOutcome> outcomes, std::move(solved));
    if (plan.active) {
        STROVANE_TRY(std::vector<PositionOutcome> all, sextant_complete(shared, std::move(outcomes), g.n, g.n / 6));
        outcomes = std::move(all);
    }
    stdio::stderr_line("strovane: parallel sweep completed " + u(plan.n_solved) + " positions in " +
                       u(elapsed_ms(stage_start)) + " ms wall time (" + u(current_pool_threads()) + " threads)");
    return outcomes;
}

}  // namespace

Result<types::SweepReport> run_rotor_sweep_inner(const motor::MotorConfig& config, uint64_t n,
                                                 std::optional<double> sweep_span_elec_deg,
                                                 std::optional<types::SolveMeshArtifact> mesh) {
    const auto start = Clock::now();
    STROVANE_TRY(context::SolveContext ctx, context::setup_context(config, std::move(mesh)));

    SweepGrid g;
    g.n = n;
    g.pole_pairs = sweep::pole_pairs_of(config);
    g.span = sweep_span_elec_deg.value_or(360.0);
    g.step = g.span / static_cast<double>(n);

    announce_sweep(config, ctx, n, g.span);
    if (auto alias = sweep::sweep_alias_warning(config.stator.slot_count, g.pole_pairs, n, g.span))
        stdio::stderr_line(*alias);
    const SextantPlan plan = plan_sextant(config, n, g.span);
    // One prepared system and one pool of scratch buffers for every solve of the sweep.
    SharedAngleResources resources(current_pool_threads() == 1);
    STROVANE_TRY(std::vector<PositionOutcome> outcomes, solve_positions(config, ctx, g, plan, resources));

    types::SweepWaveforms w;
    metrics::WaveformInputs in;
    PhaseCurrentSeries currents = collect_position_series(outcomes, w, in);
    fill_metric_inputs(in, g, config, ctx, w);
    w.metrics = metrics::compute_waveform_metrics(in);

    if (sweep::cogging_sweep_enabled(config))
        STROVANE_TRY_VOID(sweep::run_cogging_stage(config, ctx, g.pole_pairs, w, resources));

    stdio::stderr_line("strovane: core-loss prediction unavailable in this build");
    w.total_time_ms = elapsed_ms(start);
    w.rated_speed_rpm = ctx.rated_speed_rpm;
    write_sweep_done_line(w, n);
    if (sweep::six_step_excitation(config)) {
        w.phase_current_a_A = std::move(currents.a);
        w.phase_current_b_A = std::move(currents.b);
        w.phase_current_c_A = std::move(currents.c);
    }

    types::SweepReport report;
    report.config_summary = ctx.config_summary;
    report.operating_point = ctx.operating_point;
    report.mesh_info = ctx.mesh.info;
    report.sweep = std::move(w);
    return report;
}

Result<types::SweepReport> run_rotor_sweep_with_mesh_and_workers(const motor::MotorConfig& config, uint64_t positions,
                                                                 std::optional<double> sweep_span_elec_deg,
                                                                 std::optional<uint64_t> workers,
                                                                 std::optional<types::SolveMeshArtifact> mesh) {
    const auto line = [](const PoolInfo& p) {
        if (!p.dedicated)
            return "strovane: rotor sweep on the default thread pool (" + u(p.threads) + " threads, " +
                   u(p.host_cores) + " host cores)";
        return "strovane: rotor sweep on a dedicated pool of " + u(p.threads) + " threads (" + u(p.host_cores) +
               " host cores)";
    };
    std::optional<Result<types::SweepReport>> result;
    STROVANE_TRY_VOID(run_in_worker_pool(workers, line, [&] {
        result.emplace(run_rotor_sweep_inner(config, positions, sweep_span_elec_deg, std::move(mesh)));
    }));
    return std::move(*result);
}

}  // namespace strovane::solve
