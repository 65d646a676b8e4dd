/*
 * Runs each vector kernel by wrapping its loop in a leaf over a half-open index range and passing
 * that to a cut tree. With `parallel` unset the leaf covers the whole range on the calling thread;
 * otherwise the halves become oneTBB tasks. Updates write disjoint elements, so cutting cannot
 * change their bits, while reductions depend on where the cuts fall.
 */
#include "sparse/kernels.hpp"

#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

namespace strovane::sparse::kernels {
namespace {

// Element-wise kernel over [lo, hi): cut into floor(L/2) and the rest while
// the half is non-empty and the budget lasts; each cut halves the budget.
template <class Leaf>
void split_for(size_t lo, size_t hi, size_t budget, const Leaf& leaf) {
    const size_t half = (hi - lo) / 2;
    // Lengths 0 and 1 both end here, so a leaf may get an empty range. A budget of 4 over 10
    // elements passes 2, 1 and 0 down, giving eight leaves of lengths 1, 1, 1, 2, 1, 1, 1, 2.
    if (half == 0 || budget == 0) {
        leaf(lo, hi);
        return;
    }
    const size_t next = budget / 2;
    tbb::parallel_invoke([&] { split_for(lo, lo + half, next, leaf); }, [&] { split_for(lo + half, hi, next, leaf); });
}

// Reduction on the same cut tree: each piece summed in index order by
// `leaf`, the two halves' partial sums added as the split returns.
template <class Leaf>
double split_sum(size_t lo, size_t hi, size_t budget, const Leaf& leaf) {
    const size_t half = (hi - lo) / 2;
    if (half == 0 || budget == 0) return leaf(lo, hi);
    const size_t next = budget / 2;
    // Each task writes its own variable, and both are read only after the join.
    double left = 0.0, right = 0.0;
    tbb::parallel_invoke([&] { left = split_sum(lo, lo + half, next, leaf); },
                         [&] { right = split_sum(lo + half, hi, next, leaf); });
    return left + right;
}

template <class Leaf>
void for_range(size_t n, bool parallel, const Leaf& leaf) {
    if (parallel) split_for(0, n, current_thread_count(), leaf);
    else leaf(0, n);
}

template <class Leaf>
double sum_range(size_t n, bool parallel, const Leaf& leaf) {
    // The two branches can differ in the last bits: even a budget of 1 cuts two or more elements
    // once, which regroups the additions.
    return parallel ? split_sum(0, n, current_thread_count(), leaf) : leaf(0, n);
}

}  // namespace

size_t current_thread_count() {
    const int c = tbb::this_task_arena::max_concurrency();
    // At least 1, since a zero budget would stop all cutting.
    return c > 0 ? static_cast<size_t>(c) : 1;
}

void mul_vec(const CsrMatrix& a, std::span<const double> x, std::span<double> y, bool parallel) {
    if (!parallel) {
        a.mul_vec_serial(x, y);
        return;
    }
    // Each row sum is formed exactly as in mul_vec_serial, so the split
    // changes no bits.
    split_for(0, a.nrows, current_thread_count(), [&](size_t lo, size_t hi) {
        const size_t* rp = a.row_ptr.data();
        const size_t* ci = a.col_idx.data();
        const double* v = a.values.data();
        for (size_t r = lo; r < hi; ++r) {
            // Starts at +0.0, which is what an empty row stores.
            double sum = 0.0;
            for (size_t e = rp[r]; e < rp[r + 1]; ++e) sum += v[e] * x[ci[e]];
            y[r] = sum;
        }
    });
}

double dot(std::span<const double> a, std::span<const double> b, bool parallel) {
    return sum_range(a.size(), parallel, [&](size_t lo, size_t hi) {
        // Adding to -0.0 returns the term unchanged, sign of zero included; +0.0 would turn a lone
        // -0.0 into +0.0.
        double s = -0.0;
        for (size_t i = lo; i < hi; ++i) s += a[i] * b[i];
        return s;
    });
}

double squared_distance(std::span<const double> a, std::span<const double> b, bool parallel) {
    return sum_range(a.size(), parallel, [&](size_t lo, size_t hi) {
        double s = -0.0;
        for (size_t i = lo; i < hi; ++i) {
            const double d = a[i] - b[i];
            s += d * d;
        }
        return s;
    });
}

void update_x_r(double alpha, std::span<const double> p, std::span<const double> q, std::span<double> x,
                std::span<double> r, bool parallel) {
    for_range(x.size(), parallel, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) {
            x[i] += alpha * p[i];
            r[i] -= alpha * q[i];
        }
    });
}

void update_p(double beta, std::span<const double> z, std::span<double> p, bool parallel) {
    for_range(p.size(), parallel, [&](size_t lo, size_t hi) {
        // Reads the old p[i] before overwriting it, so no copy is needed.
        for (size_t i = lo; i < hi; ++i) p[i] = beta * p[i] + z[i];
    });
}

void scale(std::span<const double> d, std::span<const double> r, std::span<double> z, bool parallel) {
    for_range(z.size(), parallel, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) z[i] = d[i] * r[i];
    });
}

}  // namespace strovane::sparse::kernels
