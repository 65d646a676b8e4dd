/*
 * Checks the path from loose triples to a solvable sparse matrix, and the pattern that finite
 * element assembly writes through. Small tables of cases give hand-computed row pointers, columns,
 * values and slots, and compare them exactly, since an entry's position matters as much as its
 * value. The matrix tests build their input as triples and convert it with to_csr before applying
 * boundary conditions, products or the diagonal preconditioner. The pattern tests start from
 * triangles instead, and end with a large grid built under different thread counts.
 */
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "sparse/coo.hpp"
#include "sparse/csr.hpp"
#include "sparse/pattern.hpp"
#include "support/scattered_grid.hpp"

namespace strovane::sparse {
namespace {

using V = std::vector<double>;
using I = std::vector<size_t>;

struct Triple {
    size_t r, c;
    double v;
};

// Appends the triples in the order given, neither sorting nor merging them, so duplicates and
// unordered entries reach to_csr as written.
CooMatrix coo_of(size_t n, std::initializer_list<Triple> ts) {
    CooMatrix m(n);
    for (const auto& t : ts) {
        m.rows.push_back(t.r);
        m.cols.push_back(t.c);
        m.values.push_back(t.v);
    }
    return m;
}

TEST(CooMatrix, NewReservesSevenTriplesPerNode) {
    CooMatrix m(10);
    EXPECT_EQ(m.nrows, 10u);
    EXPECT_EQ(m.ncols, 10u);
    // Capacity is compared with at least 7 * 10 = 70 because a vector may reserve more than it is
    // asked for.
    EXPECT_GE(m.rows.capacity(), 70u);
    EXPECT_GE(m.cols.capacity(), 70u);
    EXPECT_GE(m.values.capacity(), 70u);
}

TEST(CooMatrix, ToCsrCases) {
    // In the unordered case row 0 receives 2.0 and 0.5 at column 2 and 3.0 at column 0, giving
    // columns 0, 2 with values 3.0, 2.5. Row 1 is empty, so its start repeats in row_ptr: 0, 2, 2,
    // 4. The sums are exact in binary, which allows the plain equality below.
    const struct {
        const char* name;
        CooMatrix coo;
        I row_ptr, col_idx;
        V values;
    } cases[] = {
        {"empty builder", coo_of(3, {}), {0, 0, 0, 0}, {}, {}},
        {"duplicates summed, leading rows empty",
         coo_of(3, {{2, 1, 1.0}, {2, 1, 2.0}, {2, 1, 3.0}}),
         {0, 0, 0, 1},
         {1},
         {6.0}},
        {"stored zero kept", coo_of(2, {{0, 1, 0.0}, {1, 1, 5.0}}), {0, 1, 2}, {1, 1}, {0.0, 5.0}},
        {"unordered input sorted by row then column",
         coo_of(3, {{2, 0, 1.0}, {0, 2, 2.0}, {0, 0, 3.0}, {2, 2, 4.0}, {0, 2, 0.5}}),
         {0, 2, 2, 4},
         {0, 2, 0, 2},
         {3.0, 2.5, 1.0, 4.0}},
        {"trailing rows empty", coo_of(4, {{0, 3, 7.0}}), {0, 1, 1, 1, 1}, {3}, {7.0}},
    };
    for (const auto& c : cases) {
        const CsrMatrix m = c.coo.to_csr();
        EXPECT_EQ(m.nrows, c.coo.nrows) << c.name;
        EXPECT_EQ(m.ncols, c.coo.ncols) << c.name;
        EXPECT_EQ(m.row_ptr, c.row_ptr) << c.name;
        EXPECT_EQ(m.col_idx, c.col_idx) << c.name;
        EXPECT_EQ(m.values, c.values) << c.name;
    }
}

// All nine entries are stored, so entry (r, c) sits at values[3 * r + c] and the expected values
// below read as the matrix row by row.
CsrMatrix dense3() {
    // [4 -1 -2; -1 5 -3; -2 -3 6]
    return coo_of(3, {{0, 0, 4},
                      {0, 1, -1},
                      {0, 2, -2},
                      {1, 0, -1},
                      {1, 1, 5},
                      {1, 2, -3},
                      {2, 0, -2},
                      {2, 1, -3},
                      {2, 2, 6}})
        .to_csr();
}

TEST(CsrMatrix, ApplyDirichletCases) {
    // Row 1 of this matrix has no stored diagonal.
    const CsrMatrix no_diag = coo_of(3, {{0, 0, 2}, {0, 1, 1}, {1, 0, 1}, {1, 2, 1}, {2, 1, 1}, {2, 2, 2}}).to_csr();
    // Fixing node 1 clears row 1 and column 1, puts 1 on the diagonal and 0 in the right-hand
    // side. The other right-hand side entries stay as they were, since a node held at zero
    // contributes nothing to them.
    const struct {
        const char* name;
        CsrMatrix m;
        I nodes;
        V values, rhs;
    } cases[] = {
        {"one node", dense3(), {1}, {4, 0, -2, 0, 1, 0, -2, 0, 6}, {1, 0, 3}},
        {"node listed twice", dense3(), {1, 1}, {4, 0, -2, 0, 1, 0, -2, 0, 6}, {1, 0, 3}},
        {"out-of-range node ignored", dense3(), {3, 100}, {4, -1, -2, -1, 5, -3, -2, -3, 6}, {1, 2, 3}},
        {"two nodes", dense3(), {0, 2}, {1, 0, 0, 0, 5, 0, 0, 0, 1}, {0, 2, 0}},
        {"row without diagonal becomes all zero", no_diag, {1}, {2, 0, 0, 0, 0, 2}, {1, 0, 3}},
    };
    // Each case is copied because apply_dirichlet changes the matrix in place and the table is
    // const.
    for (auto c : cases) {
        V rhs = {1, 2, 3};
        // Taken before the call to show that cleared entries stay stored as zeros: a pattern
        // shared with other matrices would no longer fit if they were removed.
        const I row_ptr = c.m.row_ptr, col_idx = c.m.col_idx;
        c.m.apply_dirichlet(rhs, c.nodes);
        EXPECT_EQ(c.m.values, c.values) << c.name;
        EXPECT_EQ(rhs, c.rhs) << c.name;
        EXPECT_EQ(c.m.row_ptr, row_ptr) << c.name;
        EXPECT_EQ(c.m.col_idx, col_idx) << c.name;
    }
}

TEST(CsrMatrix, MulVecSerialAndDiagonal) {
    const CsrMatrix m = dense3();
    V y = {9, 9, 9, 42};
    // Row 0 gives 4 - 2 - 6 = -4, row 1 gives -1 + 10 - 9 = 0 and row 2 gives -2 - 6 + 18 = 10.
    m.mul_vec_serial(V{1, 2, 3}, y);
    EXPECT_EQ(y, (V{-4, 0, 10, 42}));  // the entry beyond nrows is left alone

    // An empty row sums to +0.0 (the row sum starts at 0.0).
    const CsrMatrix empty_row = coo_of(2, {{0, 0, 1.0}}).to_csr();
    V y2 = {-1, -1};
    empty_row.mul_vec_serial(V{-0.0, 5}, y2);
    // The sign bit is tested because -0.0 == 0.0 would hide a negative zero.
    EXPECT_FALSE(std::signbit(y2[1]));

    // Rows 0 and 1 give the reciprocals 1/4 and 1/-0.5. The other three fall back to 1.0: a
    // diagonal of tiny size, one not stored, and one stored as zero.
    const CsrMatrix d = coo_of(5, {{0, 0, 4}, {1, 1, -0.5}, {2, 2, 1e-31}, {3, 0, 7}, {4, 4, 0.0}, {4, 3, 3}}).to_csr();
    EXPECT_EQ(d.diagonal_preconditioner(), (V{0.25, -2.0, 1.0, 1.0, 1.0}));
}

TEST(ElementCsrAssemblyPattern, FromTrianglesCases) {
    using Tri = std::array<size_t, 3>;
    using Pair = std::pair<size_t, size_t>;
    // Slot 3 * a + b of a triangle is the position in col_idx of the coupling between its corners
    // a and b. For the rotated triangle {2, 0, 1}, corner 0 is node 2, whose row starts at 6, so
    // its slots are 8, 6, 7. The extra pair (0, 3) lengthens row 0 to four entries and moves the
    // slots of later rows up by one.
    const struct {
        const char* name;
        size_t n;
        std::vector<Tri> tris;
        std::vector<Pair> extra;
        I row_ptr, col_idx;
        std::vector<std::array<uint32_t, 9>> slots;
    } cases[] = {
        {"one triangle", 3, {{0, 1, 2}}, {}, {0, 3, 6, 9}, {0, 1, 2, 0, 1, 2, 0, 1, 2}, {{0, 1, 2, 3, 4, 5, 6, 7, 8}}},
        {"rotated triangle",
         3,
         {{2, 0, 1}},
         {},
         {0, 3, 6, 9},
         {0, 1, 2, 0, 1, 2, 0, 1, 2},
         {{8, 6, 7, 2, 0, 1, 5, 3, 4}}},
        {"extra duplicate and out of range",
         3,
         {{0, 1, 2}},
         {{1, 2}, {3, 0}, {0, 5}},
         {0, 3, 6, 9},
         {0, 1, 2, 0, 1, 2, 0, 1, 2},
         {{0, 1, 2, 3, 4, 5, 6, 7, 8}}},
        {"extra coupling and unused node",
         5,
         {{0, 1, 2}},
         {{0, 3}, {3, 0}},
         {0, 4, 7, 10, 11, 11},
         {0, 1, 2, 3, 0, 1, 2, 0, 1, 2, 0},
         {{0, 1, 2, 4, 5, 6, 7, 8, 9}}},
        {"two triangles sharing an edge",
         4,
         {{0, 1, 2}, {2, 1, 3}},
         {},
         {0, 3, 7, 11, 14},
         {0, 1, 2, 0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3},
         {{0, 1, 2, 3, 4, 5, 7, 8, 9}, {9, 8, 10, 5, 4, 6, 12, 11, 13}}},
    };
    for (const auto& c : cases) {
        auto p = ElementCsrAssemblyPattern::from_triangles(c.n, c.tris, c.extra);
        ASSERT_TRUE(p.ok()) << c.name;
        EXPECT_EQ(p->nrows, c.n) << c.name;
        EXPECT_EQ(p->ncols, c.n) << c.name;
        EXPECT_EQ(p->row_ptr, c.row_ptr) << c.name;
        EXPECT_EQ(p->col_idx, c.col_idx) << c.name;
        EXPECT_EQ(p->element_slots, c.slots) << c.name;
        // slot_of answers every stored entry and nothing else.
        for (size_t r = 0; r < c.n; ++r)
            for (size_t e = p->row_ptr[r]; e < p->row_ptr[r + 1]; ++e) EXPECT_EQ(p->slot_of(r, p->col_idx[e]), e);
        // Row n is one past the last, so the lookup has to answer with no value.
        EXPECT_FALSE(p->slot_of(c.n, 0).has_value()) << c.name;
        if (c.extra.empty()) {  // the structure alone: the same rows, no slots
            auto bare = ElementCsrAssemblyPattern::structure_of_triangles(c.n, c.tris);
            ASSERT_TRUE(bare.ok()) << c.name;
            EXPECT_EQ(bare->row_ptr, c.row_ptr) << c.name;
            EXPECT_EQ(bare->col_idx, c.col_idx) << c.name;
            EXPECT_TRUE(bare->element_slots.empty()) << c.name;
        }
        const CsrMatrix z = p->zero_matrix();
        EXPECT_EQ(z.row_ptr, c.row_ptr) << c.name;
        EXPECT_EQ(z.col_idx, c.col_idx) << c.name;
        EXPECT_EQ(z.values, V(c.col_idx.size(), 0.0)) << c.name;
        EXPECT_EQ(z.nrows, c.n) << c.name;
    }
    // Node 3 belongs to no triangle, so not even its diagonal is stored.
    EXPECT_FALSE(ElementCsrAssemblyPattern::from_triangles(4, std::vector<Tri>{{0, 0, 1}}, {})->slot_of(3, 3));
    auto repeated = ElementCsrAssemblyPattern::from_triangles(3, std::vector<Tri>{{0, 0, 1}, {1, 2, 0}}, {});
    ASSERT_TRUE(repeated.ok());
    // Corners 0 and 1 are both node 0, so their couplings share slots: (0, 0) is slot 0 each time,
    // and (1, 0) is slot 3 twice.
    EXPECT_EQ(repeated->element_slots[0], (std::array<uint32_t, 9>{0, 0, 1, 0, 0, 1, 3, 3, 4}));
    // Node 3 does not exist among three nodes. A triangle naming it is an error, whereas an extra
    // pair out of range is dropped.
    auto bad = ElementCsrAssemblyPattern::from_triangles(3, std::vector<Tri>{{0, 1, 3}}, {});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "triangle entry must exist in CSR assembly pattern");
    auto bad_bare = ElementCsrAssemblyPattern::structure_of_triangles(3, std::vector<Tri>{{0, 1, 3}});
    ASSERT_FALSE(bad_bare.ok());
    EXPECT_EQ(bad_bare.error(), "triangle entry must exist in CSR assembly pattern");
}

// A grid of 100 x 100 cells (20,000 triangles, past the element blocks and
// the look-ahead of the slot search) whose node numbers are scattered as a
// mesher's are: each triangle's slots are the stored positions of its nine
// couplings, every stored entry is a coupling of some triangle, and one
// thread builds what the pool builds.
TEST(ElementCsrAssemblyPattern, ScatteredGridSlotsAreTheirEntries) {
    const mesh::TriMesh grid = strovane::testing::scattered_grid(100);
    const size_t kNodes = grid.nodes.size();
    std::vector<std::array<size_t, 3>> tris;
    for (const auto& t : grid.triangles) tris.push_back({t[0], t[1], t[2]});
    auto p = ElementCsrAssemblyPattern::from_triangles(kNodes, tris, {});
    ASSERT_TRUE(p.ok());
    std::vector<bool> used(p->col_idx.size(), false);
    for (size_t t = 0; t < tris.size(); ++t)
        for (size_t a = 0; a < 3; ++a)
            for (size_t b = 0; b < 3; ++b) {
                const uint32_t slot = p->element_slots[t][3 * a + b];
                // Stops at the first mismatch, before the slot is used as an index.
                ASSERT_EQ(p->slot_of(tris[t][a], tris[t][b]), slot) << "triangle " << t;
                used[slot] = true;
            }
    // With no extra pairs passed in, an entry left unmarked would be one that no triangle needs.
    EXPECT_EQ(std::count(used.begin(), used.end(), false), 0);
    // Interior nodes of this grid couple to themselves and six neighbours.
    const size_t interior = tris[2 * (30 * 100 + 30)][0];  // grid node (30, 30)
    // With two triangles to a cell, the index is 2 * 3030 = 6060.
    EXPECT_EQ(p->row_ptr[interior + 1] - p->row_ptr[interior], 7u);
    tbb::task_arena one(1), four(4);
    for (tbb::task_arena* arena : {&one, &four}) {
        // Work started inside execute is limited to that arena's threads. A failed ASSERT_TRUE
        // leaves only the lambda, so the other arena is still tried.
        arena->execute([&] {
            auto q = ElementCsrAssemblyPattern::from_triangles(kNodes, tris, {});
            ASSERT_TRUE(q.ok());
            EXPECT_EQ(q->row_ptr, p->row_ptr);
            EXPECT_EQ(q->col_idx, p->col_idx);
            EXPECT_EQ(q->element_slots, p->element_slots);
        });
    }
}

}  // namespace
}  // namespace strovane::sparse
