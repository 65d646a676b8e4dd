#pragma once
// Sparse direct Cholesky solver with a cached symbolic analysis: the AMD
// ordering and elimination structure are computed once per cache (on the
// first matrix) and reused by every later matrix of the same structure; each
// solve refactors the current values and does the two triangular solves.
// Backed by CHOLMOD.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "sparse/csr.hpp"

namespace strovane::sparse {

// The analysed structure in compressed-column form. The matrices are
// symmetric with both triangles stored, so CSR row j serves as column j.
struct CscPattern {
    size_t nrows = 0;
    size_t ncols = 0;
    std::vector<size_t> col_ptr;  // copy of the CSR row_ptr
    std::vector<size_t> row_idx;  // per column, the CSR row's columns ascending
};

// Opaque handle to the solver's symbolic factor (ordering, elimination tree,
// factor layout); shared read-only by every solve.
struct CholmodSymbolicHandle;

struct DirectCholeskySymbolic {
    CscPattern csc_pattern;
    // For each csc_pattern entry in column-major order, its position in the
    // CSR values list.
    std::vector<size_t> value_positions;
    std::shared_ptr<const CholmodSymbolicHandle> symbolic;
    size_t nrows = 0;
    size_t ncols = 0;

    // Numeric factorisation of A's values and the solve of A x = b; nullopt
    // when the value count or b's length is wrong or a pivot is not positive
    // (NaN included). Same bits whatever the calling arena's thread count.
    std::optional<std::vector<double>> solve(const CsrMatrix& a, std::span<const double> b) const;
};

enum class DirectSolveKind { Solved, Unavailable, StructurallyDifferent };

struct DirectSolveOutcome {
    DirectSolveKind kind = DirectSolveKind::Unavailable;
    std::vector<double> x;  // the solution when Solved, else empty
};

// One per prepared system. solve_checked is safe to call from several threads
// at once: concurrent first callers wait for the one analysis, the counters
// are sequentially consistent atomics, and no lock is held while factoring.
class DirectCholeskyCache {
public:
    DirectCholeskyCache() = default;
    // Moving is for setting up the owner; it must not race with solve_checked.
    DirectCholeskyCache(DirectCholeskyCache&& other) noexcept;
    DirectCholeskyCache& operator=(DirectCholeskyCache&& other) noexcept;
    DirectCholeskyCache(const DirectCholeskyCache&) = delete;
    DirectCholeskyCache& operator=(const DirectCholeskyCache&) = delete;
    ~DirectCholeskyCache() = default;

    // Solved, Unavailable (caller falls back to PCG) or StructurallyDifferent.
    // The first failed analysis writes "  direct_solver: symbolic Cholesky
    // unavailable for this pattern; falling back to PCG" once per cache.
    DirectSolveOutcome solve_checked(const CsrMatrix& a, std::span<const double> b) const;

    mutable std::atomic<uint64_t> symbolic_builds{0};
    mutable std::atomic<uint64_t> numeric_factorizations{0};
    mutable std::atomic<uint64_t> cache_hits{0};
    mutable std::atomic<uint64_t> pattern_mismatches{0};
    mutable std::atomic<uint64_t> pcg_fallbacks{0};

private:
    // One-time slot: `initialised` is published with release order after
    // `symbolic` is set, under build_mutex; first callers wait on the mutex.
    mutable std::mutex build_mutex_;
    mutable std::atomic<bool> initialised_{false};
    mutable std::optional<DirectCholeskySymbolic> symbolic_;
};

}  // namespace strovane::sparse
