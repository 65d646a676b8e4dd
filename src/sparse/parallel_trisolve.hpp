#pragma once
// The two triangular solves of a simplicial LL' factor, x = P' L'^-1 L^-1 P b,
// run with the subtrees of the elimination tree on the threads of the
// calling arena, with the bits of CHOLMOD's simplicial solve
// (cholmod_solve2, CHOLMOD_A, one real right-hand side).
//
// CHOLMOD's kernels walk the columns in order and take chains of up to three
// columns that share their structure below the chain in one step, combining
// the chain's updates of a row into one sum; which columns form a chain
// depends on the structure and on the direction of the walk alone, so it is
// found once here and replayed. The forward solve scatters each column's
// updates: inside a subtree of the elimination tree every row is updated
// only from its descendants, so subtrees run independently, each scattering
// only into its own rows; the rows above the subtrees then gather their
// updates, in increasing column order, as the same sums. The backward solve
// is a gather per column over its ancestors: the rows above the subtrees
// first, then the subtrees independently. Every entry of x goes through the
// same operations in the same order as in CHOLMOD's serial walk, so x has
// its bits whatever the thread count or the schedule.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace strovane::sparse {

// A numeric simplicial LL' factor in CHOLMOD's column layout: column j
// holds nz[j] entries from p[j], rows ascending with the diagonal first;
// perm maps the factor's rows to the matrix's (nullptr: the identity).
template <class Int>
struct FactorView {
    const Int* p = nullptr;
    const Int* i = nullptr;
    const double* x = nullptr;
    const Int* nz = nullptr;
    const Int* perm = nullptr;
};

template <class Int>
class ParallelTriangularSolve {
public:
    // The plan for factors of l's structure (its values are not read).
    // nullptr when a column's rows are not ascending from its diagonal or
    // the elimination tree (a column's first row below the diagonal is its
    // parent) is not postordered.
    static std::unique_ptr<ParallelTriangularSolve> build(size_t n, const FactorView<Int>& l);

    // x = P' L'^-1 L^-1 P b for a factor of the plan's structure; `work`
    // holds n entries. x and b may be the same array.
    void solve(const FactorView<Int>& l, const double* b, double* x, double* work) const;

    size_t size() const { return n_; }

private:
    ParallelTriangularSolve() = default;
    void forward_range(const FactorView<Int>& l, Int first, Int last, double* y) const;
    void backward_range(const FactorView<Int>& l, Int first, Int last, double* y) const;
    void gather_top_row(const FactorView<Int>& l, size_t t, double* y) const;

    size_t n_ = 0;
    // The length of the chain that starts at a column (0 inside a chain):
    // forward from its lowest column, backward from its highest.
    std::vector<uint8_t> forward_chain_, backward_chain_;
    // The subtree tasks, (least index, root) each, in index order; the
    // columns outside every task (all ancestors of task roots), ascending.
    std::vector<Int> task_first_, task_root_, top_;
    // Above the tasks, row top_[t] gathers from the chains whose pattern
    // holds it: chain start col_[k] and the row's offset off_[k] in that
    // column, k in gather_ptr_[t] .. gather_ptr_[t + 1], columns ascending.
    std::vector<size_t> gather_ptr_;
    std::vector<Int> col_, off_;
};

extern template class ParallelTriangularSolve<int32_t>;
extern template class ParallelTriangularSolve<int64_t>;

}  // namespace strovane::sparse
