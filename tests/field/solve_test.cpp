#include "field/solve.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <regex>

#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "support/field_problems.hpp"

namespace strovane::field {
namespace {

using std::numbers::pi;
using testing::near_rel;
using testing::saturable_square_problem;
using testing::slab_exact;
using testing::slab_problem;
using testing::square_problem;

FieldSolution solve_ok(const MagnetostaticProblem& p) {
    auto r = solve_with_sinks(p);
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok()) return {};
    return std::move(r).value();
}

std::string solve_error(const MagnetostaticProblem& p) {
    auto r = solve_with_sinks(p);
    if (r.ok()) return "<solve succeeded>";
    return r.error();
}

TEST(FieldSolve, SquareMatchesTheDiscreteExactSolution) {
    const FieldSolution s = solve_ok(square_problem());
    ASSERT_EQ(s.az_nodal.size(), 5u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(s.az_nodal[i], 0.0);
    EXPECT_TRUE(near_rel(s.az_nodal[4], pi / 3000.0, 1e-12)) << s.az_nodal[4];
    // Counter-clockwise circulation for J > 0: bx = dA/dy, by = -dA/dx.
    const double b = pi / 150.0;
    const double expected[4][2] = {{b, 0}, {0, b}, {-b, 0}, {0, -b}};
    ASSERT_EQ(s.element_fields.size(), 4u);
    for (size_t t = 0; t < 4; ++t) {
        EXPECT_NEAR(s.element_fields[t].bx, expected[t][0], 1e-12 * b) << t;
        EXPECT_NEAR(s.element_fields[t].by, expected[t][1], 1e-12 * b) << t;
        EXPECT_TRUE(near_rel(s.element_fields[t].b_mag, b, 1e-12)) << t;
    }
    EXPECT_TRUE(near_rel(s.energy_per_unit_depth.magnetic_field_j_per_m, 5.0 * pi / 9.0, 1e-12));
    ASSERT_EQ(s.final_material_state.size(), 4u);
    EXPECT_EQ(s.final_material_state[2].material_id, 0u);
    EXPECT_EQ(s.final_material_state[2].mu_r, 1.0);
    EXPECT_EQ(s.final_material_state[2].reluctivity_m_per_h, 1.0 / numeric::kMu0);

    const ConvergenceReport& c = s.convergence;
    EXPECT_TRUE(c.converged);
    EXPECT_FALSE(c.nonlinear);
    EXPECT_EQ(c.nonlinear_algorithm, "linear");
    EXPECT_EQ(c.nonlinear_iterations, 0u);
    EXPECT_TRUE(c.nonlinear_residual_history.empty());
    EXPECT_EQ(c.linear_solver, "direct_cholesky_with_pcg_fallback");

    const FieldSolveProfile& pr = s.profile;
    EXPECT_EQ(pr.csr_pattern_builds, 1u);
    EXPECT_EQ(pr.direct_symbolic_builds, 1u);
    EXPECT_EQ(pr.direct_numeric_factorizations, 1u);
    EXPECT_EQ(pr.direct_cache_hits, 0u);
    EXPECT_EQ(pr.direct_pattern_mismatches, 0u);
    EXPECT_EQ(pr.direct_pcg_fallbacks, 0u);
    EXPECT_EQ(pr.direct_successful_solves, 1u);
    EXPECT_EQ(pr.pcg.solve_calls, 0u);
    EXPECT_TRUE(s.warnings.empty());
}

TEST(FieldSolve, TriangleOrientationDoesNotMatter) {
    for (bool pcg : {false, true}) {
        MagnetostaticProblem a = slab_problem();
        if (pcg) a.options.linear.solver = LinearSolverKind::Pcg;
        MagnetostaticProblem b = a;
        for (auto& t : b.triangles) std::swap(t[1], t[2]);
        const FieldSolution sa = solve_ok(a), sb = solve_ok(b);
        ASSERT_EQ(sa.az_nodal.size(), sb.az_nodal.size());
        for (size_t i = 0; i < sa.az_nodal.size(); ++i)
            EXPECT_NEAR(sa.az_nodal[i], sb.az_nodal[i], 1e-12 * 2.6e-4) << i;
        for (size_t t = 0; t < sa.element_fields.size(); ++t) {
            EXPECT_NEAR(sa.element_fields[t].bx, sb.element_fields[t].bx, 1e-12);
            EXPECT_NEAR(sa.element_fields[t].by, sb.element_fields[t].by, 1e-12);
        }
        EXPECT_TRUE(near_rel(sa.energy_per_unit_depth.magnetic_field_j_per_m,
                             sb.energy_per_unit_depth.magnetic_field_j_per_m, 1e-12));
    }
}

TEST(FieldSolve, SlabIsNodallyExactWithBothSolvers) {
    for (LinearSolverKind solver : {LinearSolverKind::Direct, LinearSolverKind::Pcg}) {
        MagnetostaticProblem p = slab_problem();
        p.options.linear.solver = solver;
        const FieldSolution s = solve_ok(p);
        const double rel = solver == LinearSolverKind::Direct ? 1e-12 : 1e-8;
        for (size_t i = 0; i < p.nodes.size(); ++i) {
            const double want = slab_exact(p.nodes[i][0]);
            if (want == 0.0) EXPECT_EQ(s.az_nodal[i], 0.0) << i;
            else EXPECT_TRUE(near_rel(s.az_nodal[i], want, rel)) << i << ": " << s.az_nodal[i] << " vs " << want;
        }
        // By = -mu0 J (W/2 - x_mid) per column of cells.
        for (size_t e = 0; e < s.element_fields.size(); ++e) {
            const double x_mid = 0.005 + 0.01 * static_cast<double>((e % 8) / 2);
            EXPECT_NEAR(s.element_fields[e].by, -numeric::kMu0 * 1e6 * (0.02 - x_mid), 1e-9) << e;
            EXPECT_NEAR(s.element_fields[e].bx, 0.0, 1e-9) << e;
        }
        EXPECT_TRUE(near_rel(s.energy_per_unit_depth.magnetic_field_j_per_m, pi / 50.0, rel));
        EXPECT_EQ(s.profile.csr_pattern_builds, 1u);
        if (solver == LinearSolverKind::Pcg) {
            EXPECT_EQ(s.convergence.linear_solver, "pcg");
            EXPECT_EQ(s.profile.direct_symbolic_builds + s.profile.direct_numeric_factorizations +
                          s.profile.direct_successful_solves + s.profile.direct_pcg_fallbacks,
                      0u);
            EXPECT_EQ(s.profile.pcg.solve_calls, 1u);
            EXPECT_EQ(s.profile.pcg.converged_calls, 1u);
            EXPECT_EQ(s.profile.pcg.max_iter_calls, 0u);
            EXPECT_GE(s.profile.pcg.iterations, 1u);
        }
    }
}

TEST(FieldSolve, PeriodicAndAntiPeriodicPairs) {
    const FieldSolution free = solve_ok(slab_problem());
    MagnetostaticProblem periodic = slab_problem();
    for (size_t a : {size_t{1}, size_t{2}, size_t{3}})
        periodic.boundaries.paired_nodes.push_back({{a, a + 10}, PairedBoundaryKind::Periodic});
    const FieldSolution sp = solve_ok(periodic);
    for (size_t i = 0; i < free.az_nodal.size(); ++i) EXPECT_NEAR(sp.az_nodal[i], free.az_nodal[i], 1e-9 * 2.6e-4) << i;

    MagnetostaticProblem anti = periodic;
    for (auto& pair : anti.boundaries.paired_nodes) pair.kind = PairedBoundaryKind::AntiPeriodic;
    const FieldSolution sa = solve_ok(anti);
    // A_a = -A_b on a field symmetric in y forces both ends to about zero;
    // the penalty holds the constraint to about 1e-4 of the air scale.
    for (size_t a : std::initializer_list<size_t>{1, 2, 3, 11, 12, 13})
        EXPECT_LT(std::fabs(sa.az_nodal[a]), 1e-3 * 2.6e-4) << a;
    EXPECT_TRUE(near_rel(sa.az_nodal[6], 4.488e-5, 1e-3)) << sa.az_nodal[6];
    EXPECT_TRUE(near_rel(sa.az_nodal[7], 5.386e-5, 1e-3)) << sa.az_nodal[7];
    EXPECT_TRUE(near_rel(sa.az_nodal[8], sa.az_nodal[6], 1e-9));
}

TEST(FieldSolve, ClampedSaturableMaterialIsLinearInOnePicardStep) {
    MagnetostaticProblem p = saturable_square_problem();
    p.materials[0].bh_curve.mu_r_max = 50.0;
    const FieldSolution s = solve_ok(p);
    EXPECT_TRUE(s.convergence.nonlinear);
    EXPECT_EQ(s.convergence.nonlinear_algorithm, "picard");
    EXPECT_EQ(s.convergence.nonlinear_residual_history, std::vector<double>{0.0});
    EXPECT_EQ(s.convergence.nonlinear_iterations, 1u);
    for (const auto& m : s.final_material_state) EXPECT_EQ(m.mu_r, 50.0);
    EXPECT_TRUE(near_rel(s.az_nodal[4], pi / 60.0, 1e-12));
    EXPECT_TRUE(near_rel(s.element_fields[0].b_mag, pi / 3.0, 1e-12));
    EXPECT_TRUE(near_rel(s.energy_per_unit_depth.magnetic_field_j_per_m, 250.0 * pi / 9.0, 1e-12));
}

TEST(FieldSolve, PicardAndNewtonReachTheSaturatedFixedPoint) {
    // H(B) = J L / 6 in every element: B = 1.5 + 0.5 (H - 1000) / 19000.
    const double h = 1e6 * 0.1 / 6.0;
    const double b = 1.5 + 0.5 * (h - 1000.0) / 19000.0;
    const double az = b * 0.1 / 2.0;
    const double mu_r = b / (numeric::kMu0 * h);

    MagnetostaticProblem newton = saturable_square_problem();
    newton.options.nonlinear.algorithm = NonlinearAlgorithm::Newton;
    newton.options.nonlinear.tolerance = 1e-6;
    const FieldSolution sn = solve_ok(newton);
    EXPECT_EQ(sn.convergence.nonlinear_algorithm, "newton");
    EXPECT_TRUE(near_rel(sn.az_nodal[4], az, 1e-6)) << sn.az_nodal[4];
    EXPECT_TRUE(near_rel(sn.element_fields[1].b_mag, b, 1e-6));
    EXPECT_TRUE(near_rel(sn.final_material_state[3].mu_r, mu_r, 1e-6));
    EXPECT_TRUE(near_rel(sn.energy_per_unit_depth.magnetic_field_j_per_m, 0.5 * h * b * 0.01, 1e-6));
    // The start solve and the corrections share the direct factorisation's
    // analysis; an iterate found within tolerance needs no correction.
    EXPECT_EQ(sn.profile.pcg.solve_calls, 0u);
    EXPECT_EQ(sn.profile.direct_symbolic_builds, 1u);
    EXPECT_GE(sn.profile.direct_successful_solves, 2u);
    EXPECT_LE(sn.profile.direct_successful_solves, sn.convergence.nonlinear_iterations + 1);

    MagnetostaticProblem picard = saturable_square_problem();
    picard.options.nonlinear.tolerance = 1e-6;
    const FieldSolution sp = solve_ok(picard);
    EXPECT_EQ(sp.convergence.nonlinear_algorithm, "picard");
    EXPECT_TRUE(near_rel(sp.az_nodal[4], az, 2e-5)) << sp.az_nodal[4];
    EXPECT_TRUE(near_rel(sp.az_nodal[4], sn.az_nodal[4], 2e-5));

    // One symbolic analysis serves every Picard step.
    const uint64_t n = sp.convergence.nonlinear_iterations;
    EXPECT_GT(n, 10u);
    EXPECT_EQ(sp.profile.direct_symbolic_builds, 1u);
    EXPECT_EQ(sp.profile.direct_numeric_factorizations, n);
    EXPECT_EQ(sp.profile.direct_successful_solves, n);
    EXPECT_EQ(sp.profile.direct_cache_hits, n - 1);
    EXPECT_EQ(sp.profile.pcg.solve_calls, 0u);
    EXPECT_EQ(sp.convergence.nonlinear_residual_history.size(), n);
    EXPECT_LE(sp.convergence.nonlinear_residual_history.back(), 1e-6);
}

// Relative residual |b - K a| / |b| of a solution, re-assembled from its own
// element fields: the secant states of B and the completed system.
double independent_residual(const MagnetostaticProblem& p, const FieldSolution& s) {
    auto prepared = PreparedFieldSystem::create(p, p.boundaries);
    EXPECT_TRUE(prepared.ok());
    if (!prepared.ok()) return std::nan("");
    std::vector<ElementMaterialState> states;
    for (size_t e = 0; e < p.elements.size(); ++e) {
        const MaterialModel& m = p.materials[p.elements[e].material_id];
        states.push_back(m.is_nonlinear()
                             ? material_state(std::fmax(m.bh_curve.secant_mu_r(s.element_fields[e].b_mag), 1.0))
                             : material_state(m.mu_r));
    }
    AssembledSystem sys = prepared->assemble(p, states);
    EXPECT_TRUE(prepared->complete(sys.matrix, sys.rhs).ok());
    std::vector<double> ka(sys.rhs.size());
    sys.matrix.mul_vec_serial(s.az_nodal, ka);
    double rr = 0.0, bb = 0.0;
    for (size_t i = 0; i < ka.size(); ++i) {
        rr += (sys.rhs[i] - ka[i]) * (sys.rhs[i] - ka[i]);
        bb += sys.rhs[i] * sys.rhs[i];
    }
    return std::sqrt(rr / bb);
}

TEST(FieldSolve, NewtonConvergesTightlyOnSaturatedSteel) {
    // Near convergence the tangent's right-hand side is the residual itself,
    // tiny in absolute terms; its solve must neither stall nor fail, and an
    // iterate already within tolerance is the answer.
    const struct {
        const char* name;
        double j;
        LinearSolverKind solver;
        double min_saturated;  // share of the steel above 1.6 T
    } cases[] = {
        {"moderate, direct", 2e7, LinearSolverKind::Direct, 0.0},
        {"moderate, pcg", 2e7, LinearSolverKind::Pcg, 0.0},
        {"saturated, direct", 1e8, LinearSolverKind::Direct, 0.5},
        {"saturated, pcg", 1e8, LinearSolverKind::Pcg, 0.5},
    };
    for (const auto& c : cases) {
        MagnetostaticProblem p = testing::saturable_core_problem(20, c.j);
        p.options.linear.solver = c.solver;
        p.options.linear.tolerance = 1e-10;
        p.options.linear.max_iterations = 20000;
        p.options.nonlinear.algorithm = NonlinearAlgorithm::Newton;
        p.options.nonlinear.tolerance = 1e-12;
        p.options.nonlinear.max_iterations = 50;
        p.options.nonlinear.newton_fallback_to_picard = false;
        const FieldSolution s = solve_ok(p);
        ASSERT_EQ(s.convergence.nonlinear_algorithm, "newton") << c.name;
        const auto& h = s.convergence.nonlinear_residual_history;
        ASSERT_FALSE(h.empty()) << c.name;
        EXPECT_LE(h.back(), 1e-12) << c.name;
        EXPECT_LE(independent_residual(p, s), 1e-12) << c.name;
        size_t steel = 0, saturated = 0;
        for (size_t e = 0; e < p.elements.size(); ++e) {
            if (p.elements[e].material_id != 0) continue;
            ++steel;
            saturated += s.element_fields[e].b_mag > 1.6 ? size_t{1} : size_t{0};
        }
        EXPECT_GE(static_cast<double>(saturated), c.min_saturated * static_cast<double>(steel)) << c.name;
        if (c.solver == LinearSolverKind::Direct) {
            // Start solve and every correction on the one symbolic analysis.
            EXPECT_EQ(s.profile.direct_symbolic_builds, 1u) << c.name;
            EXPECT_EQ(s.profile.pcg.solve_calls, 0u) << c.name;
            EXPECT_GE(s.profile.direct_successful_solves, h.size()) << c.name;
        } else {
            EXPECT_EQ(s.profile.pcg.max_iter_calls, 0u) << c.name;
            EXPECT_EQ(s.profile.direct_successful_solves, 0u) << c.name;
        }
    }
}

// A Picard run that converges on the relaxed change while the unrelaxed one
// still exceeds ten times the tolerance says so in a warning, naming both.
// With the relaxation at 0.1 or above that cannot happen.
// The square's secant equation reduces to H(B) = J L / 6 (uniform |B|), so
// its nonlinear residual is |1 - 6 H(B) / (J L)| at the field's B. Picard
// stops when the relaxed change is within the tolerance, which leaves that
// residual near tolerance / relaxation: every one of the warned fields (A_z
// 3.7e-3 to 2e-1 of max|A_z| from Newton's at 1e-12) is one Newton would not
// accept. At a tight tolerance (1e-6) the residual is still several times the
// tolerance, but the field is within a few 1e-6 of the converged one: no
// warning. A field already converged (warm started at Newton's) is not warned
// of either.
TEST(FieldSolve, PicardWarnsWhenTheFieldResidualIsAboveTheTolerance) {
    struct Case {
        double tolerance, relaxation;
        bool warm;  // warm start at the Newton field
        bool warns;
    };
    const Case cases[] = {{0.05, 0.1, false, true},  {0.01, 0.1, false, true}, {1e-3, 0.05, false, true},
                          {1e-3, 0.02, false, true}, {0.05, 0.1, true, false}, {1e-6, 0.1, false, false}};
    MagnetostaticProblem newton = saturable_square_problem();
    newton.options.nonlinear.algorithm = NonlinearAlgorithm::Newton;
    newton.options.nonlinear.tolerance = 1e-12;
    const FieldSolution converged = solve_ok(newton);
    const std::regex warning(
        "Picard converged on the relaxed change, but the field's nonlinear residual \\|\\|r\\(A\\)\\|\\|/\\|\\|b\\|\\| "
        "is "
        "([0-9.e-]+), above the tolerance ([0-9.e-]+) that Newton would accept: the field may be far from "
        "converged \\(tighten the tolerance or use Newton\\)");
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.tolerance << ", " << c.relaxation << (c.warm ? ", warm" : ""));
        MagnetostaticProblem p = saturable_square_problem();
        p.options.nonlinear.tolerance = c.tolerance;
        p.options.nonlinear.relaxation = c.relaxation;
        p.options.nonlinear.max_iterations = 2000;
        if (c.warm) {
            FieldWarmStart w;
            w.az_nodal = converged.az_nodal;
            for (const FieldMaterialState& m : converged.final_material_state) w.mu_r_by_element.push_back(m.mu_r);
            p.warm_start = w;
        }
        const FieldSolution s = solve_ok(p);
        // H on the curve's segment from (1.5 T, 1000 A/m) to (2 T, 20000 A/m),
        // continued above 2 T.
        const double b = s.element_fields[0].b_mag;
        ASSERT_GT(b, 1.5);
        const double residual = std::fabs(1.0 - 6.0 * (1000.0 + 38000.0 * (b - 1.5)) / (1e6 * 0.1));
        const double off = std::fabs(s.az_nodal[4] - converged.az_nodal[4]) / converged.az_nodal[4];
        if (!c.warns) {
            EXPECT_TRUE(s.warnings.empty()) << s.warnings[0];
            if (c.warm) {
                EXPECT_LT(residual, c.tolerance);
            } else {
                EXPECT_GT(residual, 5.0 * c.tolerance);
                EXPECT_LT(off, 1e-5);
            }
            continue;
        }
        ASSERT_EQ(s.warnings.size(), 1u);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(s.warnings[0], m, warning)) << s.warnings[0];
        EXPECT_TRUE(near_rel(std::stod(m[1].str()), residual, 1e-3)) << residual;
        EXPECT_EQ(m[2].str(), number_format::fmt_e(c.tolerance, 3));
        EXPECT_GT(residual, 5.0 * c.tolerance);
        EXPECT_GT(off, 3e-3);
    }
}

// The saturable core under Newton, against a tight solve of the same
// problem: with no tolerance given, Newton stops on a field within 1e-4 of
// the converged one (residual within 1e-6 and a small last step), on curves
// with a steep knee, a flat stretch and a kink;
// a loose tolerance given is kept as given, and the field it leaves more than
// 1e-3 off is warned of (a tight one is not).
TEST(FieldSolve, NewtonAtItsDefaultStopsOnTheConvergedField) {
    BhCurve flat;  // nearly constant H over 1.2 .. 1.3 T
    flat.points = {{0.0, 0.0},    {1.0, 100.0},   {1.2, 3000.0},  {1.25, 3100.0},
                   {1.3, 3200.0}, {1.6, 20000.0}, {2.5, 900000.0}};
    BhCurve kink;  // the slope jumps a hundredfold at 1.5 T
    kink.points = {{0.0, 0.0}, {1.5, 300.0}, {1.6, 30000.0}, {2.5, 800000.0}};
    for (BhCurve* c : {&flat, &kink}) {
        c->mu_r_min = 1.0;
        c->mu_r_max = 10000.0;
    }
    struct Case {
        const char* name;
        double j;
        const BhCurve* curve;  // null: the core's electrical steel
    };
    const Case cases[] = {{"steel, 3e7 A/m2", 3e7, nullptr},
                          {"steel, 1e8 A/m2", 1e8, nullptr},
                          {"flat stretch, 3e7 A/m2", 3e7, &flat},
                          {"flat stretch, 1e8 A/m2", 1e8, &flat},
                          {"kink, 5e7 A/m2", 5e7, &kink}};
    const std::regex warning(
        "Newton stopped at the tolerance ([0-9.e-]+) with the residual ([0-9.e-]+), but one more Newton step would "
        "move A_z by ([0-9.e-]+) of max\\|A_z\\|: the field is not converged \\(tighten the tolerance\\)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MagnetostaticProblem p = testing::saturable_core_problem(20, c.j);
        if (c.curve) p.materials[0].bh_curve = *c.curve;
        p.options.nonlinear.algorithm = NonlinearAlgorithm::Newton;
        p.options.nonlinear.max_iterations = 200;
        p.options.nonlinear.newton_fallback_to_picard = false;
        MagnetostaticProblem tight = p;
        tight.options.nonlinear.tolerance = 1e-12;
        const FieldSolution ref = solve_ok(tight);
        const auto off = [&](const FieldSolution& s) {
            double d = 0.0, a = 0.0;
            for (size_t i = 0; i < ref.az_nodal.size(); ++i) {
                d = std::fmax(d, std::fabs(s.az_nodal[i] - ref.az_nodal[i]));
                a = std::fmax(a, std::fabs(ref.az_nodal[i]));
            }
            return d / a;
        };

        const FieldSolution def = solve_ok(p);
        EXPECT_LT(off(def), 1e-4);
        EXPECT_LE(def.convergence.nonlinear_residual_history.back(), 1e-6);
        EXPECT_TRUE(def.warnings.empty());

        MagnetostaticProblem loose = p;
        loose.options.nonlinear.tolerance = 0.05;
        const FieldSolution sl = solve_ok(loose);
        const double res = sl.convergence.nonlinear_residual_history.back();
        EXPECT_LE(res, 0.05);
        EXPECT_LT(sl.convergence.nonlinear_iterations, def.convergence.nonlinear_iterations);
        EXPECT_GT(off(sl), 3e-3);
        ASSERT_EQ(sl.warnings.size(), 1u);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(sl.warnings[0], m, warning)) << sl.warnings[0];
        EXPECT_EQ(m[1].str(), "5.000e-2");
        EXPECT_EQ(m[2].str(), number_format::fmt_e(res, 3));
        // The remaining step measures the distance to the converged field.
        const double share = std::stod(m[3].str());
        EXPECT_GT(share, 0.3 * off(sl));
        EXPECT_LT(share, 3.0 * off(sl));

        MagnetostaticProblem given = p;
        given.options.nonlinear.tolerance = 1e-6;
        const FieldSolution sg = solve_ok(given);
        // The residual alone, as given: no step test, nothing to warn of.
        EXPECT_LE(sg.convergence.nonlinear_residual_history.back(), 1e-6);
        EXPECT_LE(sg.convergence.nonlinear_iterations, def.convergence.nonlinear_iterations);
        EXPECT_LT(off(sg), 1e-3);
        EXPECT_TRUE(sg.warnings.empty());
    }
}

// A relaxation at or below the tolerance leaves Picard unable to test
// convergence: a Newton document with one is solved by Newton (it was refused
// at validation for its fallback's sake), and only a Newton run that fails
// ends there instead of falling back.
TEST(FieldSolve, NewtonFallbackToAPicardThatCannotConverge) {
    struct Case {
        const char* name;
        double relaxation, tolerance;
        bool newton_fails;   // a line search that accepts no step
        const char* solved;  // the algorithm label when solved
        std::string error;   // else the error
    };
    const std::string cannot =
        "; no Picard fallback: nonlinear relaxation 0.1 must be above the nonlinear tolerance 0.1: Picard tests the "
        "relaxed change, which a relaxation this small keeps within the tolerance from the first iteration";
    const Case cases[] = {
        {"newton converges", 0.1, 0.1, false, "newton", ""},
        {"newton fails, picard could not test", 0.1, 0.1, true, nullptr, cannot},
        {"newton fails, picard falls back", 0.1, 0.05, true, "newton_to_picard", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MagnetostaticProblem p = saturable_square_problem();
        p.options.nonlinear.algorithm = NonlinearAlgorithm::Newton;
        p.options.nonlinear.relaxation = c.relaxation;
        p.options.nonlinear.tolerance = c.tolerance;
        if (c.newton_fails) p.options.nonlinear.newton_line_search_accept_ratio = 1e-9;
        if (c.solved) {
            const FieldSolution s = solve_ok(p);
            EXPECT_EQ(s.convergence.nonlinear_algorithm, c.solved);
            continue;
        }
        const std::string e = solve_error(p);
        EXPECT_EQ(e.rfind("Newton solve failed (Newton line search failed to reduce residual: ", 0), 0u) << e;
        ASSERT_GE(e.size(), c.error.size()) << e;
        EXPECT_EQ(e.substr(e.size() - c.error.size()), c.error) << e;
    }
}

TEST(FieldSolve, NonlinearFailuresAndFallback) {
    MagnetostaticProblem capped = saturable_square_problem();
    capped.options.nonlinear.max_iterations = 3;
    EXPECT_TRUE(std::regex_match(
        solve_error(capped),
        std::regex(
            R"(nonlinear field solve failed to converge after 3 iterations; residual_history=\[0\.099\d*, 0\.099\d*, 0\.099\d*\])")))
        << solve_error(capped);

    MagnetostaticProblem strict = saturable_square_problem();
    strict.options.nonlinear.algorithm = NonlinearAlgorithm::Newton;
    strict.options.nonlinear.newton_line_search_accept_ratio = 1e-9;
    const FieldSolution fb = solve_ok(strict);
    EXPECT_EQ(fb.convergence.nonlinear_algorithm, "newton_to_picard");
    // Only Picard residuals; the Newton start solve and its one correction
    // stay in the profile.
    EXPECT_EQ(fb.profile.direct_numeric_factorizations, fb.convergence.nonlinear_iterations + 2);
    EXPECT_EQ(fb.profile.pcg.solve_calls, 0u);
    for (double r : fb.convergence.nonlinear_residual_history) EXPECT_LE(r, 0.1);

    strict.options.nonlinear.newton_fallback_to_picard = false;
    const std::string line_search = solve_error(strict);
    EXPECT_TRUE(std::regex_match(
        line_search,
        std::regex(
            R"(Newton line search failed to reduce residual: residual=\d+\.\d{6}, best_candidate=\d+\.\d{6}, min_damping=0\.015625)")))
        << line_search;

    MagnetostaticProblem both = saturable_square_problem();
    both.options.nonlinear.algorithm = NonlinearAlgorithm::Newton;
    both.options.nonlinear.max_iterations = 1;
    both.options.nonlinear.tolerance = 1e-9;
    EXPECT_TRUE(std::regex_match(
        solve_error(both),
        std::regex(
            R"(Newton solve failed \(Newton field solve failed to converge after 1 iterations; residual_history=\[[^\]]+\]\); Picard fallback also failed \(nonlinear field solve failed to converge after 1 iterations; residual_history=\[0\.099\d*\]\))")))
        << solve_error(both);
}

TEST(FieldSolve, LinearSolverFailureAndWarmStart) {
    MagnetostaticProblem p = slab_problem();
    p.options.linear.solver = LinearSolverKind::Pcg;
    p.options.linear.max_iterations = 1;
    EXPECT_EQ(solve_error(p), "field PCG failed to converge within 1 iterations at relative tolerance 1.000e-8");

    // A warm start that already solves the system: PCG stops before iterating.
    MagnetostaticProblem warm = slab_problem();
    const FieldSolution ref = solve_ok(warm);
    warm.options.linear.solver = LinearSolverKind::Pcg;
    warm.options.linear.tolerance = 1e-6;
    warm.warm_start = FieldWarmStart{ref.az_nodal, {}};
    const FieldSolution sw = solve_ok(warm);
    EXPECT_EQ(sw.profile.pcg.iterations, 0u);
    EXPECT_EQ(sw.profile.pcg.converged_calls, 1u);

    // Warm permeabilities apply only to nonlinear elements. Here the field
    // stays on the curve's initial slope (mu_r about 3979), so a cold start
    // converges at once; from the warm 7 the first update is the relaxed
    // step 0.1 * (3979 - 7) / 7, and the linear element keeps its own mu_r.
    MagnetostaticProblem mixed = saturable_square_problem();
    mixed.materials.push_back(MaterialModel::linear(3.0));
    mixed.elements[0].material_id = 1;
    const FieldSolution cold = solve_ok(mixed);
    EXPECT_EQ(cold.convergence.nonlinear_residual_history, (std::vector<double>{0.0}));
    const double slope_mu = cold.final_material_state[1].mu_r;
    mixed.warm_start = FieldWarmStart{{}, {7.0, 7.0, 7.0, 7.0}};
    const FieldSolution sm = solve_ok(mixed);
    EXPECT_EQ(sm.final_material_state[0].mu_r, 3.0);
    ASSERT_GT(sm.convergence.nonlinear_iterations, 1u);
    EXPECT_TRUE(near_rel(sm.convergence.nonlinear_residual_history[0], 0.1 * (slope_mu - 7.0) / 7.0, 1e-12));
}

TEST(FieldSolve, WarningsAndNonFiniteResults) {
    MagnetostaticProblem big = square_problem();
    for (auto& n : big.nodes) {
        n[0] *= 1000.0;
        n[1] *= 1000.0;
    }
    const FieldSolution s = solve_ok(big);
    ASSERT_EQ(s.warnings.size(), 1u);
    EXPECT_EQ(s.warnings[0], "mesh bounding-box span is 1.000000e2 m; expected 1e-4 to 10 m; verify units.length");
    EXPECT_TRUE(near_rel(s.az_nodal[4], 1047.1975511965977, 1e-12));

    // Nodal loads that overflow: A_z is not finite, which must not pass as a converged solve.
    MagnetostaticProblem overflow = square_problem();
    for (auto& n : overflow.nodes) {
        n[0] *= 100.0;
        n[1] *= 100.0;
    }
    for (auto& e : overflow.elements) e.current_density_z_a_per_m2 = 1.7e308;
    EXPECT_EQ(solve_error(overflow).rfind("field solve produced a non-finite A_z value at node ", 0), 0u)
        << solve_error(overflow);
    // PCG cannot reduce an infinite residual and says so.
    overflow.options.linear.solver = LinearSolverKind::Pcg;
    EXPECT_EQ(solve_error(overflow),
              "field PCG failed to converge within 5000 iterations at relative tolerance 1.000e-8");

    // Finite A_z whose flux density squares to infinity: the energy is not finite.
    MagnetostaticProblem huge = square_problem();
    for (auto& e : huge.elements) e.current_density_z_a_per_m2 = 1.7e308;
    EXPECT_EQ(solve_error(huge), "field solve produced a non-finite flux density in element 0");

    MagnetostaticProblem invalid = square_problem();
    invalid.boundaries.dirichlet_az_zero_nodes.clear();
    EXPECT_EQ(solve_error(invalid), "at least one A_z=0 Dirichlet node is required to anchor the system");
}

TEST(FieldSolve, NodeOutsideEveryTriangleFallsBackToPcg) {
    MagnetostaticProblem p = square_problem();
    p.nodes.push_back({0.2, 0.2});
    const FieldSolution s = solve_ok(p);
    EXPECT_EQ(s.az_nodal[5], 0.0);
    EXPECT_TRUE(near_rel(s.az_nodal[4], pi / 3000.0, 1e-8));
    EXPECT_EQ(s.profile.direct_pcg_fallbacks, 1u);
    EXPECT_EQ(s.profile.direct_successful_solves, 0u);
    EXPECT_EQ(s.profile.pcg.solve_calls, 1u);
    EXPECT_EQ(s.profile.pcg.converged_calls, 1u);
}

}  // namespace
}  // namespace strovane::field

namespace strovane::field {
namespace {

using namespace testing;

// The square beside a square island of side s, dx to its right (nodes 5 to 8,
// two triangles with current density j), which no A_z = 0 node reaches.
MagnetostaticProblem square_with_island(double dx, double s, double j) {
    MagnetostaticProblem p = square_problem();
    const double x0 = 0.1 + dx;
    p.nodes.insert(p.nodes.end(), {{x0, 0.0}, {x0 + s, 0.0}, {x0 + s, s}, {x0, s}});
    p.triangles.insert(p.triangles.end(), {{5, 6, 7}, {5, 7, 8}});
    p.elements.insert(p.elements.end(), 2, ElementPhysics{0, j, {0.0, 0.0}, 1.0});
    return p;
}

// A current-carrying island has no solution: the direct solve returned A_z of
// 8.6e13 Wb/m as converged, and its PCG fallback claimed convergence at
// 4e-16 on another island. Both are refused before solving; an island
// without net current, or one a pair ties to the anchored square or pins
// with an anti-periodic loop, still solves.
TEST(FieldSolve, UnanchoredIslandsCarryingCurrentAreRefused) {
    const std::string refused =
        " is not connected through triangles or paired boundaries to an A_z=0 Dirichlet node, "
        "and its island carries a net current of ";
    struct Case {
        const char* name;
        MagnetostaticProblem problem;
        std::string error;         // empty: solves
        bool square_alone = true;  // no pair ties the island to the square
    };
    MagnetostaticProblem pcg = square_with_island(0.05, 0.1, 1e6);
    pcg.options.linear.solver = LinearSolverKind::Pcg;
    MagnetostaticProblem tied = square_with_island(0.05, 0.1, 1e6);
    tied.boundaries.paired_nodes = {{{4, 5}, PairedBoundaryKind::Periodic}};
    MagnetostaticProblem pinned = square_with_island(0.05, 0.1, 1e6);
    pinned.boundaries.paired_nodes = {{{6, 8}, PairedBoundaryKind::AntiPeriodic}};
    MagnetostaticProblem opposed = square_with_island(0.05, 0.1, 1e6);
    opposed.elements[5].current_density_z_a_per_m2 = -1e6;
    std::vector<Case> cases;
    cases.push_back({"direct, last pivot positive", square_with_island(0.05, 0.1, 1e6),
                     "field mesh node 5" + refused + "1.000e4 A, for which no field exists"});
    cases.push_back({"direct, PCG fallback", square_with_island(0.01, 0.03, -1e6),
                     "field mesh node 5" + refused + "-9.000e2 A, for which no field exists"});
    cases.push_back({"pcg", pcg, "field mesh node 5" + refused + "1.000e4 A, for which no field exists"});
    cases.push_back({"island without current", square_with_island(0.05, 0.1, 0.0), ""});
    cases.push_back({"opposite currents cancel", opposed, ""});
    cases.push_back({"periodic pair to the square", tied, "", false});
    cases.push_back({"anti-periodic pair within the island", pinned, ""});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.error.empty()) {
            EXPECT_EQ(solve_error(c.problem), c.error);
            continue;
        }
        const FieldSolution s = solve_ok(c.problem);
        EXPECT_TRUE(s.convergence.converged);
        // The square is solved as without the island.
        if (c.square_alone) { EXPECT_TRUE(near_rel(s.az_nodal[4], std::numbers::pi / 3000.0, 1e-9)) << s.az_nodal[4]; }
        for (double a : s.az_nodal) EXPECT_LT(std::fabs(a), 1.0);
    }
}

// A caller that has checked the islands itself (the motor path, on the same
// links, anchors and sources) skips only that check: the other refusals of
// the validation still come, in their order.
TEST(FieldValidation, ACallersOwnIslandCheckSkipsOnlyThatOne) {
    const std::string island =
        "field mesh node 5 is not connected through triangles or paired boundaries to an "
        "A_z=0 Dirichlet node, and its island carries a net current of 1.000e4 A, for which "
        "no field exists";
    MagnetostaticProblem floating = square_with_island(0.05, 0.1, 1e6);
    MagnetostaticProblem floating_bad_options = floating;
    floating_bad_options.options.linear.tolerance = 0.0;
    MagnetostaticProblem floating_degenerate = floating;
    floating_degenerate.nodes[7] = floating_degenerate.nodes[6];
    struct Case {
        const char* name;
        const MagnetostaticProblem* problem;
        IslandCheck check;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"floating island, checked here", &floating, IslandCheck::Run, island},
        {"floating island, checked by the caller", &floating, IslandCheck::DoneByCaller, ""},
        {"options still checked", &floating_bad_options, IslandCheck::DoneByCaller,
         "linear solver options are invalid"},
        {"mesh still checked", &floating_degenerate, IslandCheck::DoneByCaller, "triangle 4 is degenerate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = c.problem->validate(c.check);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << r.error();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// A 0.04 x 0.02 m slab, nx x ny cells, steel of mu_r in the lower half, A_z = 0
// along the bottom, x = 0 paired periodically with x = 0.04, a 1e6 A/m^2 coil
// in the upper left quarter. The steel and the pair penalty make ||K|| ||x||
// far exceed ||b||, and rounding alone leaves ||b - K x|| at 4e-6 to 4e-4 of
// ||b||.
MagnetostaticProblem periodic_steel_slab(size_t nx, size_t ny, double mu_r) {
    MagnetostaticProblem p;
    const double w = 0.04, h = 0.02;
    for (size_t row = 0; row <= ny; ++row)
        for (size_t col = 0; col <= nx; ++col)
            p.nodes.push_back({w * static_cast<double>(col) / static_cast<double>(nx),
                               h * static_cast<double>(row) / static_cast<double>(ny)});
    p.materials = {MaterialModel::linear(1.0), MaterialModel::linear(mu_r)};
    for (size_t row = 0; row < ny; ++row)
        for (size_t col = 0; col < nx; ++col) {
            const size_t a = row * (nx + 1) + col, b = a + 1, c = a + nx + 2, d = a + nx + 1;
            const bool steel = 2 * row < ny;
            const bool coil = !steel && 2 * col < nx;
            const ElementPhysics el{size_t{steel ? 1u : 0u}, coil ? 1e6 : 0.0, {0.0, 0.0}, 1.0};
            p.triangles.insert(p.triangles.end(), {{a, b, c}, {a, c, d}});
            p.elements.insert(p.elements.end(), 2, el);
        }
    for (size_t col = 0; col <= nx; ++col) p.boundaries.dirichlet_az_zero_nodes.push_back(col);
    for (size_t row = 1; row <= ny; ++row)
        p.boundaries.paired_nodes.push_back({{row * (nx + 1), row * (nx + 1) + nx}, PairedBoundaryKind::Periodic});
    return p;
}

double max_abs(const std::vector<double>& v) {
    double m = 0.0;
    for (double x : v) m = std::fmax(m, std::fabs(x));
    return m;
}

// A direct solve is kept when its error is what rounding leaves, however far
// its residual is from 1e-6 ||b||: those solves went to PCG (which failed
// outright with the Jacobi preconditioner at mu_r 1e7), though their answer
// lies within 3e-5 of max|A_z| of the exact one. A current-carrying island
// (with the topology check bypassed) is numerically singular and still refused,
// in one line that names the refinement's figure and its bound.
TEST(FieldSolve, DirectSolvesKeptToRoundingAndSingularOnesRefused) {
    struct Case {
        const char* name;
        MagnetostaticProblem problem;
        bool direct;  // the direct answer is used
    };
    MagnetostaticProblem jacobi = periodic_steel_slab(40, 20, 1e7);
    jacobi.options.linear.pcg_preconditioner = PreconditionerKind::Jacobi;
    MagnetostaticProblem penalty = periodic_steel_slab(40, 20, 1e3);
    penalty.boundaries.periodic_penalty = 1e12;
    std::vector<Case> cases;
    cases.push_back({"slab, mu_r 1e5", periodic_steel_slab(40, 20, 1e5), true});
    cases.push_back({"slab, mu_r 1e7, Jacobi fallback", jacobi, true});
    cases.push_back({"slab, mu_r 1e3, penalty 1e12", penalty, true});
    cases.push_back({"island, last pivot positive", square_with_island(0.05, 0.1, 1e6), false});
    cases.push_back({"island, opposite current", square_with_island(0.05, 0.1, -1e6), false});
    cases.push_back({"island, of another size", square_with_island(0.05, 0.2, 1e6), false});
    const std::regex refused(
        "  direct_solver: refinement moved the solution by [0-9.]+e-?[0-9]+ of max\\|x\\|, above the bound "
        "1\\.00e-2 \\(a numerically singular system\\); falling back to PCG\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MagnetostaticProblem& p = c.problem;
        auto prepared = PreparedFieldSystem::create(p, p.boundaries);
        ASSERT_TRUE(prepared.ok()) << prepared.error();
        std::vector<ElementMaterialState> states;
        for (const ElementPhysics& el : p.elements) states.push_back(material_state(p.materials[el.material_id].mu_r));
        FieldSolveTimings timings;
        FieldSolveProfile profile;
        ::testing::internal::CaptureStderr();
        auto run = run_linear_field(p, *prepared, states, std::nullopt, timings, profile);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(profile.direct_successful_solves, c.direct ? 1u : 0u);
        EXPECT_EQ(prepared->direct_cache.pcg_fallbacks.load(), c.direct ? 0u : 1u);
        if (!c.direct) {
            EXPECT_TRUE(std::regex_search(err, refused)) << err;
            continue;
        }
        EXPECT_EQ(err, "");
        ASSERT_TRUE(run.ok()) << run.error();
        // PCG of the default preconditioner agrees, to its own tolerance.
        MagnetostaticProblem pcg = p;
        pcg.options.linear.solver = LinearSolverKind::Pcg;
        pcg.options.linear.pcg_preconditioner = PreconditionerKind::IncompleteCholesky;
        const FieldSolution ref = solve_ok(pcg);
        ASSERT_EQ(ref.az_nodal.size(), run->az.size());
        std::vector<double> diff(run->az.size());
        for (size_t i = 0; i < diff.size(); ++i) diff[i] = run->az[i] - ref.az_nodal[i];
        EXPECT_LT(max_abs(diff), 1e-4 * max_abs(ref.az_nodal)) << max_abs(diff) / max_abs(ref.az_nodal);
    }
}

}  // namespace
}  // namespace strovane::field
