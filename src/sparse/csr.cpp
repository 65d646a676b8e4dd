/*
 * Imposes known unknowns on a CSR system in place, multiplies it by a vector and inverts its
 * diagonal. Each method walks the entries of a row between consecutive row_ptr offsets. The two
 * eliminations rewrite only values and rhs, so a Cholesky analysis matched on row_ptr and col_idx
 * still fits the matrix afterwards.
 */
#include "sparse/csr.hpp"

#include <cmath>

namespace strovane::sparse {

void CsrMatrix::apply_dirichlet(std::vector<double>& rhs, std::span<const size_t> nodes) {
    // One flag per row makes the column test below a lookup instead of a search through nodes.
    std::vector<char> marked(nrows, 0);
    for (size_t node : nodes) {
        if (node < nrows) marked[node] = 1;
    }
    for (size_t r = 0; r < nrows; ++r) {
        const size_t begin = row_ptr[r];
        const size_t end = row_ptr[r + 1];
        if (marked[r]) {
            // Identity row: the prescribed value is zero, so the rhs entry is too.
            for (size_t e = begin; e < end; ++e) values[e] = (col_idx[e] == r) ? 1.0 : 0.0;
            rhs[r] = 0.0;
        } else {
            // Symmetric elimination of the known (zero) unknowns: their
            // columns contribute nothing to the rhs.
            for (size_t e = begin; e < end; ++e) {
                const size_t c = col_idx[e];
                if (c < nrows && marked[c]) values[e] = 0.0;
            }
        }
    }
}

std::optional<size_t> CsrMatrix::apply_dirichlet_values(std::vector<double>& rhs,
                                                        std::span<const std::optional<double>> fixed) {
    for (size_t i = 0; i < nrows; ++i) {
        const size_t lo = row_ptr[i], hi = row_ptr[i + 1];
        if (fixed[i]) {
            bool has_diag = false;
            for (size_t p = lo; p < hi; ++p) {
                if (col_idx[p] == i) {
                    values[p] = 1.0;
                    has_diag = true;
                } else {
                    values[p] = 0.0;
                }
            }
            // Row i's stored values are already zeroed here, while rhs[i] still holds its old
            // value.
            if (!has_diag) return i;
            rhs[i] = *fixed[i];
        } else {
            for (size_t p = lo; p < hi; ++p) {
                const size_t j = col_idx[p];
                if (j < nrows && fixed[j]) {
                    // The rhs takes its share before the entry is cleared: entry -2, fixed value 3
                    // and rhs 1 give 1 - (-2 * 3) = 7.
                    rhs[i] -= values[p] * *fixed[j];
                    values[p] = 0.0;
                }
            }
        }
    }
    return std::nullopt;
}

// y must not overlap x, since later rows still read x after y[r] is written.
void CsrMatrix::mul_vec_serial(std::span<const double> x, std::span<double> y) const {
    for (size_t r = 0; r < nrows; ++r) {
        double sum = 0.0;
        for (size_t e = row_ptr[r]; e < row_ptr[r + 1]; ++e) sum += values[e] * x[col_idx[e]];
        y[r] = sum;
    }
}

std::vector<double> CsrMatrix::diagonal_preconditioner() const {
    std::vector<double> inv(nrows, 1.0);
    for (size_t i = 0; i < nrows; ++i) {
        for (size_t e = row_ptr[i]; e < row_ptr[i + 1]; ++e) {
            if (col_idx[e] != i) continue;
            const double a = values[e];
            // The sign is kept, so -4 gives -0.25; a NaN diagonal fails the test and leaves 1.0.
            if (std::fabs(a) > 1e-30) inv[i] = 1.0 / a;
            break;
        }
    }
    return inv;
}

}  // namespace strovane::sparse
