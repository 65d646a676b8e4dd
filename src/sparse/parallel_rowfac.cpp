#include "sparse/parallel_rowfac.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/nesting.hpp"
#include "common/parallel.hpp"
#include "common/prefetch.hpp"
#include "sparse/given_order_analysis.hpp"

namespace strovane::sparse {

// One thread's run buffers: the solved entries of a run and where each of
// its columns continues below it.
template <class Int>
struct ParallelRowFactor<Int>::Scratch {
    std::vector<double> run_y;
    std::vector<const double*> run_below;
};

template <class Int>
struct ParallelRowFactor<Int>::ScratchPerThread {
    tbb::enumerable_thread_specific<Scratch> per_thread;
};

// One factorisation's work vectors, shared by every thread that runs its
// rows: the dense accumulator (all zero between rows) and, while the row
// patterns are found by the tree traversal, its visit marks and the stack
// that holds a row's pattern. Row k reads and writes them only in its own
// subtree, the index range first_[k] .. k: the entries of column k of the
// upper triangle lie in it, and so do the rows a descendant's column holds
// before row k (its ancestors below k). Two rows run at once only when
// neither is an ancestor of the other (a row waits for its whole subtree),
// so their ranges are disjoint, and one set of n entries serves every
// thread where a set per thread took n entries each (110 MB on eight
// threads at 1.73M triangles). The same memory as before for each entry,
// so the same bits.
template <class Int>
struct ParallelRowFactor<Int>::RowWork {
    double* w = nullptr;
    Int* flag = nullptr;   // k + 1 at the nodes row k's traversal met
    Int* stack = nullptr;  // row k's pattern in its range
};

// The top of the elimination tree is a chain (the root's separator: each
// row the only child of the next), whose rows, each depending on the one
// before, would run one at a time. They run side by side instead, each in
// its own accumulator: a row reads a column only once every earlier row
// that appends to it has (the column then holds exactly the entries the
// serial order gives it), and appends after that, so every row computes
// from the same entries as in order, and the columns fill in row order.
template <class Int>
struct ParallelRowFactor<Int>::ChainPlan {
    Int k0 = 0;
    std::vector<size_t> off;  // row k0 + r: its pattern at off[r] .. off[r + 1]
    std::vector<Int> pattern;
    // Per pattern entry: the row whose append to that column this row's
    // waits for (the column's own row for a column of the chain; -1: none,
    // the column was complete before the chain).
    std::vector<Int> prev;
    // Per column: the last row that appended to it (a chain column's own
    // row once that row is done).
    std::unique_ptr<std::atomic<Int>[]> last;
    // The entries of an accumulator the chain's rows touch: their own and
    // their patterns (the separators below, a small part of the rows).
    std::vector<Int> touched;
};

template <class Int>
struct ParallelRowFactor<Int>::ChainWait {
    const Int* prev = nullptr;
    std::atomic<Int>* last = nullptr;
    const std::atomic<bool>* abort = nullptr;
    // Waits until column c holds the entries before row k's (t: its pattern
    // entry); false when the factorisation was given up.
    bool ready(Int c, Int t) const {
        const Int want = prev[t];
        if (want < 0) return true;
        for (int spins = 0; last[c].load(std::memory_order_acquire) != want; ++spins) {
            if (abort->load(std::memory_order_relaxed)) return false;
            if (spins >= 64) std::this_thread::yield();
        }
        return true;
    }
    void appended(Int c, Int k) const { last[c].store(k, std::memory_order_release); }
};

template <class Int>
ParallelRowFactor<Int>::~ParallelRowFactor() = default;

namespace {

// perm's inverse (old index -> new); nothing when perm is not a permutation
// of 0 .. n-1.
template <class Int>
std::optional<std::vector<Int>> inverse_permutation(size_t n, const Int* perm) {
    const Int nn = static_cast<Int>(n);
    std::vector<Int> pinv(n, -1);
    for (Int j = 0; j < nn; ++j) {
        const Int old = perm[j];
        if (old < 0 || old >= nn || pinv[static_cast<size_t>(old)] != -1) return std::nullopt;
        pinv[static_cast<size_t>(old)] = j;
    }
    return pinv;
}

// Rows of the top chain in flight at once, each in its own accumulator (of
// n entries, of which the chain touches a few pages): on a loaded machine
// four ran the 551-row chain of the 1.73M-triangle motor in 0.15-0.25 s,
// eight, spinning for one another, in 0.4-0.6 s. The other threads take the
// pieces of the four rows' large updates below a run (as the join rows'),
// which took the chain from 0.30 to 0.23 s there (medians of 6, load 10).
constexpr int kChainRowsAtOnce = 4;

// Columns a task of the permuted upper triangle's passes takes at least.
constexpr size_t kUpperGrain = 1024;

// lay_down_upper's arrays, entry for entry, laid down on the pool; false
// (the outputs then undefined) when the structure does not allow it. Column
// c = pinv[a] of the upper triangle holds first its entries from earlier
// columns j < c in ascending j, each the entry in row a of old column
// b = perm[j] (b < a), then old column a's own entries b >= a with
// pinv[b] <= c in stored order. The first part is read from old column a
// itself: its rows b < a with pinv[b] < c, sorted by pinv[b], each at its
// mirror's position in column b. That is exact when the rows ascend strictly
// in every column (the mirror map is then one to one), every such mirror is
// found, and there are as many such entries above the diagonal as entries
// below it that go to a later column (the map is then onto: every entry the
// serial loop hands to a later column is met once). The old columns are read
// in their own order, where the pinv and mirror reads of a node's neighbours
// hit the cache far more often than in elimination order; each list is
// staged at its old column's offset and gathered in new order.
template <class Int>
bool symmetric_upper_on_pool(size_t n, const Int* col_ptr, const Int* row_idx, const Int* perm, const Int* pinv,
                             std::vector<Int>& up_ptr_v, std::vector<Int>& up_idx_v, std::vector<Int>& src_v) {
    const Int nn = static_cast<Int>(n);
    const auto blocks = [&](auto&& body) {
        tbb::parallel_for(tbb::blocked_range<Int>(0, nn, kUpperGrain),
                          [&](const tbb::blocked_range<Int>& r) { body(r.begin(), r.end()); });
    };
    // Counts, by new column (for up_ptr) and by old column (for the staging
    // offsets), with the checks of the structure.
    up_ptr_v.assign(n + 1, 0);
    std::vector<Int> start_v(n + 1, 0);
    Int* up_ptr = up_ptr_v.data();
    Int* start = start_v.data();
    std::atomic<bool> ascending{true};
    // Entries below the diagonal that go to a later column, less those above
    // it that come from an earlier one.
    std::atomic<int64_t> excess{0};
    blocks([&](Int lo, Int hi) {
        bool asc = true;
        int64_t e = 0;
        for (Int a = lo; a < hi; ++a) {
            const Int c = pinv[a];
            Int m = 0;
            Int prev = -1;
            for (Int p = col_ptr[a]; p < col_ptr[a + 1]; ++p) {
                const Int b = row_idx[p];
                asc &= prev < b;
                prev = b;
                const Int i = pinv[b];
                e += (b > a && i > c) - (b < a && i < c);
                m += i < c + (b >= a);
            }
            up_ptr[c + 1] = m;
            start[a + 1] = m;
        }
        if (!asc) ascending.store(false, std::memory_order_relaxed);
        excess.fetch_add(e, std::memory_order_relaxed);
    });
    if (!ascending.load() || excess.load() != 0) return false;
    for (Int j = 0; j < nn; ++j) {
        up_ptr[j + 1] += up_ptr[j];
        start[j + 1] += start[j];
    }
    const size_t nnz = static_cast<size_t>(up_ptr[nn]);
    struct Staged {
        Int row, src;
    };
    const auto staged = std::make_unique_for_overwrite<Staged[]>(nnz);
    std::atomic<bool> mirrored{true};
    blocks([&](Int lo, Int hi) {
        bool found = true;
        for (Int a = lo; a < hi; ++a) {
            const Int c = pinv[a];
            Staged* const head = staged.get() + start[a];
            Staged* out = head;
            Int p = col_ptr[a];
            const Int end = col_ptr[a + 1];
            for (; p < end && row_idx[p] < a; ++p) {
                const Int b = row_idx[p];
                const Int j = pinv[b];
                if (j >= c) continue;
                // Row a in old column b: after the rows of b above it.
                const Int b0 = col_ptr[b];
                const Int b1 = col_ptr[b + 1];
                Int q = b0;
                for (Int t = b0; t < b1; ++t) q += row_idx[t] < a;
                found &= q < b1 && row_idx[q] == a;
                *out++ = {j, q};
            }
            std::sort(head, out, [](const Staged& x, const Staged& y) { return x.row < y.row; });
            for (; p < end; ++p) {
                const Int i = pinv[row_idx[p]];
                if (i <= c) *out++ = {i, p};
            }
        }
        if (!found) mirrored.store(false, std::memory_order_relaxed);
    });
    if (!mirrored.load()) return false;
    up_idx_v.resize(nnz);
    src_v.resize(nnz);
    Int* up_idx = up_idx_v.data();
    Int* src = src_v.data();
    blocks([&](Int lo, Int hi) {
        // Each column's list lies at a random place of the staging: asked
        // for ahead (its offset first), the misses overlap.
        constexpr Int kAhead = 8;
        for (Int c = lo; c < hi; ++c) {
            if (c + 4 * kAhead < nn) common::prefetch_read(start + perm[c + 4 * kAhead]);
            if (c + kAhead < nn) common::prefetch_read(staged.get() + start[perm[c + kAhead]]);
            const Staged* from = staged.get() + start[perm[c]];
            for (Int q = up_ptr[c]; q < up_ptr[c + 1]; ++q, ++from) {
                up_idx[q] = from->row;
                src[q] = from->src;
            }
        }
    });
    return true;
}

}  // namespace

template <class Int>
std::unique_ptr<ParallelRowFactor<Int>> ParallelRowFactor<Int>::build(size_t n, const Int* col_ptr, const Int* row_idx,
                                                                      const Int* perm, const Int* col_count,
                                                                      double split_work, const Int* parent) {
    const std::optional<std::vector<Int>> pinv = inverse_permutation(n, perm);
    if (!pinv) return nullptr;
    auto f = std::unique_ptr<ParallelRowFactor>(new ParallelRowFactor());
    f->n_ = n;
    f->split_work_ = split_work;
    f->lay_down_upper(col_ptr, row_idx, perm, pinv->data());
    if (parent) f->parent_.assign(parent, parent + n);
    else f->find_elimination_tree();
    if (!f->measure_subtrees(col_count)) return nullptr;
    f->scratch_ = std::make_unique<ScratchPerThread>();
    return f;
}

template <class Int>
void ParallelRowFactor<Int>::lay_down_upper(const Int* col_ptr, const Int* row_idx, const Int* perm, const Int* pinv) {
    // The permuted upper triangle, laid down as CHOLMOD's symmetric
    // transpose of a lower-stored matrix does it: new columns j in order,
    // the entries of old column perm[j] in their stored order; entry (i, j)
    // goes to column max(i, j) as row min(i, j). The order within a column
    // fixes the order of the row subtree traversal, and so the order of the
    // subtractions. The pool's form lays down the same arrays. On one thread
    // the serial loop (there the pool's form costs some 15% more at 144k
    // rows, though 30% less at 864k, where the arrays outgrow the caches),
    // and for a structure the pool's form does not take.
    if (n_ >= 2 * kUpperGrain && common::more_than_one_thread_can_help() &&
        symmetric_upper_on_pool(n_, col_ptr, row_idx, perm, pinv, up_ptr_, up_idx_, src_))
        return;
    const Int nn = static_cast<Int>(n_);
    // Calls visit(column, row, source entry) for every entry in that order.
    auto for_each_upper = [&](auto&& visit) {
        for (Int j = 0; j < nn; ++j) {
            const Int jold = perm[j];
            for (Int p = col_ptr[jold]; p < col_ptr[jold + 1]; ++p) {
                const Int iold = row_idx[p];
                if (iold < jold) continue;
                const Int i = pinv[iold];
                visit(i > j ? i : j, i > j ? j : i, p);
            }
        }
    };
    up_ptr_.assign(n_ + 1, 0);
    Int* up_ptr = up_ptr_.data();
    for_each_upper([&](Int col, Int, Int) { ++up_ptr[col + 1]; });
    for (Int j = 0; j < nn; ++j) up_ptr[j + 1] += up_ptr[j];
    const size_t nnz = static_cast<size_t>(up_ptr[nn]);
    up_idx_.resize(nnz);
    src_.resize(nnz);
    Int* up_idx = up_idx_.data();
    Int* src = src_.data();
    std::vector<Int> next_v(up_ptr_.begin(), up_ptr_.end() - 1);
    Int* next = next_v.data();
    for_each_upper([&](Int col, Int row, Int p) {
        const Int q = next[col]++;
        up_idx[q] = row;
        src[q] = p;
    });
}

template <class Int>
void ParallelRowFactor<Int>::find_elimination_tree() {
    // Path-compressed ancestor walk per column.
    const Int nn = static_cast<Int>(n_);
    const Int* up_ptr = up_ptr_.data();
    const Int* up_idx = up_idx_.data();
    parent_.assign(n_, -1);
    Int* parent = parent_.data();
    std::vector<Int> ancestor_v(n_, -1);
    Int* ancestor = ancestor_v.data();
    walk_elimination_tree<Int>(up_ptr, up_idx, 0, nn, parent, ancestor);
}

template <class Int>
bool ParallelRowFactor<Int>::measure_subtrees(const Int* col_count) {
    // Postorder check: the subtree of j (its size and least index found
    // bottom-up) must be the contiguous range ending at j.
    const Int nn = static_cast<Int>(n_);
    const Int* parent = parent_.data();
    std::vector<Int> size_v(n_, 1);
    first_.resize(n_);
    subtree_.assign(n_, 0.0);
    n_children_.assign(n_, 0);
    Int* size = size_v.data();
    Int* least = first_.data();
    double* work = subtree_.data();
    Int* children = n_children_.data();
    for (Int j = 0; j < nn; ++j) least[j] = j;
    const auto own = [&](Int j) {
        const double c = static_cast<double>(col_count[j]);
        return c * c;
    };
    return measure_postordered_subtrees<Int>(nn, parent, own, size, least, work, children, total_work_);
}

template <class Int>
void ParallelRowFactor<Int>::scatter(Int k, const double* values, double* w) const {
    const Int* up_idx = up_idx_.data();
    const Int* src = src_.data();
    for (Int q = up_ptr_[static_cast<size_t>(k)]; q < up_ptr_[static_cast<size_t>(k) + 1]; ++q)
        w[up_idx[q]] = values[src[q]];
}

template <class Int>
Int ParallelRowFactor<Int>::traverse(Int k, Int* flag, Int* stack) const {
    const Int mark = k + 1;
    const Int* parent = parent_.data();
    const Int* up_ptr = up_ptr_.data();
    const Int* up_idx = up_idx_.data();
    // The row pattern of L(k, :): from each entry of column k of the upper
    // triangle climb the tree to the first node already seen, then put the
    // path on the stack below the earlier ones. Every node met is a distinct
    // descendant of k, so the path (from the range's start up) and the
    // pattern (from k down) together never outgrow the range.
    Int* const path = stack + first_[static_cast<size_t>(k)];
    Int top = k;
    flag[k] = mark;
    for (Int q = up_ptr[k]; q < up_ptr[k + 1]; ++q) {
        Int i = up_idx[q];
        Int len = 0;
        for (; i < k && i != -1 && flag[i] != mark; i = parent[i]) {
            path[len++] = i;
            flag[i] = mark;
        }
        while (len > 0) stack[--top] = path[--len];
    }
    return top;
}

template <class Int>
int ParallelRowFactor<Int>::row(Int k, const double* values, const RowFactorArrays<Int>& l, const RowWork& rw,
                                Scratch& s, const RowPatterns* recorded, bool write_rows, int threads) const {
    l.nz[k] = 1;  // column k is empty below its diagonal until its ancestors come
    scatter(k, values, rw.w);
    if (!recorded) {
        const Int top = traverse(k, rw.flag, rw.stack);
        return solve_row(k, rw.stack + top, k - top, l, rw.w, s, write_rows, threads);
    }
    if (recorded->run_ptr.empty()) {  // above 2^16 rows
        const size_t from = recorded->ptr[static_cast<size_t>(k)];
        const Int count = static_cast<Int>(recorded->ptr[static_cast<size_t>(k) + 1] - from);
        return solve_row(k, recorded->idx.data() + from, count, l, rw.w, s, write_rows, threads);
    }
    const size_t from = recorded->run_ptr[static_cast<size_t>(k)];
    const size_t count = recorded->run_ptr[static_cast<size_t>(k) + 1] - from;
    return solve_row_runs(k, recorded->runs.data() + 2 * from, count, l, rw.w, s, write_rows, threads);
}

template <class Int>
void ParallelRowFactor<Int>::record_patterns() const {
    const std::unique_ptr<Int[]> flag(new Int[n_]());
    const std::unique_ptr<Int[]> stack = std::make_unique_for_overwrite<Int[]>(n_);
    const Int n = static_cast<Int>(n_);
    patterns_.ptr.assign(n_ + 1, 0);
    patterns_.idx.reserve(2 * up_idx_.size());
    for (Int k = 0; k < n; ++k) {
        const Int top = traverse(k, flag.get(), stack.get());
        patterns_.idx.insert(patterns_.idx.end(), stack.get() + top, stack.get() + k);
        patterns_.ptr[static_cast<size_t>(k) + 1] = patterns_.idx.size();
    }
    if (n_ > size_t{1} << 16) return;
    // Column i holds its diagonal, then row k for every row pattern that
    // holds i, in increasing k: the order in which rows append to it.
    std::vector<size_t>& cp = patterns_.col_ptr;
    cp.assign(n_ + 1, 0);
    for (size_t j = 0; j < n_; ++j) cp[j + 1] = 1;
    for (const Int i : patterns_.idx) ++cp[static_cast<size_t>(i) + 1];
    for (size_t j = 0; j < n_; ++j) cp[j + 1] += cp[j];
    patterns_.col_rows16.resize(cp[n_]);
    std::vector<size_t> next(cp.begin(), cp.end() - 1);
    for (Int k = 0; k < n; ++k) {
        const auto row16 = static_cast<uint16_t>(k);
        patterns_.col_rows16[next[static_cast<size_t>(k)]++] = row16;
        for (size_t t = patterns_.ptr[static_cast<size_t>(k)]; t < patterns_.ptr[static_cast<size_t>(k) + 1]; ++t)
            patterns_.col_rows16[next[static_cast<size_t>(patterns_.idx[t])]++] = row16;
    }
    // Column c + 1 continues column c's structure when c + 1 is c's parent
    // and has one entry fewer: below c + 1 both hold the same rows.
    const Int* parent = parent_.data();
    const auto same_structure_below = [&](Int c) {
        const auto j = static_cast<size_t>(c);
        return parent[c] == c + 1 && cp[j + 1] - cp[j] == cp[j + 2] - cp[j + 1] + 1;
    };
    std::vector<uint16_t>& runs = patterns_.runs;
    runs.reserve(patterns_.idx.size());
    patterns_.run_ptr.assign(n_ + 1, 0);
    for (Int k = 0; k < n; ++k) {
        const size_t from = patterns_.ptr[static_cast<size_t>(k)];
        const size_t to = patterns_.ptr[static_cast<size_t>(k) + 1];
        for (size_t t = from; t < to; ++t) {
            const Int i = patterns_.idx[t];
            if (t > from && i == patterns_.idx[t - 1] + 1 && same_structure_below(i - 1)) {
                ++runs.back();
            } else {
                runs.push_back(static_cast<uint16_t>(i));
                runs.push_back(1);
            }
        }
        patterns_.run_ptr[static_cast<size_t>(k) + 1] = static_cast<uint32_t>(runs.size() / 2);
    }
    runs.shrink_to_fit();
    patterns_.idx = {};
    patterns_.ptr = {};
}

namespace {

// Solve L(0:k-1, 0:k-1) y = A(0:k-1, k) over the pattern of row k; L(k, i) =
// y_i, L(k, k) = sqrt(a_kk - y'y). Written operation for operation as
// CHOLMOD's (beta = 0 is added to the diagonal there too).

// L(k, c) = v appended to column c at pend, its first free slot.
template <class Int>
inline void append_entry(Int k, Int c, Int pend, double v, const RowFactorArrays<Int>& l, bool write_rows) {
    if (write_rows) l.i[pend] = k;
    l.x[pend] = v;
    l.nz[c] = pend - l.p[c] + 1;
}

// Entry i of row k: y_i from w[i], then column i's share taken off the rest
// of w and y_i^2 off dk. False when column i has no room left.
template <class Int, class Rows>
inline bool solve_entry(Int k, Int i, double* w, double& dk, const RowFactorArrays<Int>& l, const Rows& rows_of,
                        bool write_rows) {
    double y = w[i];
    w[i] = 0.0;
    const Int p = l.p[i];
    const Int pend = p + l.nz[i];
    const double di = l.x[p];
    double lki;
    if (di == 0.0) {
        lki = 0.0;  // an earlier failed pivot; the factorisation fails anyway
    } else {
        y = y / di;
        const auto* rows = rows_of(i, p);
        const double* xs = l.x + p;
        const Int len = pend - p;
        for (Int q = 1; q < len; ++q) w[rows[q]] -= xs[q] * y;
        lki = y;
        dk -= y * y;
    }
    if (pend >= l.p[i + 1]) return false;
    append_entry(k, i, pend, lki, l, write_rows);
    return true;
}

// The diagonal of row k from what is left of a_kk: 0 when it is positive,
// 1 when not.
template <class Int>
inline int finish_row(Int k, double dk, const RowFactorArrays<Int>& l, bool write_rows) {
    const Int pk = l.p[k];
    if (write_rows) l.i[pk] = k;
    int result = 0;
    if (!(dk > 0.0)) {
        result = 1;
        if (dk <= 0.0) dk = 0.0;  // NaN stays NaN, as in CHOLMOD
    }
    l.x[pk] = std::sqrt(dk);
    return result;
}

}  // namespace

namespace {

// A run of a row pattern: columns first .. first + length - 1.
template <class Int>
struct Run {
    Int first;
    Int length;
};

enum class RunSolve {
    ByEntry,   // one column, or a run holding a failed pivot: entry by entry
    AsBlock,   // its own entries first, then the rows below it
    Overflow,  // a column of the run has no room left
};

template <class Int>
RunSolve how_to_solve(Run<Int> run, const RowFactorArrays<Int>& l) {
    if (run.length == 1) return RunSolve::ByEntry;
    for (Int j = 0; j < run.length; ++j) {
        const Int c = run.first + j;
        if (l.p[c] + l.nz[c] >= l.p[c + 1]) return RunSolve::Overflow;
        if (l.x[l.p[c]] == 0.0) return RunSolve::ByEntry;
    }
    return RunSolve::AsBlock;
}

// Columns c0 .. c1 of a run hold, below their diagonal, the rows of the run
// after their own, then the rows S that column c1 holds below c1; every
// column meets S at the same rows. The solve visits them in order and
// subtracts column c's share from each w[s] right after w[c] is known, so
// each w[s] takes the shares of c0, c0 + 1, ... in that order and nothing
// else in between: the same subtractions when the run's entries are solved
// first (each one needs only the shares inside the run) and S is updated
// afterwards a row at a time, w[s] held in a register instead of stored and
// loaded again per column.

// The run's own entries into ys, and where each of its columns continues
// below the run into below; each y_j^2 comes off dk. Each entry needs the
// one before it, so the next column's entry is carried in a register
// instead of through w.
template <class Int>
void solve_run_entries(Run<Int> run, const RowFactorArrays<Int>& l, double* w, double& dk, double* ys,
                       const double** below) {
    const Int c0 = run.first;
    const Int m = run.length;
    double next = w[c0];
    for (Int j = 0; j < m; ++j) {
        const Int c = c0 + j;
        const double* xs = l.x + l.p[c];
        const double y = next / xs[0];
        w[c] = 0.0;
        if (j + 1 < m) next = w[c + 1] - xs[1] * y;
        for (Int q = 2; q < m - j; ++q) w[c + q] -= xs[q] * y;
        ys[j] = y;
        dk -= y * y;
        below[j] = xs + (m - j);
    }
}

// The shares of the run's m columns taken off rows t0 .. t1 - 1 of S (their
// indices in rows): eight, then two rows at a time in vector registers, each
// lane doing the scalar subtractions of its own row in the same order. Each
// row of S takes only its own shares, so any split of the range gives the
// same bits.
template <class Int, class Row>
void update_below_run(Int m, const Row* rows, Int t0, Int t1, const double* ys, const double* const* below, double* w) {
    using Pair = double __attribute__((vector_size(2 * sizeof(double))));
    const auto load = [](const double* at) {
        Pair v;
        std::memcpy(&v, at, sizeof v);
        return v;
    };
    Int t = t0;
    for (; t + 8 <= t1; t += 8) {
        Pair a0 = {w[rows[t]], w[rows[t + 1]]};
        Pair a1 = {w[rows[t + 2]], w[rows[t + 3]]};
        Pair a2 = {w[rows[t + 4]], w[rows[t + 5]]};
        Pair a3 = {w[rows[t + 6]], w[rows[t + 7]]};
        for (Int j = 0; j < m; ++j) {
            const double* b = below[j] + t;
            const double y = ys[j];
            a0 -= load(b) * y;
            a1 -= load(b + 2) * y;
            a2 -= load(b + 4) * y;
            a3 -= load(b + 6) * y;
        }
        const Pair a[4] = {a0, a1, a2, a3};
        for (int u = 0; u < 4; ++u) {
            w[rows[t + 2 * u]] = a[u][0];
            w[rows[t + 2 * u + 1]] = a[u][1];
        }
    }
    for (; t + 2 <= t1; t += 2) {
        Pair a0 = {w[rows[t]], w[rows[t + 1]]};
        for (Int j = 0; j < m; ++j) a0 -= load(below[j] + t) * ys[j];
        w[rows[t]] = a0[0];
        w[rows[t + 1]] = a0[1];
    }
    if (t < t1) {  // an odd row left
        double a = w[rows[t]];
        for (Int j = 0; j < m; ++j) a -= below[j][t] * ys[j];
        w[rows[t]] = a;
    }
}

}  // namespace

template <class Int>
template <class RowsOf>
bool ParallelRowFactor<Int>::solve_run(Int k, Int c0, Int m, const RowFactorArrays<Int>& l, double* w, Scratch& s,
                                       double& dk, const RowsOf& rows_of, bool write_rows, int threads,
                                       const ChainWait* wait) const {
    const Run<Int> run{c0, m};
    switch (how_to_solve(run, l)) {
        case RunSolve::Overflow: return false;
        case RunSolve::ByEntry:
            for (Int j = 0; j < m; ++j) {
                if (!solve_entry(k, c0 + j, w, dk, l, rows_of, write_rows)) return false;
                if (wait) wait->appended(c0 + j, k);
            }
            return true;
        case RunSolve::AsBlock: break;
    }
    if (s.run_y.size() < static_cast<size_t>(m)) {
        s.run_y.resize(static_cast<size_t>(m));
        s.run_below.resize(static_cast<size_t>(m));
    }
    const Int c1 = c0 + m - 1;
    const double* ys = s.run_y.data();
    const double* const* below = s.run_below.data();
    solve_run_entries(run, l, w, dk, s.run_y.data(), s.run_below.data());
    const auto* rows = rows_of(c1, l.p[c1]) + 1;
    const Int n_below = l.nz[c1] - 1;
    // The run's entries of row k are final: appended before the update below
    // (which reads only the columns' earlier entries, and writes only w), so
    // that the chain's next row may take the columns while it runs.
    for (Int j = 0; j < m; ++j) append_entry(k, c0 + j, l.p[c0 + j] + l.nz[c0 + j], ys[j], l, write_rows);
    if (wait)
        for (Int j = 0; j < m; ++j) wait->appended(c0 + j, k);
    const double work = static_cast<double>(m) * static_cast<double>(n_below);
    if (threads > 1 && split_work_ > 0.0 && work >= 2.0 * split_work_ && n_below >= 16) {
        // A few coarse pieces of whole rows of S, cut at multiples of eight
        // rows, as tasks of this arena: an idle thread takes one, a busy
        // machine leaves them to this thread. Isolated, so that while this
        // thread waits it takes no other row, which would need its
        // accumulator.
        const auto pieces = static_cast<int64_t>(std::min(static_cast<double>(threads), work / split_work_));
        const int64_t blocks = (static_cast<int64_t>(n_below) + 7) / 8;
        const auto bound = [&](int64_t u) {
            return static_cast<Int>(std::min<int64_t>(n_below, blocks * u / pieces * 8));
        };
        tbb::this_task_arena::isolate([&] {
            tbb::parallel_for(int64_t{0}, pieces,
                              [&](int64_t u) { update_below_run(m, rows, bound(u), bound(u + 1), ys, below, w); });
        });
    } else {
        update_below_run(m, rows, Int{0}, n_below, ys, below, w);
    }
    return true;
}

template <class Int>
int ParallelRowFactor<Int>::solve_row_runs(Int k, const uint16_t* runs, size_t count, const RowFactorArrays<Int>& l,
                                           double* w, Scratch& s, bool write_rows, int threads) const {
    const uint16_t* col_rows = patterns_.col_rows16.data();
    const size_t* col_ptr = patterns_.col_ptr.data();
    const auto shared_rows = [col_rows, col_ptr](Int i, Int) { return col_rows + col_ptr[static_cast<size_t>(i)]; };
    double dk = w[k] + 0.0;
    w[k] = 0.0;
    for (size_t r = 0; r < count; ++r) {
        if (!solve_run(k, static_cast<Int>(runs[2 * r]), static_cast<Int>(runs[2 * r + 1]), l, w, s, dk, shared_rows,
                       write_rows, threads)) {
            // A column without room ends the row; the accumulator is zeroed
            // over the runs from the failing one on, as the next row this
            // thread solves needs.
            for (; r < count; ++r)
                for (Int j = 0; j < static_cast<Int>(runs[2 * r + 1]); ++j) w[static_cast<Int>(runs[2 * r]) + j] = 0.0;
            return 2;
        }
    }
    return finish_row(k, dk, l, write_rows);
}

template <class Int>
int ParallelRowFactor<Int>::solve_row(Int k, const Int* pattern, Int count, const RowFactorArrays<Int>& l, double* w,
                                      Scratch& s, bool write_rows, int threads, const ChainWait* wait) const {
    const Int* parent = parent_.data();
    const auto own_rows = [&l](Int, Int p) { return l.i + p; };
    double dk = w[k] + 0.0;
    w[k] = 0.0;
    // The accumulator must be zero again for the next row solved in it, in
    // this factorisation or a later one: the entries not yet solved still
    // hold their scattered and updated values.
    const auto give_up = [&](Int t) {
        for (Int u = t; u < count; ++u) w[pattern[u]] = 0.0;
        return 2;
    };
    for (Int t = 0; t < count;) {
        // Column c + 1 continues column c's structure below it when it is
        // c's parent and holds one entry fewer (so far: the rows before k):
        // every column of a parent's structure but the parent is in it.
        const Int c0 = pattern[t];
        if (wait && !wait->ready(c0, t)) return give_up(t);
        Int m = 1;
        while (t + m < count && pattern[t + m] == c0 + m && parent[c0 + m - 1] == c0 + m) {
            if (wait && !wait->ready(c0 + m, t + m)) return give_up(t);
            if (l.nz[c0 + m - 1] != l.nz[c0 + m] + 1) break;
            ++m;
        }
        if (!solve_run(k, c0, m, l, w, s, dk, own_rows, write_rows, threads, wait)) return give_up(t);
        t += m;
    }
    return finish_row(k, dk, l, write_rows);
}

template <class Int>
void ParallelRowFactor<Int>::plan_chain(Int k0, ChainPlan& plan) const {
    const Int n = static_cast<Int>(n_);
    plan.k0 = k0;
    plan.last = std::make_unique_for_overwrite<std::atomic<Int>[]>(n_);
    for (size_t c = 0; c < n_; ++c) plan.last[c].store(-1, std::memory_order_relaxed);
    const std::unique_ptr<Int[]> flag(new Int[n_]());
    const std::unique_ptr<Int[]> stack = std::make_unique_for_overwrite<Int[]>(n_);
    // The row that appended to each column last, in the serial order: a
    // chain column's own row first (it lays the column down).
    std::vector<Int> last_row(n_, -1);
    for (Int c = k0; c < n; ++c) last_row[static_cast<size_t>(c)] = c;
    plan.off.assign(1, 0);
    for (Int k = k0; k < n; ++k) {
        const Int top = traverse(k, flag.get(), stack.get());
        for (Int t = top; t < k; ++t) {
            const Int c = stack[static_cast<size_t>(t)];
            plan.pattern.push_back(c);
            plan.prev.push_back(last_row[static_cast<size_t>(c)]);
            last_row[static_cast<size_t>(c)] = k;
        }
        plan.off.push_back(plan.pattern.size());
    }
    for (Int c = 0; c < n; ++c)
        if (last_row[static_cast<size_t>(c)] != -1) plan.touched.push_back(c);
    // Held while the chain runs, at the factorisation's peak of memory.
    plan.pattern.shrink_to_fit();
    plan.prev.shrink_to_fit();
}

template <class Int>
int ParallelRowFactor<Int>::chain_row(Int k, const double* values, const RowFactorArrays<Int>& l, const ChainPlan& plan,
                                      double* w, Scratch& s, bool write_rows, int threads,
                                      const std::atomic<bool>& abort) const {
    const size_t r = static_cast<size_t>(k - plan.k0);
    const ChainWait wait{plan.prev.data() + plan.off[r], plan.last.get(), &abort};
    l.nz[k] = 1;
    scatter(k, values, w);
    const int result = solve_row(k, plan.pattern.data() + plan.off[r], static_cast<Int>(plan.off[r + 1] - plan.off[r]),
                                 l, w, s, write_rows, threads, &wait);
    if (result == 2) return result;
    wait.appended(k, k);  // its diagonal and its column's start in place
    return result;
}

template <class Int>
typename ParallelRowFactor<Int>::Scratch& ParallelRowFactor<Int>::local_scratch() const {
    return scratch_->per_thread.local();
}

template <class Int>
Int ParallelRowFactor<Int>::factorize(const double* values, const RowFactorArrays<Int>& l, bool rows_known) const {
    const Int n = static_cast<Int>(n_);
    std::atomic<Int> first_bad{n};
    std::atomic<bool> overflow{false};
    auto note = [&](Int k, int r) {
        if (r == 2) {
            overflow.store(true, std::memory_order_relaxed);
        } else if (r == 1) {
            Int cur = first_bad.load(std::memory_order_relaxed);
            while (k < cur && !first_bad.compare_exchange_weak(cur, k, std::memory_order_relaxed)) {}
        }
    };
    const int threads = common::nested_parallelism_allowed() ? tbb::this_task_arena::max_concurrency() : 1;
    // The first factorisation walks the tree for each row's pattern; from the
    // second on (a refactorisation: a nonlinear iteration, the next rotor
    // position) the patterns recorded once are replayed.
    const RowPatterns* recorded = nullptr;
    if (factorisations_.fetch_add(1, std::memory_order_relaxed) > 0) {
        std::call_once(patterns_once_, [this] { record_patterns(); });
        recorded = &patterns_;
    }
    // The shared work vectors of this factorisation (the traversal's only
    // while it runs: replayed patterns need no marks).
    const std::unique_ptr<double[]> w(new double[n_]());
    std::unique_ptr<Int[]> flag, stack;
    if (!recorded) {
        flag.reset(new Int[n_]());
        stack = std::make_unique_for_overwrite<Int[]>(n_);
    }
    const RowWork rw{w.get(), flag.get(), stack.get()};
    const auto solve = [&](Int k, Scratch& s, int split) {
        note(k, row(k, values, l, rw, s, recorded, !rows_known, split));
    };
    const double total = total_work_;
    // Subtrees lighter than the grain are one task each, factorised row by
    // row in index order; every heavier node waits for all its children and
    // is factorised by the thread that finishes the last of them, so the top
    // of the tree runs as a chain on one thread at a time.
    const double grain = total / (16.0 * threads);
    if (threads <= 1 || n < 2) {
        Scratch& s = local_scratch();
        for (Int k = 0; k < n; ++k) solve(k, s, 1);
        return overflow.load() ? Int{-1} : first_bad.load();
    }
    // A node roots a task when its subtree is light or it has no children;
    // a node above every task root is a join node.
    const Int* parent = parent_.data();
    const Int* first = first_.data();
    // The top chain's rows k0 .. n - 1 run side by side once the rest is
    // done, when they are join nodes and more than a few; their plan, a
    // function of the structure alone, is made beside the subtree tasks.
    Int k0 = n - 1;
    while (k0 > 0 && n_children_[static_cast<size_t>(k0)] == 1) --k0;
    const bool chain = n - k0 >= 2 * static_cast<Int>(threads) && n_children_[static_cast<size_t>(k0)] >= 2 &&
                       subtree_[static_cast<size_t>(k0)] > grain;
    const Int chain_start = chain ? k0 : n;
    ChainPlan plan;
    tbb::task_group planning;
    if (chain) planning.run([&] { plan_chain(k0, plan); });
    std::vector<char> inside_v(n_, 0);
    std::vector<Int> leaves;
    std::vector<std::atomic<Int>> pending_v(n_);
    char* inside = inside_v.data();
    std::atomic<Int>* pending = pending_v.data();
    for (Int j = n - 1; j >= 0; --j) {
        const Int p = parent[j];
        const bool in_task = p != -1 && inside[p];
        const bool task_root = !in_task && (subtree_.data()[j] <= grain || n_children_.data()[j] == 0);
        inside[j] = in_task || task_root;
        if (task_root) leaves.push_back(j);
        else if (!in_task) pending[j].store(n_children_.data()[j], std::memory_order_relaxed);
    }
    // The join rows may split their large updates below a run.
    const int split = split_work_ > 0.0 ? threads : 1;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, leaves.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
        Scratch& s = local_scratch();
        for (size_t t = r.begin(); t != r.end(); ++t) {
            const Int j = leaves[t];
            for (Int k = first[j]; k <= j; ++k) solve(k, s, 1);
            // Climb while this thread completed the last child.
            for (Int p = parent[j]; p != -1 && p < chain_start; p = parent[p]) {
                if (pending[p].fetch_sub(1, std::memory_order_acq_rel) != 1) break;
                solve(p, s, split);
            }
        }
    });
    planning.wait();
    if (chain && !overflow.load()) {
        // Each worker takes the next row of the chain and runs it to its
        // end: the earliest unfinished row is always running and waits for
        // nothing, so the chain always moves on.
        std::atomic<Int> next{k0};
        tbb::parallel_for(0, std::min(threads, kChainRowsAtOnce), 1, [&](int u) {
            std::unique_ptr<double[]> own;
            double* acc = u == 0 ? rw.w : nullptr;  // the shared accumulator is zero again
            Scratch& s = local_scratch();
            for (Int k = next.fetch_add(1, std::memory_order_relaxed); k < n;
                 k = next.fetch_add(1, std::memory_order_relaxed)) {
                if (!acc) {
                    own = std::make_unique_for_overwrite<double[]>(n_);
                    acc = own.get();
                    for (const Int c : plan.touched) acc[c] = 0.0;
                }
                note(k, chain_row(k, values, l, plan, acc, s, !rows_known, split, overflow));
            }
        });
    }
    return overflow.load() ? Int{-1} : first_bad.load();
}

template class ParallelRowFactor<int32_t>;
template class ParallelRowFactor<int64_t>;

}  // namespace strovane::sparse
