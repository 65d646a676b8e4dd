#pragma once
// Compressed-sparse-row matrix shared by every linear system of the program.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace strovane::sparse {

// Square symmetric stiffness or conductance matrix in CSR form. Within a row
// the columns are ascending and unique; a stored entry may hold 0.0 (the
// structure, not the values, says which positions exist).
struct CsrMatrix {
    std::vector<size_t> row_ptr;  // nrows + 1 offsets, row_ptr[0] = 0
    std::vector<size_t> col_idx;
    std::vector<double> values;
    size_t nrows = 0;
    size_t ncols = 0;

    // Zero-valued Dirichlet elimination in place: every listed row (indices
    // not below nrows ignored, repeats harmless) gets 1.0 on its stored
    // diagonal and 0.0 elsewhere, its rhs entry 0.0; entries of the other rows
    // in listed columns become 0.0. The structure is unchanged.
    void apply_dirichlet(std::vector<double>& rhs, std::span<const size_t> nodes);

    // Dirichlet elimination with prescribed values, rows and columns, so the
    // system stays symmetric: `fixed` has one entry per row (a value or
    // nullopt for a free row). A fixed row gets 1.0 on its stored diagonal,
    // 0.0 elsewhere and its value as rhs; a free row moves value times entry
    // of every fixed column into its rhs and zeroes the entry, in storage
    // order. Returns the first fixed row without a stored diagonal (the rows
    // before it are already rewritten), nullopt on success.
    std::optional<size_t> apply_dirichlet_values(std::vector<double>& rhs,
                                                 std::span<const std::optional<double>> fixed);

    // y = A x on the calling thread; each row summed in storage order from 0.0.
    // x needs at least ncols entries, y at least nrows (entries beyond are kept).
    void mul_vec_serial(std::span<const double> x, std::span<double> y) const;

    // Jacobi vector: 1/a_ii where |a_ii| > 1e-30, else 1.0 (also for a row
    // without a stored diagonal).
    std::vector<double> diagonal_preconditioner() const;
};

}  // namespace strovane::sparse
