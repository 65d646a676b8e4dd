#include "sparse/coo.hpp"

#include <algorithm>
#include <numeric>

namespace strovane::sparse {

CooMatrix::CooMatrix(size_t n) : nrows(n), ncols(n) {
    rows.reserve(7 * n);
    cols.reserve(7 * n);
    values.reserve(7 * n);
}

CsrMatrix CooMatrix::to_csr() const {
    const size_t m = rows.size();
    // Sort an index list, not the triples themselves.
    std::vector<size_t> order(m);
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(),
              [this](size_t a, size_t b) { return rows[a] != rows[b] ? rows[a] < rows[b] : cols[a] < cols[b]; });

    CsrMatrix out;
    out.nrows = nrows;
    out.ncols = ncols;
    out.col_idx.reserve(m);
    out.values.reserve(m);
    // Entries per row first; row_ptr is their prefix sum, which gives an empty
    // row the position of the next stored entry (or the total at the end).
    std::vector<size_t> count(nrows, 0);
    bool have_prev = false;
    size_t prev_r = 0, prev_c = 0;
    for (size_t e : order) {
        const size_t r = rows[e];
        const size_t c = cols[e];
        if (r >= nrows) continue;  // broken precondition: never write outside the rows
        if (have_prev && r == prev_r && c == prev_c) {
            out.values.back() += values[e];
            continue;
        }
        out.col_idx.push_back(c);
        out.values.push_back(values[e]);
        ++count[r];
        have_prev = true;
        prev_r = r;
        prev_c = c;
    }
    out.row_ptr.assign(nrows + 1, 0);
    for (size_t r = 0; r < nrows; ++r) out.row_ptr[r + 1] = out.row_ptr[r] + count[r];
    return out;
}

}  // namespace strovane::sparse
