#include "sparse/parallel_trisolve.hpp"

#include <cholmod.h>
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "poisson_fixture.hpp"
#include "sparse/cholmod_api.hpp"
#include "sparse/coo.hpp"
#include "sparse/direct_cholesky.hpp"

namespace strovane::sparse {
namespace {

using cholmod_api::Api32;
using cholmod_api::Api64;

// A 2-D grid Laplacian with a small shift (positive definite).
CsrMatrix grid(size_t k) { return fixture::shifted_grid_laplacian(k); }

// Random couplings between groups of `group` unknowns that share every
// neighbour (as the unknowns of one node of a vector field would), so the
// factor has runs of columns with one structure below them; diagonally
// dominant.
CsrMatrix grouped_spd(size_t groups, size_t group, size_t per_group, uint64_t seed) {
    const size_t n = groups * group;
    std::mt19937_64 gen(seed);
    std::uniform_int_distribution<size_t> pick(0, groups - 1);
    std::uniform_real_distribution<double> val(-1.0, 1.0);
    fixture::DominantSymmetric m(n);
    const auto couple = [&](size_t r, size_t c) { m.couple(r, c, val(gen)); };
    for (size_t g = 0; g < groups; ++g) {
        for (size_t a = 0; a < group; ++a)
            for (size_t b = a + 1; b < group; ++b) couple(g * group + a, g * group + b);
        for (size_t t = 0; t < per_group; ++t) {
            const size_t h = pick(gen);
            if (h == g) continue;
            for (size_t a = 0; a < group; ++a)
                for (size_t b = 0; b < group; ++b) couple(g * group + a, h * group + b);
        }
    }
    return m.finish();
}

// 1 x 1.
CsrMatrix single() {
    CooMatrix coo(1);
    coo.rows.push_back(0);
    coo.cols.push_back(0);
    coo.values.push_back(3.0);
    return coo.to_csr();
}

// CHOLMOD's simplicial LL' of a matrix under the solver's settings.
template <class Api>
struct Factor {
    using Int = typename Api::Int;
    cholmod_common c{};
    cholmod_factor* l = nullptr;
    std::vector<Int> colp, rowi;

    Factor(const CsrMatrix& a, int ordering) {
        cholmod_api::configure<Api>(c, ordering);
        for (size_t v : a.row_ptr) colp.push_back(static_cast<Int>(v));
        for (size_t v : a.col_idx) rowi.push_back(static_cast<Int>(v));
        cholmod_sparse s =
            cholmod_api::lower_view<Api>(a.nrows, colp.data(), rowi.data(), const_cast<double*>(a.values.data()));
        l = Api::analyze(&s, &c);
        EXPECT_NE(l, nullptr);
        EXPECT_TRUE(Api::factorize(&s, l, &c));
        EXPECT_EQ(l->minor, a.nrows);
        EXPECT_FALSE(l->is_super);
        EXPECT_TRUE(l->is_ll);
    }
    ~Factor() {
        Api::free_factor(&l, &c);
        Api::finish(&c);
    }
    FactorView<Int> view() const {
        return {static_cast<const Int*>(l->p), static_cast<const Int*>(l->i), static_cast<const double*>(l->x),
                static_cast<const Int*>(l->nz), static_cast<const Int*>(l->Perm)};
    }
    // The columns that open a chain of CHOLMOD's forward walk with the next.
    size_t chained_columns() const {
        const auto v = view();
        size_t count = 0;
        for (size_t j = 0; j + 1 < l->n; ++j) {
            const Int p = v.p[j], lnz = v.nz[j];
            if (lnz >= 4 && lnz == v.nz[j + 1] + 1 && v.i[p + 1] == static_cast<Int>(j + 1)) ++count;
        }
        return count;
    }
    std::vector<double> cholmod_solution(std::vector<double>& b) {
        cholmod_dense cb{};
        cb.nrow = cb.nzmax = cb.d = b.size();
        cb.ncol = 1;
        cb.x = b.data();
        cb.xtype = CHOLMOD_REAL;
        cb.dtype = CHOLMOD_DOUBLE;
        cholmod_dense *x = nullptr, *y = nullptr, *e = nullptr;
        cholmod_sparse* xset = nullptr;
        EXPECT_TRUE(Api::solve2(l, &cb, &x, &xset, &y, &e, &c));
        const auto* xv = static_cast<const double*>(x->x);
        std::vector<double> out(xv, xv + b.size());
        Api::free_dense(&x, &c);
        Api::free_dense(&y, &c);
        Api::free_dense(&e, &c);
        return out;
    }
};

struct Case {
    std::string name;
    std::function<CsrMatrix()> matrix;
    size_t min_chained;  // columns of the factor known to open a chain
};

const std::vector<Case>& cases() {
    static const std::vector<Case> c = {
        {"grid", [] { return grid(45); }, 1},
        {"grouped", [] { return grouped_spd(700, 3, 2, 5); }, 100},
        {"pairs", [] { return grouped_spd(900, 2, 3, 9); }, 100},
        {"one unknown", [] { return single(); }, 0},
    };
    return c;
}

std::vector<double> rhs(size_t n) {
    std::vector<double> b(n);
    for (size_t r = 0; r < n; ++r) b[r] = std::sin(0.37 * static_cast<double>(r) + 0.1) + 1e-3 * static_cast<double>(r);
    return b;
}

template <class Api>
void same_bits_as_cholmod(const Case& cs, int ordering) {
    using Int = typename Api::Int;
    const CsrMatrix a = cs.matrix();
    Factor<Api> f(a, ordering);
    EXPECT_GE(f.chained_columns(), cs.min_chained) << cs.name;
    std::vector<double> b = rhs(a.nrows);
    const std::vector<double> ref = f.cholmod_solution(b);
    for (int threads : {1, 2, 8}) {
        // The plan is laid on the arena's threads too: the same plan on any.
        std::unique_ptr<ParallelTriangularSolve<Int>> plan;
        tbb::task_arena(threads).execute([&] { plan = ParallelTriangularSolve<Int>::build(a.nrows, f.view()); });
        ASSERT_NE(plan, nullptr) << cs.name;
        std::vector<double> x(a.nrows, 0.0), work(plan->work_size());
        tbb::task_arena(threads).execute([&] { plan->solve(f.view(), b.data(), x.data(), work.data()); });
        EXPECT_EQ(std::memcmp(x.data(), ref.data(), a.nrows * sizeof(double)), 0)
            << cs.name << ", ordering " << ordering << ", " << threads << " threads";
        // In place, b overwritten by x.
        std::vector<double> inplace = b;
        tbb::task_arena(threads).execute([&] { plan->solve(f.view(), inplace.data(), inplace.data(), work.data()); });
        EXPECT_EQ(std::memcmp(inplace.data(), ref.data(), a.nrows * sizeof(double)), 0)
            << cs.name << " in place, " << threads << " threads";
    }
}

TEST(ParallelTriangularSolve, SameBitsAsCholmodSolveForEveryOrderingAndThreadCount) {
    for (const auto& cs : cases())
        for (int ordering : {CHOLMOD_AMD, CHOLMOD_METIS}) same_bits_as_cholmod<Api32>(cs, ordering);
}

TEST(ParallelTriangularSolve, SixtyFourBitIndicesGiveTheSameBits) {
    for (const auto& cs : cases()) same_bits_as_cholmod<Api64>(cs, CHOLMOD_AMD);
}

// The solver's own solves, an analysis's first, its later ones and a held
// factor's solves again, by the parallel solves on more than one thread,
// all with the bits of CHOLMOD's solve on CHOLMOD's own factor.
TEST(ParallelTriangularSolve, SolverSolvesMatchCholmodFromTheFirstToTheLast) {
    const CsrMatrix a = grid(50);
    ASSERT_GT(a.nrows, 2048u);
    Factor<Api32> f(a, CHOLMOD_AMD);
    std::vector<std::vector<double>> rhs_set, ref;
    for (size_t k = 0; k < 3; ++k) {
        std::vector<double> b(a.nrows);
        for (size_t r = 0; r < b.size(); ++r)
            b[r] = std::cos(0.05 * static_cast<double>((k + 1) * r)) + static_cast<double>(k);
        ref.push_back(f.cholmod_solution(b));
        rhs_set.push_back(std::move(b));
    }
    for (int threads : {1, 8}) {
        DirectCholeskyCache cache;
        tbb::task_arena(threads).execute([&] {
            for (size_t k = 0; k < rhs_set.size(); ++k) {
                const DirectSolveOutcome out = cache.solve_checked(a, rhs_set[k]);
                ASSERT_EQ(out.kind, DirectSolveKind::Solved);
                ASSERT_EQ(out.x.size(), a.nrows);
                EXPECT_EQ(std::memcmp(out.x.data(), ref[k].data(), a.nrows * sizeof(double)), 0)
                    << "solve " << k << ", " << threads << " threads";
            }
            HeldDirectFactor held(cache);
            ASSERT_EQ(held.solve(a, rhs_set[0]).kind, DirectSolveKind::Solved);
            for (size_t k = 0; k < rhs_set.size(); ++k) {
                std::vector<double> x(a.nrows);
                ASSERT_TRUE(held.solve_again(rhs_set[k], x));
                EXPECT_EQ(std::memcmp(x.data(), ref[k].data(), a.nrows * sizeof(double)), 0)
                    << "held solve " << k << ", " << threads << " threads";
            }
        });
    }
}

// A structure the plan cannot split is refused: rows out of order in a
// column, or an elimination tree that is not postordered.
TEST(ParallelTriangularSolve, RefusesAStructureItCannotSplit) {
    struct Layout {
        std::string name;
        std::vector<int32_t> p, i, nz;
    };
    const std::vector<Layout> layouts = {
        {"rows descending", {0, 3, 5, 6}, {0, 2, 1, 1, 2, 2}, {3, 2, 1}},
        {"diagonal not first", {0, 2, 4, 5}, {1, 0, 1, 2, 2}, {2, 2, 1}},
        // Column 0 hangs below column 2, column 1 is a root between them.
        {"not postordered", {0, 2, 3, 4}, {0, 2, 1, 2}, {2, 1, 1}},
    };
    for (const auto& lay : layouts) {
        const std::vector<double> x(lay.i.size(), 1.0);
        const FactorView<int32_t> v{lay.p.data(), lay.i.data(), x.data(), lay.nz.data(), nullptr};
        EXPECT_EQ(ParallelTriangularSolve<int32_t>::build(3, v), nullptr) << lay.name;
    }
}

}  // namespace
}  // namespace strovane::sparse
