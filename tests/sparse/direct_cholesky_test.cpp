#include "sparse/direct_cholesky.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "poisson_fixture.hpp"
#include "sparse/coo.hpp"
#include "support/env_guard.hpp"

// Blocks taken from the global operator new by a thread while its count is
// on: the test binary's allocator, malloc underneath as by default. Every
// unaligned form is replaced, so that no block crosses between this
// allocator and another. The sanitizer build keeps its own operator new, and
// with it the check that new pairs with delete, for every other test.
#if !defined(__SANITIZE_ADDRESS__)
namespace {
thread_local bool g_count_new = false;
thread_local size_t g_new_calls = 0;

// Not inlined: the compiler would otherwise see free() on a pointer from
// operator new and warn of a mismatch that is none.
[[gnu::noinline]] void* counted_malloc(size_t size) noexcept {
    if (g_count_new) ++g_new_calls;
    return std::malloc(size ? size : 1);
}
[[gnu::noinline]] void counted_free(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(size_t size) {
    if (void* p = counted_malloc(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    if (void* p = counted_malloc(size)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
#endif

namespace strovane::sparse {
namespace {

using V = std::vector<double>;
using fixture::from_dense;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

const char* const kUnavailableLine =
    "  direct_solver: symbolic Cholesky unavailable for this pattern; falling back to PCG\n";

struct Counters {
    uint64_t builds, numerics, hits, mismatches, fallbacks;
    bool operator==(const Counters&) const = default;
};
Counters counters(const DirectCholeskyCache& c) {
    return {c.symbolic_builds.load(), c.numeric_factorizations.load(), c.cache_hits.load(), c.pattern_mismatches.load(),
            c.pcg_fallbacks.load()};
}
std::ostream& operator<<(std::ostream& os, const Counters& c) {
    return os << "{builds " << c.builds << ", numerics " << c.numerics << ", hits " << c.hits << ", mismatches "
              << c.mismatches << ", fallbacks " << c.fallbacks << "}";
}

struct Call {
    CsrMatrix a;
    V b;
    DirectSolveKind kind;
    V x;  // expected when Solved
};

TEST(DirectCholeskyCache, OutcomesCountersAndMessage) {
    const CsrMatrix spd = from_dense({{4, -1, 0}, {-1, 4, -1}, {0, -1, 4}});
    const CsrMatrix spd2 = from_dense({{2, 0, 0}, {0, 4, 0}, {0, 0, 8}}, 0);  // other structure
    CsrMatrix spd_vals = spd;                                                 // same structure
    for (auto& v : spd_vals.values) v *= 2;
    CsrMatrix extra = from_dense({{4, -1, 1}, {-1, 4, -1}, {1, -1, 4}});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    CsrMatrix with_nan = spd;
    with_nan.values[0] = nan;
    CsrMatrix dropped = spd;  // same row_ptr, a different column in row 0
    dropped.col_idx[1] = 2;
    CsrMatrix not_square = spd;
    not_square.ncols = 4;
    CsrMatrix repeated = spd;  // column repeated within row 1
    repeated.col_idx[2] = 1;

    const struct {
        const char* name;
        std::vector<Call> calls;
        Counters after;
        std::string err;
    } cases[] = {
        {"[4]x = [8]", {{from_dense({{4}}), {8}, DirectSolveKind::Solved, {2}}}, {1, 1, 0, 0, 0}, ""},
        {"same structure twice",
         {{spd, {3, 2, 3}, DirectSolveKind::Solved, {1, 1, 1}},
          {spd_vals, {6, 4, 6}, DirectSolveKind::Solved, {1, 1, 1}}},
         {1, 2, 1, 0, 0},
         ""},
        {"one extra entry",
         {{spd, {3, 2, 3}, DirectSolveKind::Solved, {1, 1, 1}},
          {extra, {4, 2, 4}, DirectSolveKind::StructurallyDifferent, {}}},
         {1, 1, 1, 1, 0},
         ""},
        {"other diagonal structure",
         {{spd, {3, 2, 3}, DirectSolveKind::Solved, {1, 1, 1}},
          {spd2, {1, 1, 1}, DirectSolveKind::StructurallyDifferent, {}},
          {dropped, {1, 1, 1}, DirectSolveKind::StructurallyDifferent, {}}},
         {1, 1, 2, 2, 0},
         ""},
        {"not positive definite", {{from_dense({{-1}}), {1}, DirectSolveKind::Unavailable, {}}}, {1, 1, 0, 0, 1}, ""},
        {"indefinite (negative second pivot)",
         {{from_dense({{1, 2}, {2, 1}}), {1, 1}, DirectSolveKind::Unavailable, {}}},
         {1, 1, 0, 0, 1},
         ""},
        {"NaN value",
         {{spd, {3, 2, 3}, DirectSolveKind::Solved, {1, 1, 1}},
          {with_nan, {3, 2, 3}, DirectSolveKind::Unavailable, {}},
          {spd, {3, 2, 3}, DirectSolveKind::Solved, {1, 1, 1}}},
         {1, 3, 2, 0, 1},
         ""},
        {"wrong rhs length",
         {{spd, {3, 2}, DirectSolveKind::Unavailable, {}}, {spd, {3, 2, 3}, DirectSolveKind::Solved, {1, 1, 1}}},
         {1, 2, 1, 0, 1},
         ""},
        {"not square first matrix",
         {{not_square, {1, 1, 1}, DirectSolveKind::Unavailable, {}},
          {spd, {3, 2, 3}, DirectSolveKind::Unavailable, {}},
          {spd, {3, 2, 3}, DirectSolveKind::Unavailable, {}}},
         {1, 0, 0, 0, 3},
         kUnavailableLine},
        {"column repeated in a row",
         {{repeated, {1, 1, 1}, DirectSolveKind::Unavailable, {}}},
         {1, 0, 0, 0, 1},
         kUnavailableLine},
        // [2 2; 2 2] is singular, yet its second pivot 2 - (2/sqrt 2)^2 rounds
        // to +4.4e-16 and the solve of an inconsistent b returns 1e15: the
        // refinement doubles it and refuses it, as a failed pivot would be.
        {"singular, with a last pivot of rounding size",
         {{from_dense({{2, 2}, {2, 2}}), {1, 0}, DirectSolveKind::Unavailable, {}}},
         {1, 1, 0, 0, 1},
         "  direct_solver: refinement moved the solution by 5.00e-1 of max|x|, above the bound 1.00e-2 (a "
         "numerically singular system); falling back to PCG\n"},
        {"empty system", {{CsrMatrix{{0}, {}, {}, 0, 0}, {}, DirectSolveKind::Solved, {}}}, {1, 1, 0, 0, 0}, ""},
        {"empty row (node in no triangle)",
         {{from_dense({{2, 0}, {0, 0}}), {2, 0}, DirectSolveKind::Unavailable, {}}},
         {1, 1, 0, 0, 1},
         ""},
    };
    for (const auto& c : cases) {
        DirectCholeskyCache cache;
        EXPECT_EQ(counters(cache), (Counters{0, 0, 0, 0, 0}));
        CaptureStderr();
        for (size_t i = 0; i < c.calls.size(); ++i) {
            const Call& call = c.calls[i];
            const DirectSolveOutcome out = cache.solve_checked(call.a, call.b);
            EXPECT_EQ(out.kind, call.kind) << c.name << " call " << i;
            if (call.kind == DirectSolveKind::Solved) {
                ASSERT_EQ(out.x.size(), call.x.size()) << c.name;
                for (size_t k = 0; k < call.x.size(); ++k) EXPECT_NEAR(out.x[k], call.x[k], 1e-15) << c.name;
            } else {
                EXPECT_TRUE(out.x.empty()) << c.name;
            }
        }
        EXPECT_EQ(GetCapturedStderr(), c.err) << c.name;
        EXPECT_EQ(counters(cache), c.after) << c.name;
    }
}

TEST(DirectCholeskyCache, PoissonWithKnownAnswerAndArenaIndependentBits) {
    // Named references, not a structured binding: the lambdas below use
    // them, which clang before 16 does not allow of a binding.
    const fixture::Poisson problem = fixture::poisson(41, 9, 1.0, 0.2);
    const CsrMatrix& a = problem.a;
    const std::vector<double>& b = problem.b;
    DirectCholeskyCache cache;
    const auto ref = cache.solve_checked(a, b);
    ASSERT_EQ(ref.kind, DirectSolveKind::Solved);
    for (size_t n = 0; n < problem.mesh.nodes.size(); ++n) {
        const double x = problem.mesh.nodes[n][0];
        EXPECT_NEAR(ref.x[n], 0.5 * x * (1 - x), 1e-13) << n;
    }
    for (int threads : {1, 2, 8}) {
        tbb::task_arena arena(threads);
        DirectSolveOutcome out;
        arena.execute([&] { out = cache.solve_checked(a, b); });
        ASSERT_EQ(out.kind, DirectSolveKind::Solved);
        EXPECT_EQ(std::memcmp(out.x.data(), ref.x.data(), ref.x.size() * sizeof(double)), 0) << threads;
    }
    EXPECT_EQ(counters(cache), (Counters{1, 4, 3, 0, 0}));
}

// The parallel row factorisation serves large systems exactly in a build
// against the CHOLMOD release it reproduces, with that release loaded and
// the switch STROVANE_CHOLMOD_FACTORISATION_ONLY off; a build for any other
// release factorises with CHOLMOD's own code, and so does the switch (which
// stands for another release when the suite runs with it). A broken version
// check or switch would quietly drop the parallel path, keep it against a
// release it does not match, or leave the other path untested. Both paths
// run the same arithmetic on the reproduced release: one system of more
// than 2048 rows has the same bits whichever serves it.
TEST(DirectCholeskyCache, TheParallelFactorisationServesOnlyTheReproducedReleaseWithTheSwitchOff) {
    const bool built_for_it = STROVANE_EXPECT_OWN_ROW_FACTORISATION == 1;
    const auto [a, b, mesh] = fixture::poisson(61, 47, 1.0, 0.7);
    ASSERT_GE(a.nrows, 2048u);
    struct Case {
        const char* value;  // nullptr: unset
        bool switch_on;
    };
    const Case cases[] = {{nullptr, false}, {"0", false}, {" off ", false}, {"1", true}, {"yes", true}, {"", false}};
    std::vector<double> first;
    for (const Case& c : cases) {
        const std::string what = c.value ? "\"" + std::string(c.value) + "\"" : "unset";
        strovane::testing::EnvGuard guard("STROVANE_CHOLMOD_FACTORISATION_ONLY", c.value);
        EXPECT_EQ(own_row_factorisation_in_use(), built_for_it && !c.switch_on) << what;
        DirectCholeskyCache cache;
        const auto out = cache.solve_checked(a, b);
        ASSERT_EQ(out.kind, DirectSolveKind::Solved) << what;
        if (first.empty()) first = out.x;
        else EXPECT_EQ(std::memcmp(out.x.data(), first.data(), first.size() * sizeof(double)), 0) << what;
    }
}

// The factor of a reused workspace is refactorised in place: a solve after
// solves of other values (and after a failed one) equals a fresh cache's.
TEST(DirectCholeskyCache, ReusedWorkspacesGiveAFreshCachesBits) {
    const auto [a, b, mesh] = fixture::poisson(25, 11, 1.0, 0.4);
    CsrMatrix scaled = a;
    for (size_t e = 0; e < scaled.values.size(); ++e) scaled.values[e] *= 1.0 + 1e-3 * static_cast<double>(e % 7);
    for (size_t r = 0; r < scaled.nrows; ++r)  // keep it symmetric: average with the transpose
        for (size_t e = scaled.row_ptr[r]; e < scaled.row_ptr[r + 1]; ++e) {
            const size_t c = scaled.col_idx[e];
            if (c <= r) continue;
            for (size_t f = scaled.row_ptr[c]; f < scaled.row_ptr[c + 1]; ++f)
                if (scaled.col_idx[f] == r) scaled.values[f] = scaled.values[e];
        }
    CsrMatrix broken = a;
    for (size_t e = broken.row_ptr[3]; e < broken.row_ptr[4]; ++e)
        if (broken.col_idx[e] == 3) broken.values[e] = -1.0;

    DirectCholeskyCache fresh_a, fresh_scaled, reused;
    const auto ref_a = fresh_a.solve_checked(a, b);
    const auto ref_scaled = fresh_scaled.solve_checked(scaled, b);
    ASSERT_EQ(ref_a.kind, DirectSolveKind::Solved);
    ASSERT_EQ(ref_scaled.kind, DirectSolveKind::Solved);
    ASSERT_NE(ref_a.x, ref_scaled.x);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(reused.solve_checked(scaled, b).x, ref_scaled.x) << round;
        EXPECT_EQ(reused.solve_checked(broken, b).kind, DirectSolveKind::Unavailable) << round;
        EXPECT_EQ(reused.solve_checked(a, b).x, ref_a.x) << round;
    }
    EXPECT_EQ(counters(reused), (Counters{1, 6, 5, 0, 2}));
}

// A held factor solves as the cache does (the same bits and counters) and
// keeps the factor of its last solved matrix: solve_again applies it to
// other right-hand sides, through a later solve of a system that fails
// (which leaves none) and the workspace's return.
TEST(DirectCholeskyCache, AHeldFactorSolvesAgainWithItsLastMatrix) {
    const fixture::Poisson problem = fixture::poisson(25, 11, 1.0, 0.4);
    const CsrMatrix& a = problem.a;
    const std::vector<double>& b = problem.b;
    CsrMatrix doubled = a;
    for (double& v : doubled.values) v *= 2.0;
    CsrMatrix broken = a;
    for (size_t e = broken.row_ptr[3]; e < broken.row_ptr[4]; ++e)
        if (broken.col_idx[e] == 3) broken.values[e] = -1.0;
    std::vector<double> other(b.size());
    for (size_t i = 0; i < other.size(); ++i) other[i] = std::sin(0.37 * static_cast<double>(i));

    DirectCholeskyCache plain;
    const auto ref = plain.solve_checked(a, b);
    const auto ref_other = plain.solve_checked(a, other);
    ASSERT_EQ(ref.kind, DirectSolveKind::Solved);

    DirectCholeskyCache cache;
    HeldDirectFactor held = cache.hold();
    std::vector<double> x(b.size(), 0.0);
    EXPECT_FALSE(held.has_factor());
    EXPECT_FALSE(held.solve_again(b, x));
    const auto out = held.solve(a, b);
    ASSERT_EQ(out.kind, DirectSolveKind::Solved);
    EXPECT_EQ(out.x, ref.x);
    ASSERT_TRUE(held.has_factor());
    // The factor of a applied to another vector: a's solution, to rounding.
    ASSERT_TRUE(held.solve_again(other, x));
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], ref_other.x[i], 1e-12 * (1.0 + std::fabs(ref_other.x[i])));
    // A solve of another matrix replaces the factor: (2A)^-1 b = x_a / 2.
    ASSERT_EQ(held.solve(doubled, b).kind, DirectSolveKind::Solved);
    ASSERT_TRUE(held.solve_again(b, x));
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], 0.5 * ref.x[i], 1e-12 * (1.0 + std::fabs(ref.x[i])));
    // A failed factorisation leaves none.
    EXPECT_EQ(held.solve(broken, b).kind, DirectSolveKind::Unavailable);
    EXPECT_FALSE(held.has_factor());
    EXPECT_FALSE(held.solve_again(b, x));
    // Right-hand sides of another length are refused.
    ASSERT_EQ(held.solve(a, b).kind, DirectSolveKind::Solved);
    std::vector<double> shorter(b.size() - 1, 1.0);
    EXPECT_FALSE(held.solve_again(shorter, x));
    // Let go, the workspace serves the cache's next solve (the same bits),
    // and a moved-from hold holds nothing.
    HeldDirectFactor moved = std::move(held);
    EXPECT_FALSE(held.has_factor());
    EXPECT_TRUE(moved.has_factor());
    moved.let_go();
    EXPECT_FALSE(moved.has_factor());
    EXPECT_EQ(cache.solve_checked(a, b).x, ref.x);
    EXPECT_EQ(counters(cache), (Counters{1, 5, 4, 0, 1}));
}

// After the first solve, a solve takes one block from the heap: the solution
// it returns (the factor, the dense buffers and the residual check's product
// live in the reused workspace).
TEST(DirectCholeskyCache, LaterSolvesAllocateOnlyTheirSolution) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer build keeps its own operator new";
#else
    const auto [a, b, mesh] = fixture::poisson(25, 11, 1.0, 0.4);
    DirectCholeskyCache cache;
    const DirectSolveOutcome first = cache.solve_checked(a, b);
    ASSERT_EQ(first.kind, DirectSolveKind::Solved);
    for (int round = 0; round < 3; ++round) {
        g_new_calls = 0;
        g_count_new = true;
        const DirectSolveOutcome again = cache.solve_checked(a, b);
        g_count_new = false;
        EXPECT_EQ(g_new_calls, 1u) << round;
        EXPECT_EQ(again.x, first.x) << round;
    }
#endif
}

// Idle factors let go: the analysis stays (one build), the next solve takes
// a fresh workspace (more blocks than its solution alone) and gives the bits
// of the kept one, and a release beside running solves frees none of theirs.
TEST(DirectCholeskyCache, IdleFactorsGoTheAnalysisStays) {
    const fixture::Poisson problem = fixture::poisson(25, 11, 1.0, 0.4);
    const CsrMatrix& a = problem.a;
    const std::vector<double>& b = problem.b;
    DirectCholeskyCache cache;
    cache.release_idle_factors();  // nothing analysed yet
    const DirectSolveOutcome first = cache.solve_checked(a, b);
    ASSERT_EQ(first.kind, DirectSolveKind::Solved);
    for (int round = 0; round < 2; ++round) {
        cache.release_idle_factors();
#if !defined(__SANITIZE_ADDRESS__)
        g_new_calls = 0;
        g_count_new = true;
#endif
        const DirectSolveOutcome again = cache.solve_checked(a, b);
#if !defined(__SANITIZE_ADDRESS__)
        g_count_new = false;
        EXPECT_GT(g_new_calls, 1u) << round;
#endif
        ASSERT_EQ(again.kind, DirectSolveKind::Solved) << round;
        EXPECT_EQ(std::memcmp(again.x.data(), first.x.data(), first.x.size() * sizeof(double)), 0) << round;
    }
    EXPECT_EQ(counters(cache), (Counters{1, 3, 2, 0, 0}));

    constexpr int kThreads = 4;
    std::atomic<bool> solving{true};
    std::vector<int> same(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 20; ++k) {
                const DirectSolveOutcome o = cache.solve_checked(a, b);
                same[static_cast<size_t>(t)] += o.kind == DirectSolveKind::Solved && o.x == first.x;
            }
        });
    std::thread releaser([&] {
        while (solving.load()) cache.release_idle_factors();
    });
    for (auto& t : threads) t.join();
    solving = false;
    releaser.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(same[static_cast<size_t>(t)], 20) << t;
    EXPECT_EQ(cache.symbolic_builds.load(), 1u);
}

// The last solve gives solve_checked's bits (analysed by the call itself or
// before it, on any thread count, on the parallel row factorisation and
// below its size), lets the cache go (the next solve analyses again), and
// leaves the matrix its structure exactly when it did not solve, for the
// caller's fallback.
TEST(DirectCholeskyCache, ALastSolveGivesTheSameBitsAndHandsTheStructureBackWhenItFails) {
    for (const auto& [nx, ny] : {std::pair<size_t, size_t>{61, 47}, std::pair<size_t, size_t>{9, 7}}) {
        const fixture::Poisson problem = fixture::poisson(nx, ny, 1.0, 0.7);
        const CsrMatrix& a = problem.a;
        const std::vector<double>& b = problem.b;
        const std::string what = std::to_string(a.nrows) + " rows";
        DirectCholeskyCache ref_cache;
        const DirectSolveOutcome ref = ref_cache.solve_checked(a, b);
        ASSERT_EQ(ref.kind, DirectSolveKind::Solved) << what;
        for (const bool analysed_before : {false, true}) {
            for (const int threads : {1, 8}) {
                DirectCholeskyCache cache;
                if (analysed_before) { ASSERT_EQ(cache.solve_checked(a, b).kind, DirectSolveKind::Solved); }
                CsrMatrix last = a;
                DirectSolveOutcome out;
                tbb::task_arena(threads).execute([&] { out = cache.solve_last(last, b); });
                ASSERT_EQ(out.kind, DirectSolveKind::Solved) << what;
                EXPECT_EQ(std::memcmp(out.x.data(), ref.x.data(), ref.x.size() * sizeof(double)), 0)
                    << what << ", " << threads << " threads, analysed before: " << analysed_before;
                EXPECT_EQ(last.values, a.values) << what;
                EXPECT_EQ(cache.solve_checked(a, b).x, ref.x) << what;
                EXPECT_EQ(cache.symbolic_builds.load(), 2u) << what;
            }
        }
        CsrMatrix broken = a;
        for (size_t e = broken.row_ptr[3]; e < broken.row_ptr[4]; ++e)
            if (broken.col_idx[e] == 3) broken.values[e] = -1.0;
        const CsrMatrix broken_copy = broken;
        DirectCholeskyCache cache;
        EXPECT_EQ(cache.solve_last(broken, b).kind, DirectSolveKind::Unavailable) << what;
        EXPECT_EQ(broken.row_ptr, broken_copy.row_ptr) << what;
        EXPECT_EQ(broken.col_idx, broken_copy.col_idx) << what;
        EXPECT_EQ(broken.values, broken_copy.values) << what;
        EXPECT_EQ(counters(cache), (Counters{1, 1, 0, 0, 1})) << what;
    }
}

// Solves alone (the analysis kept, the plan and the factor let go each time):
// the bits of solve_checked at every round, on any thread count, on the
// parallel row factorisation (whose plan each round lays down again) and
// below its size; one analysis; each round takes a fresh factor; the matrix
// left without its indices when solved and with all of it when not; and
// concurrent solves after one find the plan laid down once.
TEST(DirectCholeskyCache, SolvesAloneGiveTheSameBitsOnOneAnalysis) {
    for (const auto& [nx, ny] : {std::pair<size_t, size_t>{61, 47}, std::pair<size_t, size_t>{9, 7}}) {
        const fixture::Poisson problem = fixture::poisson(nx, ny, 1.0, 0.7);
        const CsrMatrix& a = problem.a;
        const std::vector<double>& b = problem.b;
        const std::string what = std::to_string(a.nrows) + " rows";
        DirectCholeskyCache ref_cache;
        const DirectSolveOutcome ref = ref_cache.solve_checked(a, b);
        ASSERT_EQ(ref.kind, DirectSolveKind::Solved) << what;
        const auto same_bits = [&](const DirectSolveOutcome& o) {
            return o.kind == DirectSolveKind::Solved && o.x.size() == ref.x.size() &&
                   std::memcmp(o.x.data(), ref.x.data(), ref.x.size() * sizeof(double)) == 0;
        };
        DirectCholeskyCache cache;
        for (const int threads : {1, 8, 1}) {
            CsrMatrix alone = a;
#if !defined(__SANITIZE_ADDRESS__)
            g_new_calls = 0;
            g_count_new = true;
#endif
            DirectSolveOutcome out;
            tbb::task_arena(threads).execute([&] { out = cache.solve_alone(alone, b); });
#if !defined(__SANITIZE_ADDRESS__)
            g_count_new = false;
            EXPECT_GT(g_new_calls, 1u) << what << ", " << threads << " threads";
#endif
            EXPECT_TRUE(same_bits(out)) << what << ", " << threads << " threads";
            EXPECT_TRUE(alone.row_ptr.empty() && alone.col_idx.empty()) << what;
            EXPECT_EQ(alone.values, a.values) << what;
        }
        EXPECT_EQ(counters(cache), (Counters{1, 3, 2, 0, 0})) << what;

        constexpr int kThreads = 4;
        std::vector<int> same(kThreads, 0);
        std::vector<std::thread> solvers;
        for (int t = 0; t < kThreads; ++t)
            solvers.emplace_back([&, t] {
                for (int k = 0; k < 5; ++k) same[static_cast<size_t>(t)] += same_bits(cache.solve_checked(a, b));
            });
        for (auto& t : solvers) t.join();
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(same[static_cast<size_t>(t)], 5) << what << ", thread " << t;

        CsrMatrix broken = a;
        for (size_t e = broken.row_ptr[3]; e < broken.row_ptr[4]; ++e)
            if (broken.col_idx[e] == 3) broken.values[e] = -1.0;
        const CsrMatrix broken_copy = broken;
        EXPECT_EQ(cache.solve_alone(broken, b).kind, DirectSolveKind::Unavailable) << what;
        EXPECT_EQ(broken.row_ptr, broken_copy.row_ptr) << what;
        EXPECT_EQ(broken.col_idx, broken_copy.col_idx) << what;
        CsrMatrix again = a;
        EXPECT_TRUE(same_bits(cache.solve_alone(again, b))) << what;
        EXPECT_EQ(cache.symbolic_builds.load(), 1u) << what;
    }
}

TEST(DirectCholeskyCache, ConcurrentFirstCallersShareOneAnalysis) {
    // Named references, not a structured binding: the lambdas below use
    // them, which clang before 16 does not allow of a binding.
    const fixture::Poisson problem = fixture::poisson(30, 30, 1.0, 1.0);
    const CsrMatrix& a = problem.a;
    const std::vector<double>& b = problem.b;
    DirectCholeskyCache cache;
    constexpr int kThreads = 8;
    std::vector<DirectSolveOutcome> outs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { outs[static_cast<size_t>(t)] = cache.solve_checked(a, b); });
    for (auto& t : threads) t.join();
    for (const auto& o : outs) {
        ASSERT_EQ(o.kind, DirectSolveKind::Solved);
        EXPECT_EQ(o.x, outs[0].x);
    }
    const Counters c = counters(cache);
    EXPECT_EQ(c.builds, 1u);
    EXPECT_EQ(c.numerics, static_cast<uint64_t>(kThreads));
    EXPECT_LE(c.hits, static_cast<uint64_t>(kThreads - 1));  // waiters of the build count no hit
    // The moved-to cache keeps the analysis and the counters.
    DirectCholeskyCache moved(std::move(cache));
    EXPECT_EQ(moved.solve_checked(a, b).kind, DirectSolveKind::Solved);
    EXPECT_EQ(moved.symbolic_builds.load(), 1u);
    EXPECT_EQ(moved.cache_hits.load(), c.hits + 1);
    // A released cache keeps its counters and analyses again when asked.
    moved.release();
    EXPECT_EQ(moved.symbolic_builds.load(), 1u);
    const DirectSolveOutcome again = moved.solve_checked(a, b);
    ASSERT_EQ(again.kind, DirectSolveKind::Solved);
    EXPECT_EQ(again.x, outs[0].x);
    EXPECT_EQ(moved.symbolic_builds.load(), 2u);
}

}  // namespace
}  // namespace strovane::sparse
