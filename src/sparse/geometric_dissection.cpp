#include "sparse/geometric_dissection.hpp"

#include <amd.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "common/nesting.hpp"
#include "common/parallel.hpp"
#include "sparse/pattern.hpp"

namespace strovane::sparse {

namespace {

// Parts of at most this many nodes are ordered by minimum degree as they are.
constexpr int32_t kLeafSize = 256;
// A split leaves at least 1/kBalance of a part's nodes on each side: cutting
// a thin strip of coarse elements off a part of fine ones can pay.
constexpr int32_t kBalance = 20;
// Parts from this many nodes on split their two halves on two tasks.
constexpr int32_t kParallelPart = 8192;
constexpr size_t kDirections = 4;

// The pattern's graph: both directions of every off-diagonal entry c > r of
// the CSR rows, no diagonal.
struct Graph {
    std::vector<int32_t> ptr, adj;

    size_t degree(size_t u) const { return static_cast<size_t>(ptr[u + 1] - ptr[u]); }
    template <class F>
    void each(size_t u, F&& f) const {
        for (int32_t k = ptr[u]; k < ptr[u + 1]; ++k) f(static_cast<size_t>(adj[static_cast<size_t>(k)]));
    }
};

// A structurally symmetric pattern with sorted, repeat-free rows (as a
// triangle mesh's is) read as its graph in place: row r less its diagonal
// is r's neighbours in the order the graph above lists them (those below r
// from the rows before it, then those above from its own), so it gives the
// same order without building that graph.
struct SymmetricRows {
    std::span<const size_t> row_ptr, col_idx;

    size_t degree(size_t u) const {
        const auto b = col_idx.begin() + static_cast<std::ptrdiff_t>(row_ptr[u]);
        const auto e = col_idx.begin() + static_cast<std::ptrdiff_t>(row_ptr[u + 1]);
        return static_cast<size_t>(e - b) - static_cast<size_t>(std::binary_search(b, e, u));
    }
    template <class F>
    void each(size_t u, F&& f) const {
        for (size_t k = row_ptr[u]; k < row_ptr[u + 1]; ++k)
            if (col_idx[k] != u) f(col_idx[k]);
    }
};

bool node_graph(size_t n, std::span<const size_t> row_ptr, std::span<const size_t> col_idx, Graph& g) {
    std::vector<size_t> count(n + 1, 0);
    for (size_t r = 0; r < n; ++r)
        for (size_t e = row_ptr[r]; e < row_ptr[r + 1]; ++e) {
            const size_t c = col_idx[e];
            if (c > r && c < n) {
                ++count[r + 1];
                ++count[c + 1];
            }
        }
    for (size_t r = 0; r < n; ++r) count[r + 1] += count[r];
    if (count[n] >= static_cast<size_t>(INT32_MAX)) return false;
    g.ptr.assign(count.begin(), count.end());
    g.adj.resize(count[n]);
    for (size_t r = 0; r < n; ++r)
        for (size_t e = row_ptr[r]; e < row_ptr[r + 1]; ++e) {
            const size_t c = col_idx[e];
            if (c > r && c < n) {
                g.adj[count[r]++] = static_cast<int32_t>(c);
                g.adj[count[c]++] = static_cast<int32_t>(r);
            }
        }
    return true;
}

// The recursion works on the node ranges [b, e) of a part: the same set of
// nodes in each of the lists sorted_[d] (sorted by coordinate d, then node),
// and its nodes carry label b. A split lays out, in every list, the first
// part, the second part, then the separator, each keeping its sorted order,
// so no part is ever sorted again.
class Dissection {
public:
    // Neighbours: degree(u), and each(u, f) calling f(w) for u's neighbours
    // in the graph's order.
    template <class Neighbours>
    Dissection(const Neighbours& g, std::span<const std::array<double, 2>> xy, std::vector<int32_t>& order)
        : order_(order) {
        const size_t n = order.size();
        label_.assign(n, 0);
        side_.assign(n, 0);
        local_.assign(n, 0);
        double x0 = HUGE_VAL, x1 = -HUGE_VAL, y0 = HUGE_VAL, y1 = -HUGE_VAL;
        for (const auto& p : xy) {
            x0 = std::fmin(x0, p[0]);
            x1 = std::fmax(x1, p[0]);
            y0 = std::fmin(y0, p[1]);
            y1 = std::fmax(y1, p[1]);
        }
        const double cx = std::isfinite(x0 + x1) ? 0.5 * (x0 + x1) : 0.0;
        const double cy = std::isfinite(y0 + y1) ? 0.5 * (y0 + y1) : 0.0;
        // The four directions are keyed and sorted side by side (the keys
        // are total orders, so each sort's result is its own).
        const bool parallel = common::nested_parallelism_allowed();
        // Allocated here, by this thread (memory the pool's threads took
        // would stay with their own heaps and add to the peak), and left
        // unfilled until the keys are written.
        std::array<std::unique_ptr<Key[]>, kDirections> keys, spare;
        for (auto& k : keys) k = std::make_unique_for_overwrite<Key[]>(n);
        for (auto& k : spare) k = std::make_unique_for_overwrite<Key[]>(n);
        const auto sort_along = [&](size_t d) {
            Key* const keyed = keys[d].get();
            for (size_t i = 0; i < n; ++i) {
                const double x = xy[i][0], y = xy[i][1], dx = x - cx, dy = y - cy;
                const double k = d == 0 ? x : d == 1 ? y : d == 2 ? std::atan2(dy, dx) : dx * dx + dy * dy;
                // NaN coordinates sort as equal ones, by node.
                keyed[i] = {ordered_bits(std::isnan(k) ? 0.0 : k), static_cast<int32_t>(i)};
            }
            const Key* const by_key = radix_sort(keyed, spare[d].get(), n);
            for (size_t i = 0; i < n; ++i) sorted_[d][i] = by_key[i].node;
            keys[d].reset();
            spare[d].reset();
        };
        for (size_t d = 0; d < kDirections; ++d) sorted_[d].resize(n);
        rank_.assign(n, Ranks{});
        if (parallel && n >= static_cast<size_t>(kParallelPart)) {
            // Written by a large part's split before they are read.
            reach_lo_ = std::make_unique_for_overwrite<Ranks[]>(n);
            reach_hi_ = std::make_unique_for_overwrite<Ranks[]>(n);
        }
        if (parallel)
            tbb::this_task_arena::isolate([&] {
                tbb::parallel_for(tbb::blocked_range<size_t>(0, kDirections, 1),
                                  [&](const tbb::blocked_range<size_t>& r) {
                                      for (size_t d = r.begin(); d != r.end(); ++d) sort_along(d);
                                  });
            });
        else
            for (size_t d = 0; d < kDirections; ++d) sort_along(d);
        // The nodes are renumbered in the order of their polar angle, so
        // that a node's neighbours lie close to it in every per-node array
        // (a mesh generator's numbering can be far from that).
        old_of_ = sorted_[kWalkDirection];
        std::vector<int32_t> new_of(n);
        for (size_t i = 0; i < n; ++i) new_of[idx(old_of_[i])] = static_cast<int32_t>(i);
        // Each renumbered list is written by its own block.
        const auto blocks = [&](auto&& body) {
            if (parallel)
                tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 8192),
                                  [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
            else body(size_t{0}, n);
        };
        // Degrees taken in the caller's numbering (its rows in their order),
        // each put at its node's new place, then summed.
        g_.ptr.resize(n + 1);
        g_.ptr[0] = 0;
        blocks([&](size_t lo, size_t hi) {
            for (size_t u = lo; u < hi; ++u) g_.ptr[idx(new_of[u]) + 1] = static_cast<int32_t>(g.degree(u));
        });
        for (size_t i = 0; i < n; ++i) g_.ptr[i + 1] += g_.ptr[i];
        g_.adj.resize(idx(g_.ptr[n]));
        blocks([&](size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; ++i) {
                const size_t u = idx(old_of_[i]);
                int32_t* at = g_.adj.data() + g_.ptr[i];
                g.each(u, [&](size_t w) { *at++ = new_of[w]; });
            }
            for (auto& list : sorted_)
                for (size_t i = lo; i < hi; ++i) list[i] = new_of[idx(list[i])];
        });
    }

    // The order found, in the caller's node numbers.
    void restore_numbers() {
        for (auto& u : order_) u = old_of_[idx(u)];
    }

    void run(int32_t b, int32_t e) {
        const int32_t m = e - b;
        if (m <= kLeafSize) {
            std::copy(sorted_[0].begin() + b, sorted_[0].begin() + e, order_.begin() + b);
            minimum_degree(b, e);
            return;
        }
        const Split split = best_split(b, e);
        // side_: 0 first part, 1 second part, 2 separator.
        const int32_t* by = sorted_[split.direction].data() + b;
        for (int32_t i = 0; i < m; ++i) side_[idx(by[i])] = i < split.rank ? 0 : 1;
        separate(b, e);
        int32_t count[3] = {0, 0, 0};
        for (int32_t i = 0; i < m; ++i) ++count[static_cast<size_t>(side_[idx(by[i])])];
        const int32_t a = count[0], s = count[0] + count[1];
        // Each direction's list is partitioned stably into the two parts and
        // the separator; a large part's four lists side by side.
        const auto partition = [&](size_t d, std::vector<int32_t>& tmp) {
            int32_t* v = sorted_[d].data() + b;
            int32_t at[3] = {0, a, s};
            for (int32_t i = 0; i < m; ++i) tmp[idx(at[static_cast<size_t>(side_[idx(v[i])])]++)] = v[i];
            std::copy(tmp.begin(), tmp.end(), v);
        };
        if (m >= kParallelPart && common::nested_parallelism_allowed()) {
            tbb::this_task_arena::isolate([&] {
                tbb::parallel_for(size_t{0}, kDirections, [&](size_t d) {
                    std::vector<int32_t> tmp(static_cast<size_t>(m));
                    partition(d, tmp);
                });
            });
        } else {
            std::vector<int32_t> tmp(static_cast<size_t>(m));
            for (size_t d = 0; d < kDirections; ++d) partition(d, tmp);
        }
        const int32_t* v = sorted_[0].data() + b;
        for (int32_t i = a; i < m; ++i) set_label(v[i], b + (i < s ? a : s));
        std::copy(sorted_[0].begin() + b + s, sorted_[0].begin() + e, order_.begin() + b + s);
        minimum_degree(b + s, e);
        if (m >= kParallelPart && common::nested_parallelism_allowed()) {
            tbb::task_group tasks;
            tasks.run([&] { run(b, b + a); });
            run(b + a, b + s);
            tasks.wait();
        } else {
            run(b, b + a);
            run(b + a, b + s);
        }
    }

private:
    // A node's key along a direction, as the bits of an unsigned integer
    // that orders as the coordinate does; ordered by key, then node.
    struct Key {
        uint64_t key;
        int32_t node;
    };

    // The bits of k that order as k does (-0 as +0).
    static uint64_t ordered_bits(double k) {
        const uint64_t b = std::bit_cast<uint64_t>(k == 0.0 ? 0.0 : k);
        return b >> 63 ? ~b : b | (uint64_t{1} << 63);
    }

    // Sorts keys[0, n), laid down in ascending node order, by key and then
    // node: a stable least-significant-digit radix sort of the keys, eleven
    // bits a pass, each pass a counting sort (a digit all keys share is
    // skipped). Returns the buffer (keys or spare) that holds the result.
    static const Key* radix_sort(Key* keys, Key* spare, size_t n) {
        constexpr int kBits = 11;
        constexpr size_t kBuckets = size_t{1} << kBits;
        std::vector<size_t> count(kBuckets);
        Key* from = keys;
        Key* to = spare;
        for (int shift = 0; shift < 64; shift += kBits) {
            std::fill(count.begin(), count.end(), 0);
            for (size_t i = 0; i < n; ++i) ++count[(from[i].key >> shift) & (kBuckets - 1)];
            if (n == 0 || count[(from[0].key >> shift) & (kBuckets - 1)] == n) continue;
            size_t at = 0;
            for (size_t& c : count) at += std::exchange(c, at);
            for (size_t i = 0; i < n; ++i) to[count[(from[i].key >> shift) & (kBuckets - 1)]++] = from[i];
            std::swap(from, to);
        }
        return from;
    }

    // A node's rank along each direction within its part.
    using Ranks = std::array<int32_t, kDirections>;
    // The same four as one vector: a neighbour's least and greatest ranks
    // in all directions at once.
    typedef int32_t RankLanes __attribute__((vector_size(sizeof(Ranks))));
    // The direction whose order is the node numbering (the polar angle).
    static constexpr size_t kWalkDirection = 2;

    struct Split {
        size_t direction = 0;
        int32_t rank = 0;  // nodes of lower rank form side 0
    };

    static size_t idx(int32_t i) { return static_cast<size_t>(i); }

    // Along each direction a split at rank t puts the nodes of rank below t
    // on side 0. Node u lies on side 0's cut for t in (rank u, the highest
    // rank of its neighbours in the part], on side 1's for t in (the lowest
    // such rank, rank u]: both cut sizes for every t from two difference
    // arrays. The split taken has the least cut over balance,
    // min(cut0, cut1) m^2 / (4 t (m - t)), among t in [m/20, 19m/20]; the
    // first direction and the lowest t of equal ones. One walk over the
    // part's edges serves all four directions: a node's four ranks lie side
    // by side, so a neighbour costs one load for all of them, and the walk
    // goes in node order (the polar angle's), along the graph's own layout.
    // The difference arrays are integer sums, whatever order they are added in.
    Split best_split(int32_t b, int32_t e) {
        const int32_t m = e - b;
        const int32_t t_lo = std::max<int32_t>(1, m / kBalance), t_hi = std::min<int32_t>(m - 1, m - m / kBalance);
        const bool parallel = m >= kParallelPart && common::nested_parallelism_allowed();
        const auto rank_along = [&](size_t d) {
            const int32_t* v = sorted_[d].data() + b;
            for (int32_t i = 0; i < m; ++i) rank_[idx(v[i])][d] = i;
        };
        // Isolated: a thread waiting for the directions of a large part
        // takes no other part's work meanwhile, which would hold back this
        // part's split and with it every split below it.
        if (parallel) tbb::this_task_arena::isolate([&] { tbb::parallel_for(size_t{0}, kDirections, rank_along); });
        else
            for (size_t d = 0; d < kDirections; ++d) rank_along(d);
        // cut0 of direction d at [2 d (m + 1), ...), cut1 after it.
        const size_t stride = idx(m) + 1;
        std::vector<int32_t> cuts(2 * kDirections * stride, 0);
        const int32_t* walk = sorted_[kWalkDirection].data() + b;
        // Node u lies on side 0's cut of direction d for t in (r, hi], on
        // side 1's for t in (lo, r]: r its rank, lo and hi its neighbours'
        // least and greatest in the part (or r).
        const auto reach = [&](int32_t u, Ranks& lo, Ranks& hi) {
            RankLanes vlo, vhi;
            std::memcpy(&vlo, rank_[idx(u)].data(), sizeof vlo);
            vhi = vlo;
            for (int32_t k = g_.ptr[idx(u)]; k < g_.ptr[idx(u) + 1]; ++k) {
                const int32_t w = g_.adj[idx(k)];
                if (label(w) != b) continue;
                RankLanes rw;
                std::memcpy(&rw, rank_[idx(w)].data(), sizeof rw);
                vlo = rw < vlo ? rw : vlo;
                vhi = rw > vhi ? rw : vhi;
            }
            std::memcpy(lo.data(), &vlo, sizeof vlo);
            std::memcpy(hi.data(), &vhi, sizeof vhi);
        };
        const auto add = [&](size_t d, const Ranks& r, const Ranks& lo, const Ranks& hi) {
            int32_t* cut0 = cuts.data() + 2 * d * stride;
            int32_t* cut1 = cut0 + stride;
            if (hi[d] > r[d]) ++cut0[idx(r[d] + 1)], --cut0[idx(hi[d] + 1)];
            if (lo[d] < r[d]) ++cut1[idx(lo[d] + 1)], --cut1[idx(r[d] + 1)];
        };
        if (parallel && reach_lo_) {
            // A large part: the reaches found in blocks over the pool (each
            // node's at its own place), then each direction's difference
            // arrays summed by a task of its own, in walk order.
            tbb::this_task_arena::isolate([&] {
                tbb::parallel_for(tbb::blocked_range<int32_t>(0, m, kParallelPart / 2),
                                  [&](const tbb::blocked_range<int32_t>& range) {
                                      for (int32_t i = range.begin(); i != range.end(); ++i) {
                                          const int32_t u = walk[i];
                                          reach(u, reach_lo_[idx(u)], reach_hi_[idx(u)]);
                                      }
                                  });
                tbb::parallel_for(size_t{0}, kDirections, [&](size_t d) {
                    for (int32_t i = 0; i < m; ++i) {
                        const int32_t u = walk[i];
                        add(d, rank_[idx(u)], reach_lo_[idx(u)], reach_hi_[idx(u)]);
                    }
                });
            });
        } else {
            for (int32_t i = 0; i < m; ++i) {
                const int32_t u = walk[i];
                Ranks lo, hi;
                reach(u, lo, hi);
                for (size_t d = 0; d < kDirections; ++d) add(d, rank_[idx(u)], lo, hi);
            }
        }
        std::array<double, kDirections> cost;
        std::array<int32_t, kDirections> rank;
        const double mm = double(m) * double(m) / 4.0;
        const auto scan = [&](size_t d) {
            cost[d] = HUGE_VAL;
            rank[d] = t_lo;
            const int32_t* cut0 = cuts.data() + 2 * d * stride;
            const int32_t* cut1 = cut0 + stride;
            int32_t c0 = 0, c1 = 0;
            for (int32_t t = 1; t <= t_hi; ++t) {
                c0 += cut0[idx(t)];
                c1 += cut1[idx(t)];
                if (t < t_lo) continue;
                const double c = std::min(c0, c1) * mm / (double(t) * double(m - t));
                if (c < cost[d]) {
                    cost[d] = c;
                    rank[d] = t;
                }
            }
        };
        if (parallel) tbb::this_task_arena::isolate([&] { tbb::parallel_for(size_t{0}, kDirections, scan); });
        else
            for (size_t d = 0; d < kDirections; ++d) scan(d);
        Split best{0, rank[0]};
        for (size_t d = 0; d < kDirections; ++d)
            if (cost[d] < cost[best.direction]) best = {d, rank[d]};
        return best;
    }

    // The bipartite graph of the cut between the two sides of part b: side
    // 0's nodes on the cut (`left`, by index) and side 1's (`right`, by
    // dense id), with a matching of them.
    struct Cut {
        std::vector<int32_t> left;
        std::vector<int32_t> right;
        std::vector<int32_t> match_left;   // left index -> right id, -1 none
        std::vector<int32_t> match_right;  // right id -> left index, -1 none
    };

    bool across_cut(int32_t b, int32_t w) const { return label(w) == b && side_[idx(w)] == 1; }
    // The dense id of a side-1 cut node (kept in local_ as -2 - id), else -1.
    int32_t right_id(int32_t w) const { return local_[idx(w)] <= -2 ? -2 - local_[idx(w)] : -1; }

    // The least vertex cover of the edges between the two sides (König: a
    // maximum matching of the cut's bipartite graph, then the nodes reached
    // from side 0's unmatched ones by alternating paths), marked 2 in side_.
    // It separates the sides and is no larger than either side's boundary.
    void separate(int32_t b, int32_t e) {
        Cut cut = cut_nodes(b, e);
        match_cut(b, cut);
        mark_cover(b, cut);
    }

    // The cut's nodes: side 0's in part order, side 1's in order of
    // discovery from them. Afterwards local_ holds each left node's index and
    // each right node's -2 - id; only cut nodes of this part are read.
    Cut cut_nodes(int32_t b, int32_t e) {
        Cut cut;
        const int32_t* v = sorted_[0].data() + b;
        const auto find_left = [&](int32_t i0, int32_t i1, std::vector<int32_t>& out) {
            for (int32_t i = i0; i < i1; ++i) {
                const int32_t u = v[i];
                if (side_[idx(u)] != 0) continue;
                for (int32_t k = g_.ptr[idx(u)]; k < g_.ptr[idx(u) + 1]; ++k)
                    if (across_cut(b, g_.adj[idx(k)])) {
                        out.push_back(u);
                        break;
                    }
            }
        };
        const int32_t m = e - b;
        if (m >= kParallelPart && common::nested_parallelism_allowed()) {
            // In fixed blocks over the pool, joined in block order.
            const int32_t block = kParallelPart / 2;
            std::vector<std::vector<int32_t>> found(idx((m + block - 1) / block));
            tbb::this_task_arena::isolate([&] {
                tbb::parallel_for(size_t{0}, found.size(), [&](size_t t) {
                    const int32_t i0 = static_cast<int32_t>(t) * block;
                    find_left(i0, std::min(m, i0 + block), found[t]);
                });
            });
            for (const auto& part : found) cut.left.insert(cut.left.end(), part.begin(), part.end());
        } else {
            find_left(0, m, cut.left);
        }
        for (int32_t u : cut.left) local_[idx(u)] = -1;
        for (int32_t u : cut.left)
            for (int32_t k = g_.ptr[idx(u)]; k < g_.ptr[idx(u) + 1]; ++k) {
                const int32_t w = g_.adj[idx(k)];
                if (across_cut(b, w)) local_[idx(w)] = -1;
            }
        for (int32_t u : cut.left)
            for (int32_t k = g_.ptr[idx(u)]; k < g_.ptr[idx(u) + 1]; ++k) {
                const int32_t w = g_.adj[idx(k)];
                if (across_cut(b, w) && local_[idx(w)] == -1) {
                    local_[idx(w)] = -2 - static_cast<int32_t>(cut.right.size());
                    cut.right.push_back(w);
                }
            }
        cut.match_right.assign(cut.right.size(), -1);
        cut.match_left.assign(cut.left.size(), -1);
        for (size_t i = 0; i < cut.left.size(); ++i) local_[idx(cut.left[i])] = static_cast<int32_t>(i);
        return cut;
    }

    // A maximum matching by Kuhn's augmenting paths, iterative, from each
    // left node in turn.
    void match_cut(int32_t b, Cut& cut) {
        std::vector<int32_t> stamp(cut.right.size(), -1);
        std::vector<std::pair<int32_t, int32_t>> stack;  // (left index, next edge)
        for (size_t root = 0; root < cut.left.size(); ++root) {
            stack.clear();
            stack.emplace_back(static_cast<int32_t>(root), g_.ptr[idx(cut.left[root])]);
            std::vector<int32_t> path_right;
            bool found = false;
            while (!stack.empty() && !found) {
                auto& [li, k] = stack.back();
                const int32_t u = cut.left[idx(li)];
                bool pushed = false;
                for (; k < g_.ptr[idx(u) + 1]; ++k) {
                    const int32_t w = g_.adj[idx(k)];
                    if (!across_cut(b, w)) continue;
                    const int32_t r = right_id(w);
                    if (r < 0 || stamp[idx(r)] == static_cast<int32_t>(root)) continue;
                    stamp[idx(r)] = static_cast<int32_t>(root);
                    if (cut.match_right[idx(r)] < 0) {
                        path_right.push_back(r);
                        found = true;
                        pushed = true;
                        break;
                    }
                    path_right.push_back(r);
                    ++k;
                    const int32_t next = cut.match_right[idx(r)];
                    stack.emplace_back(next, g_.ptr[idx(cut.left[idx(next)])]);
                    pushed = true;
                    break;
                }
                if (!pushed) {
                    stack.pop_back();
                    if (!path_right.empty() && !stack.empty()) path_right.pop_back();
                }
            }
            if (found) {
                // stack[i] is matched to path_right[i].
                for (size_t i = 0; i < stack.size(); ++i) {
                    cut.match_right[idx(path_right[i])] = stack[i].first;
                    cut.match_left[idx(stack[i].first)] = path_right[i];
                }
            }
        }
    }

    // The cover: the left nodes not reached, and the right nodes reached, by
    // alternating paths from the unmatched left nodes.
    void mark_cover(int32_t b, const Cut& cut) {
        std::vector<char> reach_left(cut.left.size(), 0), reach_right(cut.right.size(), 0);
        std::vector<int32_t> queue;
        for (size_t i = 0; i < cut.left.size(); ++i)
            if (cut.match_left[i] < 0) {
                reach_left[i] = 1;
                queue.push_back(static_cast<int32_t>(i));
            }
        for (size_t q = 0; q < queue.size(); ++q) {
            const int32_t u = cut.left[idx(queue[q])];
            for (int32_t k = g_.ptr[idx(u)]; k < g_.ptr[idx(u) + 1]; ++k) {
                const int32_t w = g_.adj[idx(k)];
                if (!across_cut(b, w)) continue;
                const int32_t r = right_id(w);
                if (r < 0 || reach_right[idx(r)]) continue;
                reach_right[idx(r)] = 1;
                const int32_t l = cut.match_right[idx(r)];
                if (l >= 0 && !reach_left[idx(l)]) {
                    reach_left[idx(l)] = 1;
                    queue.push_back(l);
                }
            }
        }
        for (size_t i = 0; i < cut.left.size(); ++i)
            if (!reach_left[i]) side_[idx(cut.left[i])] = 2;
        for (size_t r = 0; r < cut.right.size(); ++r)
            if (reach_right[r]) side_[idx(cut.right[r])] = 2;
    }

    // Labels are read across parts (a neighbour's, to tell whether it is in
    // the same part) while another task relabels its own nodes: atomics,
    // relaxed, as no other data is published through them.
    int32_t label(int32_t u) const { return std::atomic_ref<int32_t>(label_[idx(u)]).load(std::memory_order_relaxed); }
    void set_label(int32_t u, int32_t l) {
        std::atomic_ref<int32_t>(label_[idx(u)]).store(l, std::memory_order_relaxed);
    }

    // AMD on the graph the nodes order_[b, e) (label b) induce, the order
    // written back in place; the nodes then leave every part.
    void minimum_degree(int32_t b, int32_t e) {
        const int32_t m = e - b;
        int32_t* v = order_.data() + b;
        for (int32_t i = 0; i < m; ++i) local_[idx(v[i])] = i;
        if (m > 2) {
            std::vector<int32_t> ap(idx(m) + 1, 0), ai;
            for (int32_t i = 0; i < m; ++i) {
                for (int32_t k = g_.ptr[idx(v[i])]; k < g_.ptr[idx(v[i]) + 1]; ++k)
                    if (label(g_.adj[idx(k)]) == b) ai.push_back(local_[idx(g_.adj[idx(k)])]);
                ap[idx(i) + 1] = static_cast<int32_t>(ai.size());
            }
            for (int32_t i = 0; i < m; ++i) std::sort(ai.begin() + ap[idx(i)], ai.begin() + ap[idx(i) + 1]);
            std::vector<int32_t> p(idx(m));
            if (amd_order(m, ap.data(), ai.data(), p.data(), nullptr, nullptr) >= AMD_OK) {
                std::vector<int32_t> old(v, v + m);
                for (int32_t i = 0; i < m; ++i) v[i] = old[idx(p[idx(i)])];
            }
        }
        for (int32_t i = 0; i < m; ++i) set_label(v[i], -1);
    }

    Graph g_;
    std::vector<int32_t> old_of_;
    std::vector<int32_t>& order_;
    std::array<std::vector<int32_t>, kDirections> sorted_;
    std::vector<Ranks> rank_;  // rank of each node of a part along each direction
    // A large part's reaches of each node (its neighbours' least and
    // greatest ranks in the part), by node.
    std::unique_ptr<Ranks[]> reach_lo_, reach_hi_;
    mutable std::vector<int32_t> label_;
    std::vector<char> side_;
    std::vector<int32_t> local_;
};

}  // namespace

namespace {

template <class Neighbours>
std::vector<int32_t> dissect(size_t n, const Neighbours& g, std::span<const std::array<double, 2>> xy) {
    std::vector<int32_t> order(n);
    Dissection dissection(g, xy, order);
    dissection.run(0, static_cast<int32_t>(n));
    dissection.restore_numbers();
    return order;
}

bool sizes_fit(size_t n, std::span<const size_t> row_ptr, std::span<const size_t> col_idx,
               std::span<const std::array<double, 2>> xy) {
    return n < static_cast<size_t>(INT32_MAX) && row_ptr.size() == n + 1 && xy.size() == n &&
           row_ptr[n] <= col_idx.size();
}

// geometric_nested_dissection for a pattern SymmetricRows describes.
std::vector<int32_t> dissection_of_symmetric(size_t n, std::span<const size_t> row_ptr, std::span<const size_t> col_idx,
                                             std::span<const std::array<double, 2>> xy) {
    if (!sizes_fit(n, row_ptr, col_idx, xy)) return {};
    const SymmetricRows g{row_ptr, col_idx};
    if (row_ptr[n] >= static_cast<size_t>(INT32_MAX)) {
        size_t entries = 0;
        for (size_t u = 0; u < n; ++u) entries += g.degree(u);
        if (entries >= static_cast<size_t>(INT32_MAX)) return {};
    }
    return dissect(n, g, xy);
}

}  // namespace

std::vector<int32_t> geometric_nested_dissection(size_t n, std::span<const size_t> row_ptr,
                                                 std::span<const size_t> col_idx,
                                                 std::span<const std::array<double, 2>> xy) {
    if (!sizes_fit(n, row_ptr, col_idx, xy)) return {};
    Graph g;
    if (!node_graph(n, row_ptr, col_idx, g)) return {};
    return dissect(n, g, xy);
}

struct GeometricOrderAhead::Work {
    tbb::task_arena arena;
    tbb::task_group group;
    std::vector<size_t> row_ptr, col_idx;  // the pattern the order is for
    std::vector<int32_t> order;
    bool waited = false;

    explicit Work(int threads) : arena(threads) {}
    void wait() {
        if (waited) return;
        arena.execute([this] { group.wait(); });
        waited = true;
    }
};

GeometricOrderAhead::GeometricOrderAhead(size_t n, std::span<const std::array<size_t, 3>> triangles,
                                         std::span<const std::array<double, 2>> xy)
    : work_(std::make_unique<Work>(static_cast<int>(common::threads_that_can_help()))) {
    Work* w = work_.get();
    // Run as a task of the arena's group: the arena's workers take it up
    // (without any, the first wait runs it), and the caller's own parallel
    // loops, in their arena, never pick up a piece of it.
    w->arena.execute([w, n, triangles, xy] {
        w->group.run([w, n, triangles, xy] {
            // Out of memory here leaves no order: the analysis then orders
            // on the caller's thread, where a failure is the caller's own.
            try {
                auto pattern = ElementCsrAssemblyPattern::structure_of_triangles(n, triangles);
                if (!pattern) return;
                w->order = dissection_of_symmetric(n, pattern->row_ptr, pattern->col_idx, xy);
                w->row_ptr = std::move(pattern->row_ptr);
                w->col_idx = std::move(pattern->col_idx);
            } catch (const std::bad_alloc&) {
                w->order = {};
                w->row_ptr = {};
                w->col_idx = {};
            }
        });
    });
}

GeometricOrderAhead::~GeometricOrderAhead() { work_->wait(); }

std::vector<int32_t> GeometricOrderAhead::take(std::span<const size_t> row_ptr, std::span<const size_t> col_idx) {
    work_->wait();
    std::vector<int32_t> out;
    if (std::ranges::equal(row_ptr, work_->row_ptr) && std::ranges::equal(col_idx, work_->col_idx))
        out = std::move(work_->order);
    std::vector<int32_t>().swap(work_->order);
    std::vector<size_t>().swap(work_->row_ptr);
    std::vector<size_t>().swap(work_->col_idx);
    return out;
}

}  // namespace strovane::sparse
