#include "sparse/pattern.hpp"

#include <algorithm>

namespace strovane::sparse {

Result<ElementCsrAssemblyPattern> ElementCsrAssemblyPattern::from_triangles(
    size_t n_nodes, std::span<const std::array<size_t, 3>> triangles,
    std::span<const std::pair<size_t, size_t>> extra) {
    std::vector<std::pair<size_t, size_t>> pairs;
    pairs.reserve(9 * triangles.size() + extra.size());
    for (const auto& t : triangles) {
        for (size_t a = 0; a < 3; ++a) {
            for (size_t b = 0; b < 3; ++b) {
                if (t[a] < n_nodes && t[b] < n_nodes) pairs.emplace_back(t[a], t[b]);
            }
        }
    }
    for (const auto& p : extra) {
        if (p.first < n_nodes && p.second < n_nodes) pairs.push_back(p);
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

    ElementCsrAssemblyPattern out;
    out.nrows = n_nodes;
    out.ncols = n_nodes;
    out.row_ptr.assign(n_nodes + 1, 0);
    out.col_idx.reserve(pairs.size());
    for (const auto& p : pairs) {
        ++out.row_ptr[p.first + 1];
        out.col_idx.push_back(p.second);
    }
    for (size_t r = 0; r < n_nodes; ++r) out.row_ptr[r + 1] += out.row_ptr[r];

    out.element_slots.reserve(triangles.size());
    for (const auto& t : triangles) {
        std::array<size_t, 9> slots{};
        for (size_t a = 0; a < 3; ++a) {
            for (size_t b = 0; b < 3; ++b) {
                auto s = out.slot_of(t[a], t[b]);
                if (!s) return fail("triangle entry must exist in CSR assembly pattern");
                slots[3 * a + b] = *s;
            }
        }
        out.element_slots.push_back(slots);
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
