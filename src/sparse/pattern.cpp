#include "sparse/pattern.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "common/parallel.hpp"
#include "common/prefetch.hpp"

namespace strovane::sparse {

namespace {

// Each row's candidate columns, its own short list sorted and its repeats
// dropped: row r's are cand[start[r] .. start[r] + row_len[r]). C is the
// candidates' index type: 32 bits where the node numbers fit, half the
// memory and traffic of the widest.
template <class C>
struct RowCandidates {
    std::vector<size_t> start;
    std::unique_ptr<C[]> cand;
    std::vector<size_t> row_len;
};

template <class C>
RowCandidates<C> row_candidates(size_t n_nodes, std::span<const std::array<size_t, 3>> triangles,
                                std::span<const std::pair<size_t, size_t>> extra) {
    // Node adjacency: each row first collects its candidate columns (the
    // other two nodes of every triangle at the node, the node itself once
    // if any triangle has it, and the extra pairs), then sorts its own short
    // list and drops repeats. With more than one thread the rows are counted
    // and filled on the pool, each slot taken by an atomic step of its row's
    // count: the order of a row's candidates varies, its sorted set does not.
    RowCandidates<C> out;
    std::vector<size_t>& start = out.start;
    start.assign(n_nodes + 1, 0);
    std::vector<size_t> fill;
    const auto build = [&]<bool Shared>(std::bool_constant<Shared>) {
        const auto load = [](size_t& c) {
            if constexpr (Shared) return std::atomic_ref<size_t>(c).load(std::memory_order_relaxed);
            else return c;
        };
        const auto bump = [](size_t& c) {
            if constexpr (Shared) return std::atomic_ref<size_t>(c).fetch_add(2, std::memory_order_relaxed);
            else return std::exchange(c, c + 2);
        };
        const auto blocks = [&](auto&& body) {
            const tbb::blocked_range<size_t> all(0, triangles.size(), 8192);
            if constexpr (Shared) tbb::parallel_for(all, [&](const tbb::blocked_range<size_t>& r) { body(r); });
            else body(all);
        };
        blocks([&](const tbb::blocked_range<size_t>& els) {
            for (size_t i = els.begin(); i != els.end(); ++i)
                for (size_t a : triangles[i]) bump(start[a + 1]);
        });
        // The node itself, first in its row, where a triangle has it (fill
        // holds that mark until the rows' starts are known).
        fill.resize(n_nodes);
        for (size_t r = 0; r < n_nodes; ++r) {
            fill[r] = start[r + 1] > 0 ? 1 : 0;
            start[r + 1] += fill[r];
        }
        for (const auto& p : extra)
            if (p.first < n_nodes && p.second < n_nodes) ++start[p.first + 1];
        for (size_t r = 0; r < n_nodes; ++r) start[r + 1] += start[r];
        // Every slot below start[n_nodes] is written before it is read.
        out.cand.reset(new C[start[n_nodes]]);
        C* const cand = out.cand.get();
        for (size_t r = 0; r < n_nodes; ++r) {
            const bool own = fill[r] != 0;
            fill[r] = start[r];
            if (own) cand[fill[r]++] = static_cast<C>(r);
        }
        blocks([&](const tbb::blocked_range<size_t>& els) {
            for (size_t i = els.begin(); i != els.end(); ++i) {
                // The rows of a triangle's nodes lie far apart: each is asked
                // for twice ahead, its fill position first, then the candidate
                // slot it points to.
                if (i + 2 * common::kPrefetchTriangles < els.end())
                    for (size_t a : triangles[i + 2 * common::kPrefetchTriangles]) common::prefetch_write(&fill[a]);
                if (i + common::kPrefetchTriangles < els.end())
                    for (size_t a : triangles[i + common::kPrefetchTriangles])
                        common::prefetch_write(&cand[load(fill[a])]);
                const auto& t = triangles[i];
                for (size_t a = 0; a < 3; ++a) {
                    const size_t at = bump(fill[t[a]]);
                    cand[at] = static_cast<C>(t[a == 0 ? 1 : 0]);
                    cand[at + 1] = static_cast<C>(t[a == 2 ? 1 : 2]);
                }
            }
        });
    };
    if (common::more_than_one_thread_can_help()) build(std::true_type{});
    else build(std::false_type{});
    C* const cand = out.cand.get();
    for (const auto& p : extra)
        if (p.first < n_nodes && p.second < n_nodes) cand[fill[p.first]++] = static_cast<C>(p.second);

    // Rows are sorted independently (in parallel: each row's result is its
    // own).
    out.row_len.assign(n_nodes, 0);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n_nodes, 2048), [&](const tbb::blocked_range<size_t>& rows) {
        for (size_t r = rows.begin(); r != rows.end(); ++r) {
            C* const b = cand + start[r];
            C* const e = cand + start[r + 1];
            std::sort(b, e);
            out.row_len[r] = static_cast<size_t>(std::unique(b, e) - b);
        }
    });
    return out;
}

// The pattern's columns from the sorted candidates, packed left in row order.
template <class C>
Result<void> pack_rows(const RowCandidates<C>& rows, ElementCsrAssemblyPattern& out) {
    const size_t n_nodes = out.nrows;
    out.row_ptr.assign(n_nodes + 1, 0);
    for (size_t r = 0; r < n_nodes; ++r) out.row_ptr[r + 1] = out.row_ptr[r] + rows.row_len[r];
    if (out.row_ptr[n_nodes] > ElementCsrAssemblyPattern::kMaxStoredEntries)
        return fail("CSR assembly pattern would hold " + std::to_string(out.row_ptr[n_nodes]) + " entries, more than " +
                    std::to_string(ElementCsrAssemblyPattern::kMaxStoredEntries));
    out.col_idx.resize(out.row_ptr[n_nodes]);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n_nodes, 2048), [&](const tbb::blocked_range<size_t>& range) {
        for (size_t r = range.begin(); r != range.end(); ++r)
            std::copy_n(rows.cand.get() + rows.start[r], rows.row_len[r],
                        out.col_idx.begin() + static_cast<std::ptrdiff_t>(out.row_ptr[r]));
    });
    return {};
}

}  // namespace

namespace {

Result<ElementCsrAssemblyPattern> structure_of(size_t n_nodes, std::span<const std::array<size_t, 3>> triangles,
                                               std::span<const std::pair<size_t, size_t>> extra) {
    for (const auto& t : triangles)
        if (t[0] >= n_nodes || t[1] >= n_nodes || t[2] >= n_nodes)
            return fail("triangle entry must exist in CSR assembly pattern");

    ElementCsrAssemblyPattern out;
    out.nrows = n_nodes;
    out.ncols = n_nodes;
    if (n_nodes <= UINT32_MAX) {
        STROVANE_TRY_VOID(pack_rows(row_candidates<uint32_t>(n_nodes, triangles, extra), out));
    } else {
        STROVANE_TRY_VOID(pack_rows(row_candidates<size_t>(n_nodes, triangles, extra), out));
    }
    return out;
}

}  // namespace

Result<ElementCsrAssemblyPattern> ElementCsrAssemblyPattern::structure_of_triangles(
    size_t n_nodes, std::span<const std::array<size_t, 3>> triangles) {
    return structure_of(n_nodes, triangles, {});
}

Result<ElementCsrAssemblyPattern> ElementCsrAssemblyPattern::from_triangles(
    size_t n_nodes, std::span<const std::array<size_t, 3>> triangles,
    std::span<const std::pair<size_t, size_t>> extra) {
    STROVANE_TRY(ElementCsrAssemblyPattern out, structure_of(n_nodes, triangles, extra));

    out.element_slots.resize(triangles.size());
    const tbb::blocked_range<size_t> elements(0, triangles.size(), 4096);
    tbb::parallel_for(elements, [&](const tbb::blocked_range<size_t>& els) {
        for (size_t i = els.begin(); i != els.end(); ++i) {
            // Each node's row is asked for twice ahead, as in the fill above.
            if (i + 2 * common::kPrefetchTriangles < els.end())
                for (size_t a : triangles[i + 2 * common::kPrefetchTriangles]) common::prefetch_read(&out.row_ptr[a]);
            if (i + common::kPrefetchTriangles < els.end())
                for (size_t a : triangles[i + common::kPrefetchTriangles])
                    common::prefetch_read(&out.col_idx[out.row_ptr[a]]);
            // Every coupling of the triangle is in its row (the row was built
            // from it), so its position is the row's start plus the number of
            // the row's columns below it: one branch-free pass over the row's
            // few columns for all three.
            const auto& t = triangles[i];
            auto& slots = out.element_slots[i];
            for (size_t a = 0; a < 3; ++a) {
                const size_t begin = out.row_ptr[t[a]];
                const size_t end = out.row_ptr[t[a] + 1];
                std::array<size_t, 3> below{0, 0, 0};
                for (size_t k = begin; k < end; ++k) {
                    const size_t c = out.col_idx[k];
                    for (size_t b = 0; b < 3; ++b) below[b] += static_cast<size_t>(c < t[b]);
                }
                for (size_t b = 0; b < 3; ++b) slots[3 * a + b] = static_cast<uint32_t>(begin + below[b]);
            }
        }
    });
    return out;
}

std::optional<size_t> ElementCsrAssemblyPattern::slot_of(size_t row, size_t col) const {
    if (row >= nrows) return std::nullopt;
    const auto begin = col_idx.begin() + static_cast<std::ptrdiff_t>(row_ptr[row]);
    const auto end = col_idx.begin() + static_cast<std::ptrdiff_t>(row_ptr[row + 1]);
    const auto it = std::lower_bound(begin, end, col);
    if (it == end || *it != col) return std::nullopt;
    return static_cast<size_t>(it - col_idx.begin());
}

CsrMatrix ElementCsrAssemblyPattern::zero_matrix() const {
    CsrMatrix m;
    m.row_ptr = row_ptr;
    m.col_idx = col_idx;
    m.values.assign(col_idx.size(), 0.0);
    m.nrows = nrows;
    m.ncols = ncols;
    return m;
}

}  // namespace strovane::sparse
