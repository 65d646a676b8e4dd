// Angle solves of the small polar surface-magnet fixture: energy identities
// of linear solves, the saturable Picard and Newton paths, cogging symmetry,
// the nonlinear diagnostics file and the single-angle report.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "json/reader.hpp"
#include "json/sink.hpp"
#include "motor/config.hpp"
#include "polar_fixture.hpp"
#include "postprocess/summary/records.hpp"
#include "solve/drivers/single.hpp"
#include "solve/nonlinear/angle.hpp"
#include "solve/nonlinear/angle_path.hpp"
#include "solve/nonlinear/newton.hpp"
#include "solve/problem/types.hpp"
#include "sources/excitation.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"

namespace strovane {
namespace {

using testing::EnvGuard;
using testing::kFixturePi;

constexpr double kRad = kFixturePi / 180.0;

// Clears every switch the angle solve reads so that a test sees defaults.
void clear_solver_env(EnvGuard& g) {
    for (const char* n : {"STROVANE_NONLINEAR_MAX_ITER",
                          "STROVANE_NONLINEAR_TOL",
                          "STROVANE_NONLINEAR_RELAX",
                          "STROVANE_NONLINEAR_ADAPTIVE_PICARD",
                          "STROVANE_NONLINEAR_BACKTRACKING",
                          "STROVANE_NONLINEAR_SOLVER",
                          "STROVANE_NONLINEAR_DIAGNOSTICS_PATH",
                          "STROVANE_PROFILE",
                          "VOLNIX_STROVANE_PROFILE",
                          "STROVANE_PCG_ADAPTIVE_TOL",
                          "STROVANE_LINEAR_SOLVER",
                          "STROVANE_DIRECT_CSR",
                          "VOLNIX_STROVANE_DIRECT_CSR",
                          "VOLNIX_STROVANE_MAGNET_SUBELEMENT",
                          "STROVANE_NEWTON_CURRENT_STAGES",
                          "STROVANE_NEWTON_CURRENT_CONTINUATION",
                          "VOLNIX_STROVANE_LINEAR_STEEL_MU_REL",
                          "VOLNIX_STROVANE_PM_SIDEWALL_QUADRATURE_DIAGNOSTIC",
                          "STROVANE_PM_SIDEWALL_QUADRATURE_DIAGNOSTIC",
                          "VOLNIX_STROVANE_PM_SOURCE_WORK_SCALE",
                          "STROVANE_ASSERT_SYMMETRY",
                          "VOLNIX_STROVANE_ASSERT_SYMMETRY"}) {
        g.unset(n);
    }
}

struct Solved {
    Result<solve::AngleSolution> solution;
    std::string err;
};

// Every switch the angle solve reads cleared for each test, restored after.
class AngleSolve : public ::testing::Test {
protected:
    void SetUp() override { clear_solver_env(env); }

    // Steels as linear materials of relative permeability 1000.
    void linear_steel() { env.set("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL", "1000"); }

    // The solve context of the fixture with `npp` pole pitches, its lines
    // swallowed.
    Result<solve::context::SolveContext> fixture_context(uint32_t npp) const {
        ::testing::internal::CaptureStderr();
        auto ctx = solve::context::setup_context(config, testing::polar_fixture_artifact({npp, false, true}));
        ::testing::internal::GetCapturedStderr();
        return ctx;
    }

    // One angle of the fixture from scratch, with its standard error.
    Solved solve_fixture(uint32_t npp, double rotor_deg, double amplitude, double current_angle_deg = 0.0) const {
        auto ctx = fixture_context(npp);
        if (!ctx) return {fail(ctx.error()), ""};
        const sources::Excitation excitation{
            .rotor_angle_rad = rotor_deg * kRad, .current_angle_deg = current_angle_deg, .amplitude_a = amplitude};
        ::testing::internal::CaptureStderr();
        auto s = solve::solve_at_angle(*ctx, config, false, {}, excitation, nullptr);
        return {std::move(s), ::testing::internal::GetCapturedStderr()};
    }

    const motor::MotorConfig config = testing::polar_fixture_config();
    EnvGuard env;
};

using SingleAngleRun = AngleSolve;

TEST_F(AngleSolve, LinearEnergyIdentities) {
    linear_steel();
    // No load: the magnets alone. W_PM = 2W, so the co-energy equals the field energy.
    {
        auto s = solve_fixture(4, 0.0, 0.0);
        ASSERT_TRUE(s.solution) << s.solution.error();
        const auto& d = s.solution->diagnostics;
        EXPECT_EQ(d.solver_method, "sparse_pcg_jacobi");
        EXPECT_FALSE(d.nonlinear_enabled);
        EXPECT_EQ(d.nonlinear_iterations, 1u);
        EXPECT_TRUE(d.nonlinear_residual_history.empty());
        EXPECT_FALSE(d.profile.has_value());
        EXPECT_NE(s.err.find("max_iter=1 "), std::string::npos);
        // Exactly one linear solve.
        size_t solves = 0;
        for (size_t at = s.err.find("  asm="); at != std::string::npos; at = s.err.find("  asm=", at + 1)) ++solves;
        EXPECT_EQ(solves, 1u);
        const auto& e = s.solution->field_summary.energy_functional;
        EXPECT_GT(e.field_energy_j, 0.0);
        EXPECT_EQ(e.current_source_work_j, 0.0);
        EXPECT_NEAR(e.coenergy_j, e.field_energy_j, 1e-6 * e.field_energy_j);
        EXPECT_NEAR(e.pm_source_work_j, 2.0 * e.field_energy_j, 1e-6 * e.field_energy_j);
        EXPECT_EQ(s.solution->warm_start.size(), s.solution->element_fields.size());
    }
    // Loaded: W_J + W_PM = 2W for the linear system.
    {
        env.set("STROVANE_PROFILE", "1");
        auto s = solve_fixture(4, 0.0, 50.0, -90.0);
        ASSERT_TRUE(s.solution) << s.solution.error();
        // The factor goes once A_z is solved; the cache's counters stay.
        ASSERT_TRUE(s.solution->diagnostics.profile.has_value());
        const auto& pr = *s.solution->diagnostics.profile;
        EXPECT_EQ(pr.direct_cholesky_solves, 1u);
        EXPECT_EQ(pr.direct_symbolic_builds, 1u);
        EXPECT_EQ(pr.direct_numeric_factorizations, 1u);
        EXPECT_EQ(pr.direct_pcg_fallbacks, 0u);
        const auto& fs = s.solution->field_summary;
        const auto& e = fs.energy_functional;
        EXPECT_NE(e.current_source_work_j, 0.0);
        EXPECT_NEAR(e.current_source_work_j + e.pm_source_work_j, 2.0 * e.field_energy_j, 1e-6 * e.field_energy_j);
        EXPECT_EQ(fs.source_current_angle_deg, -90.0);
        EXPECT_FALSE(fs.slot_excitation_contributions.empty());
        EXPECT_NE(fs.phase_current_a[0], 0.0);
    }
}

TEST_F(AngleSolve, NoLoadTorqueIsOddInRotorAngle) {
    linear_steel();
    // The fixture is symmetric about the x axis: cogging torque at -a is
    // minus the torque at +a.
    auto plus = solve_fixture(4, 7.5, 0.0);
    auto minus = solve_fixture(4, -7.5, 0.0);
    ASSERT_TRUE(plus.solution) << plus.solution.error();
    ASSERT_TRUE(minus.solution) << minus.solution.error();
    // The selected (A_z contour) torque: the nodal-B contour and the Arkkio
    // band integral carry an even bias on this coarse mesh, whose quads are
    // all cut along the same diagonal (the mesh itself is not symmetric).
    const double tp = plus.solution->field_summary.torque_nm;
    const double tm = minus.solution->field_summary.torque_nm;
    EXPECT_GT(std::fabs(tp), 1e-6);
    EXPECT_LT(tp * tm, 0.0) << tp << " " << tm;
    EXPECT_NEAR(tp, -tm, 0.1 * std::fabs(tp));
}

TEST_F(AngleSolve, FullAndSectorModelsAgree) {
    linear_steel();
    auto full = solve_fixture(4, 0.0, 50.0, -90.0);
    auto half = solve_fixture(2, 0.0, 50.0, -90.0);
    ASSERT_TRUE(full.solution) << full.solution.error();
    ASSERT_TRUE(half.solution) << half.solution.error();
    for (const auto* s : {&half}) {
        const auto& a = full.solution->field_summary;
        const auto& b = s->solution->field_summary;
        // The energies are scaled to the whole machine.
        EXPECT_NEAR(b.energy_functional.field_energy_j, a.energy_functional.field_energy_j,
                    1e-3 * a.energy_functional.field_energy_j);
        EXPECT_NEAR(b.energy_functional.coenergy_j, a.energy_functional.coenergy_j,
                    1e-3 * std::fabs(a.energy_functional.coenergy_j));
        EXPECT_NEAR(b.torque_contour_nodal_b_nm, a.torque_contour_nodal_b_nm,
                    0.03 * std::fabs(a.torque_contour_nodal_b_nm));
    }
}

// An inset rotor's core between the magnets turns with them on a fixed mesh:
// the mesh drawn at 0 and solved at a rotor angle gives the torque of the
// mesh drawn at that angle (the same tags where the angle is whole cells,
// the discretisation's difference otherwise), the currents on the q-axis.
TEST_F(AngleSolve, InsetRotorCoreTurnsWithTheMagnets) {
    struct Case {
        const char* name;
        uint32_t npp;
        double rotor_deg;
        double tolerance;  // relative
    };
    const std::vector<Case> cases = {
        {"full, 4 cells", 4, 15.0, 1e-9},
        {"full, 8 cells", 4, 30.0, 1e-9},
        {"half sector, 4 cells", 2, 15.0, 1e-9},
        {"full, between cells", 4, 10.0, 0.03},
    };
    const double pole_pairs = config.rotor.pole_count / 2.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto solve = [&](double drawn_deg) {
            testing::PolarFixtureOptions o{c.npp, false, true};
            o.inset_core = true;
            o.rotor_angle_deg = drawn_deg;
            ::testing::internal::CaptureStderr();
            auto ctx = solve::context::setup_context(config, testing::polar_fixture_artifact(o));
            EXPECT_TRUE(ctx.ok()) << ctx.error();
            const sources::Excitation excitation{.rotor_angle_rad = c.rotor_deg * kRad,
                                                 .current_angle_deg = pole_pairs * c.rotor_deg - 90.0,
                                                 .amplitude_a = 50.0};
            auto s = solve::solve_at_angle(*ctx, config, false, {}, excitation, nullptr);
            ::testing::internal::GetCapturedStderr();
            EXPECT_TRUE(s.ok()) << s.error();
            return s->field_summary.torque_nm;
        };
        const double turned = solve(0.0), drawn = solve(c.rotor_deg);
        EXPECT_GT(std::fabs(drawn), 0.1);
        EXPECT_NEAR(turned, drawn, c.tolerance * std::fabs(drawn));
    }
}

TEST_F(AngleSolve, SaturablePicardAndNewtonPaths) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("strovane_angle_diag_" + std::to_string(::getpid())) / "nl.json")
            .string();
    env.set("STROVANE_NONLINEAR_DIAGNOSTICS_PATH", " " + path + " ");
    env.set("STROVANE_PROFILE", "1");
    auto picard = solve_fixture(4, 0.0, 50.0, -90.0);
    ASSERT_TRUE(picard.solution) << picard.solution.error();
    const auto& dp = picard.solution->diagnostics;
    EXPECT_EQ(dp.solver_method, "sparse_pcg_jacobi+picard");
    EXPECT_TRUE(dp.nonlinear_enabled);
    EXPECT_EQ(dp.nonlinear_iterations, dp.nonlinear_residual_history.size());
    EXPECT_LE(dp.nonlinear_residual_history.back(), 0.05);
    ASSERT_TRUE(dp.profile.has_value());
    EXPECT_TRUE(dp.profile->direct_csr_enabled);
    EXPECT_EQ(dp.profile->linear_solve_calls, dp.nonlinear_iterations);
    EXPECT_GE(dp.profile->direct_cholesky_solves, 1u);
    EXPECT_EQ(dp.profile->direct_symbolic_builds, 1u);  // the factor stays from one iteration to the next

    auto doc = json::parse(testing::read_file(path));
    ASSERT_TRUE(doc) << doc.error().display();
    EXPECT_EQ(doc->find("status")->data, json::Value("PASS").data);
    EXPECT_EQ(doc->find("nonlinear_enabled")->data, json::Value(true).data);
    ASSERT_NE(doc->find("iterations")->as_array(), nullptr);
    EXPECT_EQ(doc->find("iterations")->as_array()->size(), dp.nonlinear_residual_history.size());

    env.set("STROVANE_NONLINEAR_SOLVER", "newton");
    auto newton = solve_fixture(4, 0.0, 50.0, -90.0);
    ASSERT_TRUE(newton.solution) << newton.solution.error();
    EXPECT_EQ(newton.solution->diagnostics.solver_method, "sparse_pcg_jacobi+damped_newton");
    EXPECT_NE(newton.err.find("  nonlinear_solver: newton requested\n"), std::string::npos);
    EXPECT_NE(newton.err.find("  newton_continuation: stage=1/4 current_scale=0.250\n"), std::string::npos);
    EXPECT_NE(newton.err.find("  newton_continuation: stage=4/4 current_scale=1.000\n"), std::string::npos);
    // Both iterations solve the same saturable problem.
    const auto& ep = picard.solution->field_summary.energy_functional;
    const auto& en = newton.solution->field_summary.energy_functional;
    EXPECT_NEAR(en.field_energy_j, ep.field_energy_j, 0.05 * ep.field_energy_j);

    // A Newton stage that cannot converge falls back to the Picard path.
    env.set("STROVANE_NEWTON_TOL", "1e-300");
    env.set("STROVANE_NONLINEAR_MAX_ITER", "3");
    env.set("STROVANE_NEWTON_CURRENT_STAGES", "1");
    env.unset("STROVANE_NONLINEAR_DIAGNOSTICS_PATH");
    auto fallback = solve_fixture(4, 0.0, 50.0, -90.0);
    EXPECT_NE(fallback.err.find("  nonlinear_solver: newton failed; falling back to picard (newton "),
              std::string::npos)
        << fallback.err;
    env.unset("STROVANE_NEWTON_TOL");
    env.unset("STROVANE_NEWTON_CURRENT_STAGES");
    env.unset("STROVANE_NONLINEAR_SOLVER");

    // Non-convergence within the budget: the long message and a FAIL file.
    env.set("STROVANE_NONLINEAR_DIAGNOSTICS_PATH", path);
    env.set("STROVANE_NONLINEAR_MAX_ITER", "2");
    auto failed = solve_fixture(4, 0.0, 50.0, -90.0);
    ASSERT_FALSE(failed.solution);
    EXPECT_EQ(
        failed.solution.error().rfind(
            "nonlinear solve failed to converge after 2 iterations at rotor_angle_deg=0.000; residual_history=[", 0),
        0u)
        << failed.solution.error();
    EXPECT_NE(failed.solution.error().find("]; worst_element=Some("), std::string::npos);
    auto fdoc = json::parse(testing::read_file(path));
    ASSERT_TRUE(fdoc);
    EXPECT_EQ(fdoc->find("status")->data, json::Value("FAIL").data);
    EXPECT_EQ(fdoc->find("reason")->data, json::Value("nonlinear solve failed to converge").data);
    EXPECT_EQ(fdoc->find("iterations")->as_array()->size(), 2u);
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

TEST_F(AngleSolve, NewtonCorrectionsFollowTheLinearPath) {
    env.set("STROVANE_PROFILE", "1");
    env.set("STROVANE_NONLINEAR_SOLVER", "newton");
    // Direct path: every correction is factorised on the one analysis, or,
    // once the field has settled, solved by a few PCG iterations on the
    // factor of an earlier tangent.
    auto direct = solve_fixture(4, 0.0, 50.0, -90.0);
    ASSERT_TRUE(direct.solution) << direct.solution.error();
    const auto& dd = direct.solution->diagnostics;
    ASSERT_TRUE(dd.profile.has_value());
    const auto& pd = *dd.profile;
    EXPECT_LE(pd.pcg.iterations, 8 * pd.pcg.solve_calls);
    EXPECT_EQ(pd.direct_symbolic_builds, 1u);
    EXPECT_EQ(pd.direct_pcg_fallbacks, 0u);
    // One start solve per stage plus one correction per accepted step.
    EXPECT_GE(pd.direct_cholesky_solves + pd.pcg.converged_calls,
              pd.linear_solve_calls + dd.nonlinear_residual_history.size() - 4);
    EXPECT_EQ(pd.direct_cholesky_solves, pd.direct_numeric_factorizations);
    EXPECT_EQ(direct.err.find("correction solve did not converge"), std::string::npos);
    // PCG path: the same solution within the linear tolerances, no warning
    // while the corrections converge.
    env.set("STROVANE_LINEAR_SOLVER", "pcg");
    auto pcg = solve_fixture(4, 0.0, 50.0, -90.0);
    ASSERT_TRUE(pcg.solution) << pcg.solution.error();
    const auto& pp = *pcg.solution->diagnostics.profile;
    EXPECT_GT(pp.pcg.solve_calls, 0u);
    EXPECT_EQ(pp.pcg.max_iter_calls, 0u);
    EXPECT_EQ(pp.direct_cholesky_solves, 0u);
    EXPECT_EQ(pcg.err.find("correction solve did not converge"), std::string::npos);
    const auto& ed = direct.solution->field_summary.energy_functional;
    const auto& ep = pcg.solution->field_summary.energy_functional;
    EXPECT_NEAR(ep.field_energy_j, ed.field_energy_j, 1e-3 * ed.field_energy_j);
}

// Newton on the saturated fixture (full current and flux-weakening), against
// a tight solve of the same angle: at its defaults the field is within 1e-4
// of the converged one and the torque with it (the residual test alone at 1e-6
// left it 2e-4 off on the q-axis case); the stages before the last stop at
// a residual within 1e-3 (they only supply the next start) and the
// last one goes on to 1e-6 and a small step (the stage stops themselves are
// the table of the next test). A loose tolerance given is kept
// and the unconverged field it leaves is warned of on one line; a tight one
// is not.
TEST_F(AngleSolve, NewtonAtItsDefaultStopsOnTheConvergedField) {
    struct Case {
        const char* name;
        double amplitude, current_angle_deg;
    };
    const Case cases[] = {{"q-axis current, 50 A", 50.0, 0.0},
                          {"flux-weakening, 50 A", 50.0, -90.0},
                          {"flux-weakening, 100 A", 100.0, -60.0}};
    const std::regex stage_line("  newton: stage=([0-9])/4 iter=[0-9]+ residual=[0-9.]+ accepted_residual=([0-9.]+) ");
    const std::string warned = "warning: Newton stopped at the tolerance 4.000e-2 with the residual ";
    env.set("STROVANE_NONLINEAR_SOLVER", "newton");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.set("STROVANE_NEWTON_TOL", "1e-12");
        const auto tight = solve_fixture(4, 0.0, c.amplitude, c.current_angle_deg);
        ASSERT_TRUE(tight.solution) << tight.solution.error();
        env.unset("STROVANE_NEWTON_TOL");
        const auto off = [&](const solve::AngleSolution& s) {
            double d = 0.0, a = 0.0;
            for (size_t i = 0; i < s.az.size(); ++i) {
                d = std::fmax(d, std::fabs(s.az[i] - tight.solution->az[i]));
                a = std::fmax(a, std::fabs(tight.solution->az[i]));
            }
            return d / a;
        };
        const double torque = tight.solution->field_summary.torque_nm;

        const auto def = solve_fixture(4, 0.0, c.amplitude, c.current_angle_deg);
        ASSERT_TRUE(def.solution) << def.solution.error();
        EXPECT_EQ(def.solution->diagnostics.solver_method, solve::kSolverNewton);
        EXPECT_LT(off(*def.solution), 1e-4);
        EXPECT_NEAR(def.solution->field_summary.torque_nm, torque, 1e-4 * std::fabs(torque));
        EXPECT_LE(def.solution->diagnostics.nonlinear_residual_history.back(), 1e-6);
        EXPECT_EQ(def.err.find("warning:"), std::string::npos) << def.err;
        // Residuals of each stage in order, from its progress lines.
        std::vector<std::vector<double>> stages(4);
        std::istringstream lines(def.err);
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (std::regex_search(line, m, stage_line)) stages[std::stoul(m[1].str()) - 1].push_back(std::stod(m[2]));
        }
        // (A stage that starts within 1e-3 takes no step and writes no line.)
        EXPECT_FALSE(stages[0].empty());
        for (size_t k = 0; k + 1 < stages.size(); ++k) {
            SCOPED_TRACE(k + 1);
            if (stages[k].empty()) continue;
            EXPECT_LE(stages[k].back(), 1e-3);
        }

        env.set("STROVANE_NEWTON_TOL", "0.04");
        const auto loose = solve_fixture(4, 0.0, c.amplitude, c.current_angle_deg);
        ASSERT_TRUE(loose.solution) << loose.solution.error();
        EXPECT_LE(loose.solution->diagnostics.nonlinear_residual_history.back(), 0.04);
        EXPECT_GT(off(*loose.solution), 1e-3);
        const size_t at = loose.err.find(warned);
        ASSERT_NE(at, std::string::npos) << loose.err;
        EXPECT_EQ(loose.err.find("warning:", at + 1), std::string::npos);
        EXPECT_NE(loose.err.find("of max|A_z|: the field is not converged (tighten the tolerance)\n", at),
                  std::string::npos);

        env.set("STROVANE_NEWTON_TOL", "1e-6");
        const auto given = solve_fixture(4, 0.0, c.amplitude, c.current_angle_deg);
        ASSERT_TRUE(given.solution) << given.solution.error();
        // The residual alone, as given: no step test, nothing to warn of.
        EXPECT_LE(given.solution->diagnostics.nonlinear_residual_history.back(), 1e-6);
        EXPECT_LE(given.solution->diagnostics.nonlinear_iterations, def.solution->diagnostics.nonlinear_iterations);
        EXPECT_LT(off(*given.solution), 1e-3);
        EXPECT_EQ(given.err.find("warning:"), std::string::npos);
        env.unset("STROVANE_NEWTON_TOL");
    }
}

// Where each current stage stops: the stages before the last at the residual
// 1e-3 (or a looser Newton tolerance) with a last step within 1e-3 of
// max|A_z|; the last at the Newton tolerance, with the step test only at the
// default tolerance.
TEST(NewtonStageStop, LooseBeforeTheLastStage) {
    struct Case {
        const char* name;
        double newton_tolerance;
        bool given;
        size_t stage;
        double tolerance, max_step;
    };
    const double none = solve::newton::kNoStepTest;
    const Case cases[] = {
        {"default, first of four", 1e-6, false, 0, 1e-3, 1e-3}, {"default, third of four", 1e-6, false, 2, 1e-3, 1e-3},
        {"default, last", 1e-6, false, 3, 1e-6, 1e-5},          {"given loose, third", 0.04, true, 2, 0.04, 1e-3},
        {"given loose, last", 0.04, true, 3, 0.04, none},       {"given tight, second", 1e-9, true, 1, 1e-3, 1e-3},
        {"given tight, last", 1e-9, true, 3, 1e-9, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        solve::NonlinearSettings nl;
        nl.newton_tolerance = c.newton_tolerance;
        nl.newton_tolerance_given = c.given;
        const auto stop = solve::newton::stage_stop(nl, c.stage, 4);
        EXPECT_EQ(stop.tolerance, c.tolerance);
        EXPECT_EQ(stop.max_step, c.max_step);
    }
    // A single stage is the last one.
    solve::NonlinearSettings nl;
    EXPECT_EQ(solve::newton::stage_stop(nl, 0, 1).max_step, 1e-5);
}

TEST_F(AngleSolve, NewtonCurrentStages) {
    env.set("STROVANE_NEWTON_CURRENT_STAGES", "0.5, 0.5,2,word");
    EXPECT_EQ(solve::newton_current_stages(true), (std::vector<double>{0.5, 1.0}));
    env.set("STROVANE_NEWTON_CURRENT_STAGES", "none");
    env.set("STROVANE_NEWTON_CURRENT_CONTINUATION", "1");
    EXPECT_EQ(solve::newton_current_stages(true), (std::vector<double>{1.0}));
    env.unset("STROVANE_NEWTON_CURRENT_STAGES");
    EXPECT_EQ(solve::newton_current_stages(true), (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
    EXPECT_EQ(solve::newton_current_stages(false), (std::vector<double>{1.0}));
    env.set("STROVANE_NEWTON_CURRENT_CONTINUATION", " Off ");
    EXPECT_EQ(solve::newton_current_stages(true), (std::vector<double>{1.0}));
}

TEST_F(SingleAngleRun, ReportOfTheFixture) {
    linear_steel();
    ::testing::internal::CaptureStderr();
    auto missing = solve::run_magnetostatic_solve_at_angle_with_mesh(config, std::nullopt, 0.0);
    auto report = solve::run_magnetostatic_solve_at_angle_with_mesh(
        config, testing::polar_fixture_artifact({4, false, true}), 10.0 * kRad);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("--mesh-input or --batch-input"), std::string::npos);
    ASSERT_TRUE(report) << report.error();
    EXPECT_NE(err.find("strovane: mesh 960 nodes, 1728 triangles, 4 pole pitches, rotor_angle=10.000deg mech\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("\nstrovane: peak B airgap="), std::string::npos);
    // Source current angle: 10 degrees mechanical times two pole pairs, less 90.
    EXPECT_NEAR(report->results.source_current_angle_deg, -70.0, 1e-9);
    EXPECT_EQ(report->solve_info.num_dofs, 960u);
    EXPECT_EQ(report->field_plot.regions.size(), 1728u);
    EXPECT_EQ(report->field_plot.az_nodal.size(), 960u);
    EXPECT_NEAR(report->field_plot.nodes_mm[1][1], 5.0 * std::sin(3.75 * kRad), 1e-9);
    EXPECT_GE(report->solve_info.max_az, report->solve_info.min_az);
    const std::string text = json::to_pretty_text(*report);
    EXPECT_EQ(text.find("\"profile\""), std::string::npos);
    EXPECT_NE(text.find("\"regions\": [\n      \"rotor_core\""), std::string::npos);
    EXPECT_EQ(solve::region_string(std::nullopt), "unknown");
    EXPECT_EQ(solve::region_string(std::optional(mesh::Region::MagnetPocketAir)), "magnet_pocket_air");
}

}  // namespace
}  // namespace strovane

namespace strovane {
namespace {

TEST_F(AngleSolve, FullModelPotentialFollowsPoleSymmetry) {
    linear_steel();
    auto s = solve_fixture(4, 0.0, 0.0);
    ASSERT_TRUE(s.solution) << s.solution.error();
    // 96 node columns per ring; one pole pitch (90 degrees) is 24 columns:
    // A_z(theta + 90) = -A_z(theta) on the no-load 4-pole field.
    const auto& az = s.solution->az;
    double peak = 0.0, worst = 0.0;
    for (size_t ring = 0; ring < 10; ++ring) {
        for (size_t j = 0; j < 96; ++j) {
            const double a = az[ring * 96 + j];
            const double b = az[ring * 96 + (j + 24) % 96];
            peak = std::max(peak, std::fabs(a));
            worst = std::max(worst, std::fabs(a + b));
        }
    }
    EXPECT_GT(peak, 0.0);
    EXPECT_LT(worst, 1e-3 * peak);
}

TEST_F(AngleSolve, TorqueMethodsAgreeOnTheExampleMotor) {
    env.set("STROVANE_NONLINEAR_MAX_ITER", "100");
    auto drone = motor::read_motor_config_document(testing::read_example("spm_4p12s_drone.json"));
    ASSERT_TRUE(drone);
    ASSERT_TRUE(drone->validate());
    auto full =
        solve::types::read_solve_mesh_artifact_document(testing::read_example("spm_4p12s_drone_mesh_full.json"));
    auto sector =
        solve::types::read_solve_mesh_artifact_document(testing::read_example("spm_4p12s_drone_mesh_sector.json"));
    ASSERT_TRUE(full);
    ASSERT_TRUE(sector);
    ::testing::internal::CaptureStderr();
    auto a = solve::run_magnetostatic_solve_at_angle_with_mesh(*drone, std::move(*full), 0.0);
    auto b = solve::run_magnetostatic_solve_at_angle_with_mesh(*drone, std::move(*sector), 0.0);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    const auto& ra = a->results;
    const double rated = std::fabs(ra.torque_nm);
    ASSERT_GT(rated, 0.1);
    ASSERT_TRUE(ra.torque_contour_az_nm.has_value());
    // Contour from A_z, contour from nodal B and Arkkio on the full circle.
    EXPECT_NEAR(*ra.torque_contour_az_nm, rated, 0.03 * rated);
    EXPECT_NEAR(ra.torque_contour_nodal_b_nm, rated, 0.03 * rated);
    EXPECT_NEAR(ra.torque_arkkio_nm, rated, 0.08 * rated);
    // The half-machine sector scaled to the whole machine.
    const auto& rb = b->results;
    EXPECT_NEAR(rb.torque_nm, ra.torque_nm, 0.03 * rated);
    EXPECT_NEAR(rb.energy_functional.field_energy_j, ra.energy_functional.field_energy_j,
                1e-3 * ra.energy_functional.field_energy_j);
    EXPECT_NEAR(rb.energy_functional.coenergy_j, ra.energy_functional.coenergy_j,
                1e-3 * std::fabs(ra.energy_functional.coenergy_j));
    EXPECT_NEAR(rb.flux_linkage_a_wb, ra.flux_linkage_a_wb, 0.02 * std::fabs(ra.flux_linkage_a_wb) + 1e-6);
    EXPECT_EQ(a->solve_info.solver_method, "sparse_pcg_jacobi+picard");
}

}  // namespace
}  // namespace strovane

namespace strovane {
namespace {

TEST_F(AngleSolve, WarmStartAndProgressRecords) {
    linear_steel();
    auto ctx = fixture_context(4);
    ASSERT_TRUE(ctx) << ctx.error();
    const size_t n = ctx->mesh.triangles.size();
    std::vector<double> warm(n, 0.5);
    size_t rotor = n, tooth = n, magnet = n;
    for (size_t i = 0; i < n; ++i) {
        const auto r = ctx->mesh.regions[i];
        if (r == mesh::Region::RotorCore && rotor == n) rotor = i;
        if (r == mesh::Region::StatorTooth && tooth == n) tooth = i;
        if (r == mesh::Region::Magnet && magnet == n) magnet = i;
    }
    ASSERT_LT(std::max({rotor, tooth, magnet}), n);
    warm[rotor] = std::nan("");
    const std::vector<double> short_guess(3, 1.0);

    solve::AngleProgressContext progress;
    progress.parent_stage = "strovane_sweep";
    progress.solve_kind = "no_load";
    progress.completed_positions = std::make_shared<std::atomic<uint64_t>>(0);
    progress.total_positions = 2;

    ::testing::internal::CaptureStderr();
    const solve::AngleSeed seed{.warm_start = std::span<const double>(warm),
                                .initial_guess = std::span<const double>(short_guess)};
    auto s = solve::solve_at_angle(*ctx, config, false, seed, {}, &progress);
    auto shorter = solve::solve_at_angle(*ctx, config, false,
                                         {.warm_start = std::span<const double>(warm.data(), n - 1)}, {}, nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(shorter) << shorter.error();
    // Steel takes the warm start, floored at 1; NaN entries and magnets keep their own value.
    EXPECT_EQ(s->warm_start[tooth], 1.0);
    EXPECT_EQ(s->warm_start[rotor], 1000.0);
    EXPECT_EQ(s->warm_start[magnet], 1.05);
    // A warm start one entry short is ignored.
    EXPECT_EQ(shorter->warm_start[tooth], 1000.0);
    // A linear solve inside a sweep: one context record, no iteration record.
    EXPECT_NE(err.find("VOLNIX_SOLVE_CONTEXT {\"completed_positions\":0,\"elec_deg\":0.0,\"iteration\":1,"
                       "\"max_iterations\":1,\"parent_stage\":\"strovane_sweep\",\"position_index\":0,"
                       "\"solve_kind\":\"no_load\",\"total_positions\":2}\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("VOLNIX_SOLVE_CONTEXT", err.find("VOLNIX_SOLVE_CONTEXT") + 1), std::string::npos);
    EXPECT_EQ(err.find("VOLNIX_SOLVE_ITER"), std::string::npos);
}

// The solve without its post-processing, summarised later on another thread
// after the same shared resources served another angle, gives the summary
// and the solution of the whole angle solve.
TEST_F(AngleSolve, DeferredSummaryMatchesTheWholeSolve) {
    auto ctx = fixture_context(4);
    ASSERT_TRUE(ctx) << ctx.error();
    const sources::Excitation loaded{.rotor_angle_rad = 20.0 * kRad, .current_angle_deg = 30.0, .amplitude_a = 6.0};
    solve::SharedAngleResources shared;
    ::testing::internal::CaptureStderr();
    auto whole = solve::solve_at_angle(*ctx, config, false, {}, loaded, nullptr, &shared);
    auto deferred = solve::solve_at_angle_unsummarized(*ctx, config, false, {}, loaded, nullptr, &shared);
    auto other = solve::solve_at_angle(*ctx, config, false, {}, {.rotor_angle_rad = 50.0 * kRad}, nullptr, &shared);
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_TRUE(deferred) << deferred.error();
    ASSERT_TRUE(other) << other.error();
    std::thread later([&] { deferred->summarize(deferred->solution); });
    later.join();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(whole->diagnostics.nonlinear_enabled);
    ASSERT_GT(whole->diagnostics.nonlinear_iterations, 1u);
    const auto& d = deferred->solution;
    EXPECT_EQ(d.az, whole->az);
    EXPECT_EQ(d.warm_start, whole->warm_start);
    EXPECT_EQ(d.diagnostics.nonlinear_residual_history, whole->diagnostics.nonlinear_residual_history);
    EXPECT_EQ(json::to_pretty_text(d.field_summary), json::to_pretty_text(whole->field_summary));
    EXPECT_NE(json::to_pretty_text(other->field_summary), json::to_pretty_text(whole->field_summary));
}

}  // namespace
}  // namespace strovane
