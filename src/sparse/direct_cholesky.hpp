#pragma once
// Sparse direct Cholesky solver with a cached symbolic analysis: the fill
// ordering and elimination structure are computed once per cache (on the
// first matrix) and reused by every later matrix of the same structure; each
// solve refactors the current values in place and does the two triangular
// solves. Backed by CHOLMOD; the numeric factors and solve buffers are kept
// in workspaces that concurrent callers take from a free list and give back,
// so a sweep or an iteration reuses the memory of the previous solve.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "sparse/csr.hpp"
#include "sparse/geometric_dissection.hpp"

namespace strovane::sparse {

// Whether systems from 2048 rows on are factorised by the parallel row
// factorisation (sparse/parallel_rowfac.hpp): only in a build against the
// CHOLMOD release it reproduces, with that release loaded. Otherwise every
// numeric factorisation is CHOLMOD's own, equal to it to rounding.
bool own_row_factorisation_in_use();

// The analysed structure and the solver state reused across solves (the
// symbolic factor, the index arrays handed to the solver, and a free list of
// per-caller workspaces holding a numeric factor refactorised in place).
struct DirectCholeskySymbolic;
struct DirectCholeskySymbolicDeleter {
    void operator()(DirectCholeskySymbolic* s) const;
};

enum class DirectSolveKind { Solved, Unavailable, StructurallyDifferent };

// One caller's numeric factor, taken out of a cache's workspaces (see
// DirectCholeskyCache::hold).
struct DirectCholeskyWorkspace;

// Fill-reducing ordering of a cache's analysis. AMD serves the small
// systems; nested dissection (METIS) fills least on large 2-D meshes and
// pays where one analysis is refactorised many times (a sweep's angles, the
// tangents of a small Newton system); the geometric nested dissection of the
// mesh nodes (sparse/geometric_dissection.hpp) fills a little more than METIS
// but is found in a fraction of its time, and pays for one large solve and
// for the tangents of a large Newton system.
enum class FillOrdering { Amd, NestedDissection, GeometricDissection };

struct DirectSolveOutcome {
    DirectSolveKind kind = DirectSolveKind::Unavailable;
    std::vector<double> x;  // the solution when Solved, else empty
};

class DirectCholeskyCache;

// A numeric factor one caller keeps between its solves, to solve again with
// the factor of an earlier matrix (a preconditioner for matrices near it).
// It holds one of its cache's workspaces until it is destroyed (or
// let_go()), so it costs no factor beside the cache's own; the cache must
// outlive it, and release() must not run while it holds one. Not to be used
// from two threads at once.
class HeldDirectFactor {
public:
    HeldDirectFactor() = default;
    explicit HeldDirectFactor(const DirectCholeskyCache& cache) : cache_(&cache) {}
    HeldDirectFactor(HeldDirectFactor&& other) noexcept;
    HeldDirectFactor& operator=(HeldDirectFactor&& other) noexcept;
    HeldDirectFactor(const HeldDirectFactor&) = delete;
    HeldDirectFactor& operator=(const HeldDirectFactor&) = delete;
    ~HeldDirectFactor() { let_go(); }

    // As the cache's solve_checked (the same counters, messages and bits),
    // the factor of `a` kept for solve_again when the outcome is Solved.
    DirectSolveOutcome solve(const CsrMatrix& a, std::span<const double> b);
    // x = A^-1 b by the two triangular solves with the kept factor of the
    // last Solved matrix A (no refinement); false when there is none.
    bool solve_again(std::span<const double> b, std::span<double> x);
    bool has_factor() const { return factorised_; }
    // The workspace back to the cache, the factor with it.
    void let_go();

private:
    const DirectCholeskyCache* cache_ = nullptr;
    DirectCholeskyWorkspace* workspace_ = nullptr;  // owned; from the cache's analysis
    bool factorised_ = false;
};

// One per prepared system. solve_checked is safe to call from several threads
// at once: concurrent first callers wait for the one analysis, the counters
// are sequentially consistent atomics, and no lock is held while factoring.
class DirectCholeskyCache {
public:
    DirectCholeskyCache() = default;
    explicit DirectCholeskyCache(FillOrdering ordering) : ordering_(ordering) {}
    // The geometric dissection of a node-indexed system: row i is the mesh
    // node at node_xy[i]. Kept until the analysis, then let go; a system of
    // another size is ordered by AMD.
    DirectCholeskyCache(FillOrdering ordering, std::vector<std::array<double, 2>> node_xy)
        : ordering_(ordering), node_xy_(std::move(node_xy)) {}
    // The same, with the order already under way: the analysis takes it when
    // it was found for the matrix's pattern (and orders afresh otherwise).
    DirectCholeskyCache(FillOrdering ordering, std::vector<std::array<double, 2>> node_xy,
                        std::unique_ptr<GeometricOrderAhead> ahead)
        : ordering_(ordering), node_xy_(std::move(node_xy)), ahead_(std::move(ahead)) {}
    // Moving is for setting up the owner; it must not race with solve_checked.
    DirectCholeskyCache(DirectCholeskyCache&& other) noexcept;
    DirectCholeskyCache& operator=(DirectCholeskyCache&& other) noexcept;
    DirectCholeskyCache(const DirectCholeskyCache&) = delete;
    DirectCholeskyCache& operator=(const DirectCholeskyCache&) = delete;
    ~DirectCholeskyCache() = default;

    // Solved, Unavailable (caller falls back to PCG) or StructurallyDifferent.
    // A solution that leaves ||b - A x|| above 1e-6 ||b|| is refined once
    // with the factor; the refined solution is returned when the correction
    // is within 1e-2 of max|x|, and a larger one (a numerically singular
    // system) makes the solve Unavailable, as a failed pivot does, writing
    // "  direct_solver: refinement moved the solution by <c> of max|x|, above
    // the bound 1.00e-2 (a numerically singular system); falling back to
    // PCG". The first failed analysis writes "  direct_solver: symbolic
    // Cholesky unavailable for this pattern; falling back to PCG" once per
    // cache.
    DirectSolveOutcome solve_checked(const CsrMatrix& a, std::span<const double> b) const;

    // Lets the numeric factors and solve buffers that no solve is using go,
    // the analysis kept: for a caller that solves this structure again only
    // after other work (a sweep's next position, after the post-processing
    // of this one), whose next solve then allocates a factor afresh. Safe to
    // call beside solve_checked.
    void release_idle_factors() const;

    // The cache's last solve, for a system solved once: the same outcome
    // and x as solve_checked, in less memory. While it runs, a's index
    // arrays are let go (the analysis holds them in 32 bits, and they are
    // given back to a, the same, unless the outcome is Solved, for the
    // caller's fallback) and the factorisation's plan goes once A is
    // factorised; the free heap goes back to the system before the factor
    // is taken, and the cache is released (as by release()) on return. Must
    // not race with any other call.
    DirectSolveOutcome solve_last(CsrMatrix& a, std::span<const double> b);

    // A solve after which the cache waits while its caller does other work
    // (an angle's only solve in a sweep on one worker, post-processed before
    // the next angle is assembled): the same outcome and x as solve_checked,
    // in the memory of solve_last (a's index arrays let go while it runs and
    // given back unless Solved, the free heap back to the system before the
    // factor is taken, the factorisation's plan let go once A is factorised
    // and the factor on return), the analysis kept. The next solve lays the
    // same plan down again from the analysis's ordering and column counts,
    // so its factor has the bits it would have had. Must not race with any
    // other call.
    DirectSolveOutcome solve_alone(CsrMatrix& a, std::span<const double> b) const;

    // Lets the analysis, the factor and their buffers go (and the node
    // coordinates of a geometric dissection), for a system solved for the
    // last time; the counters stay. A later solve analyses again. Must not
    // race with solve_checked.
    void release();

    // A factor held by one caller (see HeldDirectFactor).
    HeldDirectFactor hold() const { return HeldDirectFactor(*this); }

    mutable std::atomic<uint64_t> symbolic_builds{0};
    mutable std::atomic<uint64_t> numeric_factorizations{0};
    mutable std::atomic<uint64_t> cache_hits{0};
    mutable std::atomic<uint64_t> pattern_mismatches{0};
    mutable std::atomic<uint64_t> pcg_fallbacks{0};

private:
    friend class HeldDirectFactor;
    // solve_checked, solve_last or (`keep_analysis`) solve_alone where `last`
    // is the matrix; a held factor's solve in its workspace `*held` (taken
    // from the analysis when null).
    DirectSolveOutcome solve(const CsrMatrix& a, std::span<const double> b, CsrMatrix* last, bool keep_analysis,
                             DirectCholeskyWorkspace** held = nullptr) const;

    FillOrdering ordering_ = FillOrdering::Amd;
    mutable std::vector<std::array<double, 2>> node_xy_;  // until the analysis, under build_mutex_
    mutable std::unique_ptr<GeometricOrderAhead> ahead_;  // the same
    // One-time slot: `initialised` is published with release order after
    // `symbolic` is set, under build_mutex; first callers wait on the mutex.
    mutable std::mutex build_mutex_;
    mutable std::atomic<bool> initialised_{false};
    mutable std::unique_ptr<DirectCholeskySymbolic, DirectCholeskySymbolicDeleter> symbolic_;
};

}  // namespace strovane::sparse
