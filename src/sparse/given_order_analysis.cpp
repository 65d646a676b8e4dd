#include "sparse/given_order_analysis.hpp"

#include <algorithm>
#include <atomic>

#include "common/parallel.hpp"

namespace strovane::sparse {

namespace {

// Rows a task of the checks takes at least.
constexpr size_t kCheckGrain = 4096;

// Rows of the elimination tree's runs walked apart on the pool: at most
// this many (or a 32nd of the rows), at least the least.
constexpr size_t kRunRows = 4096;
constexpr size_t kMinRunRows = 256;

// Every row strictly ascending within [0, n), and every entry mirrored: each
// entry right of the diagonal is looked up in its mirror row, and the
// entries left of it are as many, so that the mirror map, one-to-one, takes
// them all as well (half the lookups, each a miss into another row).
template <class Int>
bool symmetric_pattern(size_t n, const Int* row_ptr, const Int* col_idx) {
    if (row_ptr[0] != 0) return false;
    std::atomic<bool> ok{true};
    std::atomic<int64_t> balance{0};  // entries left of the diagonal less those right of it
    const Int nn = static_cast<Int>(n);
    common::for_blocks(n, kCheckGrain, [&](size_t lo, size_t hi) {
        bool good = true;
        int64_t left_less_right = 0;
        for (size_t r = lo; r < hi && good; ++r) {
            const Int row = static_cast<Int>(r);
            if (row_ptr[r + 1] < row_ptr[r]) {
                good = false;
                break;
            }
            for (Int e = row_ptr[r]; e < row_ptr[r + 1]; ++e) {
                const Int c = col_idx[e];
                if (c < 0 || c >= nn || (e > row_ptr[r] && !(col_idx[e - 1] < c))) {
                    good = false;
                    break;
                }
                if (c < row) {
                    ++left_less_right;
                    continue;
                }
                if (c == row) continue;
                --left_less_right;
                if (row_ptr[c + 1] < row_ptr[c]) {
                    good = false;
                    break;
                }
                const Int* b = col_idx + row_ptr[c];
                const Int* end = col_idx + row_ptr[c + 1];
                const Int* at = std::lower_bound(b, end, row);
                if (at == end || *at != row) {
                    good = false;
                    break;
                }
            }
        }
        if (!good) ok.store(false, std::memory_order_relaxed);
        balance.fetch_add(left_less_right, std::memory_order_relaxed);
    });
    return ok.load() && balance.load() == 0;
}

// CHOLMOD's postorder of a forest weighted by w: the children of each node
// in ascending weight (clamped to [0, n - 1]), equal weights by ascending
// index; a depth-first walk from each root in ascending index numbers every
// subtree before its root. post[k] is the node numbered k. The forest is an
// elimination tree (every parent numbered above its children), so the walk
// is not needed: each subtree takes a range of its size, the roots' ranges
// one after another in ascending index and each node's children's ranges
// one after another inside its own in the order above, the node itself
// last in its range. The ranges are placed from the highest node down (a
// parent before its children), in passes that read the tree in index
// order where the walk jumped from node to node (0.5-0.7 of its time at
// 864k rows).
template <class Int>
std::vector<Int> weighted_postorder(const std::vector<Int>& parent_v, const std::vector<Int>& w_v) {
    const size_t size = parent_v.size();
    const Int n = static_cast<Int>(size);
    const Int* parent = parent_v.data();
    const Int* w = w_v.data();
    std::vector<Int> count_v(size, 1), child_ptr_v(size + 1, 0), children_v(size), start_v(size);
    Int* count = count_v.data();  // subtree sizes
    Int* child_ptr = child_ptr_v.data();
    Int* children = children_v.data();
    Int* start = start_v.data();
    for (Int j = 0; j < n; ++j) {
        const Int p = parent[j];
        if (p == -1) continue;
        count[p] += count[j];
        ++child_ptr[p + 1];
    }
    for (Int j = 0; j < n; ++j) child_ptr[j + 1] += child_ptr[j];
    {
        Int* fill = start;  // free until the ranges are placed
        std::copy(child_ptr, child_ptr + n, fill);
        for (Int j = 0; j < n; ++j)
            if (parent[j] != -1) children[fill[parent[j]]++] = j;
    }
    // Each list is in ascending index; ordered by clamped weight, then index.
    const auto weight = [&](Int j) { return std::min(std::max(w[j], Int{0}), n - 1); };
    for (Int p = 0; p < n; ++p) {
        Int* b = children + child_ptr[p];
        Int* e = children + child_ptr[p + 1];
        if (e - b < 2) continue;
        bool ordered = true;
        for (Int* c = b + 1; c != e && ordered; ++c) ordered = weight(c[-1]) <= weight(*c);
        if (!ordered)
            std::sort(b, e, [&](Int x, Int y) {
                const Int wx = weight(x), wy = weight(y);
                return wx != wy ? wx < wy : x < y;
            });
    }
    Int at = 0;
    for (Int j = 0; j < n; ++j) {
        if (parent[j] != -1) continue;
        start[j] = at;
        at += count[j];
    }
    for (Int p = n - 1; p >= 0; --p) {
        Int o = start[p];
        for (Int t = child_ptr[p]; t < child_ptr[p + 1]; ++t) {
            start[children[t]] = o;
            o += count[children[t]];
        }
    }
    std::vector<Int> post_v(size);
    Int* post = post_v.data();
    for (Int j = 0; j < n; ++j) post[start[j] + count[j] - 1] = j;
    return post_v;
}

}  // namespace

template <class Int>
std::optional<GivenOrderAnalysis<Int>> analyse_given_order(size_t n, const Int* row_ptr, const Int* col_idx,
                                                           const Int* given) {
    const Int nn = static_cast<Int>(n);
    std::vector<Int> pinv(n, -1);
    for (Int j = 0; j < nn; ++j) {
        const Int old = given[j];
        if (old < 0 || old >= nn || pinv.data()[old] != -1) return std::nullopt;
        pinv.data()[old] = j;
    }
    if (!symmetric_pattern(n, row_ptr, col_idx)) return std::nullopt;

    // P A P' in the new numbering, each column's entries above the diagonal
    // (up) and below it (down) apart: column k holds pinv[b] for every b in
    // row given[k] of A. Gathered on the pool, so that the serial passes
    // below read them in order.
    std::vector<Int> up_ptr_v(n + 1, 0), down_ptr_v(n + 1, 0);
    Int* up_ptr = up_ptr_v.data();
    Int* down_ptr = down_ptr_v.data();
    const Int* inv = pinv.data();
    common::for_blocks(n, kCheckGrain, [&](size_t lo, size_t hi) {
        for (Int k = static_cast<Int>(lo); k < static_cast<Int>(hi); ++k) {
            const Int a = given[k];
            Int above = 0, below = 0;
            for (Int e = row_ptr[a]; e < row_ptr[a + 1]; ++e) {
                const Int i = inv[col_idx[e]];
                above += i < k;
                below += i > k;
            }
            up_ptr[k + 1] = above;
            down_ptr[k + 1] = below;
        }
    });
    for (Int k = 0; k < nn; ++k) {
        up_ptr[k + 1] += up_ptr[k];
        down_ptr[k + 1] += down_ptr[k];
    }
    std::vector<Int> up_v(static_cast<size_t>(up_ptr[nn])), down_v(static_cast<size_t>(down_ptr[nn]));
    Int* up = up_v.data();
    Int* down = down_v.data();
    common::for_blocks(n, kCheckGrain, [&](size_t lo, size_t hi) {
        for (Int k = static_cast<Int>(lo); k < static_cast<Int>(hi); ++k) {
            const Int a = given[k];
            Int* u = up + up_ptr[k];
            Int* d = down + down_ptr[k];
            for (Int e = row_ptr[a]; e < row_ptr[a + 1]; ++e) {
                const Int i = inv[col_idx[e]];
                if (i < k) *u++ = i;
                else if (i > k) *d++ = i;
            }
        }
    });

    // Elimination tree: each entry i < k climbs from i to its root so far,
    // every node on the way pointed at k. A run of rows [lo, hi) none of
    // which reaches below lo (a subtree of the dissection, or a part of one)
    // climbs among its own nodes alone, so such runs are walked on the pool
    // first, and the rows between them (the separators above) after them in
    // ascending order: each row then finds the forest the walk in order
    // would give it on every node it reaches, and the tree, which the
    // pattern alone defines, is the one the walk in order gives.
    std::vector<Int> parent_v(n, -1), ancestor_v(n, -1);
    Int* parent = parent_v.data();
    Int* ancestor = ancestor_v.data();
    const auto walk = [&](size_t lo, size_t hi) {
        walk_elimination_tree<Int>(up_ptr, up, static_cast<Int>(lo), static_cast<Int>(hi), parent, ancestor);
    };
    std::vector<size_t> runs;  // lo, hi of each run walked on the pool, ascending
    {
        // reach[k]: the least column row k has below the diagonal (k: none).
        Int* reach = parent;  // free until the walk
        common::for_blocks(n, kCheckGrain, [&](size_t lo, size_t hi) {
            for (Int k = static_cast<Int>(lo); k < static_cast<Int>(hi); ++k) {
                Int least = k;
                for (Int e = up_ptr[k]; e < up_ptr[k + 1]; ++e) least = std::min(least, up[e]);
                reach[k] = least;
            }
        });
        // From each row reaching nothing below it, the run goes on while no
        // row reaches below its start, at most kRunRows rows; one cut short
        // ends before the row of its second half that reaches farthest back
        // (the start of a separator, most likely), so that the rows left
        // between the runs stay few.
        const size_t cap = std::max(kRunRows, n / 32);
        for (size_t p = 0; p < n;) {
            if (static_cast<size_t>(reach[p]) < p) {
                ++p;
                continue;
            }
            const size_t limit = std::min(n, p + cap);
            size_t q = p + 1;
            while (q < limit && static_cast<size_t>(reach[q]) >= p) ++q;
            if (q == limit && limit < n) {
                Int least = nn;
                for (size_t j = p + cap / 2; j < limit; ++j) {
                    if (reach[j] < least) {
                        least = reach[j];
                        q = j;
                    }
                }
            }
            if (q - p >= kMinRunRows) {
                runs.push_back(p);
                runs.push_back(q);
            }
            p = q;
        }
        std::fill(parent_v.begin(), parent_v.end(), Int{-1});
    }
    const size_t run_count = runs.size() / 2;
    common::for_blocks(run_count, 1, [&](size_t lo, size_t hi) {
        for (size_t r = lo; r < hi; ++r) walk(runs[2 * r], runs[2 * r + 1]);
    });
    for (size_t r = 0, k = 0; r <= run_count; ++r) {
        const size_t end = r < run_count ? runs[2 * r] : n;
        walk(k, end);
        if (r < run_count) k = runs[2 * r + 1];
    }

    // Column counts from the row subtrees' skeleton (any postorder serves):
    // entry (i, j) below the diagonal adds to column j where j is a leaf of
    // row i's subtree, and takes one off the least common ancestor of j and
    // the previous such leaf.
    std::vector<Int> count_v(n, 0);
    Int* count = count_v.data();
    {
        const std::vector<Int> post_v = weighted_postorder(parent_v, count_v);
        const Int* post = post_v.data();
        std::vector<Int> first_v(n, -1), max_first_v(n, -1), prev_leaf_v(n, -1);
        Int* first = first_v.data();
        Int* max_first = max_first_v.data();
        Int* prev_leaf = prev_leaf_v.data();
        Int* delta = count;
        for (Int k = 0; k < nn; ++k) {
            Int j = post[k];
            delta[j] = first[j] == -1 ? 1 : 0;  // 1 at a leaf
            for (; j != -1 && first[j] == -1; j = parent[j]) first[j] = k;
        }
        for (Int i = 0; i < nn; ++i) ancestor[i] = i;
        for (Int k = 0; k < nn; ++k) {
            const Int j = post[k];
            if (parent[j] != -1) --delta[parent[j]];
            for (Int e = down_ptr[j]; e < down_ptr[j + 1]; ++e) {
                const Int i = down[e];
                if (first[j] <= max_first[i]) continue;
                max_first[i] = first[j];
                const Int prev = prev_leaf[i];
                prev_leaf[i] = j;
                ++delta[j];
                if (prev == -1) continue;
                Int q = prev;
                while (q != ancestor[q]) q = ancestor[q];
                for (Int s = prev; s != q;) {
                    const Int next = ancestor[s];
                    ancestor[s] = q;
                    s = next;
                }
                --delta[q];
            }
            if (parent[j] != -1) ancestor[j] = parent[j];
        }
        for (Int j = 0; j < nn; ++j)
            if (parent[j] != -1) count[parent[j]] += count[j];
    }

    // CHOLMOD's postorder, weighted by the column counts, and the given
    // order, the counts and the tree renumbered by it.
    const std::vector<Int> post_v = weighted_postorder(parent_v, count_v);
    const Int* post = post_v.data();
    Int* renumber = ancestor;  // old position -> new
    common::for_blocks(n, kCheckGrain, [&](size_t lo, size_t hi) {
        for (size_t k = lo; k < hi; ++k) renumber[post[k]] = static_cast<Int>(k);
    });
    GivenOrderAnalysis<Int> out;
    out.perm.resize(n);
    out.col_count.resize(n);
    out.parent.resize(n);
    Int* perm = out.perm.data();
    Int* col_count = out.col_count.data();
    Int* tree = out.parent.data();
    common::for_blocks(n, kCheckGrain, [&](size_t lo, size_t hi) {
        for (size_t k = lo; k < hi; ++k) {
            const Int j = post[k];
            perm[k] = given[j];
            col_count[k] = count[j];
            tree[k] = parent[j] == -1 ? Int{-1} : renumber[parent[j]];
        }
    });
    return out;
}

template std::optional<GivenOrderAnalysis<int32_t>> analyse_given_order(size_t, const int32_t*, const int32_t*,
                                                                        const int32_t*);
template std::optional<GivenOrderAnalysis<int64_t>> analyse_given_order(size_t, const int64_t*, const int64_t*,
                                                                        const int64_t*);

}  // namespace strovane::sparse
