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
    // holds work_size() entries. x and b may be the same array.
    void solve(const FactorView<Int>& l, const double* b, double* x, double* work) const;

    size_t size() const { return n_; }
    size_t work_size() const { return n_ + slot_.size(); }

private:
    ParallelTriangularSolve() = default;
    // The forward solve of the columns first .. last, scattering into those
    // rows; with `above`, the updates of the rows above go to above[slot[..]].
    void forward_range(const FactorView<Int>& l, Int first, Int last, double* y, double* above, const Int* slot) const;
    void backward_range(const FactorView<Int>& l, Int first, Int last, double* y) const;
    void gather_top_row(size_t t, double* y, const double* above) const;
    // The backward solve of a unit above the tasks (by its place in top_)
    // or of task -item - 1, then of everything below it.
    void backward_from(const FactorView<Int>& l, Int item, double* y) const;

    size_t n_ = 0;
    // The length of the chain that starts at a column (0 inside a chain):
    // forward from its lowest column, backward from its highest.
    std::vector<uint8_t> forward_chain_, backward_chain_;
    // The subtree tasks, (least index, root) each, in index order; the
    // columns outside every task (all ancestors of task roots), ascending.
    std::vector<Int> task_first_, task_root_, top_;
    // Above the tasks, row top_[t] gathers the updates of the chains whose
    // pattern holds it, in column order, from the work array at
    // gather_ptr_[t] .. gather_ptr_[t + 1]: each chain leaves them there,
    // at slot_[..] from task_slot_[t] for task t, from unit_slot_[u] for
    // the unit u above the tasks, in the order it makes them.
    std::vector<size_t> gather_ptr_;
    std::vector<size_t> task_slot_, unit_slot_;
    std::vector<Int> slot_;
    // The schedule above the tasks. Forward: the unit each task and each
    // unit completes one of the waits of (-1: none), the number of them
    // each unit waits for, and the units that wait for none. Backward: the
    // tasks and units each unit hands on (below_ptr_, below_; a task t as
    // -t - 1), and those that wait for no unit (roots_).
    std::vector<Int> task_up_, unit_up_, waits_for_, ready_;
    std::vector<size_t> below_ptr_;
    std::vector<Int> below_, roots_;
};

extern template class ParallelTriangularSolve<int32_t>;
extern template class ParallelTriangularSolve<int64_t>;

}  // namespace strovane::sparse
