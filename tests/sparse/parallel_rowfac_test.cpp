#include "sparse/parallel_rowfac.hpp"

#include <cholmod.h>
#include <gtest/gtest.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "assembly/motor_system.hpp"
#include "poisson_fixture.hpp"
#include "sparse/cholmod_api.hpp"
#include "sparse/coo.hpp"
#include "sparse/direct_cholesky.hpp"
#include "support/polar_motor.hpp"

namespace strovane::sparse {
namespace {

using cholmod_api::Api32;
using cholmod_api::Api64;

// CHOLMOD's serial simplicial LL' of a CSR matrix (its lower triangle read
// as columns) next to a copy of the same symbolic factor laid out the way
// the solver lays out its own, ready for the parallel factorisation.
template <class Api>
struct Pair {
    using Int = typename Api::Int;
    cholmod_common c{};
    cholmod_factor* ref = nullptr;
    cholmod_factor* ours = nullptr;
    std::vector<Int> colp, rowi;
    std::unique_ptr<ParallelRowFactor<Int>> plan;

    // split_work: as ParallelRowFactor::build takes it; build_threads > 0:
    // the plan is built in an arena of that many threads.
    Pair(const CsrMatrix& a, int ordering, double split_work = ParallelRowFactor<Int>::kSplitWork,
         int build_threads = 0) {
        cholmod_api::configure<Api>(c, ordering);
        for (size_t v : a.row_ptr) colp.push_back(static_cast<Int>(v));
        for (size_t v : a.col_idx) rowi.push_back(static_cast<Int>(v));
        cholmod_sparse s = header(a);
        ref = Api::analyze(&s, &c);
        EXPECT_NE(ref, nullptr);
        EXPECT_EQ(c.selected, 0);
        EXPECT_EQ(ref->ordering, ordering);
        ours = Api::copy_factor(ref, &c);
        c.grow2 = 0;
        EXPECT_TRUE(Api::change_factor(CHOLMOD_REAL, 1, 0, 0, 1, ours, &c));
        const auto build = [&] {
            plan = ParallelRowFactor<Int>::build(a.nrows, colp.data(), rowi.data(), static_cast<const Int*>(ref->Perm),
                                                 static_cast<const Int*>(ref->ColCount), split_work);
        };
        if (build_threads > 0) tbb::task_arena(build_threads).execute(build);
        else build();
        EXPECT_NE(plan, nullptr);
        c.grow2 = 5;
        Api::factorize(&s, ref, &c);
    }
    ~Pair() {
        Api::free_factor(&ref, &c);
        Api::free_factor(&ours, &c);
        Api::finish(&c);
    }
    cholmod_sparse header(const CsrMatrix& a) {
        return cholmod_api::lower_view<Api>(a.nrows, colp.data(), rowi.data(), const_cast<double*>(a.values.data()));
    }
    RowFactorArrays<Int> arrays() {
        return {static_cast<const Int*>(ours->p), static_cast<Int*>(ours->i), static_cast<double*>(ours->x),
                static_cast<Int*>(ours->nz)};
    }
    Int factorize(const CsrMatrix& a, int threads, bool rows_known = false) {
        Int r = -2;
        tbb::task_arena arena(threads);
        arena.execute([&] { r = plan->factorize(a.values.data(), arrays(), rows_known); });
        return r;
    }
    // The first column whose diagonal in CHOLMOD's factor is not positive.
    size_t first_nonpositive_ref() const {
        const auto* p = static_cast<const Int*>(ref->p);
        const auto* x = static_cast<const double*>(ref->x);
        for (size_t j = 0; j < ref->n; ++j)
            if (!(x[p[j]] > 0.0)) return j;
        return ref->n;
    }
};

// Column pointers, counts, row indices and the values' bytes of both factors.
template <class Api>
void expect_same_factor(const Pair<Api>& f, const std::string& what) {
    using Int = typename Api::Int;
    const size_t n = f.ref->n;
    ASSERT_EQ(f.ours->n, n);
    const auto* rp = static_cast<const Int*>(f.ref->p);
    const auto* op = static_cast<const Int*>(f.ours->p);
    const auto* rn = static_cast<const Int*>(f.ref->nz);
    const auto* on = static_cast<const Int*>(f.ours->nz);
    const auto* ri = static_cast<const Int*>(f.ref->i);
    const auto* oi = static_cast<const Int*>(f.ours->i);
    const auto* rx = static_cast<const double*>(f.ref->x);
    const auto* ox = static_cast<const double*>(f.ours->x);
    ASSERT_EQ(std::memcmp(rp, op, (n + 1) * sizeof(Int)), 0) << what;
    ASSERT_EQ(std::memcmp(rn, on, n * sizeof(Int)), 0) << what;
    for (size_t j = 0; j < n; ++j) {
        const auto len = static_cast<size_t>(rn[j]);
        ASSERT_EQ(std::memcmp(ri + rp[j], oi + op[j], len * sizeof(Int)), 0) << what << ", column " << j;
        ASSERT_EQ(std::memcmp(rx + rp[j], ox + op[j], len * sizeof(double)), 0) << what << ", column " << j;
    }
}

// A 2-D grid Laplacian with a small shift (positive definite).
CsrMatrix grid(size_t k) { return fixture::shifted_grid_laplacian(k); }

using fixture::random_spd;

// The stiffness matrix of the polar test motor with steel-like contrast
// (every third element 1000 times less reluctive) and the outer boundary
// fixed, as the field solve builds it.
CsrMatrix motor(const strovane::testing::PolarMotorOptions& o = {}) {
    const auto mesh = strovane::testing::polar_motor_mesh(o);
    std::vector<double> nu(mesh.triangles.size(), 1.0);
    for (size_t t = 0; t < nu.size(); t += 3) nu[t] = 1e-3;
    CsrMatrix a = assembly::assemble_stiffness(mesh, nu).to_csr();
    std::vector<double> rhs(a.nrows, 0.0);
    std::vector<size_t> fixed(mesh.boundary_nodes.begin(), mesh.boundary_nodes.end());
    a.apply_dirichlet(rhs, fixed);
    return a;
}

struct Case {
    std::string name;
    std::function<CsrMatrix()> matrix;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> c = {
        {"motor", [] { return motor(); }},
        {"random", [] { return random_spd(600, 3, 7); }},
        {"grid", [] { return grid(60); }},
    };
    return c;
}

// The updates below a run in the rows above the subtree tasks never split,
// split from the factorisation's own threshold on (these small factors stay
// mostly below it), and split wherever they reach 16 rows.
const std::vector<std::pair<std::string, double>>& splits() {
    static const std::vector<std::pair<std::string, double>> s = {
        {"no split", 0.0}, {"default split", ParallelRowFactor<int32_t>::kSplitWork}, {"split everywhere", 1.0}};
    return s;
}

TEST(ParallelRowFactor, SameBitsAsCholmodForEveryOrderingAndThreadCount) {
    for (const auto& cs : cases()) {
        const CsrMatrix a = cs.matrix();
        for (int ordering : {CHOLMOD_AMD, CHOLMOD_METIS}) {
            for (const auto& [split_name, split] : splits()) {
                Pair<Api32> f(a, ordering, split);
                ASSERT_EQ(f.ref->minor, a.nrows) << cs.name;
                // The first run walks the tree for each row's pattern, the
                // later ones replay the recorded patterns.
                for (int threads : {1, 2, 8, 1}) {
                    const std::string what = cs.name + (ordering == CHOLMOD_AMD ? " AMD" : " METIS") + ", " +
                                             split_name + ", " + std::to_string(threads) + " threads";
                    EXPECT_EQ(f.factorize(a, threads), static_cast<int32_t>(a.nrows)) << what;
                    expect_same_factor(f, what);
                }
            }
        }
    }
}

// One column of CHOLMOD's view of a CSR matrix (a CSR row) as (row, value)
// pairs.
using Column = std::vector<std::pair<size_t, double>>;

// a with each column c rewritten by change(c, entries).
CsrMatrix restructured(const CsrMatrix& a, const std::function<void(size_t, Column&)>& change) {
    CsrMatrix b;
    b.nrows = b.ncols = a.nrows;
    b.row_ptr.push_back(0);
    for (size_t c = 0; c < a.nrows; ++c) {
        Column col;
        for (size_t e = a.row_ptr[c]; e < a.row_ptr[c + 1]; ++e) col.emplace_back(a.col_idx[e], a.values[e]);
        change(c, col);
        for (const auto& [r, v] : col) {
            b.col_idx.push_back(r);
            b.values.push_back(v);
        }
        b.row_ptr.push_back(b.col_idx.size());
    }
    return b;
}

template <class Api>
void expect_cholmod_bits_from_a_plan_built_on_1_and_8_threads(const CsrMatrix& a, const std::string& what) {
    using Int = typename Api::Int;
    for (int threads : {1, 8}) {
        Pair<Api> f(a, CHOLMOD_AMD, ParallelRowFactor<Int>::kSplitWork, threads);
        const std::string at = what + ", " + std::to_string(sizeof(Int) * 8) + "-bit, plan built on " +
                               std::to_string(threads) + " threads";
        ASSERT_EQ(f.ref->minor, a.nrows) << at;
        ASSERT_NE(f.plan, nullptr) << at;
        EXPECT_EQ(f.factorize(a, 4), static_cast<Int>(a.nrows)) << at;
        expect_same_factor(f, at);
    }
}

// A plan built on more than one thread lays the permuted upper triangle down
// on the pool when the structure allows it (rows strictly ascending in every
// column; an entry above the diagonal for every entry below it that goes to
// a later column, at its mirror's place) and by the serial loop otherwise.
// Every structure here has the same entries on and below the diagonal, all
// that CHOLMOD and the plan take of the matrix, so every plan must give
// CHOLMOD's factor bit for bit.
TEST(ParallelRowFactor, BuildsTheSamePlanOnAnyThreadCountWhateverLiesAboveTheDiagonal) {
    strovane::testing::PolarMotorOptions fine;
    fine.cells_per_circle = 192;
    fine.rings_per_band = 4;
    const std::vector<Case> matrices = {
        {"random", [] { return random_spd(4500, 1, 11); }},
        {"motor", [fine] { return motor(fine); }},
    };
    for (const auto& m : matrices) {
        const CsrMatrix a = m.matrix();
        ASSERT_GT(a.nrows, 4000u) << m.name;
        // The elimination order's inverse (the same for every structure
        // below: CHOLMOD orders by the lower triangle).
        std::vector<size_t> pinv(a.nrows);
        {
            Pair<Api32> probe(a, CHOLMOD_AMD);
            const auto* perm = static_cast<const int32_t*>(probe.ref->Perm);
            for (size_t j = 0; j < a.nrows; ++j) pinv[static_cast<size_t>(perm[j])] = j;
        }
        // In every third column, an entry above the diagonal whose row comes
        // earlier in the elimination order moved to a row the column lacks,
        // one that comes earlier (or later) too: no entry below the diagonal
        // mirrors it, and the one that mirrored the old entry is left alone.
        const auto moved = [&pinv](bool to_earlier) {
            return [&pinv, to_earlier](size_t c, Column& col) {
                if (c % 3 != 0) return;
                const auto from = std::find_if(col.begin(), col.end(),
                                               [&](const auto& e) { return e.first < c && pinv[e.first] < pinv[c]; });
                if (from == col.end()) return;
                for (size_t r = 0; r < c; ++r) {
                    const bool taken = std::any_of(col.begin(), col.end(), [r](const auto& e) { return e.first == r; });
                    if (taken || (pinv[r] < pinv[c]) != to_earlier) continue;
                    from->first = r;
                    std::sort(col.begin(), col.end());
                    return;
                }
            };
        };
        const std::vector<std::pair<std::string, std::function<void(size_t, Column&)>>> structures = {
            {"both triangles", [](size_t, Column&) {}},
            {"lower triangle only",
             [](size_t c, Column& col) { std::erase_if(col, [c](const auto& e) { return e.first < c; }); }},
            {"entries above the diagonal off their mirrors, to earlier columns", moved(true)},
            {"entries above the diagonal off their mirrors, to later columns", moved(false)},
            {"rows in descending order", [](size_t, Column& col) { std::reverse(col.begin(), col.end()); }},
        };
        for (const auto& [name, change] : structures) {
            const CsrMatrix b = restructured(a, change);
            if (name != "both triangles") { ASSERT_NE(b.col_idx, a.col_idx) << name; }
            const std::string what = m.name + ", " + name;
            expect_cholmod_bits_from_a_plan_built_on_1_and_8_threads<Api32>(b, what);
            expect_cholmod_bits_from_a_plan_built_on_1_and_8_threads<Api64>(b, what);
        }
    }
}

// Above 2^16 rows the recorded patterns keep full-width indices and the
// columns' rows come from the factor itself.
TEST(ParallelRowFactor, ReplaysWideIndicesAboveSixteenBitRows) {
    // A long strip: many rows, little fill.
    CsrMatrix a = fixture::laplace_matrix(fixture::grid_mesh(16400, 4, 1.0, 1.0));
    for (size_t r = 0; r < a.nrows; ++r)
        for (size_t e = a.row_ptr[r]; e < a.row_ptr[r + 1]; ++e)
            if (a.col_idx[e] == r) a.values[e] += 1e-3;
    ASSERT_GT(a.nrows, size_t{1} << 16);
    Pair<Api32> f(a, CHOLMOD_AMD);
    for (int threads : {8, 8}) {
        EXPECT_EQ(f.factorize(a, threads), static_cast<int32_t>(a.nrows));
        expect_same_factor(f, "strip, " + std::to_string(a.nrows) + " rows");
    }
}

TEST(ParallelRowFactor, SixtyFourBitIndicesGiveTheSameBits) {
    const CsrMatrix a = grid(40);
    Pair<Api64> f(a, CHOLMOD_AMD);
    EXPECT_EQ(f.factorize(a, 8), static_cast<int64_t>(a.nrows));
    expect_same_factor(f, "grid, 64-bit");
}

// Refactorising the same factor in place (new values, same structure), and
// several factorisations sharing one analysis at once inside the parallel
// loop of an outer arena, as a sweep runs its positions.
TEST(ParallelRowFactor, RefactorisesInPlaceAndNestsInAnOuterParallelLoop) {
    CsrMatrix a = motor();
    Pair<Api32> f(a, CHOLMOD_AMD);
    ASSERT_EQ(f.factorize(a, 4), static_cast<int32_t>(a.nrows));
    for (auto& v : a.values) v *= 3.0;
    {
        cholmod_sparse s = f.header(a);
        Api32::factorize(&s, f.ref, &f.c);
    }
    ASSERT_EQ(f.factorize(a, 4), static_cast<int32_t>(a.nrows));
    expect_same_factor(f, "refactorised");
    // Refactorised with the row indices kept from the run before: only the
    // values are written, every one of them.
    {
        auto* x = static_cast<double*>(f.ours->x);
        std::fill(x, x + f.ours->nzmax, std::numeric_limits<double>::quiet_NaN());
    }
    for (int threads : {1, 4}) {
        ASSERT_EQ(f.factorize(a, threads, true), static_cast<int32_t>(a.nrows));
        expect_same_factor(f, "refactorised, rows kept, " + std::to_string(threads) + " threads");
    }

    // A fresh analysis factorised once: the concurrent refactorisations
    // below all reach for the patterns while they are first recorded.
    Pair<Api32> g(a, CHOLMOD_AMD);
    ASSERT_EQ(g.factorize(a, 4), static_cast<int32_t>(a.nrows));
    constexpr int kCopies = 4;
    std::vector<cholmod_factor*> copies(kCopies);
    for (auto& l : copies) {
        // Copies of the layout with every value poisoned: the factorisation
        // must write them all.
        l = Api32::copy_factor(g.ours, &g.c);
        auto* x = static_cast<double*>(l->x);
        std::fill(x, x + l->nzmax, std::numeric_limits<double>::quiet_NaN());
    }
    std::vector<int32_t> results(kCopies, -2);
    tbb::task_arena arena(8);
    arena.execute([&] {
        tbb::parallel_for(0, kCopies, [&](int t) {
            cholmod_factor* l = copies[static_cast<size_t>(t)];
            results[static_cast<size_t>(t)] =
                g.plan->factorize(a.values.data(), {static_cast<const int32_t*>(l->p), static_cast<int32_t*>(l->i),
                                                    static_cast<double*>(l->x), static_cast<int32_t*>(l->nz)});
        });
    });
    for (int t = 0; t < kCopies; ++t) {
        EXPECT_EQ(results[static_cast<size_t>(t)], static_cast<int32_t>(a.nrows));
        std::swap(g.ours, copies[static_cast<size_t>(t)]);
        expect_same_factor(g, "concurrent copy " + std::to_string(t));
        std::swap(g.ours, copies[static_cast<size_t>(t)]);
        Api32::free_factor(&copies[static_cast<size_t>(t)], &g.c);
    }
}

// A matrix that is not positive definite, or has a NaN, fails at the row
// where CHOLMOD's serial run fails: its minor for a non-positive pivot, the
// first non-positive (NaN) diagonal of its factor for a NaN. Two bad spots
// in different parts of the tree: the one eliminated first decides.
TEST(ParallelRowFactor, FailsAtTheRowCholmodFailsAt) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Bad {
        std::string name;
        std::vector<std::pair<size_t, size_t>> entries;  // (row, col) of the lower triangle
        double value;
        bool nan_pivot;
    };
    const size_t k = 40;
    const std::vector<Bad> bads = {
        {"negative diagonals", {{5 * k + 5, 5 * k + 5}, {30 * k + 33, 30 * k + 33}}, -50.0, false},
        {"zero diagonal", {{20 * k + 20, 20 * k + 20}}, 0.0, false},
        {"NaN off-diagonal", {{12 * k + 8, 12 * k + 7}, {35 * k + 2, 35 * k + 1}}, nan, true},
    };
    for (const auto& bad : bads) {
        CsrMatrix a = grid(k);
        for (const auto& [r, c] : bad.entries) {
            // the lower-triangle entry: column c of CHOLMOD's view, stored in CSR row c
            for (size_t e = a.row_ptr[c]; e < a.row_ptr[c + 1]; ++e)
                if (a.col_idx[e] == r) a.values[e] = bad.value;
        }
        for (int ordering : {CHOLMOD_AMD, CHOLMOD_METIS}) {
            for (const auto& [split_name, split] : splits()) {
                Pair<Api32> f(a, ordering, split);
                const size_t expected = bad.nan_pivot ? f.first_nonpositive_ref() : f.ref->minor;
                ASSERT_LT(expected, a.nrows) << bad.name;
                // The tree walk, then replays of the recorded patterns.
                for (int threads : {1, 8, 1})
                    EXPECT_EQ(f.factorize(a, threads), static_cast<int32_t>(expected))
                        << bad.name << ", " << split_name << ", " << threads << " threads";
            }
        }
    }
}

// The solver's cache, on a system large enough to take the parallel path,
// gives CHOLMOD's solution bit for bit on 1 and 8 threads.
TEST(ParallelRowFactor, CacheSolveMatchesCholmodBitForBit) {
    const CsrMatrix a = grid(50);
    ASSERT_GT(a.nrows, 2048u);
    std::vector<double> b(a.nrows);
    for (size_t r = 0; r < b.size(); ++r) b[r] = std::sin(0.1 * static_cast<double>(r));
    Pair<Api32> f(a, CHOLMOD_AMD);
    cholmod_dense cb{};
    cb.nrow = cb.nzmax = cb.d = a.nrows;
    cb.ncol = 1;
    cb.x = b.data();
    cb.xtype = CHOLMOD_REAL;
    cb.dtype = CHOLMOD_DOUBLE;
    cholmod_dense* x = cholmod_solve(CHOLMOD_A, f.ref, &cb, &f.c);
    ASSERT_NE(x, nullptr);
    const auto* xr = static_cast<const double*>(x->x);
    for (int threads : {1, 8}) {
        DirectCholeskyCache cache;
        DirectSolveOutcome out;
        tbb::task_arena arena(threads);
        arena.execute([&] { out = cache.solve_checked(a, b); });
        ASSERT_EQ(out.kind, DirectSolveKind::Solved);
        ASSERT_EQ(out.x.size(), a.nrows);
        EXPECT_EQ(std::memcmp(out.x.data(), xr, a.nrows * sizeof(double)), 0) << threads << " threads";
    }
    cholmod_free_dense(&x, &f.c);
}

// A factor laid out for less fill than the analysis found is refused, and
// nothing is written past its columns: room for two entries in every column
// (rows stop part way through their patterns, with entries of the matrix
// still scattered), CHOLMOD's layout one entry short in its longest
// column (at the top of the tree, found by the last row that reaches it),
// or half the entries short in the column just below the top chain (the
// rows of the chain run side by side on 8 threads: the later ones, waiting
// for the columns the failing row never appends to, must give up too).
void refuses_a_layout_with_too_little_room(const CsrMatrix& a, double split) {
    Pair<Api32> f(a, CHOLMOD_AMD, split);
    const size_t n = a.nrows;
    const auto* ref_p = static_cast<const int32_t*>(f.ref->p);
    const auto* ref_i = static_cast<const int32_t*>(f.ref->i);
    const auto* ref_nz = static_cast<const int32_t*>(f.ref->nz);
    const size_t longest = static_cast<size_t>(std::max_element(ref_nz, ref_nz + n) - ref_nz);
    // The top chain: the root and its descendants down to the first node
    // without exactly one child (the elimination tree from L's columns).
    std::vector<int> children(n, 0);
    for (size_t j = 0; j < n; ++j)
        if (ref_nz[j] > 1) ++children[static_cast<size_t>(ref_i[ref_p[j] + 1])];
    size_t k0 = n - 1;
    while (k0 > 0 && children[k0] == 1) --k0;
    ASSERT_GE(n - k0, 16u);
    ASSERT_GE(children[k0], 2);
    const size_t below_chain = k0 - 1;
    ASSERT_GT(ref_nz[below_chain], 4);
    const std::vector<std::pair<std::string, std::function<int32_t(size_t)>>> layouts = {
        {"two entries a column", [](size_t) { return 2; }},
        {"longest column one short", [&](size_t j) { return ref_nz[j] - (j == longest ? 1 : 0); }},
        {"half the column below the top chain short",
         [&](size_t j) { return j == below_chain ? 1 + (ref_nz[j] - 1) / 2 : ref_nz[j]; }},
    };
    for (const auto& [name, room] : layouts) {
        std::vector<int32_t> p(n + 1, 0), nz(n);
        for (size_t j = 0; j < n; ++j) p[j + 1] = p[j] + room(j);
        std::vector<int32_t> i(static_cast<size_t>(p[n]));
        std::vector<double> x(static_cast<size_t>(p[n]));
        for (int threads : {1, 8, 1}) {
            int32_t r = 0;
            tbb::task_arena arena(threads);
            arena.execute([&] { r = f.plan->factorize(a.values.data(), {p.data(), i.data(), x.data(), nz.data()}); });
            EXPECT_EQ(r, -1) << name << ", " << threads << " threads";
        }
    }
    // A refused layout leaves nothing behind: the same plan then factorises
    // into a factor of the right layout exactly as CHOLMOD does.
    for (int threads : {1, 8}) {
        EXPECT_EQ(f.factorize(a, threads), static_cast<int32_t>(n));
        expect_same_factor(f, "after a refused layout, " + std::to_string(threads) + " threads");
    }
}

TEST(ParallelRowFactor, RefusesALayoutWithTooLittleRoom) {
    const CsrMatrix a = grid(40);
    for (const auto& [split_name, split] : splits()) {
        SCOPED_TRACE(split_name);
        refuses_a_layout_with_too_little_room(a, split);
    }
}

}  // namespace
}  // namespace strovane::sparse
