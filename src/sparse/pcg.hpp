#pragma once
// Preconditioned conjugate-gradient solver (Jacobi or zero-fill incomplete
// Cholesky) for the symmetric positive definite systems of the program. It
// never fails: it returns its last iterate; convergence shows in PcgStats and
// in the one progress line it writes to standard error.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "sparse/csr.hpp"

namespace strovane::sparse {

enum class PreconditionerKind { IncompleteCholesky, Jacobi };

struct PcgOptions {
    size_t residual_check_interval = 8;  // 0 is treated as 1
    bool parallel = false;               // vector kernels on the current oneTBB arena
    PreconditionerKind preconditioner = PreconditionerKind::IncompleteCholesky;
    // Stall test, off at 0: the iteration ends, and the final true-residual
    // test decides as at the limit, once this many iterations have gone by
    // without a residual check finding the recursive residual below half of
    // its best value so far.
    size_t stall_iterations = 0;
};

// Counters of one or more solves. The solver only increments; solve_calls is
// never touched by it (callers start each solve with solve_calls = 1, the rest
// 0, and add the record into their totals).
struct PcgStats {
    uint64_t solve_calls = 0;
    uint64_t converged_calls = 0;
    uint64_t max_iter_calls = 0;
    uint64_t zero_rhs_calls = 0;
    uint64_t iterations = 0;
    uint64_t preconditioner_build_us = 0;
    uint64_t preconditioner_apply_us = 0;
    uint64_t spmv_us = 0;
    uint64_t dot_us = 0;
    uint64_t vector_update_us = 0;
    uint64_t residual_check_us = 0;
    uint64_t final_residual_us = 0;

    // Field-by-field sum.
    PcgStats& operator+=(const PcgStats& other);
};

struct JacobiPreconditioner {
    std::vector<double> inv_diag;
};

// A ~= L L^T on the strictly lower pattern of A (stored zeros and NaN left out).
struct IncompleteCholeskyPreconditioner {
    std::vector<size_t> row_ptr;   // strictly lower part of L by rows
    std::vector<size_t> col_idx;   // ascending within a row
    std::vector<double> values;    // L_ij
    std::vector<double> diag;      // L_ii
    std::vector<double> inv_diag;  // 1 / L_ii
};

// z = M^-1 r computed by the caller, for a preconditioner the solver does
// not build (a complete factor of a nearby matrix): symmetric positive
// definite, and the same bits for the same r on any thread count.
struct CallerPreconditioner {
    std::function<void(std::span<const double> r, std::span<double> z)> apply;
};

struct PcgPreconditioner {
    std::variant<JacobiPreconditioner, IncompleteCholeskyPreconditioner, CallerPreconditioner> m;

    // Jacobi, or IC(0) falling back to Jacobi with the line
    // "  pcg: IC(0) factorization failed; falling back to Jacobi".
    static PcgPreconditioner build(const CsrMatrix& a, PreconditionerKind kind);

    // z = M^-1 r. Jacobi runs on the current arena when `parallel`; the IC(0)
    // triangular solves always run on the calling thread (scratch overwritten).
    void apply_with_execution(std::span<const double> r, std::span<double> z, std::span<double> scratch,
                              bool parallel) const;
};

// IC(0) factor of A, or nullopt when the factorisation breaks down (not
// square, missing / non-finite / non-positive diagonal, non-finite L_ij).
std::optional<IncompleteCholeskyPreconditioner> incomplete_cholesky(const CsrMatrix& a);

// PCG with caller options, an optional start vector (ignored unless it has
// nrows entries) and an optional statistics record. Always returns a vector
// of nrows entries; the error side is never produced.
Result<std::vector<double>> pcg_solve_with_options(const CsrMatrix& a, std::span<const double> b, size_t max_iterations,
                                                   std::optional<std::span<const double>> guess, double tolerance,
                                                   const PcgOptions& options, PcgStats* stats);

// The same with the caller's preconditioner `m` (options.preconditioner is
// not read).
Result<std::vector<double>> pcg_solve_preconditioned(const CsrMatrix& a, std::span<const double> b,
                                                     size_t max_iterations,
                                                     std::optional<std::span<const double>> guess, double tolerance,
                                                     const PcgOptions& options, const PcgPreconditioner& m,
                                                     PcgStats* stats);

// PCG from a zero start with the options read from the environment at every
// call (STROVANE_PCG_PRECONDITIONER, STROVANE_PCG_PARALLEL /
// VOLNIX_STROVANE_PCG_PARALLEL, STROVANE_PCG_RESIDUAL_CHECK_INTERVAL); no
// statistics.
Result<std::vector<double>> pcg_solve(const CsrMatrix& a, std::span<const double> b, size_t max_iterations,
                                      double tolerance);

// The options pcg_solve reads from the environment now.
PcgOptions pcg_options_from_env();

// Off when unset or not valid UTF-8; else, trimmed of Unicode white space and
// ASCII lower-cased, off for "", "0", "no", "off", "false", on otherwise.
bool truthy_env(const char* name);

}  // namespace strovane::sparse
