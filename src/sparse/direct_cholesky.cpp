#include "sparse/direct_cholesky.hpp"

#include <cholmod.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "common/stdio.hpp"

namespace strovane::sparse {

// Solver settings, chosen so that a solve gives the same bits whatever the
// thread count of the calling arena (and whatever BLAS the system links):
//   - one AMD ordering (nmethods = 1), postordered; it depends on the
//     structure alone;
//   - the simplicial factorisation, forced: it calls no BLAS and opens no
//     OpenMP region (CHOLMOD's supernodal path does both, and its OpenMP
//     team fights the oneTBB workers for the cores), so the numeric work
//     runs on the calling thread in one fixed order;
//   - LL' rather than LDL', so every pivot is tested for being positive
//     (NaN fails as well) and the factorisation stops at the first failure.
namespace {

constexpr int kFactorKind = CHOLMOD_SIMPLICIAL;

void configure(cholmod_common& c) {
    cholmod_l_start(&c);
    c.print = 0;              // CHOLMOD writes nothing
    c.error_handler = nullptr;
    c.try_catch = 1;          // errors only set c.status
    c.nmethods = 1;
    c.method[0].ordering = CHOLMOD_AMD;
    c.postorder = 1;
    c.supernodal = kFactorKind;
    c.final_asis = 1;
    c.final_ll = 1;
    c.quick_return_if_not_posdef = 1;
}

// A cholmod_common for one thread's use, released on scope exit.
struct ScopedCommon {
    cholmod_common c;
    ScopedCommon() { configure(c); }
    ~ScopedCommon() { cholmod_l_finish(&c); }
    ScopedCommon(const ScopedCommon&) = delete;
    ScopedCommon& operator=(const ScopedCommon&) = delete;
};

}  // namespace

// The symbolic factor lives with its own common, used only to create and to
// free it; every solve copies the factor with its own common, so no common
// is ever used by two threads at once.
struct CholmodSymbolicHandle {
    mutable cholmod_common common;
    cholmod_factor* factor = nullptr;

    CholmodSymbolicHandle() { configure(common); }
    ~CholmodSymbolicHandle() {
        if (factor) cholmod_l_free_factor(&factor, &common);
        cholmod_l_finish(&common);
    }
    CholmodSymbolicHandle(const CholmodSymbolicHandle&) = delete;
    CholmodSymbolicHandle& operator=(const CholmodSymbolicHandle&) = delete;
};

namespace {

// Compressed-column matrix handed to CHOLMOD: lower triangle read (stype -1),
// i.e. in CSR terms the diagonal and the entries right of it.
cholmod_sparse* make_sparse(const CscPattern& p, const double* values, cholmod_common& c) {
    const size_t nnz = p.row_idx.size();
    cholmod_sparse* a = cholmod_l_allocate_sparse(p.nrows, p.ncols, nnz, 1, 1, -1,
                                                  values ? CHOLMOD_REAL : CHOLMOD_PATTERN, &c);
    if (!a) return nullptr;
    auto* ap = static_cast<SuiteSparse_long*>(a->p);
    auto* ai = static_cast<SuiteSparse_long*>(a->i);
    for (size_t j = 0; j <= p.ncols; ++j) ap[j] = static_cast<SuiteSparse_long>(p.col_ptr[j]);
    for (size_t e = 0; e < nnz; ++e) ai[e] = static_cast<SuiteSparse_long>(p.row_idx[e]);
    if (values) std::memcpy(a->x, values, nnz * sizeof(double));
    return a;
}

// Every diagonal entry of a simplicial LL' factor (the first entry of each
// column) is > 0; NaN fails.
bool positive_pivots(const cholmod_factor& l) {
    if (l.is_super || !l.is_ll) return false;
    const auto* p = static_cast<const SuiteSparse_long*>(l.p);
    const auto* x = static_cast<const double*>(l.x);
    for (size_t j = 0; j < l.n; ++j) {
        if (!(x[p[j]] > 0.0)) return false;
    }
    return true;
}

std::shared_ptr<const CholmodSymbolicHandle> analyse(const CscPattern& p) {
    auto handle = std::make_shared<CholmodSymbolicHandle>();
    cholmod_sparse* a = make_sparse(p, nullptr, handle->common);
    if (!a) return nullptr;
    handle->factor = cholmod_l_analyze(a, &handle->common);
    const bool ok = handle->factor != nullptr && handle->common.status == CHOLMOD_OK;
    cholmod_l_free_sparse(&a, &handle->common);
    if (!ok) return nullptr;
    return handle;
}

}  // namespace

std::optional<std::vector<double>> DirectCholeskySymbolic::solve(const CsrMatrix& a,
                                                                 std::span<const double> b) const {
    if (a.values.size() != value_positions.size() || b.size() != a.nrows) return std::nullopt;
    if (a.nrows == 0) return std::vector<double>{};  // nothing to factor
    const size_t nnz = value_positions.size();
    std::vector<double> gathered(nnz);
    for (size_t e = 0; e < nnz; ++e) gathered[e] = a.values[value_positions[e]];

    ScopedCommon sc;
    cholmod_common& c = sc.c;
    cholmod_sparse* ca = make_sparse(csc_pattern, gathered.data(), c);
    cholmod_factor* l = cholmod_l_copy_factor(symbolic->factor, &c);
    cholmod_dense* cb = cholmod_l_allocate_dense(b.size(), 1, b.size(), CHOLMOD_REAL, &c);
    cholmod_dense* cx = nullptr;
    std::optional<std::vector<double>> out;
    if (ca && l && cb) {
        const int fact_ok = cholmod_l_factorize(ca, l, &c);
        // A non-positive pivot stops the factorisation with status
        // CHOLMOD_NOT_POSDEF and minor < n; a NaN pivot passes CHOLMOD's
        // simplicial test, so every L_jj is checked here as well.
        if (fact_ok && c.status == CHOLMOD_OK && l->minor == l->n && positive_pivots(*l)) {
            if (!b.empty()) std::memcpy(cb->x, b.data(), b.size() * sizeof(double));
            cx = cholmod_l_solve(CHOLMOD_A, l, cb, &c);
            if (cx && c.status == CHOLMOD_OK) {
                const auto* xv = static_cast<const double*>(cx->x);
                out.emplace(xv, xv + b.size());
            }
        }
    }
    if (cx) cholmod_l_free_dense(&cx, &c);
    if (cb) cholmod_l_free_dense(&cb, &c);
    if (l) cholmod_l_free_factor(&l, &c);
    if (ca) cholmod_l_free_sparse(&ca, &c);
    return out;
}

DirectCholeskyCache::DirectCholeskyCache(DirectCholeskyCache&& o) noexcept
    : symbolic_builds(o.symbolic_builds.load()),
      numeric_factorizations(o.numeric_factorizations.load()),
      cache_hits(o.cache_hits.load()),
      pattern_mismatches(o.pattern_mismatches.load()),
      pcg_fallbacks(o.pcg_fallbacks.load()),
      initialised_(o.initialised_.load()),
      symbolic_(std::move(o.symbolic_)) {}

DirectCholeskyCache& DirectCholeskyCache::operator=(DirectCholeskyCache&& o) noexcept {
    if (this == &o) return *this;
    symbolic_builds = o.symbolic_builds.load();
    numeric_factorizations = o.numeric_factorizations.load();
    cache_hits = o.cache_hits.load();
    pattern_mismatches = o.pattern_mismatches.load();
    pcg_fallbacks = o.pcg_fallbacks.load();
    initialised_ = o.initialised_.load();
    symbolic_ = std::move(o.symbolic_);
    return *this;
}

namespace {

std::optional<DirectCholeskySymbolic> build_symbolic(const CsrMatrix& a) {
    const size_t n = a.nrows;
    if (a.ncols != n || a.row_ptr.size() != n + 1) return std::nullopt;
    DirectCholeskySymbolic s;
    s.nrows = n;
    s.ncols = n;
    s.csc_pattern.nrows = n;
    s.csc_pattern.ncols = n;
    s.csc_pattern.col_ptr = a.row_ptr;
    s.csc_pattern.row_idx.reserve(a.col_idx.size());
    s.value_positions.reserve(a.col_idx.size());
    std::vector<size_t> pos;
    for (size_t r = 0; r < n; ++r) {
        pos.resize(a.row_ptr[r + 1] - a.row_ptr[r]);
        std::iota(pos.begin(), pos.end(), a.row_ptr[r]);
        std::sort(pos.begin(), pos.end(), [&](size_t x, size_t y) { return a.col_idx[x] < a.col_idx[y]; });
        for (size_t t = 0; t < pos.size(); ++t) {
            const size_t col = a.col_idx[pos[t]];
            if (col >= n) return std::nullopt;
            if (t > 0 && a.col_idx[pos[t - 1]] == col) return std::nullopt;
            s.csc_pattern.row_idx.push_back(col);
            s.value_positions.push_back(pos[t]);
        }
    }
    s.symbolic = analyse(s.csc_pattern);
    if (!s.symbolic) return std::nullopt;
    return s;
}

bool same_structure(const DirectCholeskySymbolic& s, const CsrMatrix& a) {
    if (a.nrows != s.nrows || a.ncols != s.ncols) return false;
    if (a.row_ptr != s.csc_pattern.col_ptr) return false;
    const size_t m = s.value_positions.size();
    for (size_t i = 0; i < m; ++i) {
        const size_t p = s.value_positions[i];
        if (p >= a.col_idx.size() || a.col_idx[p] != s.csc_pattern.row_idx[i]) return false;
    }
    return true;
}

}  // namespace

DirectSolveOutcome DirectCholeskyCache::solve_checked(const CsrMatrix& a, std::span<const double> b) const {
    const bool built_before = initialised_.load(std::memory_order_acquire);
    if (!built_before) {
        // Concurrent first callers queue here and find the one analysis done.
        std::lock_guard<std::mutex> lock(build_mutex_);
        if (!initialised_.load(std::memory_order_relaxed)) {
            symbolic_builds.fetch_add(1);
            symbolic_ = build_symbolic(a);
            if (!symbolic_) {
                stdio::stderr_line("  direct_solver: symbolic Cholesky unavailable for this pattern; falling back to PCG");
            }
            initialised_.store(true, std::memory_order_release);
        }
    }
    if (!symbolic_) {
        pcg_fallbacks.fetch_add(1);
        return {DirectSolveKind::Unavailable, {}};
    }
    if (built_before) cache_hits.fetch_add(1);
    if (!same_structure(*symbolic_, a)) {
        pattern_mismatches.fetch_add(1);
        return {DirectSolveKind::StructurallyDifferent, {}};
    }
    numeric_factorizations.fetch_add(1);
    auto x = symbolic_->solve(a, b);
    if (!x) {
        pcg_fallbacks.fetch_add(1);
        return {DirectSolveKind::Unavailable, {}};
    }
    return {DirectSolveKind::Solved, std::move(*x)};
}

}  // namespace strovane::sparse
