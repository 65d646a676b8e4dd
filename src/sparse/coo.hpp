#pragma once
// Coordinate-form builder of a square matrix: assemblers append
// (row, column, value) triples to the three lists, duplicates allowed.
#include <cstddef>
#include <vector>

#include "sparse/csr.hpp"

namespace strovane::sparse {

struct CooMatrix {
    std::vector<size_t> rows;
    std::vector<size_t> cols;
    std::vector<double> values;
    size_t nrows = 0;
    size_t ncols = 0;

    CooMatrix() = default;
    // Empty n-by-n builder with room for 7n triples (a P1 node couples to about
    // six neighbours and itself).
    explicit CooMatrix(size_t n);

    // CSR form ordered by (row, column) with duplicates summed; stored zeros
    // are kept, empty rows take the offset of the next stored entry. Row
    // indices must be below nrows.
    CsrMatrix to_csr() const;
};

}  // namespace strovane::sparse
