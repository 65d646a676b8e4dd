#include "sparse/given_order_analysis.hpp"

#include <cholmod.h>
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "poisson_fixture.hpp"
#include "sparse/cholmod_api.hpp"
#include "sparse/coo.hpp"
#include "sparse/direct_cholesky.hpp"
#include "sparse/geometric_dissection.hpp"

namespace strovane::sparse {
namespace {

using cholmod_api::Api32;
using cholmod_api::Api64;

// A symmetric pattern with values: a grid's Laplacian plus a shift, or a
// random diagonally dominant matrix, each with the coordinates of its rows.
struct System {
    CsrMatrix a;
    std::vector<std::array<double, 2>> xy;
};

System grid(size_t nx, size_t ny) {
    const auto m = fixture::grid_mesh(nx, ny, 1.0, 1.0);
    return System{fixture::shifted_grid_laplacian(m), m.nodes};
}

System random_spd(size_t n, size_t per_row, uint64_t seed) {
    System s{fixture::random_spd(n, per_row, seed), {}};
    for (size_t r = 0; r < n; ++r) s.xy.push_back({std::cos(0.1 * static_cast<double>(r)), static_cast<double>(r)});
    return s;
}

// Two grids side by side with no coupling (a forest of two trees), and a
// diagonal matrix (every node a root).
System two_grids() {
    System a = grid(12, 9), b = grid(7, 15);
    const size_t na = a.a.nrows;
    System s;
    s.a.nrows = s.a.ncols = na + b.a.nrows;
    s.a.row_ptr = a.a.row_ptr;
    s.a.col_idx = a.a.col_idx;
    s.a.values = a.a.values;
    for (size_t r = 0; r < b.a.nrows; ++r) {
        for (size_t e = b.a.row_ptr[r]; e < b.a.row_ptr[r + 1]; ++e) {
            s.a.col_idx.push_back(b.a.col_idx[e] + na);
            s.a.values.push_back(b.a.values[e]);
        }
        s.a.row_ptr.push_back(s.a.col_idx.size());
    }
    s.xy = a.xy;
    for (auto p : b.xy) s.xy.push_back({p[0] + 5.0, p[1]});
    return s;
}

System diagonal(size_t n) {
    System s;
    s.a.nrows = s.a.ncols = n;
    s.a.row_ptr.push_back(0);
    for (size_t r = 0; r < n; ++r) {
        s.a.col_idx.push_back(r);
        s.a.values.push_back(2.0);
        s.a.row_ptr.push_back(r + 1);
        s.xy.push_back({static_cast<double>(r), 0.0});
    }
    return s;
}

struct Case {
    std::string name;
    std::function<System()> system;
    bool fill_heavy_orders = true;  // the reversed and shuffled orders too (their fill is dense on a large grid)
};

const std::vector<Case>& cases() {
    static const std::vector<Case> c = {
        {"grid", [] { return grid(40, 40); }},
        {"long grid", [] { return grid(90, 6); }},
        {"grid of several blocks", [] { return grid(110, 100); }, false},
        {"random", [] { return random_spd(700, 3, 5); }},
        {"two grids", [] { return two_grids(); }},
        {"diagonal", [] { return diagonal(50); }},
        {"one row", [] { return diagonal(1); }},
    };
    return c;
}

// Orders the analysis is given: the geometric dissection (as the solver
// gives it), the natural order, its reverse, and a random permutation (whose
// tree is far from postordered and full of equal column counts).
std::vector<std::pair<std::string, std::vector<int32_t>>> orders(const System& s) {
    const size_t n = s.a.nrows;
    std::vector<int32_t> natural(n);
    std::iota(natural.begin(), natural.end(), 0);
    std::vector<int32_t> reversed(natural.rbegin(), natural.rend());
    std::vector<int32_t> shuffled = natural;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(17));
    return {{"geometric", geometric_nested_dissection(n, s.a.row_ptr, s.a.col_idx, s.xy)},
            {"natural", natural},
            {"reversed", reversed},
            {"shuffled", shuffled}};
}

// CHOLMOD's own analysis of the order against ours: the same final order,
// the same column counts, and a tree whose every edge is the first entry
// below the diagonal of L's column in CHOLMOD's factor.
template <class Api>
void expect_cholmod_analysis(const System& s, const std::vector<int32_t>& given, int threads, const std::string& what) {
    using Int = typename Api::Int;
    const size_t n = s.a.nrows;
    std::vector<Int> cp(s.a.row_ptr.begin(), s.a.row_ptr.end()), ri(s.a.col_idx.begin(), s.a.col_idx.end());
    std::vector<Int> perm(given.begin(), given.end());
    cholmod_common c{};
    cholmod_api::configure<Api>(c, CHOLMOD_GIVEN);
    cholmod_sparse view = cholmod_api::lower_view<Api>(n, cp.data(), ri.data(), const_cast<double*>(s.a.values.data()));
    cholmod_factor* l = Api::analyze_p(&view, perm.data(), &c);
    ASSERT_NE(l, nullptr) << what;
    std::optional<GivenOrderAnalysis<Int>> ours;
    tbb::task_arena(threads).execute([&] { ours = analyse_given_order<Int>(n, cp.data(), ri.data(), perm.data()); });
    ASSERT_TRUE(ours.has_value()) << what;
    const auto* ref_perm = static_cast<const Int*>(l->Perm);
    const auto* ref_count = static_cast<const Int*>(l->ColCount);
    EXPECT_TRUE(std::equal(ours->perm.begin(), ours->perm.end(), ref_perm)) << what;
    EXPECT_TRUE(std::equal(ours->col_count.begin(), ours->col_count.end(), ref_count)) << what;
    ASSERT_TRUE(Api::factorize(&view, l, &c)) << what;
    ASSERT_EQ(l->minor, n) << what;
    const auto* lp = static_cast<const Int*>(l->p);
    const auto* li = static_cast<const Int*>(l->i);
    const auto* lnz = static_cast<const Int*>(l->nz);
    for (size_t j = 0; j < n; ++j) {
        const Int expected = lnz[j] > 1 ? li[lp[j] + 1] : Int{-1};
        ASSERT_EQ(ours->parent[j], expected) << what << ", column " << j;
    }
    Api::free_factor(&l, &c);
    Api::finish(&c);
}

TEST(GivenOrderAnalysis, GivesCholmodsOrderCountsAndTreeForEveryOrderAndThreadCount) {
    for (const Case& cs : cases()) {
        const System s = cs.system();
        for (const auto& [order_name, given] : orders(s)) {
            if (!cs.fill_heavy_orders && order_name != "geometric" && order_name != "natural") continue;
            ASSERT_EQ(given.size(), s.a.nrows) << cs.name << ", " << order_name;
            for (int threads : {1, 8}) {
                const std::string what = cs.name + ", " + order_name + ", " + std::to_string(threads) + " threads";
                expect_cholmod_analysis<Api32>(s, given, threads, what + ", 32-bit");
                expect_cholmod_analysis<Api64>(s, given, threads, what + ", 64-bit");
            }
        }
    }
}

TEST(GivenOrderAnalysis, RefusesAnOrderThatIsNoPermutationAndAPatternThatIsNotSymmetric) {
    const System s = grid(6, 5);
    std::vector<int32_t> cp(s.a.row_ptr.begin(), s.a.row_ptr.end()), ri(s.a.col_idx.begin(), s.a.col_idx.end());
    const size_t n = s.a.nrows;
    std::vector<int32_t> natural(n);
    std::iota(natural.begin(), natural.end(), 0);
    ASSERT_TRUE(analyse_given_order<int32_t>(n, cp.data(), ri.data(), natural.data()).has_value());

    std::vector<int32_t> repeated = natural;
    repeated[3] = repeated[4];
    EXPECT_FALSE(analyse_given_order<int32_t>(n, cp.data(), ri.data(), repeated.data()).has_value());
    std::vector<int32_t> out_of_range = natural;
    out_of_range[0] = static_cast<int32_t>(n);
    EXPECT_FALSE(analyse_given_order<int32_t>(n, cp.data(), ri.data(), out_of_range.data()).has_value());

    // One entry without its mirror, right of the diagonal or left of it,
    // in the first rows and in the last (a later block of the checks on a
    // pattern of several blocks).
    const System big = grid(110, 100);
    const std::vector<int32_t> big_cp(big.a.row_ptr.begin(), big.a.row_ptr.end());
    const std::vector<int32_t> big_ri(big.a.col_idx.begin(), big.a.col_idx.end());
    const size_t nb = big.a.nrows;
    std::vector<int32_t> big_natural(nb);
    std::iota(big_natural.begin(), big_natural.end(), 0);
    ASSERT_TRUE(analyse_given_order<int32_t>(nb, big_cp.data(), big_ri.data(), big_natural.data()).has_value());
    const struct { size_t row, col; } drops[] = {{0, 1}, {1, 0}, {nb - 2, nb - 1}, {nb - 1, nb - 2}};
    for (const auto& drop : drops) {
        std::vector<int32_t> cp1, ri1;
        cp1.push_back(0);
        for (size_t r = 0; r < nb; ++r) {
            for (int32_t e = big_cp[r]; e < big_cp[r + 1]; ++e) {
                const auto c = static_cast<size_t>(big_ri[static_cast<size_t>(e)]);
                if (!(r == drop.row && c == drop.col)) ri1.push_back(static_cast<int32_t>(c));
            }
            cp1.push_back(static_cast<int32_t>(ri1.size()));
        }
        ASSERT_EQ(ri1.size() + 1, big_ri.size()) << drop.row << ", " << drop.col;
        for (int threads : {1, 8}) {
            bool refused = false;
            tbb::task_arena(threads).execute([&] {
                refused = !analyse_given_order<int32_t>(nb, cp1.data(), ri1.data(), big_natural.data()).has_value();
            });
            EXPECT_TRUE(refused) << "entry (" << drop.row << ", " << drop.col << ") dropped, " << threads << " threads";
        }
    }
    // A row out of order.
    std::vector<int32_t> unsorted = ri;
    std::swap(unsorted[static_cast<size_t>(cp[2])], unsorted[static_cast<size_t>(cp[2]) + 1]);
    EXPECT_FALSE(analyse_given_order<int32_t>(n, cp.data(), unsorted.data(), natural.data()).has_value());
}

// The solver's geometric route (our analysis where the parallel row
// factorisation serves, CHOLMOD's elsewhere) against CHOLMOD alone on the
// same order: analysis, factorisation and solves, bit for bit.
TEST(GivenOrderAnalysis, TheGeometricSolveHasTheBitsOfCholmodsOwnPipeline) {
    const System s = grid(70, 60);  // 4200 rows: above the parallel factorisation's threshold
    const size_t n = s.a.nrows;
    std::vector<double> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = std::sin(0.31 * static_cast<double>(i)) + 0.5;
    std::vector<int32_t> given = geometric_nested_dissection(n, s.a.row_ptr, s.a.col_idx, s.xy);
    ASSERT_EQ(given.size(), n);

    std::vector<int32_t> cp(s.a.row_ptr.begin(), s.a.row_ptr.end()), ri(s.a.col_idx.begin(), s.a.col_idx.end());
    cholmod_common c{};
    cholmod_api::configure<Api32>(c, CHOLMOD_GIVEN);
    cholmod_sparse view =
        cholmod_api::lower_view<Api32>(n, cp.data(), ri.data(), const_cast<double*>(s.a.values.data()));
    cholmod_factor* l = Api32::analyze_p(&view, given.data(), &c);
    ASSERT_NE(l, nullptr);
    ASSERT_TRUE(Api32::factorize(&view, l, &c));
    cholmod_dense db{};
    db.nrow = db.nzmax = db.d = n;
    db.ncol = 1;
    db.x = b.data();
    db.xtype = CHOLMOD_REAL;
    db.dtype = CHOLMOD_DOUBLE;
    cholmod_dense* x = cholmod_solve(CHOLMOD_A, l, &db, &c);
    ASSERT_NE(x, nullptr);
    const auto* ref = static_cast<const double*>(x->x);

    for (int threads : {1, 8}) {
        DirectSolveOutcome out;
        tbb::task_arena(threads).execute([&] {
            const DirectCholeskyCache cache(FillOrdering::GeometricDissection, s.xy);
            out = cache.solve_checked(s.a, b);
        });
        ASSERT_EQ(out.kind, DirectSolveKind::Solved) << threads;
        EXPECT_EQ(std::memcmp(out.x.data(), ref, n * sizeof(double)), 0) << threads << " threads";
    }
    cholmod_free_dense(&x, &c);
    Api32::free_factor(&l, &c);
    Api32::finish(&c);
}

}  // namespace
}  // namespace strovane::sparse
