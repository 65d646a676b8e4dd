#pragma once
// The symbolic analysis of a simplicial Cholesky factor under a fill order
// found outside CHOLMOD: the analysis cholmod_analyze_p makes of the order
// with postordering on, computed from the caller's arrays without CHOLMOD's
// copies of the permuted matrix and its transpose. The elimination tree of
// P A P' by Liu's ancestor walk, the column counts of L by the skeleton
// algorithm of Gilbert, Ng and Peyton, and then the postorder CHOLMOD takes:
// children of a node in ascending column count, equal counts by node index,
// each subtree numbered before its parent. The final order is the given one
// composed with that postorder, so the factor, its layout and every bit
// computed from it are those CHOLMOD's own analysis gives.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace strovane::sparse {

// Liu's ancestor walk for rows [lo, hi) of the elimination tree: up[up_ptr[k]
// .. up_ptr[k + 1]) lists the columns of row k below the diagonal (others
// are skipped); ancestor[] is the walk's path-compressed forest, parent[]
// the tree, both -1 where not yet set.
template <class Int>
inline void walk_elimination_tree(const Int* up_ptr, const Int* up, Int lo, Int hi, Int* parent, Int* ancestor) {
    for (Int k = lo; k < hi; ++k) {
        for (Int e = up_ptr[k]; e < up_ptr[k + 1]; ++e) {
            for (Int i = up[e]; i != -1 && i < k;) {
                const Int up_i = ancestor[i];
                ancestor[i] = k;
                if (up_i == -1) parent[i] = k;
                i = up_i;
            }
        }
    }
}

// The subtrees of a postordered elimination tree, measured bottom-up: from
// size[j] = 1, least[j] = j, work[j] = 0 and children[j] = 0, each column's
// size, least column, work (own(j) and its descendants') and child count;
// the roots' work is added to `total`. False at the first column whose
// subtree is not the index range ending at it (the tree is not postordered).
template <class Int, class Own>
inline bool measure_postordered_subtrees(Int n, const Int* parent, const Own& own, Int* size, Int* least, double* work,
                                         Int* children, double& total) {
    for (Int j = 0; j < n; ++j) {
        if (least[j] != j - size[j] + 1) return false;
        work[j] += own(j);
        const Int p = parent[j];
        if (p == -1) {
            total += work[j];
            continue;
        }
        size[p] += size[j];
        if (least[j] < least[p]) least[p] = least[j];
        work[p] += work[j];
        ++children[p];
    }
    return true;
}

template <class Int>
struct GivenOrderAnalysis {
    std::vector<Int> perm;       // new index -> old: the given order, postordered
    std::vector<Int> col_count;  // entries of each column of L, its diagonal included
    std::vector<Int> parent;     // elimination tree in the new numbering (-1: root)
};

// The n x n matrix by the CSR structure (row_ptr, col_idx) of a
// structurally symmetric pattern: every entry (r, c) has its mirror (c, r),
// so that CHOLMOD's lower-triangle view of it and the full rows are one
// matrix. `given` is the fill order (new index -> old). Nothing when given
// is not a permutation or the pattern is not symmetric (the caller then asks
// CHOLMOD). The passes over the matrix, and the tree's walk over the parts
// of the order that reach nothing before them, run on the calling arena.
template <class Int>
std::optional<GivenOrderAnalysis<Int>> analyse_given_order(size_t n, const Int* row_ptr, const Int* col_idx,
                                                           const Int* given);

extern template std::optional<GivenOrderAnalysis<int32_t>> analyse_given_order(size_t, const int32_t*, const int32_t*,
                                                                               const int32_t*);
extern template std::optional<GivenOrderAnalysis<int64_t>> analyse_given_order(size_t, const int64_t*, const int64_t*,
                                                                               const int64_t*);

}  // namespace strovane::sparse
