#include "sparse/geometric_dissection.hpp"

#include <cholmod.h>
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "poisson_fixture.hpp"
#include "sparse/cholmod_api.hpp"
#include "sparse/csr.hpp"
#include "sparse/direct_cholesky.hpp"
#include "sparse/pattern.hpp"

namespace strovane::sparse {
namespace {

using Xy = std::vector<std::array<double, 2>>;

// A node graph with its coordinates; the matrix is the graph Laplacian plus
// a small shift (symmetric positive definite, every edge stored).
struct Mesh {
    Xy xy;
    std::vector<std::pair<size_t, size_t>> edges;
    std::vector<size_t> dirichlet;
};

CsrMatrix matrix_of(const Mesh& m) {
    const size_t n = m.xy.size();
    std::vector<std::set<size_t>> nb(n);
    for (auto [a, b] : m.edges) {
        nb[a].insert(b);
        nb[b].insert(a);
    }
    CsrMatrix k;
    k.nrows = k.ncols = n;
    k.row_ptr.push_back(0);
    for (size_t r = 0; r < n; ++r) {
        nb[r].insert(r);
        for (size_t c : nb[r]) {
            k.col_idx.push_back(c);
            k.values.push_back(c == r ? static_cast<double>(nb[r].size() - 1) + 0.05 : -1.0);
        }
        k.row_ptr.push_back(k.col_idx.size());
    }
    return k;
}

// Triangulated nx x ny grid of unit spacing from (x0, y0), node numbers from
// `first`, each square cut along its diagonal.
void add_grid(Mesh& m, size_t nx, size_t ny, double x0, double y0) {
    const size_t first = m.xy.size();
    for (size_t j = 0; j < ny; ++j)
        for (size_t i = 0; i < nx; ++i) m.xy.push_back({x0 + static_cast<double>(i), y0 + static_cast<double>(j)});
    const auto id = [&](size_t i, size_t j) { return first + j * nx + i; };
    for (size_t j = 0; j < ny; ++j)
        for (size_t i = 0; i < nx; ++i) {
            if (i + 1 < nx) m.edges.emplace_back(id(i, j), id(i + 1, j));
            if (j + 1 < ny) m.edges.emplace_back(id(i, j), id(i, j + 1));
            if (i + 1 < nx && j + 1 < ny) m.edges.emplace_back(id(i, j), id(i + 1, j + 1));
        }
}

Mesh square(size_t side) {
    Mesh m;
    add_grid(m, side, side, 0.0, 0.0);
    return m;
}

// Rings x sectors, closed around; the rings crowd towards the middle radius
// as a motor's air gap does.
Mesh annulus(size_t rings, size_t sectors) {
    Mesh m;
    for (size_t r = 0; r < rings; ++r) {
        const double s = static_cast<double>(r) / static_cast<double>(rings - 1) - 0.5;
        const double radius = 1.0 + 0.5 * s * s * s * 8.0 * 0.25 + 0.05 * s;
        for (size_t k = 0; k < sectors; ++k) {
            const double a = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(sectors);
            m.xy.push_back({radius * std::cos(a), radius * std::sin(a)});
        }
    }
    const auto id = [&](size_t r, size_t k) { return r * sectors + k % sectors; };
    for (size_t r = 0; r < rings; ++r)
        for (size_t k = 0; k < sectors; ++k) {
            m.edges.emplace_back(id(r, k), id(r, k + 1));
            if (r + 1 < rings) {
                m.edges.emplace_back(id(r, k), id(r + 1, k));
                m.edges.emplace_back(id(r, k), id(r + 1, k + 1));
            }
        }
    return m;
}

bool is_permutation(const std::vector<int32_t>& p, size_t n) {
    if (p.size() != n) return false;
    std::vector<char> seen(n, 0);
    for (int32_t v : p) {
        if (v < 0 || static_cast<size_t>(v) >= n || seen[static_cast<size_t>(v)]) return false;
        seen[static_cast<size_t>(v)] = 1;
    }
    return true;
}

std::vector<int32_t> order_of(const Mesh& m, const CsrMatrix& k) {
    return geometric_nested_dissection(k.nrows, k.row_ptr, k.col_idx, m.xy);
}

// nnz(L) of CHOLMOD's analysis with the given order (postordered).
double factor_entries(CsrMatrix& k, std::vector<int32_t> perm) {
    cholmod_common c;
    cholmod_api::configure<cholmod_api::Api32>(c, CHOLMOD_GIVEN);
    std::vector<int> cp(k.row_ptr.begin(), k.row_ptr.end()), ri(k.col_idx.begin(), k.col_idx.end());
    cholmod_sparse a = cholmod_api::lower_view<cholmod_api::Api32>(k.nrows, cp.data(), ri.data(), nullptr);
    cholmod_factor* l = cholmod_analyze_p(&a, perm.data(), nullptr, 0, &c);
    const double lnz = l ? c.lnz : -1.0;
    cholmod_free_factor(&l, &c);
    cholmod_finish(&c);
    return lnz;
}

struct Case {
    std::string name;
    Mesh mesh;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    out.push_back({"square", square(40)});
    out.push_back({"annulus", annulus(14, 180)});        // 2520 nodes: the parallel row factorisation
    out.push_back({"large annulus", annulus(40, 450)});  // 18,000 nodes: the top parts split on tasks
    Mesh dirichlet = square(30);
    for (size_t i = 0; i < 30; ++i) {
        dirichlet.dirichlet.push_back(i);
        dirichlet.dirichlet.push_back(30 * 29 + i);
    }
    out.push_back({"dirichlet", std::move(dirichlet)});
    Mesh apart = square(25);
    add_grid(apart, 20, 30, 100.0, 0.0);
    out.push_back({"disconnected", std::move(apart)});
    Mesh line;  // a chain along x: every node on one line
    for (size_t i = 0; i < 700; ++i) {
        line.xy.push_back({static_cast<double>(i), 0.0});
        if (i) line.edges.emplace_back(i - 1, i);
    }
    out.push_back({"collinear", std::move(line)});
    Mesh same = square(24);  // the grid's graph, every node at one point
    for (auto& p : same.xy) p = {0.5, 0.5};
    out.push_back({"duplicate coordinates", std::move(same)});
    out.push_back({"tiny", square(2)});
    Mesh one;
    one.xy.push_back({0.0, 0.0});
    out.push_back({"one node", std::move(one)});
    return out;
}

TEST(GeometricDissection, ValidDeterministicOrderSolvingAsAmdDoes) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        CsrMatrix k = matrix_of(c.mesh);
        const size_t n = k.nrows;
        std::vector<double> b(n);
        for (size_t i = 0; i < n; ++i) b[i] = std::sin(0.37 * static_cast<double>(i)) + 0.25;
        if (!c.mesh.dirichlet.empty()) k.apply_dirichlet(b, c.mesh.dirichlet);

        const std::vector<int32_t> p = order_of(c.mesh, k);
        ASSERT_TRUE(is_permutation(p, n));
        tbb::task_arena one(1), eight(8);
        std::vector<int32_t> p1, p8;
        one.execute([&] { p1 = order_of(c.mesh, k); });
        eight.execute([&] { p8 = order_of(c.mesh, k); });
        EXPECT_EQ(p1, p);
        EXPECT_EQ(p8, p);

        const DirectCholeskyCache amd;
        const DirectCholeskyCache geometric(FillOrdering::GeometricDissection, c.mesh.xy);
        const DirectSolveOutcome xa = amd.solve_checked(k, b);
        const DirectSolveOutcome xg = geometric.solve_checked(k, b);
        ASSERT_EQ(xa.kind, DirectSolveKind::Solved);
        ASSERT_EQ(xg.kind, DirectSolveKind::Solved);
        double scale = 0.0, diff = 0.0;
        for (size_t i = 0; i < n; ++i) {
            scale = std::fmax(scale, std::fabs(xa.x[i]));
            diff = std::fmax(diff, std::fabs(xa.x[i] - xg.x[i]));
        }
        EXPECT_LE(diff, 1e-11 * scale);
        // A second solve reuses the analysis (the coordinates are let go).
        EXPECT_EQ(geometric.solve_checked(k, b).x, xg.x);
    }
}

TEST(GeometricDissection, DissectsAGridAndTheAirGapOfAnAnnulus) {
    // Row by row a 60 x 60 grid fills its band (some 60 entries a column);
    // nested dissection fills a fraction of that, as AMD does.
    for (const Case& c : {Case{"square", square(60)}, Case{"annulus", annulus(20, 300)}}) {
        SCOPED_TRACE(c.name);
        CsrMatrix k = matrix_of(c.mesh);
        std::vector<int32_t> natural(k.nrows);
        for (size_t i = 0; i < k.nrows; ++i) natural[i] = static_cast<int32_t>(i);
        const double banded = factor_entries(k, natural);
        const double dissected = factor_entries(k, order_of(c.mesh, k));
        EXPECT_LT(dissected, 0.5 * banded);
    }
}

// The order found ahead from a mesh's triangles is the order of their
// pattern; it is handed over once, and only for that pattern. A cache given
// it solves with the bits of one that orders itself.
TEST(GeometricDissection, AnOrderFoundAheadIsTheOrderOfTheTrianglesPattern) {
    const auto m = fixture::grid_mesh(70, 50, 7.0, 5.0);
    const size_t n = m.nodes.size();
    auto pattern = ElementCsrAssemblyPattern::from_triangles(n, m.triangles, {});
    ASSERT_TRUE(pattern.ok());
    const std::vector<int32_t> expected = geometric_nested_dissection(n, pattern->row_ptr, pattern->col_idx, m.nodes);
    ASSERT_EQ(expected.size(), n);
    for (int threads : {1, 8}) {
        tbb::task_arena(threads).execute([&] {
            GeometricOrderAhead ahead(n, m.triangles, m.nodes);
            EXPECT_EQ(ahead.take(pattern->row_ptr, pattern->col_idx), expected) << threads;
            EXPECT_TRUE(ahead.take(pattern->row_ptr, pattern->col_idx).empty()) << threads;
        });
    }
    // A node in no triangle (an empty row) and a triangle folded onto an
    // edge: the order ahead still is the pattern's.
    {
        std::vector<std::array<double, 2>> xy = m.nodes;
        xy.push_back({3.5, 9.0});
        std::vector<std::array<size_t, 3>> tris = m.triangles;
        tris.push_back({tris[7][0], tris[7][0], tris[7][2]});
        auto p = ElementCsrAssemblyPattern::from_triangles(n + 1, tris, {});
        ASSERT_TRUE(p.ok());
        const std::vector<int32_t> own = geometric_nested_dissection(n + 1, p->row_ptr, p->col_idx, xy);
        ASSERT_EQ(own.size(), n + 1);
        GeometricOrderAhead ahead(n + 1, tris, xy);
        EXPECT_EQ(ahead.take(p->row_ptr, p->col_idx), own);
    }
    // Another pattern (one triangle fewer) gets nothing; an order never
    // taken is waited for when it goes.
    const std::vector<std::array<size_t, 3>> fewer(m.triangles.begin(), m.triangles.end() - 1);
    {
        GeometricOrderAhead ahead(n, fewer, m.nodes);
        EXPECT_TRUE(ahead.take(pattern->row_ptr, pattern->col_idx).empty());
    }
    { GeometricOrderAhead unused(n, m.triangles, m.nodes); }
    // A triangle with a node out of range: no pattern, no order.
    std::vector<std::array<size_t, 3>> bad = m.triangles;
    bad[5][1] = n;
    GeometricOrderAhead broken(n, bad, m.nodes);
    EXPECT_TRUE(broken.take(pattern->row_ptr, pattern->col_idx).empty());

    CsrMatrix k = fixture::laplace_matrix(m);
    for (size_t r = 0; r < n; ++r)
        for (size_t e = k.row_ptr[r]; e < k.row_ptr[r + 1]; ++e)
            if (k.col_idx[e] == r) k.values[e] += 1e-3;
    ASSERT_EQ(k.row_ptr, pattern->row_ptr);
    ASSERT_EQ(k.col_idx, pattern->col_idx);
    std::vector<double> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = std::cos(0.13 * static_cast<double>(i));
    const DirectCholeskyCache itself(FillOrdering::GeometricDissection, m.nodes);
    const DirectCholeskyCache given(FillOrdering::GeometricDissection, m.nodes,
                                    std::make_unique<GeometricOrderAhead>(n, m.triangles, m.nodes));
    const DirectSolveOutcome x0 = itself.solve_checked(k, b);
    const DirectSolveOutcome x1 = given.solve_checked(k, b);
    ASSERT_EQ(x0.kind, DirectSolveKind::Solved);
    ASSERT_EQ(x1.kind, DirectSolveKind::Solved);
    EXPECT_EQ(std::memcmp(x0.x.data(), x1.x.data(), n * sizeof(double)), 0);
}

TEST(GeometricDissection, RejectsMismatchedSizes) {
    const Mesh m = square(5);
    const CsrMatrix k = matrix_of(m);
    const Xy fewer(m.xy.begin(), m.xy.end() - 1);
    EXPECT_TRUE(geometric_nested_dissection(k.nrows, k.row_ptr, k.col_idx, fewer).empty());
    const std::vector<size_t> short_ptr(k.row_ptr.begin(), k.row_ptr.end() - 1);
    EXPECT_TRUE(geometric_nested_dissection(k.nrows, short_ptr, k.col_idx, m.xy).empty());
    // A cache for the geometric order with coordinates of another size falls
    // back to AMD and still solves.
    std::vector<double> b(k.nrows, 1.0);
    const DirectCholeskyCache cache(FillOrdering::GeometricDissection, fewer);
    EXPECT_EQ(cache.solve_checked(k, b).kind, DirectSolveKind::Solved);
}

}  // namespace
}  // namespace strovane::sparse
