#include "sparse/parallel_trisolve.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "common/parallel.hpp"
#include "sparse/given_order_analysis.hpp"

namespace strovane::sparse {
namespace {

// The tasks hold subtrees of at most this fraction of the factor's entries
// (fixed, so the plan is the same for every thread count). At 144k rows, 64
// solved faster on 4 and 8 threads than 32 (a longer wait for the larger
// tasks) and than 128 (more rows above the tasks, whose gathers cost more
// than the scatter of a task).
constexpr double kShares = 64.0;

// Forward: the chain from column j, its values solved in place from the
// values the rows hold (all their updates from outside the chain applied).
template <class Int>
inline void chain_head(const FactorView<Int>& l, Int j, int len, double* y) {
    const Int p = l.p[j];
    const double* lx = l.x;
    if (len == 1) {
        y[j] /= lx[p];
    } else if (len == 2) {
        const Int q = l.p[j + 1];
        const double y0 = y[j] / lx[p];
        const double y1 = (y[j + 1] - lx[p + 1] * y0) / lx[q];
        y[j] = y0;
        y[j + 1] = y1;
    } else {
        const Int q = l.p[j + 1];
        const Int r = l.p[j + 2];
        const double y0 = y[j] / lx[p];
        const double y1 = (y[j + 1] - lx[p + 1] * y0) / lx[q];
        const double y2 = (y[j + 2] - lx[p + 2] * y0 - lx[q + 1] * y1) / lx[r];
        y[j] = y0;
        y[j + 1] = y1;
        y[j + 2] = y2;
    }
}

// Backward: the chain whose highest column is j, its rows' values final.
template <class Int>
inline void chain_back(const FactorView<Int>& l, Int j, int len, double* y) {
    const Int* li = l.i;
    const double* lx = l.x;
    Int p = l.p[j];
    const Int pend = p + l.nz[j];
    if (len == 1) {
        double v = y[j];
        const double d = lx[p];
        for (++p; p < pend; ++p) v -= lx[p] * y[li[p]];
        y[j] = v / d;
    } else if (len == 2) {
        Int q = l.p[j - 1];
        const double d0 = lx[p], d1 = lx[q];
        const double t = lx[q + 1];
        double y0 = y[j], y1 = y[j - 1];
        for (++p, q += 2; p < pend; ++p, ++q) {
            const double xi = y[li[p]];
            y0 -= lx[p] * xi;
            y1 -= lx[q] * xi;
        }
        y0 /= d0;
        y1 = (y1 - t * y0) / d1;
        y[j] = y0;
        y[j - 1] = y1;
    } else {
        Int q = l.p[j - 1];
        Int r = l.p[j - 2];
        const double d0 = lx[p], d1 = lx[q], d2 = lx[r];
        const double t0 = lx[q + 1], t1 = lx[r + 1], t2 = lx[r + 2];
        double y0 = y[j], y1 = y[j - 1], y2 = y[j - 2];
        for (++p, q += 2, r += 3; p < pend; ++p, ++q, ++r) {
            const double xi = y[li[p]];
            y0 -= lx[p] * xi;
            y1 -= lx[q] * xi;
            y2 -= lx[r] * xi;
        }
        y0 /= d0;
        y1 = (y1 - t0 * y0) / d1;
        y2 = (y2 - t2 * y0 - t1 * y1) / d2;
        y[j - 2] = y2;
        y[j - 1] = y1;
        y[j] = y0;
    }
}

}  // namespace

template <class Int>
std::unique_ptr<ParallelTriangularSolve<Int>> ParallelTriangularSolve<Int>::build(size_t n, const FactorView<Int>& l) {
    auto s = std::unique_ptr<ParallelTriangularSolve>(new ParallelTriangularSolve());
    s->n_ = n;
    const Int nn = static_cast<Int>(n);
    // parent: a column's first row below the diagonal; second: the next.
    std::vector<Int> parent_v(n), second_v(n), least_v(n), size_v(n, 1), children_v(n, 0);
    std::vector<double> work_v(n, 0.0);
    Int* parent = parent_v.data();
    Int* second = second_v.data();
    Int* least = least_v.data();
    Int* size = size_v.data();
    Int* children = children_v.data();
    double* work = work_v.data();
    double total = 0.0;
    // The check reads every entry of the factor's pattern: by blocks of
    // columns on the threads.
    std::atomic<bool> sorted{true};
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(tbb::blocked_range<Int>(0, nn, 4096), [&](const tbb::blocked_range<Int>& r) {
            for (Int j = r.begin(); j != r.end(); ++j) {
                const Int p = l.p[j], c = l.nz[j];
                if (c < 1 || l.i[p] != j || l.i[p + c - 1] >= nn) {
                    sorted.store(false, std::memory_order_relaxed);
                    return;
                }
                for (Int k = p + 1; k < p + c; ++k)
                    if (!(l.i[k - 1] < l.i[k])) {
                        sorted.store(false, std::memory_order_relaxed);
                        return;
                    }
                parent[j] = c > 1 ? l.i[p + 1] : Int{-1};
                second[j] = c > 2 ? l.i[p + 2] : Int{-1};
                least[j] = j;
            }
        });
    });
    if (!sorted.load(std::memory_order_relaxed)) return nullptr;
    // Three walks of their own, side by side: the subtrees' sizes and
    // entries, and CHOLMOD's chains, found by its own tests in the order of
    // each of its walks; joined[j] (forward), joined_back[j]: j and j + 1
    // are in one chain of that walk.
    s->forward_chain_.assign(n, 0);
    s->backward_chain_.assign(n, 0);
    uint8_t* forward = s->forward_chain_.data();
    uint8_t* backward = s->backward_chain_.data();
    std::vector<char> joined_v(n, 0), joined_back_v(n, 0);
    char* joined = joined_v.data();
    char* joined_back = joined_back_v.data();
    bool postordered = true;
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_invoke(
            [&] {
                postordered = measure_postordered_subtrees<Int>(
                    nn, parent, [&](Int j) { return static_cast<double>(l.nz[j]); }, size, least, work, children,
                    total);
            },
            [&] {
                for (Int j = 0; j < nn;) {
                    const Int lnz = l.nz[j];
                    int len = 3;
                    if (lnz < 4 || lnz != l.nz[j + 1] + 1 || parent[j] != j + 1) len = 1;
                    else if (lnz != l.nz[j + 2] + 2 || second[j] != j + 2) len = 2;
                    forward[j] = static_cast<uint8_t>(len);
                    for (int m = 0; m + 1 < len; ++m) joined[j + m] = 1;
                    j += len;
                }
            },
            [&] {
                for (Int j = nn - 1; j >= 0;) {
                    const Int lnz = l.nz[j];
                    int len = 3;
                    if (j < 4 || lnz != l.nz[j - 1] - 1 || parent[j - 1] != j) len = 1;
                    else if (lnz != l.nz[j - 2] - 2 || second[j - 2] != j) len = 2;
                    backward[j] = static_cast<uint8_t>(len);
                    for (int m = 1; m < len; ++m) joined_back[j - m] = 1;
                    j -= len;
                }
            });
    });
    if (!postordered) return nullptr;
    // A node roots a task when its subtree is light (or it has no children)
    // and no chain joins it to its parent; the rest lie above the tasks.
    const double grain = total / kShares;
    std::vector<char> inside_v(n, 0);
    std::vector<Int> top_index_v(n, -1);
    char* inside = inside_v.data();
    Int* top_index = top_index_v.data();
    for (Int j = nn - 1; j >= 0; --j) {
        const Int p = parent[j];
        const bool in_task = p != -1 && inside[p];
        const bool root = !in_task && !joined[j] && !joined_back[j] && (work[j] <= grain || children[j] == 0);
        inside[j] = in_task || root;
        if (root) {
            s->task_first_.push_back(least[j]);
            s->task_root_.push_back(j);
        }
    }
    std::reverse(s->task_first_.begin(), s->task_first_.end());
    std::reverse(s->task_root_.begin(), s->task_root_.end());
    for (Int j = 0; j < nn; ++j)
        if (!inside[j]) {
            top_index[j] = static_cast<Int>(s->top_.size());
            s->top_.push_back(j);
        }
    // No chain crosses from a task to the rows above: walked on their own,
    // the rows above the tasks meet every chain at its first column.
    const std::vector<Int>& top = s->top_;
    for (size_t t = 0; t < top.size(); t += forward[top[t]])
        if (forward[top[t]] == 0 || t + forward[top[t]] > top.size()) return nullptr;
    for (size_t t = top.size(); t > 0; t -= backward[top[t - 1]])
        if (backward[top[t - 1]] == 0 || backward[top[t - 1]] > t) return nullptr;
    // The chains above the tasks are the units of the schedule there, each
    // named by the place in top_ of its first column (forward) or of its
    // highest (backward). Forward, a unit waits for the tasks and units
    // below it, and the thread that completes the last of them runs it;
    // backward, a unit runs before the tasks and units below it.
    const size_t ntop = top.size();
    std::vector<Int> forward_unit(ntop), backward_unit(ntop);
    for (size_t t = 0; t < ntop; t += forward[top[t]])
        for (size_t m = 0; m < forward[top[t]]; ++m) forward_unit[t + m] = static_cast<Int>(t);
    for (size_t t = ntop; t > 0; t -= backward[top[t - 1]])
        for (size_t m = 0; m < backward[top[t - 1]]; ++m) backward_unit[t - 1 - m] = static_cast<Int>(t - 1);
    const auto unit_above = [&](const std::vector<Int>& unit, Int node) {
        const Int p = parent[node];
        return p < 0 ? Int{-1} : unit[static_cast<size_t>(top_index[p])];
    };
    const size_t tasks = s->task_root_.size();
    s->task_up_.resize(tasks);
    s->unit_up_.assign(ntop, -1);
    s->waits_for_.assign(ntop, 0);
    for (size_t t = 0; t < tasks; ++t) {
        const Int u = s->task_up_[t] = unit_above(forward_unit, s->task_root_[t]);
        if (u >= 0) ++s->waits_for_[static_cast<size_t>(u)];
    }
    for (size_t t = 0; t < ntop; t += forward[top[t]]) {
        const Int u = s->unit_up_[t] = unit_above(forward_unit, top[t + forward[top[t]] - 1]);
        if (u >= 0) ++s->waits_for_[static_cast<size_t>(u)];
    }
    for (size_t t = 0; t < ntop; t += forward[top[t]])
        if (s->waits_for_[t] == 0) s->ready_.push_back(static_cast<Int>(t));
    // Backward: what each unit hands on, a unit by its place, task t as -t - 1.
    std::vector<std::pair<Int, Int>> below;  // (unit above, item)
    for (size_t t = 0; t < tasks; ++t)
        below.push_back({unit_above(backward_unit, s->task_root_[t]), -static_cast<Int>(t) - 1});
    for (size_t t = ntop; t > 0; t -= backward[top[t - 1]])
        below.push_back({unit_above(backward_unit, top[t - 1]), static_cast<Int>(t - 1)});
    s->below_ptr_.assign(ntop + 1, 0);
    for (const auto& [u, item] : below) {
        if (u < 0) s->roots_.push_back(item);
        else ++s->below_ptr_[static_cast<size_t>(u) + 1];
    }
    for (size_t t = 0; t < ntop; ++t) s->below_ptr_[t + 1] += s->below_ptr_[t];
    s->below_.resize(s->below_ptr_[ntop]);
    {
        std::vector<size_t> at(s->below_ptr_.begin(), s->below_ptr_.end() - 1);
        for (const auto& [u, item] : below)
            if (u >= 0) s->below_[at[static_cast<size_t>(u)]++] = item;
    }
    // The rows above the tasks are a suffix of every column's pattern (the
    // ancestors of a node above the tasks are above them too). Each chain
    // leaves its updates of them in the work array at their place in those
    // rows' gathers: slot_, in the order the chains make them, from
    // task_slot_[t] for task t and from unit_slot_[u] for unit u. A counting
    // sort by the row, in fixed blocks of columns on the threads: each block
    // counts its chains' updates of every row, the counts give each block
    // its first place in each row's gather (the blocks in column order),
    // and each block then hands out its places in its own column order.
    s->gather_ptr_.assign(ntop + 1, 0);
    s->task_slot_.assign(tasks, 0);
    s->unit_slot_.assign(ntop, 0);
    // The blocks hold about equal shares of the factor's entries (the
    // columns near the root, above the tasks, hold most of the updates).
    constexpr size_t kBlocks = 64;
    std::vector<Int> block_first{0};
    {
        const auto entries = static_cast<uint64_t>(total);
        uint64_t seen = 0, next = entries / kBlocks;
        for (Int c = 0; c < nn && block_first.size() < kBlocks; ++c) {
            seen += static_cast<uint64_t>(l.nz[c]);
            if (seen >= next) {
                block_first.push_back(c + 1);
                next = entries * block_first.size() / kBlocks;
            }
        }
        block_first.push_back(nn);
    }
    const size_t blocks = block_first.size() - 1;
    // below_top[c]: the offset in the pattern of chain c of its first row
    // above the tasks; first[c]: the place in slot_ of its first update.
    std::vector<Int> below_top_v(n), place_v(blocks * ntop, 0);
    std::vector<size_t> first_v(n + 1, 0);
    Int* below_top = below_top_v.data();
    size_t* first = first_v.data();
    Int* place = place_v.data();
    const auto chains_of_blocks = [&](auto&& body) {
        tbb::this_task_arena::isolate([&] {
            tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks, 1), [&](const tbb::blocked_range<size_t>& r) {
                for (size_t b = r.begin(); b != r.end(); ++b) {
                    Int* mine = place + b * ntop;
                    for (Int c = block_first[b]; c < block_first[b + 1]; ++c)
                        if (forward[c] > 0) body(c, mine);
                }
            });
        });
    };
    chains_of_blocks([&](Int c, Int* mine) {
        const Int* rows = l.i + l.p[c];
        Int off = l.nz[c];
        while (off > forward[c] && top_index[rows[off - 1]] >= 0) --off;
        below_top[c] = off;
        first[c + 1] = static_cast<size_t>(l.nz[c] - off);
        for (Int k = off; k < l.nz[c]; ++k) ++mine[top_index[rows[k]]];
    });
    size_t* count = s->gather_ptr_.data() + 1;
    for (size_t b = 0; b < blocks; ++b)
        for (size_t t = 0; t < ntop; ++t) count[t] += static_cast<size_t>(place[b * ntop + t]);
    for (size_t t = 0; t < ntop; ++t) s->gather_ptr_[t + 1] += s->gather_ptr_[t];
    {
        std::vector<size_t> at(s->gather_ptr_.begin(), s->gather_ptr_.end() - 1);
        for (size_t b = 0; b < blocks; ++b)
            for (size_t t = 0; t < ntop; ++t) {
                const Int m = place[b * ntop + t];
                place[b * ntop + t] = static_cast<Int>(at[t]);
                at[t] += static_cast<size_t>(m);
            }
    }
    size_t task = 0;
    for (Int c = 0; c < nn; ++c) {
        first[c + 1] += first[c];
        if (forward[c] == 0) continue;
        if (top_index[c] >= 0) s->unit_slot_[static_cast<size_t>(top_index[c])] = first[c];
        else if (task < tasks && c == s->task_first_[task]) s->task_slot_[task++] = first[c];
    }
    std::vector<Int>& slot = s->slot_;
    slot.resize(first[n]);
    chains_of_blocks([&](Int c, Int* mine) {
        const Int* rows = l.i + l.p[c];
        Int* out = slot.data() + first[c];
        for (Int k = below_top[c]; k < l.nz[c]; ++k) *out++ = mine[top_index[rows[k]]]++;
    });
    return s;
}

template <class Int>
void ParallelTriangularSolve<Int>::forward_range(const FactorView<Int>& l, Int first, Int last, double* y,
                                                 double* above, const Int* slot) const {
    const Int* li = l.i;
    const double* lx = l.x;
    for (Int j = first; j <= last;) {
        const int len = forward_chain_.data()[j];
        chain_head(l, j, len, y);
        Int p = l.p[j] + len;
        const Int pend = l.p[j] + l.nz[j];
        // The rows of the range, then (with `above`) the updates of the rows
        // above it, left for their gather.
        if (len == 1) {
            const double y0 = y[j];
            for (; p < pend && li[p] <= last; ++p) y[li[p]] -= lx[p] * y0;
            if (above)
                for (; p < pend; ++p) above[*slot++] = lx[p] * y0;
        } else if (len == 2) {
            const double y0 = y[j], y1 = y[j + 1];
            Int q = l.p[j + 1] + 1;
            for (; p < pend && li[p] <= last; ++p, ++q) y[li[p]] -= lx[p] * y0 + lx[q] * y1;
            if (above)
                for (; p < pend; ++p, ++q) above[*slot++] = lx[p] * y0 + lx[q] * y1;
        } else {
            const double y0 = y[j], y1 = y[j + 1], y2 = y[j + 2];
            Int q = l.p[j + 1] + 2, r = l.p[j + 2] + 1;
            for (; p < pend && li[p] <= last; ++p, ++q, ++r) y[li[p]] -= lx[p] * y0 + lx[q] * y1 + lx[r] * y2;
            if (above)
                for (; p < pend; ++p, ++q, ++r) above[*slot++] = lx[p] * y0 + lx[q] * y1 + lx[r] * y2;
        }
        j += len;
    }
}

template <class Int>
void ParallelTriangularSolve<Int>::backward_range(const FactorView<Int>& l, Int first, Int last, double* y) const {
    for (Int j = last; j >= first;) {
        const int len = backward_chain_.data()[j];
        chain_back(l, j, len, y);
        j -= len;
    }
}

template <class Int>
void ParallelTriangularSolve<Int>::gather_top_row(size_t t, double* y, const double* above) const {
    const Int i = top_[t];
    double v = y[i];
    for (size_t k = gather_ptr_[t]; k < gather_ptr_[t + 1]; ++k) v -= above[k];
    y[i] = v;
}

template <class Int>
void ParallelTriangularSolve<Int>::backward_from(const FactorView<Int>& l, Int item, double* y) const {
    constexpr Int kNone = std::numeric_limits<Int>::min();
    tbb::task_group others;
    while (item != kNone) {
        if (item < 0) {
            const auto t = static_cast<size_t>(-(item + 1));
            backward_range(l, task_first_[t], task_root_[t], y);
            break;
        }
        const auto u = static_cast<size_t>(item);
        chain_back(l, top_[u], backward_chain_.data()[top_[u]], y);
        // Go on with one unit below (a task if there is none), hand on the rest.
        item = kNone;
        for (size_t k = below_ptr_[u]; k < below_ptr_[u + 1]; ++k)
            if (below_[k] >= 0) item = below_[k];
        if (item == kNone && below_ptr_[u] < below_ptr_[u + 1]) item = below_[below_ptr_[u]];
        for (size_t k = below_ptr_[u]; k < below_ptr_[u + 1]; ++k)
            if (below_[k] != item) others.run([this, &l, y, c = below_[k]] { backward_from(l, c, y); });
    }
    others.wait();
}

template <class Int>
void ParallelTriangularSolve<Int>::solve(const FactorView<Int>& l, const double* b, double* x, double* work) const {
    const size_t n = n_;
    double* y = work;
    if (l.perm) {
        for (size_t k = 0; k < n; ++k) y[k] = b[l.perm[k]];
    } else {
        for (size_t k = 0; k < n; ++k) y[k] = b[k];
    }
    const Int last = static_cast<Int>(n) - 1;
    const size_t tasks = task_root_.size();
    if (tasks < 2 || !common::more_than_one_thread_can_help()) {
        forward_range(l, 0, last, y, nullptr, nullptr);
        backward_range(l, 0, last, y);
    } else {
        double* above = work + n;
        const size_t ntop = top_.size();
        std::unique_ptr<std::atomic<Int>[]> waiting(new std::atomic<Int>[ntop]);
        for (size_t t = 0; t < ntop; ++t) waiting[t].store(waits_for_[t], std::memory_order_relaxed);
        // A unit above the tasks: each row gathers what the serial walk
        // would have scattered into it before its chain starts.
        const auto unit = [&](size_t t) {
            const Int j = top_[t];
            const int len = forward_chain_.data()[j];
            for (int m = 0; m < len; ++m) gather_top_row(t + static_cast<size_t>(m), y, above);
            forward_range(l, j, j + len - 1, y, above, slot_.data() + unit_slot_[t]);
        };
        const auto climb = [&](Int u) {
            while (u >= 0 && waiting[static_cast<size_t>(u)].fetch_sub(1, std::memory_order_acq_rel) == 1) {
                unit(static_cast<size_t>(u));
                u = unit_up_[static_cast<size_t>(u)];
            }
        };
        tbb::this_task_arena::isolate([&] {
            tbb::parallel_for(
                tbb::blocked_range<size_t>(0, tasks + ready_.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
                    for (size_t t = r.begin(); t != r.end(); ++t) {
                        if (t < tasks) {
                            forward_range(l, task_first_[t], task_root_[t], y, above, slot_.data() + task_slot_[t]);
                            climb(task_up_[t]);
                        } else {
                            const auto u = static_cast<size_t>(ready_[t - tasks]);
                            unit(u);
                            climb(unit_up_[u]);
                        }
                    }
                });
            tbb::parallel_for(tbb::blocked_range<size_t>(0, roots_.size(), 1),
                              [&](const tbb::blocked_range<size_t>& r) {
                                  for (size_t k = r.begin(); k != r.end(); ++k) backward_from(l, roots_[k], y);
                              });
        });
    }
    if (l.perm) {
        for (size_t k = 0; k < n; ++k) x[l.perm[k]] = y[k];
    } else {
        for (size_t k = 0; k < n; ++k) x[k] = y[k];
    }
}

template class ParallelTriangularSolve<int32_t>;
template class ParallelTriangularSolve<int64_t>;

}  // namespace strovane::sparse
