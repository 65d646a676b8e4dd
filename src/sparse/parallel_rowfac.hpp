#pragma once
// Up-looking simplicial LL' factorisation of P A P' (row k of L by a sparse
// triangular solve over the row subtree of the elimination tree), run with
// the subtrees of the elimination tree on the threads of the calling arena.
//
// Every row is computed by exactly the arithmetic of CHOLMOD's simplicial
// row factorisation (cholmod_rowfac, real LL', beta 0) on the permuted upper
// triangle that cholmod_factorize builds: the same scatter of column k, the
// same order of the row subtree traversal, the same subtractions in the same
// order. Row k reads only the columns of its own descendants, and only the
// ancestors of column j append to column j, in increasing order; so rows in
// disjoint subtrees are independent and L comes out bit for bit the same as
// CHOLMOD's, whatever the thread count or the schedule.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace strovane::sparse {

// The simplicial factor filled in place (CHOLMOD's unpacked column layout):
// column j holds nz[j] entries from p[j], row indices in i, values in x, with
// room up to p[j + 1].
template <class Int>
struct RowFactorArrays {
    const Int* p = nullptr;
    Int* i = nullptr;
    double* x = nullptr;
    Int* nz = nullptr;
};

template <class Int>
class ParallelRowFactor {
public:
    // The n x n symmetric matrix by its lower triangle in column form
    // (col_ptr, row_idx: ascending rows; entries above the diagonal are
    // ignored), the fill ordering perm (new index -> old) and CHOLMOD's
    // column counts of L. nullptr when perm is not a permutation or the
    // elimination tree of P A P' is not postordered (the subtree of node j
    // must be the index range ending at j). `split_work`: in the rows above
    // the subtree tasks, the update of the rows below a run (a supernode's
    // columns in the row's pattern) is split across the arena's threads from
    // twice this many multiply-adds on (0: never). `parent`: the elimination
    // tree of P A P' where the caller has it (else it is found here).
    static std::unique_ptr<ParallelRowFactor> build(size_t n, const Int* col_ptr, const Int* row_idx, const Int* perm,
                                                    const Int* col_count, double split_work = kSplitWork,
                                                    const Int* parent = nullptr);

    // Smaller pieces saved little wall time at 288k triangles for 1.4-2x the
    // CPU (the idle threads' search for work).
    static constexpr double kSplitWork = 32768.0;

    // Factorises the matrix with these values (indexed like row_idx) into l,
    // whose layout the analysis fixed (room for col_count[j] entries in
    // column j). Returns n when every pivot is positive, else the first row
    // (in elimination order) whose pivot is not positive or is NaN, the row
    // CHOLMOD's serial run stops at; -1 when a column outgrows its room (l
    // was not laid out for this structure). Safe to call concurrently on
    // different factors. `rows_known`: l's row indices already hold this
    // structure (a previous complete factorisation of l), so only values
    // are written.
    Int factorize(const double* values, const RowFactorArrays<Int>& l, bool rows_known = false) const;

    size_t size() const { return n_; }
    ~ParallelRowFactor();
    ParallelRowFactor(const ParallelRowFactor&) = delete;
    ParallelRowFactor& operator=(const ParallelRowFactor&) = delete;

private:
    struct Scratch;
    struct RowWork;
    struct ChainPlan;
    struct ChainWait;

    // The pattern of each row of L in the order the tree traversal gives it.
    // Up to 2^16 rows it is kept as runs in 16 bits: a run is a stretch of
    // consecutive columns c, c + 1, ... that follow one another in the
    // pattern and share their structure below the run (one supernode), kept
    // as its first column and its length; the rows of each column are kept
    // in 16 bits too, in the order the factorisation appends them (the same
    // indices as every factor's own), so a small factor's working set comes
    // close to fitting in a core's second-level cache.
    struct RowPatterns {
        std::vector<size_t> ptr;  // above 2^16 rows, row k: idx[ptr[k] .. ptr[k + 1])
        std::vector<Int> idx;
        std::vector<uint32_t> run_ptr;  // up to 2^16 rows, row k: runs run_ptr[k] .. run_ptr[k + 1]
        std::vector<uint16_t> runs;     // (first column, length) per run
        std::vector<size_t> col_ptr;    // column j's rows from col_rows16[col_ptr[j]], diagonal first
        std::vector<uint16_t> col_rows16;
    };

    ParallelRowFactor() = default;
    // up_ptr_, up_idx_ and src_ from A's lower triangle; pinv is perm's inverse.
    void lay_down_upper(const Int* col_ptr, const Int* row_idx, const Int* perm, const Int* pinv);
    // parent_ from the upper triangle.
    void find_elimination_tree();
    // first_, subtree_, n_children_ and total_work_; false when the tree is
    // not postordered.
    bool measure_subtrees(const Int* col_count);
    // Row k of L, its pattern found by the traversal or taken from `recorded`;
    // 0 when the pivot is positive, 1 when not, 2 on overflow. `threads` > 1:
    // a row above the subtree tasks, its large updates below a run split
    // across that many threads.
    int row(Int k, const double* values, const RowFactorArrays<Int>& l, const RowWork& rw, Scratch& s,
            const RowPatterns* recorded, bool write_rows, int threads) const;
    // Column k of the upper triangle into the accumulator w.
    void scatter(Int k, const double* values, double* w) const;
    // Leaves the pattern of row k in stack[top .. k) and returns top; marks
    // the nodes it meets with k + 1 in flag. Both are read and written only
    // in row k's subtree, first_[k] .. k.
    Int traverse(Int k, Int* flag, Int* stack) const;
    // The sparse triangular solve of row k over a full-width pattern, run by
    // run (the runs found on the way from the factor's own column counts),
    // the rows of each column read from l.
    // `wait`: a row of the top chain, run beside the chain's other rows;
    // each column is read once the rows before k that append to it have.
    int solve_row(Int k, const Int* pattern, Int count, const RowFactorArrays<Int>& l, double* w, Scratch& s,
                  bool write_rows, int threads, const ChainWait* wait = nullptr) const;
    // The same solve over a row pattern kept as runs.
    int solve_row_runs(Int k, const uint16_t* runs, size_t count, const RowFactorArrays<Int>& l, double* w, Scratch& s,
                       bool write_rows, int threads) const;
    // One run of row k's pattern (its columns' rows from rows_of); false when
    // a column of it has no room left. `wait`: a row of the top chain, which
    // hands the run's columns on to the chain's later rows once its entries
    // are appended.
    template <class RowsOf>
    bool solve_run(Int k, Int c0, Int m, const RowFactorArrays<Int>& l, double* w, Scratch& s, double& dk,
                   const RowsOf& rows_of, bool write_rows, int threads, const ChainWait* wait = nullptr) const;
    void record_patterns() const;
    // The patterns of the top chain's rows k0 .. n - 1 and, for each of
    // their entries, the row that appends to that column before this one.
    void plan_chain(Int k0, ChainPlan& plan) const;
    // Row k of the top chain in its own accumulator w; its large updates
    // below a run split across `threads` (the threads the chain leaves idle
    // take the pieces).
    int chain_row(Int k, const double* values, const RowFactorArrays<Int>& l, const ChainPlan& plan, double* w,
                  Scratch& s, bool write_rows, int threads, const std::atomic<bool>& abort) const;
    // The calling thread's own run buffers: a thread runs one row at a time,
    // so they are never in use twice.
    Scratch& local_scratch() const;

    size_t n_ = 0;
    // Upper triangle of P A P' in column form, entries in the order
    // cholmod_factorize's transpose lays them down; src maps each entry to
    // its position in the caller's values.
    std::vector<Int> up_ptr_, up_idx_, src_;
    std::vector<Int> parent_;      // elimination tree of P A P' (-1: root)
    std::vector<double> subtree_;  // work estimate of each subtree (sum of count^2)
    std::vector<Int> n_children_;
    std::vector<Int> first_;  // least index in the subtree of each node
    double total_work_ = 0.0;
    double split_work_ = kSplitWork;
    struct ScratchPerThread;
    std::unique_ptr<ScratchPerThread> scratch_;
    // Recorded at the first refactorisation, read-only after it.
    mutable std::atomic<uint64_t> factorisations_{0};
    mutable std::once_flag patterns_once_;
    mutable RowPatterns patterns_;
};

extern template class ParallelRowFactor<int32_t>;
extern template class ParallelRowFactor<int64_t>;

}  // namespace strovane::sparse
