#include "sparse/pattern.hpp"

#include <algorithm>

namespace strovane::sparse {

Result<ElementCsrAssemblyPattern> ElementCsrAssemblyPattern::from_triangles(
    size_t n_nodes, std::span<const std::array<size_t, 3>> triangles,
    std::span<const std::pair<size_t, size_t>> extra) {
    for (const auto& t : triangles)
        if (t[0] >= n_nodes || t[1] >= n_nodes || t[2] >= n_nodes)
            return fail("triangle entry must exist in CSR assembly pattern");

    // Node adjacency: each row first collects its candidate columns (the
    // three nodes of every triangle at the node, and the extra pairs), then
    // sorts its own short list and drops repeats.
    std::vector<size_t> start(n_nodes + 1, 0);
    for (const auto& t : triangles)
        for (size_t a : t) start[a + 1] += 3;
    for (const auto& p : extra)
        if (p.first < n_nodes && p.second < n_nodes) ++start[p.first + 1];
    for (size_t r = 0; r < n_nodes; ++r) start[r + 1] += start[r];
    std::vector<size_t> cand(start[n_nodes]);
    std::vector<size_t> fill(start.begin(), start.end() - 1);
    for (const auto& t : triangles)
        for (size_t a : t)
            for (size_t b : t) cand[fill[a]++] = b;
    for (const auto& p : extra)
        if (p.first < n_nodes && p.second < n_nodes) cand[fill[p.first]++] = p.second;

    ElementCsrAssemblyPattern out;
    out.nrows = n_nodes;
    out.ncols = n_nodes;
    out.row_ptr.assign(n_nodes + 1, 0);
    size_t kept = 0;
    for (size_t r = 0; r < n_nodes; ++r) {
        const auto b = cand.begin() + static_cast<std::ptrdiff_t>(start[r]);
        const auto e = cand.begin() + static_cast<std::ptrdiff_t>(start[r + 1]);
        std::sort(b, e);
        const auto u = std::unique(b, e);
        // Compact in place: the kept columns move left, never past unread ones.
        for (auto it = b; it != u; ++it) cand[kept++] = *it;
        out.row_ptr[r + 1] = kept;
    }
    cand.resize(kept);
    cand.shrink_to_fit();
    out.col_idx = std::move(cand);

    out.element_slots.resize(triangles.size());
    for (size_t i = 0; i < triangles.size(); ++i) {
        const auto& t = triangles[i];
        auto& slots = out.element_slots[i];
        for (size_t a = 0; a < 3; ++a)
            for (size_t b = 0; b < 3; ++b) slots[3 * a + b] = *out.slot_of(t[a], t[b]);
    }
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
