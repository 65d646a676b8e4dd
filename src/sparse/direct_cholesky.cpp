#include "sparse/direct_cholesky.hpp"

#include <cholmod.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/env.hpp"
#include "common/memory.hpp"
#include "common/number_format.hpp"
#include "common/parallel.hpp"
#include "common/stdio.hpp"
#include "sparse/cholmod_api.hpp"
#include "sparse/cholmod_release.hpp"
#include "sparse/geometric_dissection.hpp"
#include "sparse/given_order_analysis.hpp"
#include "sparse/parallel_rowfac.hpp"
#include "sparse/parallel_trisolve.hpp"

namespace strovane::sparse {

// Solver settings, chosen so that a solve gives the same bits whatever the
// thread count of the calling arena (and whatever BLAS the system links):
//   - one AMD ordering (nmethods = 1), postordered; it depends on the
//     structure alone. METIS nested dissection fills less on the large motor
//     meshes (0.38x the flops at 144k rows) but costs more than it saves
//     below some 50k rows, and its other elimination order moves A_z by up
//     to 4e-11 of max|A_z| on the 287k-triangle mesh, more than the linear
//     reports may change (see the README's single-angle table). A cache
//     made for nested dissection (Newton, whose many refactorisations of one
//     analysis repay METIS) orders with METIS alone; its ordering too
//     depends on the structure alone;
//     A cache made for the geometric dissection orders with it, found from
//     the structure and the node coordinates alone, and CHOLMOD postorders
//     it in the analysis;
//   - the simplicial factorisation, forced: it calls no BLAS and opens no
//     OpenMP region (CHOLMOD's supernodal path does both, and its OpenMP
//     team fights the oneTBB workers for the cores), so the numeric work
//     runs on the calling thread in one fixed order;
//   - LL' rather than LDL', so every pivot is tested for being positive
//     (NaN fails as well) and the factorisation stops at the first failure;
//   - from kParallelRows rows on, the numeric factorisation is our own
//     parallel run of CHOLMOD's simplicial row algorithm
//     (sparse/parallel_rowfac.hpp): the same arithmetic row by row, rows of
//     disjoint elimination subtrees on the calling arena's threads, so the
//     factor has CHOLMOD's bits whatever the thread count; CHOLMOD still
//     allocates the factor and does the triangular solves, and analyses
//     the AMD and METIS orders (a geometric one is analysed here to CHOLMOD's
//     result, sparse/given_order_analysis.hpp, without its serial copies of
//     the permuted matrix). With
//     another CHOLMOD release than the one it reproduces, CHOLMOD's own
//     serial factorisation serves every size;
//   - the 32-bit index interface while the indices fit (it moves half the
//     index bytes of the 64-bit one), else the 64-bit one; both run the same
//     arithmetic in the same order.
namespace {

using cholmod_api::Api32;
using cholmod_api::Api64;

// From this many rows on the parallel row factorisation is used. It was
// faster than CHOLMOD's serial one on every motor mesh measured (4k rows and
// up, even on one thread, as it skips CHOLMOD's copy of the permuted
// matrix); the tiny systems below keep CHOLMOD's own call.
constexpr size_t kParallelRows = 2048;

// CHOLMOD's own allocations, with the huge-page hint on large fresh blocks:
// the numeric factor (85 MB at 287k triangles) is otherwise first touched in
// some 20k page faults, which cost a third of the factorisation's time.
void* hinted_malloc(size_t bytes) {
    void* p = std::malloc(bytes);
    common::advise_huge_pages(p, bytes);
    common::prefault(p, bytes);
    return p;
}

void* hinted_calloc(size_t count, size_t size) {
    void* p = std::calloc(count, size);
    if (size != 0 && count <= SIZE_MAX / size) common::advise_huge_pages(p, count * size);
    return p;
}

void* hinted_realloc(void* old, size_t bytes) {
    void* p = std::realloc(old, bytes);
    common::advise_huge_pages(p, bytes);
    return p;
}

// Installed once, before the first CHOLMOD call of the process (every one
// starts with configure), as CHOLMOD asks of a change to its allocator.
// SuiteSparse 7 keeps its configuration private behind setters; older
// releases expose the struct itself.
void install_allocator() {
    static const bool installed = [] {
#if SUITESPARSE_MAIN_VERSION >= 7
        SuiteSparse_config_malloc_func_set(hinted_malloc);
        SuiteSparse_config_calloc_func_set(hinted_calloc);
        SuiteSparse_config_realloc_func_set(hinted_realloc);
        SuiteSparse_config_free_func_set(std::free);
#else
        SuiteSparse_config.malloc_func = hinted_malloc;
        SuiteSparse_config.calloc_func = hinted_calloc;
        SuiteSparse_config.realloc_func = hinted_realloc;
        SuiteSparse_config.free_func = std::free;
#endif
        return true;
    }();
    (void)installed;
}

template <class Api>
void configure(cholmod_common& c, FillOrdering ordering = FillOrdering::Amd) {
    require_loaded_cholmod_release();
    install_allocator();
    cholmod_api::configure<Api>(c, ordering == FillOrdering::NestedDissection      ? CHOLMOD_METIS
                                   : ordering == FillOrdering::GeometricDissection ? CHOLMOD_GIVEN
                                                                                   : CHOLMOD_AMD);
}

// Every diagonal entry of a simplicial LL' factor (the first entry of each
// column) is > 0; NaN fails.
template <class Int>
bool positive_pivots(const cholmod_factor& l) {
    if (l.is_super || !l.is_ll) return false;
    const auto* p = static_cast<const Int*>(l.p);
    const auto* x = static_cast<const double*>(l.x);
    for (size_t j = 0; j < l.n; ++j) {
        if (!(x[p[j]] > 0.0)) return false;
    }
    return true;
}

// A factorisation that completes proves only that no pivot was negative: a
// singular system (a group of nodes nothing anchors, carrying a net source)
// can leave its last pivot a small positive rounding error and the solution
// of order 1e16. Neither the residual nor the backward error tells that
// apart from rounding on its own: Cholesky is backward stable, so even the
// singular solve leaves ||b - A x|| near the unit round-off times
// ||A|| ||x||, and a well-posed system whose ||A|| ||x|| far exceeds ||b||
// (a large pair penalty beside high-permeability steel) leaves a residual of
// 1e-3 ||b|| from rounding alone. What does tell them apart is the error of
// x, and one step of iterative refinement with the factor in hand estimates
// it: d solves L L' d = b - A x, and x + d is the refined solution. Where
// the factor is a working approximation of A^-1 (condition times round-off
// well below 1) d is about the error of x and x + d is better still; on a
// numerically singular system d is as large as x itself.
//
// A residual within kResidualBound ||b|| needs no refinement: x is the exact
// solution for a right-hand side within that relative distance of b, and is
// used as it is. Above it the refinement decides. On the current-carrying
// islands and the singular 2 x 2 of the tests max|d| / max|x + d| is 0.5 to
// 0.7 (d repeats the unbounded part of x); on well-posed systems of steel of
// mu_r 1e3 to 1e7 beside pair penalties of 1e10 to 1e12 (residuals up to
// 3e-2 ||b||, backward errors 2e-16) it is 6e-7 to 6e-4 from 861 to 321k
// nodes, about the error of x. A correction within kCorrectionBound of the
// refined solution keeps the solve, and x + d is its answer.
constexpr double kResidualBound = 1e-6;
constexpr double kCorrectionBound = 1e-2;

// ||b - A x|| <= kResidualBound ||b||, A by the rows of its CSR structure
// (row_ptr, col_idx) and its values, each row summed in storage order from
// 0.0 as CsrMatrix::mul_vec_serial sums it. `r` is the caller's buffer, sized
// here (kept from solve to solve, it is allocated once); it ends holding
// b - A x.
template <class Int>
bool solves_to_rounding(const Int* row_ptr, const Int* col_idx, const double* values, std::span<const double> b,
                        std::span<const double> x, std::vector<double>& r) {
    const size_t n = b.size();
    r.resize(n);
    double rr = 0.0, bb = 0.0;
    for (size_t i = 0; i < n; ++i) {
        double ax = 0.0;
        for (Int e = row_ptr[i]; e < row_ptr[i + 1]; ++e) ax += values[e] * x[static_cast<size_t>(col_idx[e])];
        r[i] = b[i] - ax;
        rr += r[i] * r[i];
        bb += b[i] * b[i];
    }
    // A right-hand side that overflows leaves nothing to compare; the
    // callers' finiteness checks report what such a solve returns.
    if (!std::isfinite(bb)) return true;
    return rr <= kResidualBound * kResidualBound * bb;
}

// x += d; max|d| / max|x + d|, infinite when either is not finite (or the
// refined solution is zero while the correction is not).
double refine(std::vector<double>& x, const double* d) {
    double dmax = 0.0, xmax = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] += d[i];
        dmax = std::fmax(dmax, std::fabs(d[i]));
        xmax = std::fmax(xmax, std::fabs(x[i]));
        if (!std::isfinite(x[i]) || !std::isfinite(d[i])) return HUGE_VAL;
    }
    if (dmax == 0.0) return 0.0;
    return xmax > 0.0 ? dmax / xmax : HUGE_VAL;
}

}  // namespace

// A numeric factor with its solve buffers (one per concurrent caller).
struct DirectCholeskyWorkspace {
    virtual ~DirectCholeskyWorkspace() = default;
};

// What every solve of one structure shares, and the workspaces it reuses.
struct DirectCholeskySymbolic {
    virtual ~DirectCholeskySymbolic() = default;
    // The matrix has this structure: same size, same row offsets and columns.
    virtual bool same_structure(const CsrMatrix& a) const = 0;
    // Factorisation of A's values (stored in the order of the structure) and
    // the solve of A x = b, refined once where its residual asks for it;
    // false when a pivot is not positive (NaN included), CHOLMOD fails or
    // the refinement's correction refuses the solve, which then leaves that
    // correction in `correction`.
    virtual bool solve(const double* values, std::span<const double> b, std::vector<double>& x,
                       double& correction) const = 0;
    // Frees the workspaces no solve holds.
    virtual void release_idle() const = 0;
    // The same for the last solve of this analysis: the factorisation's
    // plan goes once A is factorised. Alone, never beside another solve.
    virtual bool solve_last(const double* values, std::span<const double> b, std::vector<double>& x,
                            double& correction) = 0;
    // The same for a solve after which the analysis waits: the plan goes
    // once A is factorised and the numeric factor on return; the ordering
    // and column counts stay. Alone, never beside another solve.
    virtual bool solve_alone(const double* values, std::span<const double> b, std::vector<double>& x,
                             double& correction) = 0;
    // Lays the plan a solve_alone let go down again; safe beside solves.
    virtual void restore_plan() const = 0;
    // The structure back into a's row offsets and columns.
    virtual void give_structure(CsrMatrix& a) const = 0;
    // solve() in the caller's workspace `w` (taken when null, and kept by
    // the caller either way), whose factor stays for solve_again.
    virtual bool solve_held(DirectCholeskyWorkspace*& w, const double* values, std::span<const double> b,
                            std::vector<double>& x, double& correction) const = 0;
    // x = A^-1 b with the factor of w's last solve.
    virtual bool solve_again(DirectCholeskyWorkspace& w, std::span<const double> b, std::span<double> x) const = 0;
    virtual void give_back_held(DirectCholeskyWorkspace* w) const = 0;
};

// The parallel row factorisation gives CHOLMOD's bits only with the release
// it reproduces: the build enables it against that release's header alone,
// and the library loaded at run time must be the same release. The switch
// takes the path of any other release (CHOLMOD's own factorisation at every
// size) in such a build too; the tests run the whole suite once with it.
bool own_row_factorisation_in_use() {
#if defined(STROVANE_OWN_ROW_FACTORISATION)
    static const bool matches = [] {
        const CholmodRelease loaded = loaded_cholmod_release();
        return loaded.main == CHOLMOD_MAIN_VERSION && loaded.sub == CHOLMOD_SUB_VERSION;
    }();
    return matches && !env::flag("STROVANE_CHOLMOD_FACTORISATION_ONLY", env::Trim::Unicode).value_or(false);
#else
    return false;
#endif
}

void DirectCholeskySymbolicDeleter::operator()(DirectCholeskySymbolic* s) const { delete s; }

namespace {

template <class Api>
class Symbolic final : public DirectCholeskySymbolic {
    using Int = typename Api::Int;

    // One caller's common, numeric factor and solve buffers. The factor
    // starts as a copy of the symbolic one and is refactorised in place by
    // every later solve; the dense buffers keep their size.
    struct Workspace final : DirectCholeskyWorkspace {
        cholmod_common common;
        cholmod_factor* factor = nullptr;
        cholmod_dense* x = nullptr;
        cholmod_dense* y = nullptr;
        cholmod_dense* e = nullptr;
        cholmod_dense* d = nullptr;  // the refinement's correction
        cholmod_sparse* xset = nullptr;
        std::vector<double> r;  // b - A x of the residual check
        // P b, solved in place by the parallel triangular solves, and their
        // updates of the rows above the subtrees; left uninitialised (every
        // entry is written before it is read), so its pages are first
        // touched by the solves' threads rather than zeroed by one.
        std::unique_ptr<double[]> permuted;
        size_t permuted_size = 0;
        // The factor's row indices hold the structure: the last factorisation
        // was a complete run of the row factorisation.
        bool rows_written = false;
        Workspace() { configure<Api>(common); }
        ~Workspace() override {
            if (xset) Api::free_sparse(&xset, &common);
            if (d) Api::free_dense(&d, &common);
            if (e) Api::free_dense(&e, &common);
            if (y) Api::free_dense(&y, &common);
            if (x) Api::free_dense(&x, &common);
            if (factor) Api::free_factor(&factor, &common);
            Api::finish(&common);
        }
        Workspace(const Workspace&) = delete;
        Workspace& operator=(const Workspace&) = delete;
    };

public:
    // nullptr when the structure is not a square CSR with ascending unique
    // in-range columns, or the analysis fails.
    static std::unique_ptr<Symbolic> build(const CsrMatrix& a, FillOrdering ordering,
                                           std::span<const std::array<double, 2>> node_xy, GeometricOrderAhead* ahead) {
        const size_t n = a.nrows;
        if (a.ncols != n || a.row_ptr.size() != n + 1 || a.row_ptr[0] != 0 || a.row_ptr[n] != a.col_idx.size())
            return nullptr;
        auto s = std::unique_ptr<Symbolic>(new Symbolic());
        s->n_ = n;
        s->col_ptr_.resize(n + 1);
        s->row_idx_.resize(a.col_idx.size());
        for (size_t r = 0; r <= n; ++r) s->col_ptr_[r] = static_cast<Int>(a.row_ptr[r]);
        for (size_t r = 0; r < n; ++r) {
            for (size_t e = a.row_ptr[r]; e < a.row_ptr[r + 1]; ++e) {
                const size_t col = a.col_idx[e];
                if (col >= n || (e > a.row_ptr[r] && !(a.col_idx[e - 1] < col))) return nullptr;
                s->row_idx_[e] = static_cast<Int>(col);
            }
        }
        std::vector<Int> given;
        if (ordering == FillOrdering::GeometricDissection) {
            std::vector<int32_t> p = ahead ? ahead->take(a.row_ptr, a.col_idx) : std::vector<int32_t>{};
            if (p.size() != n) p = geometric_nested_dissection(n, a.row_ptr, a.col_idx, node_xy);
            given.assign(p.begin(), p.end());
            // None (coordinates not one a row, or too large a system): AMD.
            if (given.size() != n) {
                given.clear();
                ordering = FillOrdering::Amd;
            }
        }
        configure<Api>(s->common_, ordering);
        if (!given.empty() && n >= kParallelRows && own_row_factorisation_in_use() && s->analyse_given(given)) {
            s->parallel_solves_ = true;
            return s;
        }
        cholmod_sparse pattern = s->header(nullptr);
        {
            // METIS draws its bisections from one random generator per
            // process, reseeded by each call: two analyses at once (batch
            // jobs on their own meshes) interleave their draws, and each
            // gets an ordering that depends on the other's timing. One at a
            // time, each gets the ordering of its structure alone.
            static std::mutex metis;
            std::unique_lock<std::mutex> one_at_a_time(metis, std::defer_lock);
            if (ordering == FillOrdering::NestedDissection) one_at_a_time.lock();
            s->factor_ = given.empty() ? Api::analyze(&pattern, &s->common_)
                                       : Api::analyze_p(&pattern, given.data(), &s->common_);
        }
        if (s->factor_ == nullptr || s->common_.status != CHOLMOD_OK) return nullptr;
        s->lay_plan();
        s->parallel_solves_ = s->rowfac_ != nullptr;
        // The analysis's workspace (some 30 bytes a row) serves no later
        // call: each solve works in its own workspace's common.
        Api::free_work(&s->common_);
        return s;
    }

    ~Symbolic() override {
        free_.clear();
        if (factor_) Api::free_factor(&factor_, &common_);
        Api::finish(&common_);
    }

    bool same_structure(const CsrMatrix& a) const override {
        if (a.nrows != n_ || a.ncols != n_ || a.row_ptr.size() != n_ + 1 || a.col_idx.size() != row_idx_.size())
            return false;
        for (size_t r = 0; r <= n_; ++r)
            if (a.row_ptr[r] != static_cast<size_t>(col_ptr_[r])) return false;
        for (size_t e = 0; e < row_idx_.size(); ++e)
            if (a.col_idx[e] != static_cast<size_t>(row_idx_[e])) return false;
        return true;
    }

    bool solve(const double* values, std::span<const double> b, std::vector<double>& out,
               double& correction) const override {
        return run(values, b, out, correction, nullptr, false);
    }

    bool solve_last(const double* values, std::span<const double> b, std::vector<double>& out,
                    double& correction) override {
        return run(values, b, out, correction, this, false);
    }

    bool solve_alone(const double* values, std::span<const double> b, std::vector<double>& out,
                     double& correction) override {
        return run(values, b, out, correction, this, true);
    }

    void restore_plan() const override {
        if (!plan_gone_.load(std::memory_order_acquire)) return;
        std::lock_guard<std::mutex> lock(plan_mutex_);
        if (!plan_gone_.load(std::memory_order_relaxed)) return;
        lay_plan();
        plan_gone_.store(false, std::memory_order_release);
    }

    void give_structure(CsrMatrix& a) const override {
        a.row_ptr.assign(col_ptr_.begin(), col_ptr_.end());
        a.col_idx.assign(row_idx_.begin(), row_idx_.end());
    }

    bool solve_held(DirectCholeskyWorkspace*& held, const double* values, std::span<const double> b,
                    std::vector<double>& out, double& correction) const override {
        if (!held) held = take().release();
        if (!held) return false;
        return run_in(static_cast<Workspace&>(*held), values, b, out, correction, nullptr);
    }

    bool solve_again(DirectCholeskyWorkspace& held, std::span<const double> b, std::span<double> x) const override {
        auto& w = static_cast<Workspace&>(held);
        if (b.size() != n_ || x.size() != n_) return false;
        cholmod_dense cb = dense_view(b);
        if (!triangular_solves(w, cb, w.x)) return false;
        const auto* xv = static_cast<const double*>(w.x->x);
        std::copy(xv, xv + n_, x.begin());
        return true;
    }

    void give_back_held(DirectCholeskyWorkspace* held) const override {
        give_back(std::unique_ptr<Workspace>(static_cast<Workspace*>(held)));
    }

    void release_idle() const override {
        std::vector<std::unique_ptr<Workspace>> idle;
        {
            std::lock_guard<std::mutex> lock(free_mutex_);
            idle.swap(free_);
        }
    }

private:
    Symbolic() = default;

    // The analysis of the given order made here (the elimination tree and
    // column counts, CHOLMOD's postorder reproduced; see
    // sparse/given_order_analysis.hpp) into a symbolic factor of CHOLMOD's,
    // and the row factorisation's plan: false when the structure does not
    // allow it (nothing kept; CHOLMOD then analyses).
    bool analyse_given(const std::vector<Int>& given) {
        const auto an = analyse_given_order<Int>(n_, col_ptr_.data(), row_idx_.data(), given.data());
        if (!an) return false;
        cholmod_factor* l = Api::allocate_factor(n_, &common_);
        if (l == nullptr || common_.status != CHOLMOD_OK) return false;
        std::copy(an->perm.begin(), an->perm.end(), static_cast<Int*>(l->Perm));
        std::copy(an->col_count.begin(), an->col_count.end(), static_cast<Int*>(l->ColCount));
        l->ordering = CHOLMOD_GIVEN;
        rowfac_ =
            ParallelRowFactor<Int>::build(n_, col_ptr_.data(), row_idx_.data(), an->perm.data(), an->col_count.data(),
                                          ParallelRowFactor<Int>::kSplitWork, an->parent.data());
        if (!rowfac_) {
            Api::free_factor(&l, &common_);
            return false;
        }
        factor_ = l;
        Api::free_work(&common_);
        return true;
    }

    // The solve; `last` (this analysis, on its last solve) lets the plan of
    // the factorisation go once the factor is complete: the parallel row
    // factorisation's arrays and the symbolic factor, some 60 bytes a row,
    // which the triangular solves and their buffers would otherwise join.
    // With `keep_ordering` the symbolic factor (the ordering and the column
    // counts, 8 bytes a row) stays, for the next solve to lay the same plan
    // down again from, and the numeric factor goes on return.
    bool run(const double* values, std::span<const double> b, std::vector<double>& out, double& correction,
             Symbolic* last, bool keep_ordering) const {
        std::unique_ptr<Workspace> w = take();
        if (!w) return false;
        const bool ok = run_in(*w, values, b, out, correction, last, keep_ordering);
        if (last && !keep_ordering) {
            // No solve follows: the triangular solves' plan and work array go.
            trisolve_.reset();
            w->permuted.reset();
            w->permuted_size = 0;
        }
        if (!keep_ordering) give_back(std::move(w));
        return ok;
    }

    // b as a CHOLMOD dense column (read only).
    cholmod_dense dense_view(std::span<const double> b) const {
        cholmod_dense cb{};
        cb.nrow = n_;
        cb.ncol = 1;
        cb.nzmax = n_;
        cb.d = n_;
        cb.x = const_cast<double*>(b.data());
        cb.xtype = CHOLMOD_REAL;
        cb.dtype = CHOLMOD_DOUBLE;
        return cb;
    }

    // The solve in the workspace w, whose factor is then that of `values`
    // (when it succeeded).
    bool run_in(Workspace& w, const double* values, std::span<const double> b, std::vector<double>& out,
                double& correction, Symbolic* last, bool keep_ordering = false) const {
        // The CSR arrays are handed over as they are: row j of the symmetric
        // matrix is column j, and stype -1 makes CHOLMOD read only the lower
        // triangle of it (the diagonal and the entries right of it in CSR).
        cholmod_sparse ca = header(const_cast<double*>(values));
        cholmod_dense cb = dense_view(b);
        cholmod_common& c = w.common;
        bool ok = false;
        const int fact_ok = factorize(ca, values, w);
        if (last) last->drop_plan(keep_ordering);
        // A non-positive pivot stops the factorisation with status
        // CHOLMOD_NOT_POSDEF and minor < n; a NaN pivot passes CHOLMOD's
        // simplicial test, so every L_jj is checked here as well.
        if (fact_ok && c.status == CHOLMOD_OK && w.factor->minor == w.factor->n && positive_pivots<Int>(*w.factor)) {
            if (triangular_solves(w, cb, w.x)) {
                const auto* xv = static_cast<const double*>(w.x->x);
                out.assign(xv, xv + n_);
                ok = solves_to_rounding(col_ptr_.data(), row_idx_.data(), values, b, out, w.r);
                if (!ok) {
                    cb.x = w.r.data();
                    if (triangular_solves(w, cb, w.d)) {
                        correction = refine(out, static_cast<const double*>(w.d->x));
                        ok = correction <= kCorrectionBound;
                    }
                }
            }
        }
        return ok;
    }

    // x = A^-1 b with w's factor: on the arena's threads from kParallelRows
    // rows (CHOLMOD's bits, sparse/parallel_trisolve.hpp), else by CHOLMOD.
    // The plan is read off the factor of the analysis's first solve (every
    // factor of this analysis has its structure); laid on the threads, it
    // and the parallel solves together take less than one serial solve.
    bool triangular_solves(Workspace& w, cholmod_dense& b, cholmod_dense*& x) const {
        cholmod_factor* l = w.factor;
        if (parallel_solves_ && !l->is_super && l->is_ll && l->xtype == CHOLMOD_REAL &&
            common::more_than_one_thread_can_help()) {
            const FactorView<Int> view{static_cast<const Int*>(l->p), static_cast<const Int*>(l->i),
                                       static_cast<const double*>(l->x), static_cast<const Int*>(l->nz),
                                       static_cast<const Int*>(l->Perm)};
            std::call_once(trisolve_once_, [&] { trisolve_ = ParallelTriangularSolve<Int>::build(n_, view); });
            if (trisolve_) {
                if (!x || x->nrow != n_ || x->ncol != 1 || x->d != n_) {
                    if (x) Api::free_dense(&x, &w.common);
                    x = Api::allocate_dense(n_, &w.common);
                    if (!x) return false;
                }
                if (w.permuted_size != trisolve_->work_size()) {
                    w.permuted_size = trisolve_->work_size();
                    w.permuted.reset(new double[w.permuted_size]);
                }
                trisolve_->solve(view, static_cast<const double*>(b.x), static_cast<double*>(x->x), w.permuted.get());
                return true;
            }
        }
        return Api::solve2(w.factor, &b, &x, &w.xset, &w.y, &w.e, &w.common) && w.common.status == CHOLMOD_OK;
    }

    void drop_plan(bool keep_ordering) {
        if (keep_ordering) {
            if (rowfac_) plan_gone_.store(true, std::memory_order_relaxed);
            rowfac_.reset();
            return;
        }
        rowfac_.reset();
        plan_gone_.store(false, std::memory_order_relaxed);
        if (factor_) Api::free_factor(&factor_, &common_);
    }

    // The parallel row factorisation's plan, a function of the structure and
    // the analysis's ordering and column counts alone: laid down again, it
    // is the same plan, and its factors have the same bits.
    void lay_plan() const {
        if (n_ >= kParallelRows && own_row_factorisation_in_use() && factor_ && !factor_->is_super && factor_->Perm &&
            factor_->ColCount)
            rowfac_ = ParallelRowFactor<Int>::build(n_, col_ptr_.data(), row_idx_.data(),
                                                    static_cast<const Int*>(factor_->Perm),
                                                    static_cast<const Int*>(factor_->ColCount));
    }

    // The numeric factorisation into the workspace's factor: the parallel
    // row factorisation where the analysis has one, CHOLMOD's otherwise (and
    // if a column would outgrow the room CHOLMOD laid out). Same contract as
    // cholmod_factorize: non-zero unless CHOLMOD failed; a pivot that is not
    // positive leaves minor < n (NaN pivots are left to positive_pivots).
    int factorize(cholmod_sparse& ca, const double* values, Workspace& w) const {
        cholmod_factor* l = w.factor;
        cholmod_common& c = w.common;
        if (rowfac_) {
            c.status = CHOLMOD_OK;
            if (l->xtype == CHOLMOD_PATTERN) {
                // The layout cholmod_factorize gives a first factorisation:
                // simplicial LL', unpacked, exactly the column counts.
                const size_t grow2 = c.grow2;
                c.grow2 = 0;
                const int ok = Api::change_factor(CHOLMOD_REAL, 1, 0, 0, 1, l, &c);
                c.grow2 = grow2;
                w.rows_written = false;
                if (!ok || c.status != CHOLMOD_OK) return 0;
            }
            if (!l->is_super && l->is_ll && l->xtype == CHOLMOD_REAL) {
                const RowFactorArrays<Int> arrays{static_cast<const Int*>(l->p), static_cast<Int*>(l->i),
                                                  static_cast<double*>(l->x), static_cast<Int*>(l->nz)};
                const Int first_bad = rowfac_->factorize(values, arrays, w.rows_written);
                w.rows_written = first_bad == static_cast<Int>(n_);
                if (first_bad >= 0) {
                    l->minor = static_cast<size_t>(first_bad);
                    if (l->minor < l->n) c.status = CHOLMOD_NOT_POSDEF;
                    return 1;
                }
            }
        }
        w.rows_written = false;
        return Api::factorize(&ca, l, &c);
    }

    cholmod_sparse header(double* values) const {
        return cholmod_api::lower_view<Api>(n_, const_cast<Int*>(col_ptr_.data()), const_cast<Int*>(row_idx_.data()),
                                            values);
    }

    // A free workspace, or a new one whose factor copies the symbolic one
    // (the copy is made with the workspace's own common, so no common is
    // ever used by two threads at once).
    std::unique_ptr<Workspace> take() const {
        {
            std::lock_guard<std::mutex> lock(free_mutex_);
            if (!free_.empty()) {
                auto w = std::move(free_.back());
                free_.pop_back();
                return w;
            }
        }
        if (!factor_) return nullptr;  // after a last solve
        auto w = std::make_unique<Workspace>();
        w->factor = Api::copy_factor(factor_, &w->common);
        if (!w->factor) return nullptr;
        return w;
    }

    void give_back(std::unique_ptr<Workspace> w) const {
        std::lock_guard<std::mutex> lock(free_mutex_);
        free_.push_back(std::move(w));
    }

    size_t n_ = 0;
    std::vector<Int> col_ptr_;  // CSR row offsets = column offsets
    std::vector<Int> row_idx_;  // CSR columns = row indices of each column
    mutable cholmod_common common_{};
    cholmod_factor* factor_ = nullptr;  // symbolic only; read by copy_factor (until a last solve)
    // From kParallelRows rows on, until a last solve; after a solve_alone
    // gone until the next solve lays it down again (under plan_mutex_,
    // published by plan_gone_).
    mutable std::unique_ptr<ParallelRowFactor<Int>> rowfac_;
    mutable std::mutex plan_mutex_;
    mutable std::atomic<bool> plan_gone_{false};
    // The analysis laid a row factorisation's plan down (from kParallelRows
    // rows on, with the release reproduced): its factors are simplicial LL',
    // which the parallel triangular solves take.
    bool parallel_solves_ = false;
    mutable std::once_flag trisolve_once_;
    mutable std::unique_ptr<ParallelTriangularSolve<Int>> trisolve_;
    mutable std::mutex free_mutex_;
    mutable std::vector<std::unique_ptr<Workspace>> free_;
};

std::unique_ptr<DirectCholeskySymbolic, DirectCholeskySymbolicDeleter> build_symbolic(
    const CsrMatrix& a, FillOrdering ordering, std::span<const std::array<double, 2>> node_xy,
    GeometricOrderAhead* ahead) {
    std::unique_ptr<DirectCholeskySymbolic> s;
    if (a.col_idx.size() < static_cast<size_t>(INT_MAX) && a.nrows < static_cast<size_t>(INT_MAX))
        s = Symbolic<Api32>::build(a, ordering, node_xy, ahead);
    else s = Symbolic<Api64>::build(a, ordering, node_xy, ahead);
    return std::unique_ptr<DirectCholeskySymbolic, DirectCholeskySymbolicDeleter>(s.release());
}

}  // namespace

DirectCholeskyCache::DirectCholeskyCache(DirectCholeskyCache&& o) noexcept
    : symbolic_builds(o.symbolic_builds.load()),
      numeric_factorizations(o.numeric_factorizations.load()),
      cache_hits(o.cache_hits.load()),
      pattern_mismatches(o.pattern_mismatches.load()),
      pcg_fallbacks(o.pcg_fallbacks.load()),
      ordering_(o.ordering_),
      node_xy_(std::move(o.node_xy_)),
      ahead_(std::move(o.ahead_)),
      initialised_(o.initialised_.load()),
      symbolic_(std::move(o.symbolic_)) {}

DirectCholeskyCache& DirectCholeskyCache::operator=(DirectCholeskyCache&& o) noexcept {
    if (this == &o) return *this;
    symbolic_builds = o.symbolic_builds.load();
    numeric_factorizations = o.numeric_factorizations.load();
    cache_hits = o.cache_hits.load();
    pattern_mismatches = o.pattern_mismatches.load();
    pcg_fallbacks = o.pcg_fallbacks.load();
    ordering_ = o.ordering_;
    node_xy_ = std::move(o.node_xy_);
    ahead_ = std::move(o.ahead_);
    initialised_ = o.initialised_.load();
    symbolic_ = std::move(o.symbolic_);
    return *this;
}

void DirectCholeskyCache::release_idle_factors() const {
    // The analysis is published once and kept until release(), which must
    // not race with solves; until then there is nothing to free.
    if (!initialised_.load(std::memory_order_acquire) || !symbolic_) return;
    symbolic_->release_idle();
}

void DirectCholeskyCache::release() {
    const std::lock_guard<std::mutex> lock(build_mutex_);
    symbolic_.reset();
    std::vector<std::array<double, 2>>().swap(node_xy_);
    ahead_.reset();
    initialised_.store(false, std::memory_order_release);
}

DirectSolveOutcome DirectCholeskyCache::solve_checked(const CsrMatrix& a, std::span<const double> b) const {
    return solve(a, b, nullptr, false);
}

DirectSolveOutcome DirectCholeskyCache::solve_last(CsrMatrix& a, std::span<const double> b) {
    DirectSolveOutcome out = solve(a, b, &a, false);
    release();
    return out;
}

DirectSolveOutcome DirectCholeskyCache::solve_alone(CsrMatrix& a, std::span<const double> b) const {
    return solve(a, b, &a, true);
}

DirectSolveOutcome DirectCholeskyCache::solve(const CsrMatrix& a, std::span<const double> b, CsrMatrix* last,
                                              bool keep_analysis, DirectCholeskyWorkspace** held) const {
    const bool built_before = initialised_.load(std::memory_order_acquire);
    if (!built_before) {
        // Concurrent first callers queue here and find the one analysis done.
        std::lock_guard<std::mutex> lock(build_mutex_);
        if (!initialised_.load(std::memory_order_relaxed)) {
            symbolic_builds.fetch_add(1);
            symbolic_ = build_symbolic(a, ordering_, node_xy_, ahead_.get());
            std::vector<std::array<double, 2>>().swap(node_xy_);
            ahead_.reset();
            if (!symbolic_) {
                stdio::stderr_line(
                    "  direct_solver: symbolic Cholesky unavailable for this pattern; falling back to PCG");
            }
            initialised_.store(true, std::memory_order_release);
        }
    }
    if (!symbolic_) {
        pcg_fallbacks.fetch_add(1);
        return {DirectSolveKind::Unavailable, {}};
    }
    if (built_before) cache_hits.fetch_add(1);
    if (!symbolic_->same_structure(a)) {
        pattern_mismatches.fetch_add(1);
        return {DirectSolveKind::StructurallyDifferent, {}};
    }
    numeric_factorizations.fetch_add(1);
    symbolic_->restore_plan();
    DirectSolveOutcome out;
    if (a.values.size() != a.col_idx.size() || b.size() != a.nrows) {
        pcg_fallbacks.fetch_add(1);
        return {DirectSolveKind::Unavailable, {}};
    }
    double correction = -1.0;
    bool solved = a.nrows == 0;
    if (!solved && last) {
        // The analysis holds the structure: a's index arrays (16 bytes an
        // entry) go for the factorisation and come back if it fails. The
        // free heap goes back to the system before the factor is taken:
        // what the set-up, the assembly and the analysis let go (their
        // pages touched, in pieces too small for the factor) would
        // otherwise stay resident beside it, at the peak of the run.
        std::vector<size_t>().swap(last->row_ptr);
        std::vector<size_t>().swap(last->col_idx);
        common::release_free_heap();
        solved = keep_analysis ? symbolic_->solve_alone(a.values.data(), b, out.x, correction)
                               : symbolic_->solve_last(a.values.data(), b, out.x, correction);
        if (!solved) symbolic_->give_structure(*last);
    } else if (!solved && held) {
        solved = symbolic_->solve_held(*held, a.values.data(), b, out.x, correction);
    } else if (!solved) {
        solved = symbolic_->solve(a.values.data(), b, out.x, correction);
    }
    if (solved) {
        out.kind = DirectSolveKind::Solved;
        return out;
    }
    if (correction >= 0.0)
        stdio::stderr_line("  direct_solver: refinement moved the solution by " + number_format::fmt_e(correction, 2) +
                           " of max|x|, above the bound " + number_format::fmt_e(kCorrectionBound, 2) +
                           " (a numerically singular system); falling back to PCG");
    pcg_fallbacks.fetch_add(1);
    return {DirectSolveKind::Unavailable, {}};
}

}  // namespace strovane::sparse

namespace strovane::sparse {

HeldDirectFactor::HeldDirectFactor(HeldDirectFactor&& o) noexcept
    : cache_(o.cache_), workspace_(o.workspace_), factorised_(o.factorised_) {
    o.workspace_ = nullptr;
    o.factorised_ = false;
}

HeldDirectFactor& HeldDirectFactor::operator=(HeldDirectFactor&& o) noexcept {
    if (this == &o) return *this;
    let_go();
    cache_ = o.cache_;
    workspace_ = o.workspace_;
    factorised_ = o.factorised_;
    o.workspace_ = nullptr;
    o.factorised_ = false;
    return *this;
}

DirectSolveOutcome HeldDirectFactor::solve(const CsrMatrix& a, std::span<const double> b) {
    if (!cache_) return {};
    factorised_ = false;
    DirectSolveOutcome out = cache_->solve(a, b, nullptr, false, &workspace_);
    // A zero-row system leaves no factor to solve with.
    factorised_ = out.kind == DirectSolveKind::Solved && workspace_ != nullptr;
    return out;
}

bool HeldDirectFactor::solve_again(std::span<const double> b, std::span<double> x) {
    return factorised_ && cache_->symbolic_->solve_again(*workspace_, b, x);
}

void HeldDirectFactor::let_go() {
    factorised_ = false;
    if (!workspace_) return;
    cache_->symbolic_->give_back_held(workspace_);
    workspace_ = nullptr;
}

}  // namespace strovane::sparse
