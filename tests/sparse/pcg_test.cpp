/*
 * Runs the preconditioned conjugate gradient solver on small systems and judges it by three things
 * at once: the answer, the counters in PcgStats and the text written to stderr. The solver tests
 * mostly go through run, which hands back those three as one Outcome, and then compare either with
 * fixed values or with a second run under other options. The IC(0) factor is also tested by
 * itself, against factors worked out by hand. The environment tests set variables through EnvGuard
 * objects, which have to be in scope when the options are read. Capturing stderr is global to
 * googletest, so a capture must be closed by GetCapturedStderr before another one starts.
 */
#include "sparse/pcg.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "poisson_fixture.hpp"
#include "sparse/coo.hpp"
#include "support/env_guard.hpp"

namespace strovane::sparse {
namespace {

using V = std::vector<double>;
using fixture::from_dense;
using fixture::Poisson;
using strovane::testing::EnvGuard;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The call is counted here, before the solver runs. ExitsAndCounters still expects solve_calls to
// be 1 afterwards, which pins that pcg_solve_with_options leaves this counter to its caller.
PcgStats fresh() {
    PcgStats s;
    s.solve_calls = 1;
    return s;
}

// One solve as a test sees it. x stays empty if the solver returned an error; a solve that merely
// ran out of iterations still fills it.
struct Outcome {
    V x;
    PcgStats stats;
    std::string err;
};

// Solves once with stderr captured. guess is taken by value because g is only a view: the
// parameter owns the numbers until the function returns, so callers may pass a temporary.
Outcome run(const CsrMatrix& a, const V& b, size_t max_it, std::optional<V> guess, double tol, PcgOptions opt) {
    Outcome out;
    out.stats = fresh();
    // The capture spans just the solver call, so err can be compared as a whole string.
    CaptureStderr();
    std::optional<std::span<const double>> g;
    if (guess) g = std::span<const double>(*guess);
    auto x = pcg_solve_with_options(a, b, max_it, g, tol, opt, &out.stats);
    out.err = GetCapturedStderr();
    EXPECT_TRUE(x.ok());
    if (x.ok()) out.x = *x;
    return out;
}

// An interval of 8 is also what pcg_options_from_env yields when nothing is set. Tests that
// compare iteration counts pass 1 instead, since 8 would round the counts up to a multiple of 8.
PcgOptions jacobi(size_t interval = 8) { return PcgOptions{interval, false, PreconditionerKind::Jacobi}; }
PcgOptions ic0(size_t interval = 8) { return PcgOptions{interval, false, PreconditionerKind::IncompleteCholesky}; }

// One row for each way out of the solver. A zero right-hand side counts as converged and as
// zero_rhs, and prints nothing; a breakdown that has not converged is counted and reported like
// reaching the limit. For [4]x = [8] the preconditioned residual is 8 / 4 = 2, the step length is
// (8 * 2) / (2 * 4 * 2) = 1, and x = 2 after one iteration.
TEST(Pcg, ExitsAndCounters) {
    const CsrMatrix four = from_dense({{4}});
    const CsrMatrix spd = from_dense({{4, -1, 0}, {-1, 4, -1}, {0, -1, 4}});
    const V exact = {1, 2, 3};
    V b_spd(3);
    // Gives b = (2, 4, 10), so starting from exact leaves a residual of exactly 0 and the expected
    // text can say 0.00e0.
    spd.mul_vec_serial(exact, b_spd);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        // A reference, yet one row binds it to a temporary from from_dense. Brace initialization
        // of the aggregate extends that temporary's life to that of cases; building the rows
        // through a constructor or a function would leave it dangling.
        const CsrMatrix& a;
        V b;
        size_t max_it;
        std::optional<V> guess;
        double tol;
        PcgOptions opt;
        std::string line;  // whole stderr
        // The order matters, as the rows below fill these four by position.
        uint64_t converged, max_iter, zero_rhs, iterations;
        // Left empty for the NaN row: NaN is unequal to itself, so comparing vectors that hold it
        // would fail even for the expected result.
        std::optional<V> x;
    } cases[] = {
        // Zero right-hand side: the solution of A x = 0 is 0, whatever the guess.
        {"zero rhs with guess", spd, {0, 0, 0}, 100, V{1, 1, 1}, 1e-8, ic0(), "", 1, 0, 1, 0, V{0, 0, 0}},
        {"zero rhs without guess", spd, {0, 0, 0}, 100, std::nullopt, 1e-8, jacobi(), "", 1, 0, 1, 0, V{0, 0, 0}},
        {"guess already solves", spd, b_spd, 100, exact, 1e-8, ic0(),
         "  pcg: converged in 0 iterations (rel_residual=0.00e0)\n", 1, 0, 0, 0, exact},
        {"max_iterations 0", spd, b_spd, 0, std::nullopt, 1e-8, ic0(),
         "  pcg: max iterations reached (rel_residual=1.00e0)\n", 0, 1, 0, 0, V{0, 0, 0}},
        {"[4]x = [8]",
         four,
         {8},
         100,
         std::nullopt,
         1e-12,
         ic0(),
         "  pcg: converged in 1 iterations (rel_residual=0.00e0)\n",
         1,
         0,
         0,
         1,
         V{2}},
        {"[4]x = [8] Jacobi",
         four,
         {8},
         100,
         std::nullopt,
         1e-12,
         jacobi(),
         "  pcg: converged in 1 iterations (rel_residual=0.00e0)\n",
         1,
         0,
         0,
         1,
         V{2}},
        {"NaN rhs runs to the limit",
         spd,
         {1, nan, 1},
         5,
         std::nullopt,
         1e-8,
         jacobi(),
         "  pcg: max iterations reached (rel_residual=NaN)\n",
         0,
         1,
         0,
         5,
         std::nullopt},
        {"zero matrix breaks down",
         from_dense({{0}}),
         {1},
         10,
         std::nullopt,
         1e-8,
         ic0(),
         "  pcg: IC(0) factorization failed; falling back to Jacobi\n"
         "  pcg: max iterations reached (rel_residual=1.00e0)\n",
         0,
         1,
         0,
         1,
         V{0}},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.a, c.b, c.max_it, c.guess, c.tol, c.opt);
        EXPECT_EQ(r.err, c.line) << c.name;
        EXPECT_EQ(r.stats.solve_calls, 1u) << c.name;
        EXPECT_EQ(r.stats.converged_calls, c.converged) << c.name;
        EXPECT_EQ(r.stats.max_iter_calls, c.max_iter) << c.name;
        EXPECT_EQ(r.stats.zero_rhs_calls, c.zero_rhs) << c.name;
        EXPECT_EQ(r.stats.iterations, c.iterations) << c.name;
        // The iterate is returned at full length even when the solve did not converge.
        ASSERT_EQ(r.x.size(), c.b.size()) << c.name;
        if (c.x) { EXPECT_EQ(r.x, *c.x) << c.name; }
    }
}

// The mesh has 9 * 4 = 36 unknowns and the guess 5 entries. It must be dropped without an error or
// a message, leaving the same bits as a start without a guess.
TEST(Pcg, GuessOfWrongLengthIsIgnored) {
    const Poisson p = fixture::poisson(9, 4, 1.0, 0.5);
    const Outcome plain = run(p.a, p.b, 500, std::nullopt, 1e-10, ic0());
    const Outcome wrong = run(p.a, p.b, 500, V(5, 7.0), 1e-10, ic0());
    EXPECT_EQ(plain.x, wrong.x);
    EXPECT_EQ(plain.err, wrong.err);
    EXPECT_EQ(plain.stats.iterations, wrong.stats.iterations);
}

TEST(Pcg, SolvesPoissonWithKnownAnswer) {
    // -u'' = 1 on [0, 1] with u = 0 at both ends, y-independent: the P1
    // solution on this mesh equals x (1 - x) / 2 at the nodes.
    const Poisson p = fixture::poisson(21, 6, 1.0, 0.5);
    // Both preconditioners, serial and parallel. The interval of 3 also covers a check spacing
    // that is not a power of two.
    for (auto opt : {ic0(), jacobi(), PcgOptions{8, true, PreconditionerKind::IncompleteCholesky},
                     PcgOptions{3, true, PreconditionerKind::Jacobi}}) {
        const Outcome r = run(p.a, p.b, 1000, std::nullopt, 1e-12, opt);
        EXPECT_EQ(r.stats.converged_calls, 1u);
        // rfind with position 0 matches at the start of the string alone. The rest of the line
        // holds the iteration count and residual, which may differ among the options.
        EXPECT_EQ(r.err.rfind("  pcg: converged ", 0), 0u) << r.err;
        for (size_t n = 0; n < p.mesh.nodes.size(); ++n) {
            const double x = p.mesh.nodes[n][0];
            // For example, the node at x = 0.5 must hold 0.125 in each row of the mesh.
            EXPECT_NEAR(r.x[n], 0.5 * x * (1 - x), 1e-11) << n;
        }
    }
}

// A caller's preconditioner serves as the built-in one would: its Jacobi
// gives the built-in Jacobi's bits whatever options.preconditioner says, a
// multiple of it (to which CG is invariant) the same iterations and answer,
// and an exact inverse converges in one iteration.
TEST(Pcg, CallersPreconditioner) {
    const Poisson p = fixture::poisson(21, 6, 1.0, 0.5);
    const V inv = p.a.diagonal_preconditioner();
    // With a check after each iteration the count is the true one. An interval of 8 could hide a
    // difference of a few iterations between the two preconditioners.
    const Outcome ref = run(p.a, p.b, 1000, std::nullopt, 1e-10, jacobi(1));
    ASSERT_EQ(ref.stats.converged_calls, 1u);
    const auto scaled_jacobi = [&](double s) {
        // s is captured by value because it is a parameter that ends when scaled_jacobi returns;
        // inv is captured by reference and outlives the solves.
        return PcgPreconditioner{CallerPreconditioner{[&inv, s](std::span<const double> r, std::span<double> z) {
            for (size_t i = 0; i < r.size(); ++i) z[i] = s * inv[i] * r[i];
        }}};
    };
    struct Case {
        double scale;
        bool same_bits;
    };
    // Scaling the preconditioner by 4 makes the search direction 4 times longer and the step
    // length 4 times shorter, so the update of x is unchanged but for rounding. Hence bits are
    // compared for scale 1 and a tolerance is used for 4.
    for (const Case c : {Case{1.0, true}, Case{4.0, false}}) {
        PcgStats stats = fresh();
        CaptureStderr();
        // ic0 is passed on purpose although the reference ran Jacobi: the preconditioner handed in
        // has to win over the one named in the options.
        auto x = pcg_solve_preconditioned(p.a, p.b, 1000, std::nullopt, 1e-10, ic0(1), scaled_jacobi(c.scale), &stats);
        const std::string err = GetCapturedStderr();
        ASSERT_TRUE(x.ok());
        EXPECT_EQ(stats.converged_calls, 1u) << c.scale;
        EXPECT_EQ(stats.iterations, ref.stats.iterations) << c.scale;
        if (c.same_bits) { EXPECT_EQ(*x, ref.x); }
        for (size_t i = 0; i < x->size(); ++i) EXPECT_NEAR((*x)[i], ref.x[i], 1e-12) << i;
    }
    // A diagonal system with its own inverse as preconditioner.
    const CsrMatrix d = from_dense({{2, 0, 0}, {0, 5, 0}, {0, 0, 0.5}});
    const V b = {1.0, -2.0, 3.0};
    const PcgPreconditioner exact{CallerPreconditioner{[&](std::span<const double> r, std::span<double> z) {
        // d is diagonal and from_dense stores no zeros, so values[i] is the diagonal entry of row
        // i.
        for (size_t i = 0; i < r.size(); ++i) z[i] = r[i] / d.values[i];
    }}};
    PcgStats stats = fresh();
    CaptureStderr();
    auto x = pcg_solve_preconditioned(d, b, 10, std::nullopt, 1e-12, jacobi(1), exact, &stats);
    // The text is not needed, but the capture has to be closed before another can start.
    GetCapturedStderr();
    ASSERT_TRUE(x.ok());
    EXPECT_EQ(stats.iterations, 1u);
    // b divided by the diagonal: 1 / 2, -2 / 5 and 3 / 0.5. The first direction is already the
    // answer and its step length is 1.
    const V want = {0.5, -0.4, 6.0};
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR((*x)[i], want[i], 1e-15) << i;
}

TEST(Pcg, ResidualCheckInterval) {
    const Poisson p = fixture::poisson(30, 30, 1.0, 0.5);
    const auto iterations = [&](size_t interval, size_t max_it, double tol) {
        return run(p.a, p.b, max_it, std::nullopt, tol, jacobi(interval));
    };
    // Interval 0 behaves as 1, bit for bit.
    const Outcome one = iterations(1, 1000, 1e-9), zero = iterations(0, 1000, 1e-9);
    EXPECT_EQ(one.x, zero.x);
    EXPECT_EQ(one.stats.iterations, zero.stats.iterations);
    EXPECT_EQ(one.err, zero.err);
    // The iterates do not depend on the interval, only the exit does: find a
    // tolerance first met at iteration 17..19 when every iteration is checked.
    // With interval 8 and a limit of 20 the residual is looked at only after
    // 8, 16 and 20 iterations, so the solve runs all 20.
    std::optional<double> tol;
    // Tightens by a factor of 1.2 at a time, so that the iteration count creeps up and the window
    // of 17 to 19 is not jumped over. The first tolerance that lands in it is kept.
    for (double t = 1e-1; t > 1e-12 && !tol; t /= 1.2) {
        const uint64_t k = iterations(1, 1000, t).stats.iterations;
        if (k >= 17 && k <= 19) tol = t;
    }
    // Fails here if a changed mesh or solver leaves no such tolerance, since the comparisons below
    // would mean nothing without it.
    ASSERT_TRUE(tol.has_value());
    const Outcome every = iterations(1, 20, *tol);
    const Outcome eighth = iterations(8, 20, *tol);
    EXPECT_LT(every.stats.iterations, 20u);
    EXPECT_EQ(eighth.stats.iterations, 20u);
    // Either counter may be the one raised. The residual norm of CG need not fall steadily, so
    // having met the tolerance at 17 to 19 does not promise it at 20.
    EXPECT_EQ(eighth.stats.converged_calls + eighth.stats.max_iter_calls, 1u);
    // Interval 8 without a limit in reach exits on a multiple of 8.
    const Outcome free8 = iterations(8, 1000, 1e-9);
    EXPECT_EQ(free8.stats.iterations % 8, 0u);
    // The sparser check can delay the exit but cannot bring it forward, as both runs pass through
    // the same iterates.
    EXPECT_GE(free8.stats.iterations, one.stats.iterations);
}

TEST(Pcg, ConvergedAtBreakdownUsesTheTrueResidual) {
    // Singular but consistent to 1e-20: the first step solves the regular
    // part, the second direction lies (to rounding) in the null space, so
    // p.Ap is 1e-40 of r.z, a breakdown however small A and b are (down to
    // where the Jacobi value 1 of the zero diagonal dominates the scale); the
    // final true-residual test finds the iterate converged.
    for (const double s : {1.0, 1e-6, 1e-12}) {
        const CsrMatrix a = from_dense({{s, 0}, {0, 0}});
        // An interval of 1000 with a limit of 100 keeps the periodic check from ending the solve
        // before the breakdown. With s = 1 the first step gives x = (1, 1e-20) and leaves the
        // residual (0, 1e-20), whose size relative to b is about 1e-20, far below the tolerance of
        // 1e-8.
        const Outcome r = run(a, {s, s * 1e-20}, 100, std::nullopt, 1e-8, jacobi(1000));
        EXPECT_EQ(r.err.rfind("  pcg: converged at breakdown (rel_residual=", 0), 0u) << s << ": " << r.err;
        EXPECT_EQ(r.stats.converged_calls, 1u) << s;
        // The iteration in which the breakdown is met is counted too.
        EXPECT_EQ(r.stats.iterations, 2u) << s;
        EXPECT_EQ(r.x[0], 1.0) << s;
    }
}

TEST(Pcg, AnswerDoesNotDependOnTheUnits) {
    // A scaled by sa and b by sb: the answer is x sb / sa, found in the same
    // number of iterations, however small or large either factor is. The
    // second system is a tiny 2 x 2 one solved to rounding in two steps.
    const Poisson p = fixture::poisson(21, 6, 1.0, 0.5);
    const CsrMatrix small = from_dense({{2, 1}, {1, 3}});
    const V small_b = {1e-3, 2e-3};
    const struct {
        const char* name;
        // Both members refer to the objects above, so the loop has to scale copies; scaling in
        // place would alter the rows that follow.
        const CsrMatrix& a;
        const V& b;
        double sa, sb;
        PcgOptions opt;
    } cases[] = {
        {"poisson b x 1e-12", p.a, p.b, 1.0, 1e-12, ic0()},
        {"poisson b x 1e-12 Jacobi", p.a, p.b, 1.0, 1e-12, jacobi()},
        {"poisson b x cos(-90 deg)", p.a, p.b, 1.0, 6.123233995736766e-17, ic0()},
        {"poisson b x 1e-24", p.a, p.b, 1.0, 1e-24, ic0()},
        {"poisson b x 1e12", p.a, p.b, 1.0, 1e12, ic0()},
        {"poisson A x 1e-12", p.a, p.b, 1e-12, 1.0, ic0()},
        {"poisson A x 1e8, b x 1e-12", p.a, p.b, 1e8, 1e-12, jacobi()},
        {"2 x 2 b x 1e-12", small, small_b, 1.0, 1e-12, jacobi(1)},
        {"2 x 2 A x 1e-20", small, small_b, 1e-20, 1.0, jacobi(1)},
    };
    for (const auto& c : cases) {
        // The unscaled solve is repeated for each row with that row's own options, because the
        // iteration count to match depends on the preconditioner and the check interval.
        const Outcome ref = run(c.a, c.b, 1000, std::nullopt, 1e-12, c.opt);
        CsrMatrix a = c.a;
        for (double& v : a.values) v *= c.sa;
        V b = c.b;
        for (double& v : b) v *= c.sb;
        const Outcome r = run(a, b, 1000, std::nullopt, 1e-12, c.opt);
        EXPECT_EQ(r.stats.converged_calls, 1u) << c.name << ": " << r.err;
        EXPECT_EQ(r.stats.iterations, ref.stats.iterations) << c.name;
        // The comparison stops at the iteration count. The residual printed after it is rounding
        // noise near the tolerance and may differ between units.
        EXPECT_EQ(r.err.rfind("  pcg: converged in " + std::to_string(ref.stats.iterations) + " iterations", 0), 0u)
            << c.name << ": " << r.err;
        // The largest entry of the reference sets the tolerance below, so that it is relative. For
        // the 2 x 2 system x = (2e-4, 6e-4), which allows an error of 6e-14.
        double scale = 0.0;
        for (double v : ref.x) scale = std::fmax(scale, std::fabs(v));
        ASSERT_GT(scale, 0.0) << c.name;
        // The answer is scaled back before comparing. With b x 1e-12 the 2 x 2 solution is about
        // (2e-16, 6e-16), and an absolute tolerance on the raw values would accept zeros as well.
        for (size_t i = 0; i < ref.x.size(); ++i)
            EXPECT_NEAR(r.x[i] * c.sa / c.sb, ref.x[i], 1e-10 * scale) << c.name << " " << i;
    }
}

TEST(Pcg, StallTest) {
    const Poisson p = fixture::poisson(21, 6, 1.0, 0.5);
    PcgOptions stall = ic0();
    // Twice the check interval of ic0(), so a check falls exactly 16 iterations after the start.
    stall.stall_iterations = 16;
    // A converging solve never stalls: same iterate as without the test.
    const Outcome plain = run(p.a, p.b, 1000, std::nullopt, 1e-12, ic0());
    const Outcome watched = run(p.a, p.b, 1000, std::nullopt, 1e-12, stall);
    EXPECT_EQ(plain.x, watched.x);
    EXPECT_EQ(plain.err, watched.err);
    // A residual that never falls (NaN) ends at the first check 16 iterations
    // after the start, on the max-iterations line.
    V b = p.b;
    // Node 3 is on the bottom row of 21 nodes, away from the fixed sides at 0 and 20, so the NaN
    // sits in an equation that is really solved.
    b[3] = std::numeric_limits<double>::quiet_NaN();
    const Outcome r = run(p.a, b, 1000, std::nullopt, 1e-12, stall);
    EXPECT_EQ(r.err, "  pcg: max iterations reached (rel_residual=NaN)\n");
    // 16 instead of the limit of 1000 shows that the stall test ended the solve, since the message
    // is the same for both.
    EXPECT_EQ(r.stats.iterations, 16u);
    EXPECT_EQ(r.stats.max_iter_calls, 1u);
}

TEST(IncompleteCholesky, FactorCases) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    {
        // Tridiagonal: no fill, so IC(0) is the exact Cholesky factor.
        const auto ic = incomplete_cholesky(from_dense({{4, 2, 0}, {2, 5, 2}, {0, 2, 5}}));
        ASSERT_TRUE(ic);
        // Just the entries below the diagonal are stored by row, with the diagonal kept apart in
        // diag; row 0 is therefore empty. By hand: the first pivot is sqrt(4) = 2, the entry below
        // it 2 / 2 = 1, the next pivot sqrt(5 - 1) = 2, and the last row repeats this.
        EXPECT_EQ(ic->row_ptr, (std::vector<size_t>{0, 0, 1, 2}));
        EXPECT_EQ(ic->col_idx, (std::vector<size_t>{0, 1}));
        EXPECT_EQ(ic->values, (V{1, 1}));
        EXPECT_EQ(ic->diag, (V{2, 2, 2}));
        EXPECT_EQ(ic->inv_diag, (V{0.5, 0.5, 0.5}));
    }
    {
        // Stored 0.0 and NaN lower entries are not part of the pattern.
        CooMatrix coo(3);
        // Built entry by entry because from_dense would drop the stored zeros, which are the point
        // of the case.
        for (auto [r, c, v] : std::initializer_list<std::tuple<size_t, size_t, double>>{
                 {0, 0, 4}, {1, 0, 0.0}, {1, 1, 4}, {2, 0, nan}, {2, 1, 2}, {2, 2, 5}, {0, 1, 0.0}, {1, 2, 2}}) {
            coo.rows.push_back(r);
            coo.cols.push_back(c);
            coo.values.push_back(v);
        }
        const auto ic = incomplete_cholesky(coo.to_csr());
        ASSERT_TRUE(ic);
        // Of the lower entries only (2, 1) survives: 2 / 2 = 1, and the pivot of row 2 is sqrt(5 -
        // 1) = 2.
        EXPECT_EQ(ic->row_ptr, (std::vector<size_t>{0, 0, 0, 1}));
        EXPECT_EQ(ic->col_idx, (std::vector<size_t>{1}));
        EXPECT_EQ(ic->values, (V{1}));
        EXPECT_EQ(ic->diag, (V{2, 2, 2}));
    }
    {
        // A pivot lost to cancellation falls back to a_ii itself.
        const auto ic = incomplete_cholesky(from_dense({{1, 1}, {1, 1}}));
        ASSERT_TRUE(ic);
        // The entry below the first pivot is 1, so the second pivot would be 1 - 1 = 0. Taking
        // a_ii = 1 in its place gives sqrt(1) = 1 and the factorization goes on.
        EXPECT_EQ(ic->diag, (V{1, 1}));
    }
    // Inputs for which no factor is returned. In the non-finite case the first pivot is
    // sqrt(1e-300) = 1e-150, and 1e300 / 1e-150 overflows to infinity although the matrix entries
    // are finite.
    const struct {
        const char* name;
        CsrMatrix a;
    } failing[] = {
        {"zero diagonal", from_dense({{1, 0}, {0, 0}})},
        {"negative diagonal", from_dense({{-1}})},
        {"missing diagonal", from_dense({{1, 1}, {1, 0}})},
        {"infinite diagonal", from_dense({{std::numeric_limits<double>::infinity()}})},
        {"NaN diagonal", from_dense({{nan}})},
        {"non-finite L_ij", from_dense({{1e-300, 1e300}, {1e300, 1}})},
        {"not square",
         [] {
             // Starts from a matrix that would factor and changes nothing but the column count, so
             // the shape alone must cause the refusal.
             CsrMatrix m = from_dense({{1, 0}, {0, 1}});
             m.ncols = 3;
             return m;
         }()},
    };
    for (const auto& c : failing) EXPECT_FALSE(incomplete_cholesky(c.a)) << c.name;
}

TEST(IncompleteCholesky, FallbackToJacobiOnEverySolve) {
    // Negative diagonal: IC(0) fails, Jacobi (1/a, negatives kept) takes over.
    const CsrMatrix a = from_dense({{-2, 0}, {0, 4}});
    const Outcome ic = run(a, {2, 4}, 10, std::nullopt, 1e-12, ic0());
    const Outcome jac = run(a, {2, 4}, 10, std::nullopt, 1e-12, jacobi());
    // The fallback adds its one line in front; what follows must be exactly the output of a plain
    // Jacobi solve.
    EXPECT_EQ(ic.err, "  pcg: IC(0) factorization failed; falling back to Jacobi\n" + jac.err);
    EXPECT_EQ(ic.x, jac.x);
    // The matrix is indefinite, yet one step solves it: the preconditioned residual is (2 / -2, 4
    // / 4) = (-1, 1), r.z and p.Ap are both -2 + 4 = 2, and the step length is 1.
    EXPECT_EQ(ic.x, (V{-1, 1}));
    // Without a statistics record the line is written too.
    CaptureStderr();
    auto x = pcg_solve_with_options(a, V{2, 4}, 10, std::nullopt, 1e-12, ic0(), nullptr);
    EXPECT_EQ(GetCapturedStderr(), ic.err);
    ASSERT_TRUE(x.ok());
}

// Surrounding blanks and letter case are ignored. Unset, empty, 0, no, off and false read as off,
// as does a lone 0xff byte; other text, even "jacobi", reads as on.
TEST(PcgEnvironment, TruthyEnv) {
    const struct {
        const char* value;
        bool on;
    } cases[] = {{nullptr, false}, {"", false},     {"0", false},    {"no", false},   {" OFF ", false},
                 {"False", false}, {"\t\n", false}, {"1", true},     {" Yes ", true}, {"on", true},
                 {"2", true},      {"\xff", false}, {"jacobi", true}};
    for (const auto& c : cases) {
        EnvGuard e("STROVANE_TEST_TRUTHY", c.value);
        EXPECT_EQ(truthy_env("STROVANE_TEST_TRUTHY"), c.on) << (c.value ? c.value : "(unset)");
    }
}

// The three settings follow different rules. The preconditioner name ignores case but not blanks,
// so " jacobi" gives IC(0). Parallel is on if either of its two variables is truthy, so " Yes " in
// one outweighs "off" in the other. The interval takes a plain whole number with an optional plus
// sign; zero, a minus sign, blanks, trailing text and overflow fall back to 8. The largest 64-bit
// value is accepted, while 36893488147419103232, which is 2^65, is not.
TEST(PcgEnvironment, OptionsReadAtEveryCall) {
    const struct {
        const char* pre;
        const char* par;
        const char* volnix_par;
        const char* interval;
        PreconditionerKind kind;
        bool parallel;
        size_t check;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, PreconditionerKind::IncompleteCholesky, false, 8},
        {"jacobi", nullptr, nullptr, "+16", PreconditionerKind::Jacobi, false, 16},
        {"JACOBI", "1", nullptr, "16", PreconditionerKind::Jacobi, true, 16},
        {"JaCoBi", "off", " Yes ", "0", PreconditionerKind::Jacobi, true, 8},
        {" jacobi", nullptr, "OFF", "-3", PreconditionerKind::IncompleteCholesky, false, 8},
        {"jacobi ", "no", "", " 16", PreconditionerKind::IncompleteCholesky, false, 8},
        {"ic0", nullptr, nullptr, "16x", PreconditionerKind::IncompleteCholesky, false, 8},
        {"\xff", nullptr, nullptr, "36893488147419103232", PreconditionerKind::IncompleteCholesky, false, 8},
        {"jacob", nullptr, nullptr, "18446744073709551615", PreconditionerKind::IncompleteCholesky, false,
         18446744073709551615ull},
        {"jacobi", nullptr, nullptr, "1", PreconditionerKind::Jacobi, false, 1},
    };
    for (const auto& c : cases) {
        EnvGuard e1("STROVANE_PCG_PRECONDITIONER", c.pre);
        EnvGuard e2("STROVANE_PCG_PARALLEL", c.par);
        EnvGuard e3("VOLNIX_STROVANE_PCG_PARALLEL", c.volnix_par);
        EnvGuard e4("STROVANE_PCG_RESIDUAL_CHECK_INTERVAL", c.interval);
        // Read again for each row while its guards are alive, so an implementation that remembered
        // its first result would fail from the second row on.
        const PcgOptions o = pcg_options_from_env();
        const std::string label = std::string(c.pre ? c.pre : "-") + "/" + (c.interval ? c.interval : "-");
        EXPECT_EQ(o.preconditioner, c.kind) << label;
        EXPECT_EQ(o.parallel, c.parallel) << label;
        EXPECT_EQ(o.residual_check_interval, c.check) << label;
    }
}

TEST(PcgEnvironment, PcgSolveFollowsTheEnvironment) {
    // A matrix whose IC(0) fails shows the preconditioner choice in stderr;
    // the interval shows in the iteration count of the converged line.
    const CsrMatrix neg = from_dense({{-2, 0}, {0, 4}});
    // The blank in " jacobi" makes the name unknown, so IC(0) is chosen, fails on the negative
    // diagonal and prints the fallback line. "JACOBI" goes straight to Jacobi and prints none.
    for (const auto& [pre, fallback] : {std::pair{"JACOBI", false}, std::pair{" jacobi", true}}) {
        EnvGuard e("STROVANE_PCG_PRECONDITIONER", pre);
        CaptureStderr();
        auto x = pcg_solve(neg, V{2, 4}, 10, 1e-12);
        const std::string err = GetCapturedStderr();
        ASSERT_TRUE(x.ok());
        EXPECT_EQ(err.find("IC(0) factorization failed") != std::string::npos, fallback) << pre;
    }
    const Poisson p = fixture::poisson(30, 30, 1.0, 0.5);
    // Stays in scope to the end of the test, so both solves in the loop below use Jacobi while
    // only the interval changes.
    EnvGuard e("STROVANE_PCG_PRECONDITIONER", "jacobi");
    std::vector<std::string> lines;
    for (const char* interval : {"1", "+16"}) {
        EnvGuard ei("STROVANE_PCG_RESIDUAL_CHECK_INTERVAL", interval);
        CaptureStderr();
        auto x = pcg_solve(p.a, p.b, 1000, 1e-9);
        lines.push_back(GetCapturedStderr());
        ASSERT_TRUE(x.ok());
    }
    // The same solves with the options passed directly. Equal text means the same iteration count
    // and printed residual, hence the same settings.
    const Outcome direct1 = run(p.a, p.b, 1000, std::nullopt, 1e-9, jacobi(1));
    const Outcome direct16 = run(p.a, p.b, 1000, std::nullopt, 1e-9, jacobi(16));
    EXPECT_EQ(lines[0], direct1.err);
    EXPECT_EQ(lines[1], direct16.err);
    // Holds as long as the count at interval 1 is not itself a multiple of 16; a different mesh or
    // tolerance could make the two lines equal.
    EXPECT_NE(lines[0], lines[1]);
}

TEST(PcgStats, AddsFieldByField) {
    PcgStats a, b;
    uint64_t* pa = &a.solve_calls;
    uint64_t* pb = &b.solve_calls;
    for (int i = 0; i < 12; ++i) {
        // Each counter gets its own value in both records, so a field that is skipped or added to
        // the wrong one shows up. At i = 2 the sum must be 3 + 300 = 303.
        pa[i] = static_cast<uint64_t>(i + 1);
        pb[i] = static_cast<uint64_t>(100 * (i + 1));
    }
    a += b;
    for (int i = 0; i < 12; ++i) EXPECT_EQ(pa[i], static_cast<uint64_t>(101 * (i + 1))) << i;
}

}  // namespace
}  // namespace strovane::sparse
