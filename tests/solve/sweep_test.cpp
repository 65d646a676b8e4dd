// Rotor sweep on the small polar surface-magnet fixture, and the rules of
// the sweep stages (sextant shortcut, live stream, cogging) on their own.
#include "solve/drivers/sweep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "json/sink.hpp"
#include "polar_fixture.hpp"
#include "solve/drivers/metrics.hpp"
#include "solve/drivers/sweep_stage.hpp"
#include "solve/nonlinear/angle.hpp"
#include "solve/problem/context.hpp"
#include "support/env_guard.hpp"
#include "support/text.hpp"

namespace strovane::solve {
namespace {

using testing::count_of;
using testing::EnvGuard;
// Degrees to radians. The solver calls below take the rotor angle in mechanical radians but the
// current angle in degrees, so only the former is multiplied by this.
constexpr double kRad = testing::kFixturePi / 180.0;

// Clears the variables that could steer the solver or the sweep, so that settings in the caller's
// shell cannot change a result. Each test calls this before its first run and then sets only what
// it is about. A new variable read by the sweep belongs in this list too.
void sweep_defaults(EnvGuard& g) {
    for (const char* n :
         {"STROVANE_NONLINEAR_MAX_ITER", "STROVANE_NONLINEAR_TOL", "STROVANE_NONLINEAR_SOLVER", "STROVANE_PROFILE",
          "VOLNIX_STROVANE_PROFILE", "STROVANE_LINEAR_SOLVER", "VOLNIX_STROVANE_MAGNET_SUBELEMENT",
          "STROVANE_ASSERT_SYMMETRY", "VOLNIX_STROVANE_ASSERT_SYMMETRY", "STROVANE_SWEEP_SEXTANT",
          "STROVANE_SWEEP_SEXTANT_TOL", "STROVANE_SWEEP_SEXTANT_TORQUE_TOL", "STROVANE_COGGING_STEP_DEG",
          "STROVANE_COGGING_ROTATION_POLICY", "STROVANE_COGGING_TORQUE_METHOD", "VOLNIX_STROVANE_STREAM_FIELD_FRAMES",
          "VOLNIX_STROVANE_STREAM_NOLOAD_FIELD", "VOLNIX_STROVANE_FIELD_FRAME_STRIDE"})
        g.unset(n);
    // Frozen linear iron: every solve is one linear system, so a sweep
    // position equals a stand-alone solve at its angle whatever its start.
    g.set("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL", "1000");
}

// The report and the text written to standard error during the same run, kept together because
// many checks concern only the log lines.
struct SweepRun {
    Result<types::SweepReport> report;
    std::string err;
};

// An empty span gives the default of 360 electrical degrees, and an empty worker count selects the
// default thread pool instead of a dedicated one.
SweepRun run_fixture_sweep(const motor::MotorConfig& config, uint64_t n, std::optional<double> span,
                           std::optional<uint64_t> workers = 2) {
    ::testing::internal::CaptureStderr();
    // The capture has to be open before the sweep starts and is read only after it has returned,
    // so the text covers the whole run. The fixture arguments are the same as in the stand-alone
    // solves further down; the comparisons between the two rely on an identical mesh.
    auto r = run_rotor_sweep_with_mesh_and_workers(config, n, span, workers,
                                                   testing::polar_fixture_artifact({4, false, true}));
    return {std::move(r), ::testing::internal::GetCapturedStderr()};
}

TEST(RotorSweep, PositionsMatchStandAloneSolvesAndSeriesAreGathered) {
    EnvGuard g;
    sweep_defaults(g);
    auto config = testing::polar_fixture_config();
    auto run = run_fixture_sweep(config, 6, std::nullopt);
    ASSERT_TRUE(run.report.ok()) << run.report.error();
    const auto& w = run.report->sweep;
    ASSERT_EQ(w.rotor_positions_elec_deg.size(), 6u);
    // Six positions over 360 degrees step by 60, so the last one is 5 * 60 = 300. The end of the
    // span is left out because it repeats position 0.
    EXPECT_DOUBLE_EQ(w.rotor_positions_elec_deg[5], 300.0);
    EXPECT_EQ(w.slot_excitation_frames.size(), 6u);
    EXPECT_EQ(w.loaded_nonlinear_iterations.size(), 6u);
    EXPECT_EQ(w.no_load_nonlinear_iterations.size(), 6u);
    EXPECT_FALSE(w.phase_current_a_A);  // sinusoidal excitation
    EXPECT_FALSE(w.cogging_torque_nm);
    EXPECT_EQ(w.rated_speed_rpm, 3000u);
    // When the no-load pass has run, the plain flux linkage and back EMF series are the no-load
    // ones, not the loaded ones.
    EXPECT_EQ(w.flux_linkage_a_wb, w.no_load_flux_linkage_a_wb);
    EXPECT_EQ(w.metrics.back_emf_v.b, w.metrics.no_load_back_emf_v.b);
    ASSERT_TRUE(w.metrics.back_emf_fundamental_v);  // full cycle, N >= 3
    EXPECT_FALSE(w.metrics.back_emf_thd_pct);       // thd_analysis not asked for

    // Position 2 (120 elec deg = 60 mech deg) against one stand-alone solve.
    ::testing::internal::CaptureStderr();
    auto ctx = context::setup_context(config, testing::polar_fixture_artifact({4, false, true}));
    ASSERT_TRUE(ctx.ok());
    // The fixture has 4 poles, hence 2 pole pairs, and 120 electrical degrees are 60 mechanical.
    // The current angle follows the electrical position: 120 - 90 = 30 degrees plus the context's
    // source angle. If the sweep computed either angle differently, torque and flux below would
    // drift apart.
    auto loaded = solve_at_angle(*ctx, config, false, {},
                                 {.rotor_angle_rad = 60.0 * kRad,
                                  .current_angle_deg = 120.0 - 90.0 + ctx->source_current_angle_deg,
                                  .amplitude_a = ctx->phase_current_peak_a},
                                 nullptr);
    // Only the rotor angle is given, so the current members keep their defaults, which makes this
    // the no-load counterpart at the same angle.
    auto no_load = solve_at_angle(*ctx, config, false, {}, {.rotor_angle_rad = 60.0 * kRad}, nullptr);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded.ok() && no_load.ok());
    // Mixes an absolute and a relative bound: a torque of 3 Nm allows 4e-6, and one near zero
    // still allows 1e-6 instead of demanding exact equality.
    const double tol = 1e-6 * (1.0 + std::abs(loaded->field_summary.torque_nm));
    EXPECT_NEAR(w.torque_nm[2], loaded->field_summary.torque_nm, tol);
    EXPECT_NEAR(w.torque_arkkio_nm[2], loaded->field_summary.torque_arkkio_nm, tol);
    EXPECT_NEAR(w.loaded_flux_linkage_a_wb[2], loaded->field_summary.flux_linkage_a_wb, 1e-9);
    EXPECT_NEAR(w.no_load_flux_linkage_c_wb[2], no_load->field_summary.flux_linkage_c_wb, 1e-9);
    EXPECT_DOUBLE_EQ(w.slot_excitation_frames[2].angle_deg, 120.0);
    EXPECT_EQ(w.slot_excitation_frames[2].phase_current_a, loaded->field_summary.phase_current_a);

    // Metrics come from the gathered series.
    double sum = 0.0;
    // Adds the series in position order so that rounding agrees with a plain running mean as
    // closely as EXPECT_DOUBLE_EQ demands.
    for (double t : w.torque_nm) sum += t;
    EXPECT_DOUBLE_EQ(w.metrics.avg_torque_nm, sum / 6.0);

    // Standard error: pool line, set-up lines, seed, one progress line and
    // one frame per position (18 >= 6 positions: stride 1), the mesh record once.
    EXPECT_NE(run.err.find("strovane: rotor sweep on a dedicated pool of 2 threads"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("strovane: rotor sweep with 6 positions over 360 elec deg (4 pole pitches), "
                           "rotor_rotation_model=fixed_mesh"),
              std::string::npos);
    EXPECT_NE(run.err.find("strovane: cross-position warm-start seed ready ("), std::string::npos);
    // 6 positions step 60 elec deg, the slot-harmonic period of 4 poles and 12 slots.
    EXPECT_EQ(count_of(run.err,
                       "strovane: warning: the sweep step of 60 elec deg (6 positions over 360 elec deg) "
                       "is a multiple of the slot-harmonic period of 60 elec deg"),
              1u);
    // Counts occurrences instead of merely searching, so a mesh record repeated per position or
    // per worker would fail. The next two counts do the same for the frames and the progress
    // lines.
    EXPECT_EQ(count_of(run.err, "VOLNIX_FIELD_MESH {\"config_summary\":{"), 1u);
    EXPECT_EQ(count_of(run.err, "VOLNIX_FIELD_FRAME {\"position\":"), 6u);
    EXPECT_EQ(count_of(run.err, "Ψa_noload="), 6u);
    EXPECT_NE(run.err.find("strovane: core-loss prediction unavailable in this build"), std::string::npos);
    EXPECT_NE(run.err.find("strovane: sweep done in "), std::string::npos);
    EXPECT_EQ(count_of(run.err, "\"noload_field_plot\""), 0u);
}

// One worker and three give the same report and the same live frames (the
// frames' completion counter apart): each position's solves, post-processing
// and frame depend on its own angle and the seed alone.
TEST(RotorSweep, ReportAndFramesDoNotDependOnTheWorkerCount) {
    EnvGuard g;
    sweep_defaults(g);
    const auto config = testing::polar_fixture_config();
    auto one = run_fixture_sweep(config, 6, std::nullopt, 1);
    auto three = run_fixture_sweep(config, 6, std::nullopt, 3);
    ASSERT_TRUE(one.report.ok()) << one.report.error();
    ASSERT_TRUE(three.report.ok()) << three.report.error();
    // The elapsed time differs between any two runs, so it is levelled before the reports are
    // compared as text.
    one.report->sweep.total_time_ms = three.report->sweep.total_time_ms = 0;
    EXPECT_EQ(json::to_pretty_text(*one.report), json::to_pretty_text(*three.report));
    // Turns a log into a list that can be compared across thread counts: it keeps the air-gap and
    // frame lines, cuts out the completion counter and sorts, since workers finish in no fixed
    // order.
    const auto frames = [](const std::string& err) {
        std::vector<std::string> out;
        for (std::string line : testing::lines_of(err)) {
            if (line.rfind("DEBUG_AIRGAP: ", 0) != 0 && line.rfind("VOLNIX_FIELD_FRAME ", 0) != 0) continue;
            const size_t at = line.find("{\"position\":");
            // Erases from the opening brace up to the first comma, which stays:
            // `{"position":3,"x":1}` becomes `,"x":1}`. The result is no longer valid JSON, which
            // does not matter because it is only compared with text cut the same way.
            if (at != std::string::npos) line.erase(at, line.find(',', at) - at);
            out.push_back(std::move(line));
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto from_one = frames(one.err);
    EXPECT_EQ(count_of(one.err, "VOLNIX_FIELD_FRAME {\"position\":"), 6u);
    EXPECT_EQ(from_one.size(), 12u);  // a frame and its air-gap line a position
    EXPECT_EQ(from_one, frames(three.err));
}

TEST(RotorSweep, NoLoadGatingSingleAndEmptySweepsAndFailures) {
    EnvGuard g;
    sweep_defaults(g);
    // An empty value switches the frames off, whereas an unset variable leaves them on. That is
    // why the variable is unset again further down, not set to an empty string.
    g.set("VOLNIX_STROVANE_STREAM_FIELD_FRAMES", "");
    auto config = testing::polar_fixture_config();
    config.solve_options = motor::SolveOptions{};
    // Without back EMF, and with no THD analysis asked for, nothing needs the no-load pass, so the
    // sweep skips it.
    config.solve_options->back_emf = false;
    auto run = run_fixture_sweep(config, 3, 180.0, std::nullopt);
    ASSERT_TRUE(run.report.ok()) << run.report.error();
    const auto& w = run.report->sweep;
    // With the pass skipped, the no-load series are filled from the loaded ones so that they keep
    // their length, and zero iterations mark that no separate solve took place.
    EXPECT_EQ(w.no_load_flux_linkage_a_wb, w.loaded_flux_linkage_a_wb);
    EXPECT_EQ(w.no_load_nonlinear_iterations, (std::vector<uint64_t>{0, 0, 0}));
    EXPECT_EQ(count_of(run.err, "noload=skipped)"), 3u);
    EXPECT_EQ(count_of(run.err, "VOLNIX_FIELD_FRAME"), 0u);  // frames switched off
    // The air-gap line still appears for each position although the frames are off; the two
    // outputs are switched separately.
    EXPECT_EQ(count_of(run.err, "DEBUG_AIRGAP: triangles.len()="), 3u);
    EXPECT_NE(run.err.find("on the default thread pool"), std::string::npos);
    EXPECT_FALSE(w.metrics.back_emf_fundamental_v);  // half a cycle

    // One position: no seed, one frame position, single-entry derivatives.
    g.unset("VOLNIX_STROVANE_STREAM_FIELD_FRAMES");
    auto one = run_fixture_sweep(testing::polar_fixture_config(), 1, std::nullopt);
    ASSERT_TRUE(one.report.ok()) << one.report.error();
    // A lone position has no neighbour to take a difference with. Its derivative is reported as a
    // single 0.0, which keeps the series as long as the position list.
    EXPECT_EQ(one.report->sweep.metrics.torque_energy_fd_nm, (std::vector<double>{0.0}));
    EXPECT_EQ(one.report->sweep.metrics.no_load_back_emf_v.a, (std::vector<double>{0.0}));
    EXPECT_FALSE(one.report->sweep.metrics.back_emf_fundamental_v);
    EXPECT_EQ(one.err.find("warm-start seed"), std::string::npos);
    EXPECT_EQ(count_of(one.err, "VOLNIX_FIELD_FRAME"), 1u);

    // Zero positions is a valid request: the run succeeds with empty series, and the mean of no
    // values is NaN, which the report writer turns into null.
    auto none = run_fixture_sweep(testing::polar_fixture_config(), 0, std::nullopt);
    ASSERT_TRUE(none.report.ok()) << none.report.error();
    EXPECT_TRUE(none.report->sweep.torque_nm.empty());
    EXPECT_TRUE(std::isnan(none.report->sweep.metrics.avg_torque_nm));

    // No mesh: the context's message; another topology: the first solve's.
    ::testing::internal::CaptureStderr();
    auto missing =
        run_rotor_sweep_with_mesh_and_workers(testing::polar_fixture_config(), 4, std::nullopt, 1, std::nullopt);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(missing.ok());
    // The context's error text must pass through the sweep unchanged, so an exact comparison is
    // used.
    EXPECT_EQ(missing.error(), context::native_mesh_generation_removed_error());
    auto ipm = testing::polar_fixture_config();
    ipm.topology = "ipm";
    auto bad = run_fixture_sweep(ipm, 4, std::nullopt);
    EXPECT_FALSE(bad.report.ok());
}

TEST(RotorSweep, ZeroCurrentSweepCentresItsTorqueAndUsesTheRatedSpeed) {
    EnvGuard g;
    sweep_defaults(g);
    auto config = testing::polar_fixture_config();
    config.solve_params = motor::SolveParams{};
    // An amplitude given as zero must be honoured as zero and not replaced by the default current.
    // The speed here likewise has to win over the 3000 rpm that the plain fixture yields.
    config.solve_params->current_amplitude_a = 0.0;
    config.solve_params->rated_speed_rpm = 1500;
    auto run = run_fixture_sweep(config, 6, std::nullopt);
    ASSERT_TRUE(run.report.ok()) << run.report.error();
    const auto& w = run.report->sweep;
    EXPECT_EQ(w.rated_speed_rpm, 1500u);
    ASSERT_TRUE(w.metrics.torque_contour_centered_nm);
    ASSERT_TRUE(w.metrics.avg_torque_contour_centered_nm);
    // Centring subtracts the mean from each position, so the mean of the result is zero up to
    // rounding. The loop below checks the same relation position by position.
    EXPECT_NEAR(*w.metrics.avg_torque_contour_centered_nm, 0.0, 1e-12);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_NEAR((*w.metrics.torque_contour_centered_nm)[i], w.torque_nm[i] - w.metrics.avg_torque_nm, 1e-12);
    // Without current the loaded and no-load flux linkages agree.
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(w.loaded_flux_linkage_a_wb[i], w.no_load_flux_linkage_a_wb[i], 1e-9);
    // Back EMF per pole pair at 1500 rpm: periodic central difference times omega_m.
    const double omega_m = 1500.0 * 2.0 * testing::kFixturePi / 60.0;
    const double h_e = 60.0 * kRad;
    const auto& psi = w.no_load_flux_linkage_b_wb;
    // Position 0 takes position 5 as its left neighbour because the series covers a whole cycle
    // and wraps around. With a step of pi/3 and omega_m of 50 pi, the factor on the flux
    // difference is 50 pi / (2 pi / 3) = 75.
    EXPECT_NEAR(w.metrics.no_load_back_emf_v.b[0], (psi[1] - psi[5]) / (2.0 * h_e) * omega_m, 1e-9);
    // The first series uses the mechanical speed, so the physical voltage is larger by the number
    // of pole pairs, 2 for this 4-pole fixture.
    EXPECT_NEAR(w.metrics.no_load_back_emf_physical_v.b[0], 2.0 * w.metrics.no_load_back_emf_v.b[0], 1e-12);
}

TEST(RotorSweep, SextantShortcutRebuildsTheFullCycle) {
    EnvGuard g;
    sweep_defaults(g);
    auto config = testing::polar_fixture_config();
    // The reference run has to come before the shortcut is switched on, because the variable stays
    // set for the rest of this test.
    auto full = run_fixture_sweep(config, 12, std::nullopt);
    ASSERT_TRUE(full.report.ok()) << full.report.error();
    g.set("STROVANE_SWEEP_SEXTANT", "1");
    auto six = run_fixture_sweep(config, 12, std::nullopt);
    ASSERT_TRUE(six.report.ok()) << six.report.error();
    EXPECT_NE(six.err.find("strovane: sextant symmetry active — solving 2 positions over 60 elec deg"),
              std::string::npos)
        << six.err;
    const auto& a = full.report->sweep;
    const auto& b = six.report->sweep;
    ASSERT_EQ(b.torque_nm.size(), 12u);
    // Must hold before the rebuilt positions are examined. Had the verification failed, the sweep
    // would have solved them all, and the exact relations below would no longer apply.
    ASSERT_NE(six.err.find("strovane: sextant verification PASSED at 60 elec deg — torque dev "), std::string::npos)
        << six.err;
    {
        // Twelve positions step by 30 degrees. Those at 0 and 30 make up the sextant, and a third
        // solve at 60 is the one the symmetry is verified against.
        EXPECT_EQ(count_of(six.err, "] elec="), 3u);  // positions 0..2 solved
        // Position 11 is position 1 relabelled five times.
        EXPECT_DOUBLE_EQ(b.torque_nm[11], b.torque_nm[1]);
        // One step turns (a, b, c) into (-b, -c, -a). Five of them give (-c, -a, -b), so phase a
        // at position 11 is minus phase c at position 1. The index follows from 11 = 5 * 2 + 1,
        // that is 330 = 5 * 60 + 30 degrees.
        const auto psi = sweep::relabel_phases(
            {b.loaded_flux_linkage_a_wb[1], b.loaded_flux_linkage_b_wb[1], b.loaded_flux_linkage_c_wb[1]}, 5);
        EXPECT_DOUBLE_EQ(b.loaded_flux_linkage_a_wb[11], psi[0]);
        EXPECT_DOUBLE_EQ(b.loaded_flux_linkage_c_wb[11], psi[2]);
        EXPECT_DOUBLE_EQ(b.slot_excitation_frames[11].angle_deg, 330.0);
        // The rebuilt excitation goes through the mechanical angle and back: equal up to rounding.
        for (size_t ph = 0; ph < 3; ++ph)
            EXPECT_NEAR(b.slot_excitation_frames[11].phase_current_a[ph],
                        a.slot_excitation_frames[11].phase_current_a[ph], 1e-9);
        EXPECT_EQ(b.slot_excitation_frames[11].contributions.size(), a.slot_excitation_frames[11].contributions.size());
    }
    // Rebuilt or solved, the sweep agrees with the full sweep.
    for (size_t i = 0; i < 12; ++i) {
        // The symmetry holds only approximately on a mesh, so the bounds are loose: 8 percent for
        // torque and 2 percent for flux. The small added constants keep the bound above zero where
        // the value crosses zero; a torque of 0.5 Nm allows about 0.04.
        EXPECT_NEAR(b.torque_nm[i], a.torque_nm[i], 0.08 * (std::abs(a.torque_nm[i]) + 1e-3)) << i;
        EXPECT_NEAR(b.no_load_flux_linkage_a_wb[i], a.no_load_flux_linkage_a_wb[i],
                    0.02 * (std::abs(a.no_load_flux_linkage_a_wb[i]) + 1e-6))
            << i;
    }

    // A tolerance of 1e-300 cannot pass: the fallback solves the rest.
    g.set("STROVANE_SWEEP_SEXTANT_TOL", "1e-300");
    // Both tolerances are made impossible, so the failure does not depend on which of the two
    // quantities deviates.
    g.set("STROVANE_SWEEP_SEXTANT_TORQUE_TOL", "1e-300");
    auto fallback = run_fixture_sweep(config, 6, std::nullopt);
    ASSERT_TRUE(fallback.report.ok()) << fallback.report.error();
    EXPECT_NE(fallback.err.find("strovane: sextant verification FAILED at 60 elec deg"), std::string::npos);
    // Six progress lines for six positions: the two already solved for the sextant and its check
    // are kept, and only the remaining four are added.
    EXPECT_EQ(count_of(fallback.err, "] elec="), 6u);
    EXPECT_EQ(fallback.report->sweep.torque_nm.size(), 6u);

    // Six positions over half a cycle pass the other eligibility tests, so the message singles out
    // the span as the reason. The shortcut is still requested through the environment from above.
    auto partial = run_fixture_sweep(config, 6, 180.0);
    EXPECT_NE(partial.err.find("strovane: sextant symmetry requested but not eligible (full_cycle=false "
                               "positions_divisible_by_6=true balanced_winding=true remesh=false six_step=false); "
                               "running the full sweep"),
              std::string::npos)
        << partial.err;
}

TEST(RotorSweep, CoggingStageOverOnePeriod) {
    EnvGuard g;
    sweep_defaults(g);
    // A period of 60 at a nominal step of 25 needs 60 / 25 = 2.4 intervals, rounded up to 3, which
    // makes 4 positions including both ends. The step really used is then 60 / 3 = 20, as the
    // position list below shows.
    g.set("STROVANE_COGGING_STEP_DEG", "25");  // 12 slots, 4 poles: P = 60, M = 4
    // The spaces and the capital are deliberate: the name is trimmed and compared without regard
    // to case, and the report carries the plain form.
    g.set("STROVANE_COGGING_TORQUE_METHOD", " Contour ");
    auto config = testing::polar_fixture_config();
    config.solve_options = motor::SolveOptions{};
    config.solve_options->cogging_torque = true;
    // The main sweep has only 2 positions, which shows that the number of cogging positions comes
    // from its own period and step.
    auto run = run_fixture_sweep(config, 2, std::nullopt);
    ASSERT_TRUE(run.report.ok()) << run.report.error();
    const auto& w = run.report->sweep;
    ASSERT_TRUE(w.cogging_rotor_positions_elec_deg);
    // Unlike the main sweep, the cogging sweep includes the end of its span, so 60 appears as well
    // as 0.
    EXPECT_EQ(*w.cogging_rotor_positions_elec_deg, (std::vector<double>{0.0, 20.0, 40.0, 60.0}));
    ASSERT_TRUE(w.cogging_torque_waveform_nm);
    // Waveforms of the several torque methods are stored side by side, and the headline waveform
    // equals the one of the chosen method.
    EXPECT_EQ(*w.cogging_torque_waveform_nm, *w.cogging_torque_contour_waveform_nm);
    EXPECT_EQ(w.cogging_torque_method, std::optional<std::string>("contour"));
    EXPECT_DOUBLE_EQ(*w.cogging_torque_nm, metrics::peak_to_peak(*w.cogging_torque_waveform_nm));
    EXPECT_NE(run.err.find("strovane: cogging sweep enabled over 60.0 elec deg with 4 positions at nominal 25.000° "
                           "step (rotor_rotation_model=fixed_mesh, torque_method=contour)"),
              std::string::npos)
        << run.err;
    // Stator OD 60 mm <= 75 under the auto policy: the fixed-mesh notice.
    EXPECT_NE(run.err.find("strovane: imported mesh is fixed"), std::string::npos);
    EXPECT_EQ(count_of(run.err, "  cogging ["), 4u);
    // The cogging positions are zero-current solves at their angles.
    ::testing::internal::CaptureStderr();
    auto ctx = context::setup_context(config, testing::polar_fixture_artifact({4, false, true}));
    // The second cogging position is 20 electrical degrees, halved to 10 mechanical ones for 2
    // pole pairs. No current is given, as cogging is the torque of the unexcited machine.
    auto s = solve_at_angle(*ctx, config, false, {}, {.rotor_angle_rad = 20.0 * kRad / 2.0}, nullptr);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s.ok());
    EXPECT_NEAR((*w.cogging_torque_arkkio_waveform_nm)[1], s->field_summary.torque_arkkio_nm,
                1e-6 * (1.0 + std::abs(s->field_summary.torque_arkkio_nm)));
}

// A finished position keeps records, not field summaries: none of its
// members can hold the per-element, per-sample or per-slot-linkage debug
// records of a summary (the area-stress elements alone are about 17 MB a
// solve at 288k triangles), so what a sweep holds cannot grow with them.
template <class T>
concept HoldsElementRecords = requires(const T& r) {
    // Each requires-expression is true when naming the member compiles, and one true term is
    // enough for the concept. The last term looks through `energy`, the name the kept records use,
    // where a summary has `energy_functional`. A new debug member in the summary needs its own
    // term, or it would go unnoticed here.
    r.torque_debug;
}
|| requires(const T& r) { r.torque_contour_debug; }
|| requires(const T& r) { r.torque_weighted_stress_debug; }
|| requires(const T& r) { r.torque_contour_robust_debug; }
|| requires(const T& r) { r.torque_arkkio_debug; }
|| requires(const T& r) { r.slot_flux_linkage_contributions; }
|| requires(const T& r) { r.energy_functional; }
|| requires(const T& r) { r.energy.pm_sidewall_quadrature_diagnostic; };

TEST(SweepRetention, FinishedPositionKeepsOnlyTheReportedFigures) {
    using postprocess::summary::FieldSummary;
    using sweep::stage::LoadedPositionRecord;
    using sweep::stage::NoLoadPositionRecord;
    using sweep::stage::PositionOutcome;
    static_assert(HoldsElementRecords<FieldSummary>);  // the probe sees a summary's debug records
    // Pins the member types of the outcome, so the checks on the two record types below really
    // speak about what a finished position stores. The probe on the outcome itself sees only its
    // direct members.
    static_assert(std::is_same_v<decltype(PositionOutcome::loaded), LoadedPositionRecord>);
    static_assert(std::is_same_v<decltype(PositionOutcome::no_load), NoLoadPositionRecord>);
    static_assert(!HoldsElementRecords<LoadedPositionRecord>);
    static_assert(!HoldsElementRecords<NoLoadPositionRecord>);
    static_assert(!HoldsElementRecords<PositionOutcome>);

    // A summary whose debug records are full and whose reported figures all
    // differ: the record carries each figure from its own field.
    FieldSummary s;
    // Fills some of the debug records, so the conversion is tried on a summary of the kind a real
    // solve leaves behind and not just on an empty one.
    s.torque_debug.airgap_elements.resize(1000);
    s.torque_contour_debug.samples.resize(1000);
    s.energy_functional.pm_sidewall_quadrature_diagnostic.emplace().selected_elements.resize(1000);
    s.torque_nm = 1.0;
    s.torque_area_mst_nm = 2.0;
    s.torque_arkkio_nm = 3.0;
    s.torque_weighted_stress_nm = 4.0;
    s.source_current_angle_deg = 5.0;
    s.phase_current_a = {6.0, 7.0, 8.0};
    s.flux_linkage_a_wb = 9.0;
    s.flux_linkage_b_wb = 10.0;
    s.flux_linkage_c_wb = 11.0;
    // The value goes into the last of three entries, so a copy that kept only the first
    // contribution would be caught.
    s.slot_excitation_contributions.resize(3);
    s.slot_excitation_contributions[2].slot_current_a = 12.0;
    // A reference, not a copy: the assignments below must land in the summary that is converted
    // afterwards.
    auto& e = s.energy_functional;
    e.field_energy_j = 13.0;
    e.field_energy_by_region_j.airgap_j = 14.0;
    e.field_energy_magnet_detail_j.radial_outer_j = 15.0;
    e.current_source_work_j = 16.0;
    e.pm_source_work_j = 17.0;
    e.pm_source_work_magnet_detail_j.angular_edge_j = 18.0;
    e.pm_self_energy_j = 19.0;
    e.potential_energy_j = 20.0;
    e.potential_energy_with_pm_self_j = 21.0;
    e.coenergy_j = 22.0;
    e.coenergy_by_region_j.stator_yoke_j = 23.0;
    e.coenergy_magnet_detail_j.radial_inner_j = 24.0;

    // The three separate flux fields of the summary become one array in the order a, b, c. The
    // distinct values 9, 10 and 11 would expose a swapped phase. The numbers are small integers,
    // exact in a double, so the loop can compare for equality.
    const LoadedPositionRecord r = sweep::stage::keep_loaded(s);
    struct Case {
        const char* name;
        double kept, expected;
    };
    // Pairs each kept figure with the number assigned above. Reading the optional through
    // `value_or(0.0)` makes a lost weighted stress fail as 0 against 4 without dereferencing
    // nothing, and `at(2)` throws on a short list where plain indexing would read past its end.
    for (const Case& c :
         std::vector<Case>{{"torque", r.torque_nm, 1.0},
                           {"mst", r.torque_area_mst_nm, 2.0},
                           {"arkkio", r.torque_arkkio_nm, 3.0},
                           {"weighted stress", r.torque_weighted_stress_nm.value_or(0.0), 4.0},
                           {"source angle", r.source_current_angle_deg, 5.0},
                           {"current b", r.phase_current_a[1], 7.0},
                           {"psi a", r.flux_linkage_wb[0], 9.0},
                           {"psi b", r.flux_linkage_wb[1], 10.0},
                           {"psi c", r.flux_linkage_wb[2], 11.0},
                           {"slot current", r.slot_excitation_contributions.at(2).slot_current_a, 12.0},
                           {"field", r.energy.field_energy_j, 13.0},
                           {"field airgap", r.energy.field_energy_by_region_j.airgap_j, 14.0},
                           {"field magnet", r.energy.field_energy_magnet_detail_j.radial_outer_j, 15.0},
                           {"current work", r.energy.current_source_work_j, 16.0},
                           {"pm work", r.energy.pm_source_work_j, 17.0},
                           {"pm work magnet", r.energy.pm_source_work_magnet_detail_j.angular_edge_j, 18.0},
                           {"pm self", r.energy.pm_self_energy_j, 19.0},
                           {"potential", r.energy.potential_energy_j, 20.0},
                           {"potential pm self", r.energy.potential_energy_with_pm_self_j, 21.0},
                           {"coenergy", r.energy.coenergy_j, 22.0},
                           {"coenergy yoke", r.energy.coenergy_by_region_j.stator_yoke_j, 23.0},
                           {"coenergy magnet", r.energy.coenergy_magnet_detail_j.radial_inner_j, 24.0}})
        EXPECT_EQ(c.kept, c.expected) << c.name;
    EXPECT_EQ(r.slot_excitation_contributions.size(), 3u);
    s.torque_weighted_stress_nm.reset();
    EXPECT_FALSE(sweep::stage::keep_loaded(s).torque_weighted_stress_nm);  // absent stays absent for the metrics
    // The no-load record is made from the same summary and keeps the flux linkages in the same
    // phase order.
    EXPECT_EQ(sweep::stage::keep_no_load(s).flux_linkage_wb, (std::array<double, 3>{9.0, 10.0, 11.0}));
}

TEST(SweepRules, SetUpFactsAndRelabelling) {
    // The configuration is changed step by step from here on, and each expectation depends on the
    // settings made before it, so the order of these lines matters.
    auto c = testing::polar_fixture_config();
    EXPECT_TRUE(sweep::no_load_pass_enabled(c));
    c.solve_options = motor::SolveOptions{};
    EXPECT_TRUE(sweep::no_load_pass_enabled(c));
    c.solve_options->back_emf = false;
    EXPECT_FALSE(sweep::no_load_pass_enabled(c));
    // THD analysis needs the no-load back EMF, so asking for it brings the pass back even though
    // `back_emf` is still false.
    c.solve_options->thd_analysis = true;
    EXPECT_TRUE(sweep::no_load_pass_enabled(c));
    EXPECT_TRUE(sweep::thd_analysis_requested(c));
    EXPECT_FALSE(sweep::cogging_sweep_enabled(c));

    struct Case {
        uint32_t slots, poles;
        uint64_t n;
        double span;
        bool eligible;
    };
    // The 9/6 row is accepted with 6 positions over a full cycle. The 6/6 and 4/4 rows use the
    // same count and span, so it is their slot and pole pairing that rules them out. The last two
    // rows keep the accepted 12/4 machine and break one other condition each: 8 is not divisible
    // by 6, and 180 degrees is not a full cycle.
    for (const Case& k : std::vector<Case>{{12, 4, 12, 360.0, true},
                                           {9, 6, 6, 360.0, true},
                                           {6, 6, 6, 360.0, false},
                                           {4, 4, 6, 360.0, false},
                                           {12, 4, 8, 360.0, false},
                                           {12, 4, 12, 180.0, false}}) {
        c.stator.slot_count = k.slots;
        c.rotor.pole_count = k.poles;
        EXPECT_EQ(sweep::sextant_facts(c, k.n, k.span).eligible(), k.eligible) << k.slots << "/" << k.poles;
    }
    // Returns to the pairing that was accepted with 12 positions over 360 degrees, so the refusal
    // below can only come from the six-step excitation.
    c.stator.slot_count = 12;
    c.rotor.pole_count = 4;
    c.solve_params = motor::SolveParams{};
    c.solve_params->excitation_mode = "ideal_six_step_120";
    EXPECT_FALSE(sweep::sextant_facts(c, 12, 360.0).eligible());

    const std::array<double, 3> psi{1.0, 2.0, 3.0};
    // A step of 60 electrical degrees shifts the phases by one and flips the signs. Three steps
    // are half a cycle and leave only the sign change, and six steps restore the original values.
    EXPECT_EQ(sweep::relabel_phases(psi, 1), (std::array<double, 3>{-2.0, -3.0, -1.0}));
    EXPECT_EQ(sweep::relabel_phases(psi, 3), (std::array<double, 3>{-1.0, -2.0, -3.0}));
    EXPECT_EQ(sweep::relabel_phases(psi, 6), psi);

    EnvGuard g;
    // Zero, negative and unreadable values fall back to 0.01 without an error. The last entry
    // shows that a leading space already makes a number unreadable here, although the cogging
    // method name is trimmed.
    for (const char* bad : {"0", "-1", "x", " 0.5"}) {
        g.set("STROVANE_SWEEP_SEXTANT_TOL", bad);
        EXPECT_DOUBLE_EQ(sweep::sextant_flux_tolerance(), 0.01) << bad;
    }
    g.set("STROVANE_SWEEP_SEXTANT_TOL", "0.5");
    EXPECT_DOUBLE_EQ(sweep::sextant_flux_tolerance(), 0.5);
}

TEST(SweepRules, StreamSwitchesStrideAndFramePositions) {
    EnvGuard g;
    g.unset("VOLNIX_STROVANE_FIELD_FRAME_STRIDE");
    EXPECT_EQ(sweep::frame_stride(18), 1u);
    EXPECT_EQ(sweep::frame_stride(100), 4u);
    for (const char* bad : {"0", "-3", " 5", "five"}) {
        g.set("VOLNIX_STROVANE_FIELD_FRAME_STRIDE", bad);
        EXPECT_EQ(sweep::frame_stride(100), 4u) << bad;
    }
    // An explicit plus sign is accepted, while the leading space in the loop above is not.
    g.set("VOLNIX_STROVANE_FIELD_FRAME_STRIDE", "+5");
    EXPECT_EQ(sweep::frame_stride(100), 5u);
    std::vector<uint64_t> frames;
    for (uint64_t i = 0; i < 100; ++i)
        if (sweep::is_frame_position(i, 100, 4)) frames.push_back(i);
    // Stride 4 over 100 positions selects 0, 4, ..., 96, which is 25 frames. The final position 99
    // is added although it is no multiple of 4, so the stream always ends on the last position,
    // giving 26.
    EXPECT_EQ(frames.size(), 26u);
    EXPECT_EQ(frames.back(), 99u);
    EXPECT_EQ(frames[frames.size() - 2], 96u);

    g.unset("VOLNIX_STROVANE_STREAM_FIELD_FRAMES");
    EXPECT_TRUE(stream_live_field_frames_enabled());
    for (const char* on : {"1", "ON", "Yes", "tRuE"}) {
        g.set("VOLNIX_STROVANE_STREAM_FIELD_FRAMES", on);
        EXPECT_TRUE(stream_live_field_frames_enabled()) << on;
    }
    // Once the variable is set, a value that is not recognised means off, and this includes the
    // empty string and a word with a leading space. Only an unset variable gives the default.
    for (const char* off : {"", "2", " on"}) {
        g.set("VOLNIX_STROVANE_STREAM_FIELD_FRAMES", off);
        EXPECT_FALSE(stream_live_field_frames_enabled()) << off;
    }
    // The default is the reverse of the switch above: the no-load field is streamed only on
    // request.
    g.unset("VOLNIX_STROVANE_STREAM_NOLOAD_FIELD");
    EXPECT_FALSE(stream_noload_live_field_enabled());
    g.set("VOLNIX_STROVANE_STREAM_NOLOAD_FIELD", "yes");
    EXPECT_TRUE(stream_noload_live_field_enabled());
}

TEST(SweepRules, AirgapProfileBinsAndBand) {
    // Two air-gap triangles on a 90-degree sector: 68 bins.
    mesh::TriMesh m;
    const double r = 0.02;
    auto at = [&](double deg, double rad) {
        return mesh::Point{rad * std::cos(deg * kRad), rad * std::sin(deg * kRad)};
    };
    // Small triangles whose centroid sits at (deg, r).
    auto add = [&](double deg, mesh::Region reg) {
        // The index of the first new node must be read before the three nodes are pushed. The
        // radial offsets -1e-5, -1e-5 and +2e-5 cancel in the mean, which puts the centroid at r,
        // 20 mm, in the middle of the band used below.
        const uint64_t b = m.nodes.size();
        m.nodes.push_back(at(deg - 0.1, r - 1e-5));
        m.nodes.push_back(at(deg + 0.1, r - 1e-5));
        m.nodes.push_back(at(deg, r + 2e-5));
        m.triangles.push_back({b, b + 1, b + 2});
        m.regions.push_back(reg);
    };
    // The triangle that ends up in the higher bin is added first, so the checks on bins 0 and 1
    // also show that the result is ordered by angle and not by insertion.
    add(135.0, mesh::Region::Airgap);
    add(10.0, mesh::Region::Airgap);
    // Lies at the same radius and within the sector, so its region tag is the only reason for it
    // not to be counted.
    add(50.0, mesh::Region::StatorTooth);
    m.info.total_span_deg = 90.0;
    // Radial field of 1 T everywhere.
    std::vector<std::array<double, 3>> fields;
    // Each field is the unit vector from the origin to the centroid, with its magnitude as the
    // third entry. Whatever the angle, the radial part must therefore come out as 1 and the
    // tangential part as 0.
    for (const auto& t : m.triangles) {
        const double x = (m.nodes[t[0]][0] + m.nodes[t[1]][0] + m.nodes[t[2]][0]) / 3.0;
        const double y = (m.nodes[t[0]][1] + m.nodes[t[1]][1] + m.nodes[t[2]][1]) / 3.0;
        const double rr = std::hypot(x, y);
        fields.push_back({x / rr, y / rr, 1.0});
    }
    mesh::AirgapBand band{19.0, 21.0, mesh::AirgapBandSource::FromMesh};
    auto p = sweep::airgap_brbt_profile(m, m.regions, fields, band);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->bin_count, 68u);
    EXPECT_EQ(p->sample_count, 2u);
    // Only bins that received a sample are listed, so there are 2 entries although the sector is
    // divided into 68. A bin is 90 / 68 = 1.32 degrees wide; 10 / 1.32 = 7.56 falls into bin 7,
    // and the reported angle is the middle of that bin.
    ASSERT_EQ(p->bins.size(), 2u);
    // 10 degrees: bin 7; 135 degrees folds to 45: bin 34.
    EXPECT_NEAR(p->bins[0].mech_angle_deg, 7.5 * 90.0 / 68.0, 1e-12);
    EXPECT_NEAR(p->bins[1].mech_angle_deg, 34.5 * 90.0 / 68.0, 1e-12);
    EXPECT_NEAR(p->bins[1].br_t, 1.0, 1e-12);
    EXPECT_NEAR(p->bins[1].bt_t, 0.0, 1e-12);

    // A band far away rejects both; an empty band accepts every air-gap triangle.
    EXPECT_FALSE(sweep::airgap_brbt_profile(m, m.regions, fields, {40.0, 41.0, mesh::AirgapBandSource::FromMesh}));
    // Equal limits count as no band at all. The radius test is then skipped, which is why the
    // samples at 20 mm are accepted although both limits are 40.
    auto all = sweep::airgap_brbt_profile(m, m.regions, fields, {40.0, 40.0, mesh::AirgapBandSource::FromMesh});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->sample_count, 2u);
    m.info.total_span_deg = 360.0;
    // The bin count does not grow in proportion to the span: 360 degrees get 144 bins of 2.5
    // degrees, and the 30 degrees below get 48 bins of 0.625.
    EXPECT_EQ(sweep::airgap_brbt_profile(m, m.regions, fields, band)->bin_count, 144u);
    m.info.total_span_deg = 30.0;
    EXPECT_EQ(sweep::airgap_brbt_profile(m, m.regions, fields, band)->bin_count, 48u);
}

TEST(SweepRules, CoggingSettings) {
    // The count is the number of intervals, rounded up, plus one for the end point. 60 / 7 = 8.57
    // becomes 9 intervals and 10 positions, and a step longer than the period still leaves one
    // interval with its 2 ends.
    EXPECT_EQ(sweep::cogging_position_count(60.0, 1.0), 61u);
    EXPECT_EQ(sweep::cogging_position_count(60.0, 7.0), 10u);
    EXPECT_EQ(sweep::cogging_position_count(60.0, 100.0), 2u);
    // A NaN period gives a single position. In the next line the quotient of 6e301 is far beyond
    // 64 bits, so the count stops at the largest value; converting such a double directly would be
    // undefined behaviour.
    EXPECT_EQ(sweep::cogging_position_count(std::numeric_limits<double>::quiet_NaN(), 1.0), 1u);
    EXPECT_EQ(sweep::cogging_position_count(60.0, 1e-300), std::numeric_limits<uint64_t>::max());

    EnvGuard g;
    struct M {
        const char* text;
        const char* name;
    };
    // Several spellings lead to one method, and the name returned is the canonical one, not the
    // text that was set. An unknown word gives the same method as `auto` and raises no error.
    for (const M& k : std::vector<M>{{"arkkio", "arkkio"},
                                     {"auto", "arkkio"},
                                     {"bogus", "arkkio"},
                                     {" PRIMARY ", "contour"},
                                     {"area_mst_torque", "mst"},
                                     {"wst", "weighted_stress"},
                                     {"centered_wst", "weighted_stress_centered"}}) {
        g.set("STROVANE_COGGING_TORQUE_METHOD", k.text);
        // Compares the characters of two C strings; EXPECT_EQ would compare the pointers.
        EXPECT_STREQ(sweep::cogging_method_name(sweep::cogging_torque_method()), k.name) << k.text;
    }
    g.set("STROVANE_COGGING_ROTATION_POLICY", "Force_Fixed_Mesh");
    EXPECT_EQ(sweep::cogging_rotation_policy(), sweep::CoggingPolicy::Fixed);
    g.set("STROVANE_COGGING_ROTATION_POLICY", "remesh_per_step");
    EXPECT_EQ(sweep::cogging_rotation_policy(), sweep::CoggingPolicy::Remesh);
    // A text that names neither the fixed nor the remeshing policy yields Auto.
    g.set("STROVANE_COGGING_ROTATION_POLICY", "product");
    EXPECT_EQ(sweep::cogging_rotation_policy(), sweep::CoggingPolicy::Auto);
    g.set("STROVANE_COGGING_STEP_DEG", "7");
    EXPECT_DOUBLE_EQ(sweep::cogging_step_deg(), 7.0);
    // The whole text has to be a number. The trailing space rejects the 7 and brings back the
    // default step of 1 degree.
    g.set("STROVANE_COGGING_STEP_DEG", "7 ");
    EXPECT_DOUBLE_EQ(sweep::cogging_step_deg(), 1.0);
}

}  // namespace
}  // namespace strovane::solve
