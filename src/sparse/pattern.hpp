#pragma once
// CSR structure of a P1 triangle mesh, computed once, with the value position
// of each triangle's nine couplings so that matrices of this structure are
// refilled by direct adds, without searching.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "sparse/csr.hpp"

namespace strovane::sparse {

struct ElementCsrAssemblyPattern {
    std::vector<size_t> row_ptr;
    std::vector<size_t> col_idx;
    // Per triangle [i, j, k]: positions of (i,i), (i,j), (i,k), (j,i), (j,j),
    // (j,k), (k,i), (k,j), (k,k) in a values list of this structure, in 32
    // bits (half the memory of the widest index; a structure holds at most
    // kMaxStoredEntries entries).
    std::vector<std::array<uint32_t, 9>> element_slots;
    size_t nrows = 0;
    size_t ncols = 0;

    static constexpr size_t kMaxStoredEntries = UINT32_MAX;

    // Structure of the triangle couplings plus the `extra` (row, column)
    // pairs; pairs with an index not below n_nodes are dropped. Fails with
    // the internal error "triangle entry must exist in CSR assembly pattern"
    // (a triangle with an out-of-range node), or when the structure would
    // hold more than kMaxStoredEntries entries.
    static Result<ElementCsrAssemblyPattern> from_triangles(size_t n_nodes,
                                                            std::span<const std::array<size_t, 3>> triangles,
                                                            std::span<const std::pair<size_t, size_t>> extra);

    // The structure of from_triangles (no extra pairs) without the element
    // slots, for a caller that only orders it; the same failures.
    static Result<ElementCsrAssemblyPattern> structure_of_triangles(size_t n_nodes,
                                                                    std::span<const std::array<size_t, 3>> triangles);

    // Value position of the stored entry (row, col), by binary search over the
    // row's sorted columns; nullopt when the structure has no such entry.
    std::optional<size_t> slot_of(size_t row, size_t col) const;

    // A CSR matrix of this structure with every stored value 0.0.
    CsrMatrix zero_matrix() const;
};

}  // namespace strovane::sparse
